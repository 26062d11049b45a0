// SPDX-License-Identifier: MIT
#ifndef TILMOR_HEADER_CHANGE_CHECK_H
#define TILMOR_HEADER_CHANGE_CHECK_H

#include "app/run_context.h"

namespace tilmor {

// True when the mapping file is still the one the load saw: its name, as
// typed, names the file we hold, and its length and first min(L, N) bytes
// are the same. When not, says so on standard error; nothing has been
// written, and the edit is still in the temporary header file. Meant to be
// called with nothing slow between it and the write it guards.
bool unchanged_since_load(RunContext& context);

}  // namespace tilmor

#endif
