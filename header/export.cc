// SPDX-License-Identifier: MIT
#include "header/export.h"

#include <cstring>

#include "app/messages.h"
#include "header/backup.h"
#include "header/disk_names.h"
#include "header/own_file.h"
#include "header/protection.h"
#include "header/trusted_read.h"

namespace tilmor {

namespace {

// Why a lock file that stood at its name before this run is not to be held,
// or nothing: it must be what a run of someone who could have written the
// mapping file would leave, a regular file that the trust rule accepts.
std::string distrust_lock(const host::File& lock, const RunContext& context) {
  std::optional<host::Status> status = lock.status();
  std::optional<host::Status> mapping = context.mapping.status();
  if (!status || !mapping) return "cannot be looked at: " + host::last_error();
  // Named where the system keeps owners (not on FAT).
  const std::string owned_by = status->secured || status->owned ? ", owned by " + owner_text(*status) : "";
  if (!status->regular) return "not a regular file" + owned_by;
  std::string why = distrust(*status, *mapping, context.file_name, 1);
  // Its names alone do not say whose it is.
  if (status->links > 1) why += owned_by;
  return why;
}

bool clear_temporary(RunContext& context) {
  // TILMOR.TMP has one name for every run in this directory: before it is
  // touched, the directory is ours until the run ends.
  bool in_use = false;
  bool found = false;
  // Made as private as the other files: one that outlives its run (a power
  // cut) is then one the trust rule accepts at the next.
  context.directory = host::hold_directory(kDirectoryLockFile, private_access(context), &in_use, &found);
  if (!context.directory) {
    report(kTemporaryHeaderFile,
           in_use ? "the current directory is locked by another process, as another tilmor run in it locks it"
                  : "cannot lock the current directory: " + host::last_error());
    return false;
  }
  // Anyone who may write the directory may have put something at the lock
  // file's name: it is held only if it could be a lock of ours.
  std::string why = found ? distrust_lock(context.directory, context) : std::string();
  if (!why.empty()) {
    context.directory.close();
    report(kDirectoryLockFile, why + "; not used as the lock of this directory, left as it is, nothing done");
    return false;
  }
  // Removing TILMOR.TMP would delete the very file we are editing.
  if (context.mapping.is_same_file(kTemporaryHeaderFile)) {
    report(context.file_name, "is TILMOR.TMP itself, the file that every run replaces; copy it to another name");
    return false;
  }

  if (!remove_unprotected(kTemporaryHeaderFile)) {
    std::string removal = "cannot be removed: " + host::last_error();
    // Another user's, in a directory that lets only its owner remove it
    // (sticky, as /tmp is): it is theirs until they remove it.
    std::optional<host::Status> there = host::status_of(kTemporaryHeaderFile);
    if (there && there->owned && there->owner != host::effective_user()) {
      removal = what_stands(*there) + ", " + removal + "; run tilmor from a directory of your own";
    }
    report(kTemporaryHeaderFile, removal);
    return false;
  }
  return true;
}

}  // namespace

std::string dos_form(std::string_view text) {
  // Room for the longest form, filled through a pointer, then cut: a
  // push_back per byte is not inlined (bench/README.md has the figures).
  std::string out(2 * text.size(), '\0');
  char* at = out.data();
  // A carriage return goes down before every byte, and stays only before
  // a line feed: no branch to mispredict where every other byte is one.
  for (char c : text) {
    *at = '\r';
    at += c == '\n' ? 1 : 0;
    *at++ = c;
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

host::File create_temporary(RunContext& context) {
  if (!clear_temporary(context)) return {};
  host::File temporary = host::create_new(kTemporaryHeaderFile, private_access(context));
  std::optional<host::Status> status = temporary ? temporary.status() : std::nullopt;
  if (!status) {
    report(kTemporaryHeaderFile, "cannot be created: " + host::last_error());
    return {};
  }
  // The read-back takes only a file of this owner.
  context.temporary_made = *status;
  return temporary;
}

bool export_header(RunContext& context) {
  // Its DOS form once, for TILMOR.TMP and the backup alike.
  host::File temporary = create_temporary(context);
  if (!temporary) return false;
  const char* text = context.buffer.data();
  const std::string exported = dos_form(std::string_view(text, std::strlen(text)));
  // A short temporary file would later come back as a cut-off header.
  if (temporary.write(exported.data(), exported.size()) != exported.size()) {
    report(kTemporaryHeaderFile, "cannot be written: " + host::last_error());
    return false;
  }

  // The backup is the README's way back: when there is none, or it will not
  // be this run's, the user hears of it before the editor starts. It is
  // made from the bytes just written, not from whatever the name holds by
  // now, and it waits for a yes (step 1 of the write-back's order,
  // header/write_back.cc).
  std::optional<std::string> backup = backup_name(context.file_name);
  if (!backup) {
    report(context.file_name, "a name without an extension gets no backup");
  } else if (context.mapping.is_same_file(backup->c_str())) {
    report(context.file_name, "its backup name " + *backup + " is the file itself, so it gets no backup");
  } else {
    stage_backup(context.backup, *backup, exported, context.mapping, private_access(context));
  }
  return true;
}

}  // namespace tilmor
