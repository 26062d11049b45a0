// SPDX-License-Identifier: MIT
#ifndef TILMOR_HEADER_LOAD_H
#define TILMOR_HEADER_LOAD_H

#include <optional>
#include <string_view>

#include "app/run_context.h"

namespace tilmor {

// Bytes loaded from a file that does not fit the buffer whole.
inline constexpr std::size_t kLongFileLoad = 65278;
inline constexpr unsigned kSmallestIndexOffset = 4000;
inline constexpr unsigned kLargestIndexOffset = 60000;

// The index offset stated in a loaded header text, if it holds the marker:
// a value outside 4000..60000 is returned as it is, or as 60001 when it is
// larger than that, so the caller can tell "absent" from "out of range".
std::optional<unsigned long> find_index_offset(std::string_view text);

// Loads the start of the mapping file into the buffer, finds the index
// offset and cuts the header text at it. Prints its own message on failure.
bool load_header(RunContext& context);

}  // namespace tilmor

#endif
