// SPDX-License-Identifier: MIT
#ifndef TILMOR_APP_DIALOGUE_H
#define TILMOR_APP_DIALOGUE_H

#include "app/run_context.h"

namespace tilmor {

// Opens the editor on the temporary header file and waits for it to end;
// then says how it ended, when that was not plainly well, and what did not
// survive the way back to code page 850. True when it ended well: an editor
// that failed, or that the user left with an error, abandons the edit.
bool run_editor(const RunContext& context);

// The question, asked until the user answers O or N (either case). True for
// yes; the end of the input is a no.
bool ask_to_confirm();

}  // namespace tilmor

#endif
