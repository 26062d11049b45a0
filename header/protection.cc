// SPDX-License-Identifier: MIT
#include "header/protection.h"

#include <optional>
#include <string_view>

namespace tilmor {

bool write_protected(const char* path) {
  std::optional<host::Status> status = host::status_of(path);
  if (!status || !status->write_protected) return false;
  host::set_access_denied();
  return true;
}

bool remove_unprotected(const char* path) { return !write_protected(path) && host::remove_file(path); }

namespace {

// The read bits of `readers` (group 0040, others 0004) that every directory
// from `directory` up to the root lets through: one that denies its group,
// or others, the search (execute) bit keeps them from the mapping file
// whatever the file's own mode. None where a directory cannot be looked at.
std::uint32_t reachable(std::string directory, std::uint32_t readers) {
  if (directory.empty()) return 0;
  while (readers != 0) {
    std::optional<host::Status> status = host::status_of(directory.c_str());
    if (!status || !status->owned) return 0;
    if ((status->mode & 0001) == 0) readers &= ~std::uint32_t{0004};
    if ((status->mode & 0010) == 0) readers &= ~std::uint32_t{0040};
    // Up one: the directory without its last separator, cut after the one before.
    std::string_view name(directory);
    if (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
    const std::size_t parent = host::file_name_start(name);
    if (parent == 0 || parent >= directory.size()) break;
    directory.resize(parent);
  }
  return readers;
}

}  // namespace

host::Access private_access(const host::File& mapping, const std::string& directory) {
  host::Access access;
  std::optional<host::Status> status = mapping.status();
  if (status && status->secured) {
    // Those its access list lets read; the host adds this user, SYSTEM and
    // Administrators, and gives no one a write right the list gave.
    access.alone = false;
    access.readers = status->readers;
    access.denied = status->denied_readers;
    return access;
  }
  if (!status || !status->owned) return access;
  // The umask is asked only when there is something for it to take away.
  const std::uint32_t readers = reachable(directory, status->mode & 0044);
  access.mode = 0600 | (readers != 0 ? readers & ~host::file_creation_mask() : 0);
  access.group = status->group;
  return access;
}

host::Access private_access(const RunContext& context) {
  return private_access(context.mapping, context.journal ? context.journal->directory : std::string());
}

}  // namespace tilmor
