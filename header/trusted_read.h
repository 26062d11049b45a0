// SPDX-License-Identifier: MIT
// Reading a file that will rewrite the mapping file (a journal to apply, a
// backup to restore): only one that someone who could have written the
// mapping file anyway made, so that no other user can use tilmor to change
// a file they may not write.
#ifndef TILMOR_HEADER_TRUSTED_READ_H
#define TILMOR_HEADER_TRUSTED_READ_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "support/host.h"

namespace tilmor {

// The trust rule. Why `file` is not to be trusted to rewrite `mapping`, or
// nothing when it is: only someone who could have written the mapping file
// anyway may have made it (this user, root, the mapping file's owner, or a
// member of its group when the group may write it; on Windows this user,
// SYSTEM, Administrators or the mapping file's owner, by SID, groups not
// opened), with at most `names_allowed` names (a hard link to someone else's
// file is not theirs) and no write permission for anyone else (by its mode,
// or by its access list). Where the system keeps no owners (a FAT volume)
// only the names count; reparse points never reach this. The text names the
// mapping file as `mapping_name`.
std::string distrust(const host::Status& file, const host::Status& mapping, const char* mapping_name,
                     std::uint64_t names_allowed);

// The trust rule's owner test alone: true when whoever owns `file` could
// have written `mapping` anyway, as distrust() has it; also for anyone when
// others than its owner and group may write the mapping file, and wherever
// the system keeps no user IDs (Windows: its groups are not opened, so an
// owner there who is not one of those named may still write the file
// through one).
bool owner_could_write(const host::Status& file, const host::Status& mapping);

// A file read by read_trusted, or why it was not.
struct TrustedRead {
  enum class Refused { kNo, kCannotOpen, kLink, kNotRegular, kDistrusted, kCannotRead };
  Refused refused = Refused::kCannotOpen;
  std::string bytes;  // kNo: the file's bytes from its start, at most the limit asked for
  // Otherwise what stops it, for the caller's line, when the caller says one:
  // the system's words (kCannotOpen, kCannotRead), "a symbolic link", "not a
  // regular file", or distrust()'s.
  std::string why;
  std::optional<std::int64_t> modified =
      std::nullopt;  // kNo: its modification time, as host::FileStamp gives it, when known
};

// Opens `path` for reading without following a link and, when it is a
// regular file with one name that the trust rule lets rewrite `mapping`,
// reads it from its start up to its end or `limit` bytes, whichever is less.
TrustedRead read_trusted(const char* path, const host::Status& mapping, const char* mapping_name, std::size_t limit);

// The same for `file`, opened by the caller without following a link (one
// that is not open is kCannotOpen): judged as it is now, and closed before
// this returns.
TrustedRead read_trusted(host::File file, const host::Status& mapping, const char* mapping_name, std::size_t limit);

}  // namespace tilmor

#endif
