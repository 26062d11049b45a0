// SPDX-License-Identifier: MIT
#include "header/trusted_read.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "app/messages.h"
#include "header/own_file.h"

namespace tilmor {
namespace {

std::string octal(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// Whether someone but the file's owner (and on Windows SYSTEM and
// Administrators) may write it: group or others by its mode, or an entry of
// its access list.
bool others_may_write(const host::Status& file) { return file.owned ? (file.mode & 0022) != 0 : file.others_may_write; }

// What lets them, for the line that says so.
std::string what_lets_others(const host::Status& file) {
  return file.owned ? "mode " + octal(file.mode) : "its access list";
}

// This user, or the system's own: root; SYSTEM or Administrators.
bool owned_by_user_or_system(const host::Status& file) {
  if (file.owned) return file.owner == host::effective_user() || file.owner == 0;
  return file.owner_is_user || file.owner_is_system || file.owner_is_administrators;
}

// The owner may write the mapping file through its group. Windows groups
// are not opened: who is in a group an access entry names is not asked.
bool writes_through_group(const host::Status& file, const host::Status& mapping) {
  return file.owned && (mapping.mode & 0020) != 0 && host::is_group_member(file.owner, mapping.group);
}

TrustedRead refusal(TrustedRead::Refused refused, std::string why) {
  TrustedRead read;
  read.refused = refused;
  read.why = std::move(why);
  return read;
}

// The rule, then the bytes, for a regular file open at its start; the
// caller closes it.
TrustedRead judge_and_read(host::File& file, const host::Status& status, const host::Status& mapping,
                           const char* mapping_name, std::size_t limit) {
  std::string why = distrust(status, mapping, mapping_name, 1);
  if (!why.empty()) return refusal(TrustedRead::Refused::kDistrusted, why);
  TrustedRead read;
  const std::size_t want = status.length < limit ? static_cast<std::size_t>(status.length) : limit;
  read.bytes.assign(want, '\0');
  if (file.read(read.bytes.data(), want) != want) return refusal(TrustedRead::Refused::kCannotRead, host::last_error());
  if (std::optional<host::FileStamp> stamp = file.stamp()) read.modified = stamp->modified;
  read.refused = TrustedRead::Refused::kNo;
  return read;
}

}  // namespace

std::string distrust(const host::Status& file, const host::Status& mapping, const char* mapping_name,
                     std::uint64_t names_allowed) {
  if (file.links > names_allowed) {
    return "has " + std::to_string(file.links) + " names (hard links), so it may be someone else's file";
  }
  // Where the system keeps no owners (Windows on FAT), the names are all there is.
  const bool known = (file.owned && mapping.owned) || (file.secured && mapping.secured);
  if (!known) return {};
  if (others_may_write(file)) {
    return what_lets_others(file) + " lets others than its owner, " + owner_text(file) + ", write it";
  }
  if (file.owned && mapping.owned) {
    if (owner_could_write(file, mapping)) return {};
    return "owned by " + owner_text(file) + ", who could not write " + mapping_name;
  }
  if (owned_by_user_or_system(file) || !other_owners(file, mapping)) return {};
  // Windows groups are not opened, so its owner may write the mapping file
  // all the same: the line does not say it could not.
  return "owned by " + owner_text(file) + ", who is not you, SYSTEM, Administrators or the owner of " + mapping_name;
}

bool owner_could_write(const host::Status& file, const host::Status& mapping) {
  // Only user IDs tell that someone could not: Windows groups are not
  // opened, so any owner there may write the mapping file through one.
  if (!file.owned || !mapping.owned) return true;
  if (owned_by_user_or_system(file) || !other_owners(file, mapping)) return true;
  // A file anyone may write gives anyone nothing through us that they did not have.
  if ((mapping.mode & 0002) != 0) return true;
  return writes_through_group(file, mapping);
}

TrustedRead read_trusted(const char* path, const host::Status& mapping, const char* mapping_name, std::size_t limit) {
  OwnFile own = open_regular(path);
  switch (own.refused) {
    case OwnFile::Refused::kNo: {
      TrustedRead read = judge_and_read(own.file, own.status, mapping, mapping_name, limit);
      own.file.close();
      return read;
    }
    case OwnFile::Refused::kLink:
      return refusal(TrustedRead::Refused::kLink, what_stands_there(own));
    case OwnFile::Refused::kNotRegular:
      return refusal(TrustedRead::Refused::kNotRegular, "not a regular file");
    default:
      return refusal(TrustedRead::Refused::kCannotOpen, host::last_error());
  }
}

TrustedRead read_trusted(host::File file, const host::Status& mapping, const char* mapping_name, std::size_t limit) {
  std::optional<host::Status> status = file.status();
  TrustedRead read = !status            ? refusal(TrustedRead::Refused::kCannotOpen, host::last_error())
                     : !status->regular ? refusal(TrustedRead::Refused::kNotRegular, "not a regular file")
                                        : judge_and_read(file, *status, mapping, mapping_name, limit);
  file.close();
  return read;
}

}  // namespace tilmor
