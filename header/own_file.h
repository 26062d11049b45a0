// SPDX-License-Identifier: MIT
// A file this run made, opened again only while it is still that file; and
// the open that this and the trusted read (header/trusted_read.h) start from.
#ifndef TILMOR_HEADER_OWN_FILE_H
#define TILMOR_HEADER_OWN_FILE_H

#include <cstdint>
#include <string>

#include "support/host.h"

namespace tilmor {

// A file opened with open_regular or open_own_file, or why it was refused.
struct OwnFile {
  enum class Refused { kNo, kCannotOpen, kLink, kNotRegular, kLinks, kOwner };
  host::File file;                         // open when `refused` is kNo
  Refused refused = Refused::kCannotOpen;  // kLink: a symbolic link (reparse point); kLinks: more than one name
  host::Status status;                     // what the open file was (all but kCannotOpen and kLink)
};

// Opens `path` for reading (and writing too when `writable`, never creating
// or cutting it) without following a link, only when the open file is a
// regular file: refused is kNo, kCannotOpen, kLink or kNotRegular. Anyone
// who can write the directory may have put something else there since the
// name was looked at, so whatever is to be judged is judged on the open
// file, not the name.
OwnFile open_regular(const char* path, bool writable = false);

// open_regular, and only a file with one name, of the same owner as
// `made` (what the file was when this run made it) where the system keeps
// owners.
OwnFile open_own_file(const char* path, const host::Status& made, bool writable = false);

// open_own_file, for a file of the user this process runs as (by user ID,
// or on Windows by SID) where the system keeps owners.
OwnFile open_users_own_file(const char* path, bool writable = false);

// True when `a` and `b` are both known to have an owner (a user ID on POSIX,
// a SID on Windows) and it is not the same.
bool other_owners(const host::Status& a, const host::Status& b);

// What stands at the name instead, for a refusal of kLink, kLinks or kOwner:
// "a symbolic link", "a file with 2 names (hard links)", "a file of user bob
// (uid 1001)" ("a file of DOMAIN\name" on Windows).
std::string what_stands_there(const OwnFile& own);

// What `status` (of something at a name that tilmor may not have made) is,
// for a line about it: "a file, owned by user bob (uid 1001)", "a
// directory, owned by ...", "not a regular file, owned by ..." (a link, a
// FIFO, a device), the owner left out where the system keeps none.
std::string what_stands(const host::Status& status);

}  // namespace tilmor

#endif
