// SPDX-License-Identifier: MIT
#include "header/backup.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "app/messages.h"
#include "header/disk_names.h"
#include "header/load.h"
#include "header/own_file.h"
#include "header/protection.h"
#include "header/trusted_read.h"

namespace tilmor {
namespace {

// The largest file any tilmor ever made as a backup: the DOS form of a
// header of 60,000 line feeds.
constexpr std::uint64_t kLargestBackup = 2 * std::uint64_t{kLargestIndexOffset};

// How many random names are tried before giving up: a clash means someone
// made a file at a name drawn from 2^64 just now, which only a broken
// random source makes likely.
constexpr int kNameAttempts = 16;

// What the line about a backup that was not made ends with: what the user
// finds at the backup's name now.
std::string what_is_left(const char* name) {
  switch (host::path_kind(name)) {
    case host::PathKind::kAbsent:
      return "there is no backup";
    case host::PathKind::kRegularFile:
      return "the copy there is from an earlier run";
    default:
      return "what stands at that name is left as it is";
  }
}

void not_made(const std::string& name, const std::string& step) {
  report(name, "the backup could not be made: " + step + "; " + what_is_left(name.c_str()));
}

bool random_name(std::uint64_t* random) { return host::random_bytes(random, sizeof *random); }

// 0x80 in each byte of `word` that is zero, and nothing else.
std::uint64_t zero_bytes(std::uint64_t word) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  return ~(((word & kLow7) + kLow7) | word | kLow7);
}

// True when a line feed in `bytes` has no carriage return before it. Eight
// bytes at a time: a backup of a header of line feeds has one in every
// other byte, too many to look for one by one.
bool has_lone_line_feed(std::string_view bytes) {
  constexpr std::uint64_t kEach = 0x0101010101010101u;
  std::uint64_t returned = 0;  // 0x80 when the byte before this word is a carriage return
  std::size_t at = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; at + 8 <= bytes.size(); at += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      std::uint64_t line_feeds = zero_bytes(word ^ (kEach * '\n'));
      std::uint64_t returns = zero_bytes(word ^ (kEach * '\r'));
      // Each carriage return's bit moved onto the byte after it.
      if ((line_feeds & ~((returns << 8) | returned)) != 0) return true;
      returned = returns >> 56;
    }
  }
  bool after_return = returned != 0;
  for (; at < bytes.size(); ++at) {
    if (bytes[at] == '\n' && !after_return) return true;
    after_return = bytes[at] == '\r';
  }
  return false;
}

// Whether the bytes of a regular file at the backup's name are those of a
// header backup: the DOS form of a header, with no NUL and no line feed
// without its carriage return. Empty when they may be, else why not.
std::string not_a_backup_text(const std::string& bytes) {
  if (bytes.find('\0') != std::string::npos) return " with NUL bytes";
  return has_lone_line_feed(bytes) ? " with a line feed that no carriage return comes before" : "";
}

}  // namespace

void remove_backup_left_overs(const char* mapping_name, const host::File& mapping) {
  std::optional<std::string> backup = backup_name(mapping_name);
  if (!backup) return;
  const std::string directory = backup->substr(0, host::file_name_start(*backup));
  for (const std::string& entry : host::directory_names(directory)) {
    if (!is_backup_scratch(entry, mapping)) continue;
    const std::string path = directory + entry;
    OwnFile own = open_users_own_file(path.c_str());
    if (own.refused != OwnFile::Refused::kNo) continue;  // someone else's: left alone
    own.file.close();
    host::remove_file(path.c_str());
  }
}

namespace {

// What someone who could not have written the mapping file put at `name` is
// theirs, whatever it is, a link or a write-protected file of theirs
// included: the line for it, naming them, or nothing. Asked first, before
// the write protection and not_a_backup.
std::string strangers_at(const char* name, const host::File& mapping) {
  std::optional<host::Status> there = host::status_of(name);
  std::optional<host::Status> mapping_status = mapping.status();
  if (!there || !mapping_status || owner_could_write(*there, *mapping_status)) return {};
  return what_stands(*there) + "; not replaced; this edit gets no backup";
}

// Why what stands at `name` (looked at without following a link) is not to
// be replaced by a backup, or nothing: nothing there, a symbolic link, one of
// several names of a file, or a regular file that some tilmor could have
// made as a backup is replaced; anything else is someone's data.
std::string not_a_backup(const char* name) {
  if (host::path_kind(name) == host::PathKind::kAbsent) return {};
  bool link = false;
  host::File file = host::open_unfollowed(name, &link);
  // A link, or a name of a file with others, goes; the file behind it stays.
  if (link) return {};
  const std::string kept = "; left as it is; this edit gets no backup";
  std::optional<host::Status> status = file ? file.status() : std::nullopt;
  if (!status) return "cannot be read (" + host::last_error() + "), so it may not be a header backup" + kept;
  if (status->directory) return "a directory, not a header backup" + kept;
  if (!status->regular) return "not a regular file, not a header backup" + kept;
  if (status->links > 1) return {};
  const std::uint64_t length = status->length;
  const std::string size = grouped(length) + (length == 1 ? " byte" : " bytes");
  if (length > kLargestBackup) {
    return size + ", more than the " + grouped(kLargestBackup) + " of any header backup, not a header backup" + kept;
  }
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (file.read(bytes.data(), bytes.size()) != bytes.size()) {
    return "cannot be read (" + host::last_error() + "), so it may not be a header backup" + kept;
  }
  std::string why = not_a_backup_text(bytes);
  return why.empty() ? why : size + why + ", not a header backup" + kept;
}

}  // namespace

void stage_backup(StagedBackup& backup, const std::string& name, std::string_view bytes, const host::File& mapping,
                  const host::Access& access) {
  drop_backup(backup);
  backup.name = name;
  backup.directory = name.substr(0, host::file_name_start(name));
  // Taken before the look: a change made during it shows at the second.
  backup.judged = host::stamp_of(name.c_str());
  // A stranger's file is said to be theirs before it is said to be write-protected.
  std::string why = strangers_at(name.c_str(), mapping);
  if (why.empty() && write_protected(name.c_str())) {
    not_made(name, "it is write-protected");
    return;
  }
  if (why.empty()) why = not_a_backup(name.c_str());
  if (!why.empty()) {
    report(name, why);
    return;
  }
  // With no name while the edit lasts, where the system can: a run killed
  // meanwhile then leaves nothing behind.
  bool unsupported = false;
  backup.file = host::create_unnamed(backup.directory, access, &unsupported);
  if (!backup.file && !unsupported) {
    not_made(name, "cannot create its new copy in " + (backup.directory.empty() ? std::string(".") : backup.directory) +
                       ": " + host::last_error());
    return;
  }
  if (!backup.file) {
    // Made exclusively under a name no one can foresee; a clash is passed over.
    std::string refused;
    for (int attempt = 0; attempt < kNameAttempts && !backup.file; ++attempt) {
      std::uint64_t random = 0;
      if (!random_name(&random)) {
        not_made(name, "no random name for its new copy: " + host::last_error());
        return;
      }
      backup.scratch = backup_scratch_name(name, mapping, random);
      backup.file = host::create_new(backup.scratch.c_str(), access);
      // Taken before the look at the name, which has an error of its own.
      if (!backup.file) refused = host::last_error();
      if (!backup.file && host::path_kind(backup.scratch.c_str()) == host::PathKind::kAbsent) break;
    }
    if (!backup.file) {
      not_made(name, "cannot create " + backup.scratch + ": " + refused);
      backup.scratch.clear();
      return;
    }
  }
  const std::string shown = backup.scratch.empty() ? "its new copy" : backup.scratch;
  std::string failed;
  if (backup.file.write(bytes.data(), bytes.size()) != bytes.size()) {
    failed = "cannot write " + shown + ": " + host::last_error();
  } else if (!backup.file.sync()) {  // step 1a (header/write_back.cc): the bytes long before their name
    failed = "cannot sync " + shown + ": " + host::last_error();
  }
  if (failed.empty() && !backup.scratch.empty()) {
    // A named copy is known again by its identity and stamp; it is closed
    // now, since Windows renames no open file.
    std::optional<host::FileStamp> stamp = backup.file.stamp();
    if (!stamp || !backup.file.close()) {
      failed = "cannot close " + shown + ": " + host::last_error();
    } else {
      backup.stamp = *stamp;
    }
  }
  if (!failed.empty()) {
    drop_backup(backup);
    not_made(name, failed);
    return;
  }
  backup.waiting = true;
}

bool place_backup(StagedBackup& backup, const host::File& mapping) {
  if (!backup.waiting) return false;
  // What stands at the name may have changed during the edit; what the
  // first look judged, and has not changed since, need not be read again.
  std::optional<host::FileStamp> standing = host::stamp_of(backup.name.c_str());
  bool same = standing && backup.judged && *standing == *backup.judged;
  std::string why = same ? std::string() : strangers_at(backup.name.c_str(), mapping);
  bool protected_now = why.empty() && write_protected(backup.name.c_str());
  if (why.empty() && !protected_now && !same) why = not_a_backup(backup.name.c_str());
  if (protected_now || !why.empty()) {
    drop_backup(backup);
    if (protected_now) {
      not_made(backup.name, "it is write-protected");
    } else {
      report(backup.name, why);
    }
    return false;
  }
  std::string failed;
  if (backup.scratch.empty()) {
    // linkat never replaces a name: the copy gets a scratch name of its own
    // first, and that name is then renamed over the backup's.
    bool taken = true;
    for (int attempt = 0; attempt < kNameAttempts && taken; ++attempt) {
      std::uint64_t random = 0;
      if (!random_name(&random)) {
        failed = "no random name for its new copy: " + host::last_error();
        break;
      }
      std::string scratch = backup_scratch_name(backup.name, mapping, random);
      if (backup.file.give_name(scratch.c_str(), &taken)) {
        backup.scratch = scratch;
      } else if (!taken) {
        failed = "cannot name its new copy " + scratch + ": " + host::last_error();
      }
    }
    if (failed.empty() && backup.scratch.empty()) failed = "no free name for its new copy";
    backup.file.close();
  } else {
    std::optional<host::FileStamp> now = host::stamp_of(backup.scratch.c_str());
    if (!now) {
      // Nothing says that another file took the name: it is still ours to remove.
      failed = "cannot look at " + backup.scratch + ": " + host::last_error();
    } else if (!(*now == backup.stamp)) {
      // Not the file this run wrote: not ours to remove either.
      failed = backup.scratch + " is no longer the copy this run made";
      backup.scratch.clear();
    }
  }
  if (failed.empty() && !host::replace_name(backup.scratch.c_str(), backup.name.c_str())) {
    failed = "cannot rename " + backup.scratch + " to it: " + host::last_error();
  }
  if (!failed.empty()) {
    drop_backup(backup);
    not_made(backup.name, failed);
    return false;
  }
  backup.scratch.clear();
  backup.waiting = false;
  return true;
}

void drop_backup(StagedBackup& backup) {
  backup.file.close();
  if (!backup.scratch.empty()) host::remove_file(backup.scratch.c_str());
  backup.scratch.clear();
  backup.waiting = false;
}

}  // namespace tilmor
