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
  if (!status || !status->owned) return access;
  access.mode = ((status->mode & 0644) & ~host::file_creation_mask()) | 0600;
  access.group = status->group;
  return access;
}

}  // namespace tilmor
