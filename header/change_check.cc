// SPDX-License-Identifier: MIT
#include "header/change_check.h"

#include <cstring>
#include <string>

#include "app/messages.h"
#include "header/disk_names.h"

namespace tilmor {

bool unchanged_since_load(RunContext& context) {
  // Another name now (a file renamed over ours, as many editors save), or a
  // file truncated, grown or rewritten by another program: writing our
  // region would silently undo that change, or go where no one looks. One
  // look at the file's length, one at its name (the file's own identity was
  // taken when it was opened, and never changes), one read of its first bytes.
  std::uint64_t length = context.loaded_length;
  std::size_t kept = length < context.index_offset ? static_cast<std::size_t>(length) : context.index_offset;
  std::optional<std::uint64_t> now = context.mapping.length();
  char* reread = context.reread.data();
  if (now && *now == length && context.mapping.is_same_file(context.file_name) &&
      context.mapping.read_at(0, reread, kept) == kept && std::memcmp(reread, context.loaded.data(), kept) == 0) {
    return true;
  }
  report(context.file_name, std::string("changed while it was being edited; nothing was written; the edit is in ") +
                                kTemporaryHeaderFile + " until the next run replaces it");
  return false;
}

}  // namespace tilmor
