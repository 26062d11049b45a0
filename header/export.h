// SPDX-License-Identifier: MIT
#ifndef TILMOR_HEADER_EXPORT_H
#define TILMOR_HEADER_EXPORT_H

#include <optional>
#include <string>
#include <string_view>

#include "app/run_context.h"

namespace tilmor {

// The temporary header file, in the current directory, that the editor gets.
inline constexpr const char* kTemporaryHeaderFile = "TILMOR.TMP";

// The header backup's name: the mapping file's name with the two characters
// after the first dot of its file-name part made "TE" (ZONE.MAP gives
// ZONE.TEP). Empty when that part has no dot.
std::optional<std::string> backup_name(std::string_view mapping_name);

// Takes the current directory for this run and removes the temporary header
// file from it, so that a new one can be made. False after a line saying why.
bool clear_temporary(RunContext& context);

// Writes the header text to the temporary header file in DOS text form and
// copies that file to the backup name. Stops, silently, only when the
// temporary file cannot be made in full.
bool export_header(RunContext& context);

}  // namespace tilmor

#endif
