// SPDX-License-Identifier: MIT
#ifndef TILMOR_HEADER_EXPORT_H
#define TILMOR_HEADER_EXPORT_H

#include <string>
#include <string_view>

#include "app/run_context.h"

namespace tilmor {

// Takes the current directory for this run, removes the temporary header
// file from it and makes a new one, as private as the mapping file, to be
// written as the bytes are; records its owner for the read-back. Closed
// (false) after a line saying why.
host::File create_temporary(RunContext& context);

// The header text in the form the export gives it: each line feed as CR LF.
std::string dos_form(std::string_view text);

// Writes the header text to the temporary header file in DOS text form and
// stages the same bytes as the new backup (header/backup.h), which a yes
// puts in place. Stops, with one line on standard error, when the current
// directory cannot be held against other runs, when the mapping file is the
// temporary file itself, or when the temporary file cannot be removed, made
// or written in full; a backup that cannot be made is no stop.
bool export_header(RunContext& context);

}  // namespace tilmor

#endif
