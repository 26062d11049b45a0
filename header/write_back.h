// SPDX-License-Identifier: MIT
#ifndef TILMOR_HEADER_WRITE_BACK_H
#define TILMOR_HEADER_WRITE_BACK_H

#include "app/run_context.h"

namespace tilmor {

// Smallest size, exclusive, of an edited temporary header file worth writing.
inline constexpr std::uint64_t kSmallestEditedSize = 100;

// Reads the edited temporary header file back, rebuilds the header region of
// N bytes from it and writes that over the start of the mapping file. The
// file is either changed in full and on the device, or left as it was; it is
// left alone when it changed since the load, or already holds the region.
bool write_back_header(RunContext& context);

// Opens the edited temporary header file for reading when it is still this
// run's own: a regular file with one name and the export's owner, opened
// without following a link. Something that is not a regular file gives an
// unopened `file` and true (the size rule refuses it); anything else is said
// in one line, and false.
bool open_edited(const RunContext& context, host::File* file);

}  // namespace tilmor

#endif
