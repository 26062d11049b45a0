// SPDX-License-Identifier: MIT
#include "header/export.h"

#include <cstring>

#include "app/messages.h"

namespace tilmor {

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

  if (!host::remove_file(kTemporaryHeaderFile)) {
    report(kTemporaryHeaderFile, "cannot be removed: " + host::last_error());
    return false;
  }
  return true;
}

bool export_header(RunContext& context) {
  if (!clear_temporary(context)) return false;
  host::File temporary = host::create_text(kTemporaryHeaderFile, context.mapping);
  std::optional<host::Status> status = temporary ? temporary.status() : std::nullopt;
  if (!status) {
    report(kTemporaryHeaderFile, "cannot be created: " + host::last_error());
    return false;
  }
  // The read-back takes only a file of this owner.
  context.temporary_owner = status->owner;
  const char* text = context.buffer.data();
  std::size_t length = std::strlen(text);
  // A short temporary file would later come back as a cut-off header.
  if (temporary.write(text, length) != length) {
    report(kTemporaryHeaderFile, "cannot be written: " + host::last_error());
    return false;
  }
  temporary.close();

  std::optional<std::string> backup = backup_name(context.file_name);
  if (backup && !context.mapping.is_same_file(backup->c_str())) {
    // Step 1 of the write-back's order (header/write_back.cc): the copy is
    // synced, then its name and the directory.
    std::string scratch = backup_scratch_name(*backup, context.mapping);
    host::copy_file(kTemporaryHeaderFile, backup->c_str(), scratch.c_str(), context.mapping);
  }
  return true;
}

}  // namespace tilmor
