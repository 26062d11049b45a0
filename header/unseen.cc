// SPDX-License-Identifier: MIT
#include "header/unseen.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/messages.h"
#include "header/disk_names.h"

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

void say_shared_backup(const RunContext& context) {
  std::optional<std::string> backup = backup_name(context.file_name);
  if (!backup || context.mapping.is_same_file(backup->c_str())) return;
  const std::size_t start = host::file_name_start(*backup);
  const std::string directory = backup->substr(0, start);
  const std::string_view own_backup = std::string_view(*backup).substr(start);
  const std::string_view own_name = std::string_view(context.file_name).substr(start);
  std::vector<std::string> sharing;
  for (const std::string& name : host::directory_names(directory)) {
    // The backup itself, and the temporary header file, which is no
    // mapping file anyone edits, and would make TILMOR.MAP share TILMOR.TEP.
    if (host::same_name(name, own_backup) || host::same_name(name, kTemporaryHeaderFile)) continue;
    std::optional<std::string> its = backup_name(name);
    if (!its || !host::same_name(*its, own_backup)) continue;
    std::string path = directory + name;
    // The mapping file itself, by its name (even when another file was put
    // there meanwhile: the change check speaks of that) or any other.
    if (host::same_name(name, own_name) || context.mapping.is_same_file(path.c_str())) continue;
    if (host::path_kind(path.c_str()) == host::PathKind::kRegularFile) sharing.push_back(path);
  }
  if (sharing.empty()) return;
  std::sort(sharing.begin(), sharing.end());
  // One line, however full the directory: three names, then a count.
  constexpr std::size_t kNamed = 3;
  const std::size_t named = std::min(sharing.size(), kNamed);
  std::string who;
  for (std::size_t i = 0; i < named; ++i) {
    bool last = i + 1 == named && sharing.size() == named;
    who += i == 0 ? "" : last ? " and " : ", ";
    who += sharing[i];
  }
  if (const std::size_t more = sharing.size() - named; more > 0) {
    who += " and " + grouped(more) + (more == 1 ? " more file" : " more files");
  }
  report(context.file_name, who + (sharing.size() == 1 ? " has" : " have") + " the same backup, " + *backup +
                                ", which holds the header of only one of them at a time");
}

}  // namespace tilmor
