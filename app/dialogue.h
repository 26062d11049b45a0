// SPDX-License-Identifier: MIT
#ifndef TILMOR_APP_DIALOGUE_H
#define TILMOR_APP_DIALOGUE_H

#include "app/run_context.h"

namespace tilmor {

// Opens the editor on the temporary header file and waits for it to end;
// then says how it ended, when that was not plainly well, and what did not
// survive the way back to code page 850. True when it ended well: an editor
// that failed, or that the user left with an error, abandons the edit, and
// so does a hangup or a termination that came meanwhile. *converted says
// whether the file was handed to the editor in UTF-8 and converted back.
bool run_editor(const RunContext& context, bool* converted);

// For an edit read back (EditRead::kBuilt) that was not converted for the
// editor: says when it holds UTF-8 characters that the exported header did
// not, which a yes would write as their bytes, other letters in code page 850.
void report_utf8_edit(const RunContext& context);

// The question, asked until the user answers O or N (either case). True for
// yes; the end of the input is a no.
bool ask_to_confirm();

}  // namespace tilmor

#endif
