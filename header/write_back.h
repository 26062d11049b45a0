// SPDX-License-Identifier: MIT
#ifndef TILMOR_HEADER_WRITE_BACK_H
#define TILMOR_HEADER_WRITE_BACK_H

#include <string_view>

#include "app/run_context.h"

namespace tilmor {

// Smallest size, exclusive, of an edited temporary header file worth writing.
inline constexpr std::uint64_t kSmallestEditedSize = 100;

// What every write-back leaves in the last three bytes of its region: CR LF
// and the end-of-file mark.
inline constexpr std::string_view kRegionClosing = "\r\n\x1A";

// Reads the edited temporary header file back, once, and builds the header
// region of N bytes from it in the buffer; then says on standard error,
// before the question, what a yes would refuse, lose or make of the index.
// Sets context.edit to what came of it.
void read_edited_header(RunContext& context);

// Writes the region that read_edited_header built over the start of the
// mapping file, or says why not. The file is either changed in full and on
// the device, or left as it was; it is left alone when it, or the temporary
// header file, changed since it was read, or when it already holds the
// region.
bool write_back_header(RunContext& context);

}  // namespace tilmor

#endif
