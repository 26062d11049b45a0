// SPDX-License-Identifier: MIT
#include "header/own_file.h"

#include "app/messages.h"

namespace tilmor {

OwnFile open_regular(const char* path, bool writable) {
  OwnFile own;
  bool link = false;
  host::File file = host::open_unfollowed(path, &link, writable);
  if (!file) {
    own.refused = link ? OwnFile::Refused::kLink : OwnFile::Refused::kCannotOpen;
    return own;
  }
  std::optional<host::Status> status = file.status();
  // The refusal is still at its default, kCannotOpen, so an open file whose status cannot be had
  // counts as one that did not open.
  if (!status) return own;
  own.status = *status;
  if (!own.status.regular) {
    own.refused = OwnFile::Refused::kNotRegular;
  } else {
    own.refused = OwnFile::Refused::kNo;
    // Only a regular file is handed over; in the other cases own.file stays empty.
    own.file = std::move(file);
  }
  return own;
}

// An owner known on one side only, or by user ID on one and SID on the other, proves no difference
// and gives false.
bool other_owners(const host::Status& a, const host::Status& b) {
  if (a.owned && b.owned) return a.owner != b.owner;
  if (a.secured && b.secured) return a.owner_sid != b.owner_sid;
  return false;
}

namespace {

// open_regular, refused (and closed) where the file has more than one name
// or `other_owner` says that its status is another owner's.
template <typename OtherOwner>
OwnFile open_one_named(const char* path, bool writable, OtherOwner other_owner) {
  OwnFile own = open_regular(path, writable);
  if (own.refused != OwnFile::Refused::kNo) return own;
  // Links are judged before the owner: another owner's file with 2 names is refused as kLinks, not
  // kOwner.
  if (own.status.links != 1) {
    own.refused = OwnFile::Refused::kLinks;
  } else if (other_owner(own.status)) {
    own.refused = OwnFile::Refused::kOwner;
  }
  // Closing leaves own.status filled in, and what_stands_there takes the link count or the owner
  // from it.
  if (own.refused != OwnFile::Refused::kNo) own.file.close();
  return own;
}

}  // namespace

OwnFile open_own_file(const char* path, const host::Status& made, bool writable) {
  return open_one_named(path, writable, [&](const host::Status& status) { return other_owners(status, made); });
}

OwnFile open_users_own_file(const char* path, bool writable) {
  return open_one_named(path, writable, [](const host::Status& status) {
    // With neither a user ID nor a SID known this is false, so the link count alone decides.
    return status.owned ? status.owner != host::effective_user() : status.secured && !status.owner_is_user;
  });
}

std::string what_stands_there(const OwnFile& own) {
  switch (own.refused) {
    case OwnFile::Refused::kLink:
      return "a symbolic link";
    case OwnFile::Refused::kLinks:
      return "a file with " + std::to_string(own.status.links) + " names (hard links)";
    case OwnFile::Refused::kOwner:
      return "a file of " + owner_text(own.status);
    // kNo, kCannotOpen and kNotRegular give an empty text, so a caller needs its own words for
    // them.
    default:
      return {};
  }
}

std::string what_stands(const host::Status& status) {
  std::string what = status.regular ? "a file" : status.directory ? "a directory" : "not a regular file";
  return status.owned ? what + ", owned by " + user_text(status.owner) : what;
}

}  // namespace tilmor
