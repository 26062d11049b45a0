// SPDX-License-Identifier: MIT
#include "header/export.h"

#include <cstring>

#include "app/messages.h"

namespace tilmor {

std::optional<std::string> backup_name(std::string_view mapping_name) {
  std::size_t dot = mapping_name.find('.', host::file_name_start(mapping_name));
  if (dot == std::string_view::npos) return std::nullopt;
  std::string name(mapping_name);
  // A short extension ("ZONE." or "ZONE.M") becomes just "TE".
  if (name.size() < dot + 3) name.resize(dot + 3);
  name[dot + 1] = 'T';
  name[dot + 2] = 'E';
  return name;
}

bool clear_temporary(RunContext& context) {
  // TILMOR.TMP has one name for every run in this directory: before it is
  // touched, the directory is ours until the run ends.
  bool in_use = false;
  context.directory = host::hold_directory(&in_use);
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
  host::File temporary = host::create_text(kTemporaryHeaderFile);
  if (!temporary) {
    report(kTemporaryHeaderFile, "cannot be created: " + host::last_error());
    return false;
  }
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
    // Beside the backup, under a name no other run can be using.
    std::string scratch = backup->substr(0, host::file_name_start(*backup)) + context.mapping.private_name();
    host::copy_file(kTemporaryHeaderFile, backup->c_str(), scratch.c_str());
  }
  return true;
}

}  // namespace tilmor
