// SPDX-License-Identifier: MIT
#ifndef TILMOR_HEADER_EXPORT_H
#define TILMOR_HEADER_EXPORT_H

#include "app/run_context.h"
#include "header/disk_names.h"

namespace tilmor {

// Writes the header text to the temporary header file in DOS text form and
// copies that file to the backup name. Stops, silently, only when the
// temporary file cannot be made in full.
bool export_header(RunContext& context);

}  // namespace tilmor

#endif
