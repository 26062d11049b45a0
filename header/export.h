// SPDX-License-Identifier: MIT
#ifndef TILMOR_HEADER_EXPORT_H
#define TILMOR_HEADER_EXPORT_H

#include "app/run_context.h"

namespace tilmor {

// Takes the current directory for this run, removes the temporary header
// file from it and makes a new one, as private as the mapping file, in DOS
// text form (each line feed written as CR LF) or as the bytes are; records
// its owner for the read-back. Closed (false) after a line saying why.
host::File create_temporary(RunContext& context, bool dos_text);

// Writes the header text to the temporary header file in DOS text form and
// copies that file to the backup name. Stops, with one line on standard
// error, when the current directory cannot be held against other runs, when
// the mapping file is the temporary file itself, or when the temporary file
// cannot be removed, made or written in full; a failed backup copy is no stop.
bool export_header(RunContext& context);

}  // namespace tilmor

#endif
