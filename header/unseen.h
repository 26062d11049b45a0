// SPDX-License-Identifier: MIT
// What a yes would do that the user has not seen, said before the question:
// bytes of the region the editor never showed, and a backup that another
// mapping file shares.
#ifndef TILMOR_HEADER_UNSEEN_H
#define TILMOR_HEADER_UNSEEN_H

#include <string_view>

#include "app/run_context.h"

namespace tilmor {

// Once the region is built (context.edit is kBuilt): when writing it would
// change bytes of the file's region that the header text did not hold and
// that are not what a write-back leaves there (NUL bytes, or the closing
// bytes in place), says how many, between which offsets, and the file's
// length before and after when it grows. `unseen` says who did not show
// them ("the editor did not show").
void say_hidden_bytes(const RunContext& context, std::string_view unseen);

// When other regular files in the mapping file's directory get the same
// backup name as it does (CARTE.001 and CARTE.011 both CARTE.TE1), names
// them: the backup holds only one of their headers.
void say_shared_backup(const RunContext& context);

}  // namespace tilmor

#endif
