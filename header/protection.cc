// SPDX-License-Identifier: MIT
#include "header/protection.h"

#include <optional>

namespace tilmor {

bool write_protected(const char* path) {
  std::optional<host::Status> status = host::status_of(path);
  if (!status || !status->write_protected) return false;
  host::set_access_denied();
  return true;
}

bool remove_unprotected(const char* path) { return !write_protected(path) && host::remove_file(path); }

host::Access private_access(const host::File& mapping) {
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
  const std::uint32_t readers = status->mode & 0044;
  access.mode = 0600 | (readers != 0 ? readers & ~host::file_creation_mask() : 0);
  access.group = status->group;
  return access;
}

}  // namespace tilmor
