// SPDX-License-Identifier: MIT
#include "header/export.h"

#include <cstring>

#include "app/messages.h"
#include "header/disk_names.h"
#include "header/protection.h"

namespace tilmor {

namespace {

// What the line about a backup that was not made says: why, and what the
// user finds at the backup's name now.
std::string not_made(const std::string& why, host::PathKind before) {
  const char* left = before == host::PathKind::kAbsent        ? "there is no backup"
                     : before == host::PathKind::kRegularFile ? "the copy there is from an earlier run"
                                                              : "what stands at that name is left as it is";
  return "the backup could not be made: " + why + "; " + left;
}

// The same for a copy that failed: its step and the system's reason.
std::string backup_failure(const host::CopyFailure& failure, const std::string& scratch, host::PathKind before) {
  using Step = host::CopyFailure::Step;
  if (failure.step == Step::kSyncDirectory) {
    return "the new backup is in place but may not survive a power cut: cannot sync its directory: " + failure.reason;
  }
  std::string step;
  switch (failure.step) {
    case Step::kRead:
      step = std::string("cannot read ") + kTemporaryHeaderFile + ": " + failure.reason;
      break;
    case Step::kCreate:
      step = "cannot create " + scratch + ": " + failure.reason;
      break;
    case Step::kWrite:
      step = "cannot write " + scratch + ": " + failure.reason;
      break;
    case Step::kSync:
      step = "cannot sync " + scratch + ": " + failure.reason;
      break;
    case Step::kRename:
    case Step::kSyncDirectory:
      step = "cannot rename " + scratch + " to it: " + failure.reason;
      break;
  }
  return not_made(step, before);
}

bool clear_temporary(RunContext& context) {
  // TILMOR.TMP has one name for every run in this directory: before it is
  // touched, the directory is ours until the run ends.
  bool in_use = false;
  context.directory = host::hold_directory(kDirectoryLockFile, &in_use);
  if (!context.directory) {
    report(kTemporaryHeaderFile, in_use ? "in use by another tilmor run in this directory"
                                        : "cannot lock the current directory: " + host::last_error());
    return false;
  }
  // Removing TILMOR.TMP would delete the very file we are editing.
  if (context.mapping.is_same_file(kTemporaryHeaderFile)) {
    report(context.file_name, "is TILMOR.TMP itself, the file that every run replaces; copy it to another name");
    return false;
  }

  if (!remove_unprotected(kTemporaryHeaderFile)) {
    report(kTemporaryHeaderFile, "cannot be removed: " + host::last_error());
    return false;
  }
  return true;
}

}  // namespace

host::File create_temporary(RunContext& context, bool dos_text) {
  if (!clear_temporary(context)) return {};
  const host::Access access = private_access(context.mapping);
  host::File temporary =
      dos_text ? host::create_text(kTemporaryHeaderFile, access) : host::create_new(kTemporaryHeaderFile, access);
  std::optional<host::Status> status = temporary ? temporary.status() : std::nullopt;
  if (!status) {
    report(kTemporaryHeaderFile, "cannot be created: " + host::last_error());
    return {};
  }
  // The read-back takes only a file of this owner.
  context.temporary_owner = status->owner;
  return temporary;
}

bool export_header(RunContext& context) {
  host::File temporary = create_temporary(context, true);
  if (!temporary) return false;
  const char* text = context.buffer.data();
  std::size_t length = std::strlen(text);
  // A short temporary file would later come back as a cut-off header.
  if (temporary.write(text, length) != length) {
    report(kTemporaryHeaderFile, "cannot be written: " + host::last_error());
    return false;
  }

  // The backup is the README's way back: when there is none, or it is not
  // this run's, the user hears of it before the editor starts. It is copied
  // from the file we wrote, not from whatever the name holds by now.
  std::optional<std::string> backup = backup_name(context.file_name);
  if (!backup) {
    report(context.file_name, "a name without an extension gets no backup");
  } else if (context.mapping.is_same_file(backup->c_str())) {
    report(context.file_name, "its backup name " + *backup + " is the file itself, so it gets no backup");
  } else {
    // Step 1 of the write-back's order (header/write_back.cc): the copy is
    // synced, then its name and the directory.
    std::string scratch = backup_scratch_name(*backup, context.mapping);
    host::PathKind before = host::path_kind(backup->c_str());
    host::CopyFailure failure;
    if (write_protected(backup->c_str())) {
      report(*backup, not_made("it is write-protected", before));
    } else if (!host::copy_file(temporary, backup->c_str(), scratch.c_str(), private_access(context.mapping),
                                &failure)) {
      report(*backup, backup_failure(failure, scratch, before));
    }
  }
  return true;
}

}  // namespace tilmor
