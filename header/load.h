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

// The load in its two steps, for a caller that may go on without the offset.
enum class HeaderRead { kLoaded, kReadError, kNoMarker, kBadOffset };

// Reads the start of the mapping file into the buffer, a NUL after it, and
// finds the index offset there, printing nothing; `*n` is set on kLoaded.
HeaderRead read_header(RunContext& context, unsigned* n);

// The catalogue's message for a load that did not end in kLoaded.
void print_load_failure(HeaderRead result);

// Takes `n` (4000..60000) as the index offset: keeps what the load read of
// the first n bytes for the change check, and cuts the header text at n.
// False after its message when that cannot be kept.
bool keep_header(RunContext& context, unsigned n);

}  // namespace tilmor

#endif
