// SPDX-License-Identifier: MIT
#ifndef TILMOR_APP_DIALOGUE_H
#define TILMOR_APP_DIALOGUE_H

#include "app/run_context.h"

namespace tilmor {

enum class Confirmation {
  kYes,
  kNo,         // N, or the end of the input
  kAbandoned,  // the editor failed: nothing asked, nothing read
};

// Opens the editor on the temporary header file; when it ends well, reads
// the edit back and asks until the user answers O or N (either case).
Confirmation confirm_edit(RunContext& context);

// The question alone, asked until the user answers O or N (either case).
// True for yes; the end of the input is a no.
bool ask_to_confirm();

}  // namespace tilmor

#endif
