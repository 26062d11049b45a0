// SPDX-License-Identifier: MIT
#include "header/change_check.h"

#include <cstring>
#include <string>

#include "app/messages.h"
#include "header/export.h"

namespace tilmor {
namespace {

// True when the file's first `count` bytes are `expected`. The position is
// left wherever the reading ended.
bool starts_with(host::File& file, const char* expected, std::size_t count) {
  if (!file.rewind()) return false;
  char chunk[4096];
  for (std::size_t done = 0; done < count;) {
    std::size_t take = count - done < sizeof chunk ? count - done : sizeof chunk;
    if (file.read(chunk, take) != take || std::memcmp(chunk, expected + done, take) != 0) return false;
    done += take;
  }
  return true;
}

}  // namespace

bool unchanged_since_load(RunContext& context) {
  // Another name now (a file renamed over ours, as many editors save), or a
  // file truncated, grown or rewritten by another program: writing our
  // region would silently undo that change, or go where no one looks.
  std::uint64_t length = context.loaded_length;
  std::size_t kept = length < context.index_offset ? static_cast<std::size_t>(length) : context.index_offset;
  std::optional<std::uint64_t> now = context.mapping.length();
  if (context.mapping.is_same_file(context.file_name) && now && *now == length &&
      starts_with(context.mapping, context.loaded.data(), kept)) {
    return true;
  }
  report(context.file_name, std::string("changed while it was being edited; nothing was written; the edit is in ") +
                                kTemporaryHeaderFile + " until the next run replaces it");
  return false;
}

}  // namespace tilmor
