// SPDX-License-Identifier: MIT
#ifndef TILMOR_APP_DIALOGUE_H
#define TILMOR_APP_DIALOGUE_H

#include "app/run_context.h"

namespace tilmor {

// Opens the editor on the temporary header file, then asks until the user
// answers O or N (either case). True for yes; the end of the input is a no.
bool confirm_edit(RunContext& context);

// The question alone, asked until the user answers O or N (either case).
// True for yes; the end of the input is a no.
bool ask_to_confirm();

}  // namespace tilmor

#endif
