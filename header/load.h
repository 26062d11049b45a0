// SPDX-License-Identifier: MIT
#ifndef TILMOR_HEADER_LOAD_H
#define TILMOR_HEADER_LOAD_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/run_context.h"

namespace tilmor {

// Bytes loaded from a file that does not fit the buffer whole.
inline constexpr std::size_t kLongFileLoad = 65278;
inline constexpr unsigned kSmallestIndexOffset = 4000;
inline constexpr unsigned kLargestIndexOffset = 60000;

// Numbers after the marker beyond this, either way, are read as one more.
inline constexpr std::int64_t kLargestReadOffset = 999999999999;

// The index offset stated in a loaded header text, if it holds the marker:
// a value outside 4000..60000 is returned as it is (up to the size above),
// so the caller can tell "absent" from "out of range", and say which.
std::optional<std::int64_t> find_index_offset(std::string_view text);

// An offset that find_index_offset gave, as the lines on standard error
// quote it: "4,100", "-12", "more than 999,999,999,999".
std::string offset_text(std::int64_t offset);

// Loads the start of the mapping file into the buffer, finds the index
// offset and cuts the header text at it. Prints its own message on failure.
bool load_header(RunContext& context);

// The load in its two steps, for a caller that may go on without the offset.
enum class HeaderResult { kLoaded, kReadError, kNoMarker, kBadOffset };
struct HeaderRead {
  HeaderResult result = HeaderResult::kReadError;
  unsigned n = 0;      // the index offset, on kLoaded
  std::string reason;  // else what the line on standard error says
};

// Reads the start of the mapping file into the buffer, a NUL after it, and
// finds the index offset there, printing nothing.
HeaderRead read_header(RunContext& context);

// The catalogue's message and the reason line for a load that did not end
// in kLoaded.
void print_load_failure(const RunContext& context, const HeaderRead& read);

// Takes `n` (4000..60000) as the index offset: keeps what the load read of
// the first n bytes for the change check, and cuts the header text at n.
// False after its message when that cannot be kept.
bool keep_header(RunContext& context, unsigned n);

}  // namespace tilmor

#endif
