// SPDX-License-Identifier: MIT
#include "header/unseen.h"

#include <cstring>
#include <string>

#include "app/messages.h"

namespace tilmor {

void say_hidden_bytes(const RunContext& context, std::string_view unseen) {
  if (context.edit != EditRead::kBuilt) return;
  const unsigned n = context.index_offset;
  const std::uint64_t length = context.loaded_length;
  const std::size_t kept = length < n ? static_cast<std::size_t>(length) : n;
  const char* before = context.loaded.data();
  const char* region = context.buffer.data();
  // The editor was shown the text up to its first NUL byte; past the file's
  // end there is nothing to lose. A NUL byte is the region's own padding:
  // overwriting one loses nothing, and the closing bytes in place stay.
  std::uint64_t changed = 0;
  std::size_t first = 0;
  std::size_t last = 0;
  for (std::size_t i = strnlen(before, kept); i < kept; ++i) {
    if (before[i] == '\0' || before[i] == region[i]) continue;
    if (changed++ == 0) first = i;
    last = i;
  }
  if (changed == 0) return;
  std::string where =
      changed == 1 ? "at offset " + grouped(first) : "between offsets " + grouped(first) + " and " + grouped(last);
  std::string line = "a yes overwrites " + grouped(changed) + (changed == 1 ? " byte " : " bytes ") +
                     std::string(unseen) + " (" + where + ")";
  if (length < n) line += " and makes the file " + grouped(n) + " bytes long instead of " + grouped(length);
  report(context.file_name, line);
}

}  // namespace tilmor
