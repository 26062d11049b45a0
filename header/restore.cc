// SPDX-License-Identifier: MIT
#include "header/restore.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "app/messages.h"
#include "header/backup.h"
#include "header/disk_names.h"
#include "header/export.h"
#include "header/load.h"
#include "header/protection.h"
#include "header/trusted_read.h"
#include "header/write_back.h"

namespace tilmor {
namespace {

// Reads the whole backup, at most kLargestBackupRead bytes, through the
// file opened here, and only from a file that someone who could write the
// mapping file anyway made: the restore writes it there.
bool read_backup(RunContext& context, Restore* restore) {
  std::optional<host::Status> mapping = context.mapping.status();
  TrustedRead read = mapping
                         ? read_trusted(restore->backup_name.c_str(), *mapping, context.file_name, kLargestBackupRead)
                         : TrustedRead{TrustedRead::Refused::kCannotOpen, {}, host::last_error()};
  if (read.refused == TrustedRead::Refused::kCannotRead) {
    report(restore->backup_name, "the backup cannot be read: " + read.why + "; nothing was written");
    return false;
  }
  if (read.refused != TrustedRead::Refused::kNo) {
    report(restore->backup_name, "no backup to restore: " + read.why + "; nothing was written");
    return false;
  }
  restore->backup = std::move(read.bytes);
  restore->backup_modified = read.modified;
  return true;
}

// Which N the backup goes back with; 0 after the lines that say why none.
unsigned settle_index_offset(RunContext& context, const Restore& restore, const HeaderRead& read) {
  const std::string& backup = restore.backup_name;
  const bool loaded = read.result == HeaderResult::kLoaded;
  std::string_view text(restore.backup.data(), strnlen(restore.backup.data(), restore.backup.size()));
  std::optional<std::int64_t> stated = find_index_offset(text);
  bool usable = stated && *stated >= kSmallestIndexOffset && *stated <= kLargestIndexOffset;
  if (loaded && (!usable || *stated == read.n)) return read.n;
  if (!usable) {
    print_load_failure(context, read);
    report(backup, (stated ? "states the index offset " + offset_text(*stated) + ", outside " +
                                 grouped(kSmallestIndexOffset) + " to " + grouped(kLargestIndexOffset) + ", as well"
                           : std::string("states no index offset either")) +
                       "; nothing was written");
    return 0;
  }
  // A header edited to a larger N still loads, with the wrong N: restoring
  // with it would write over the index. The backup's N counts only where
  // the file shows that a region of that length was written.
  const unsigned n = static_cast<unsigned>(*stated);
  const std::string range = grouped(n - 3) + " to " + grouped(n - 1);
  bool closed = context.loaded_length >= n &&
                std::string_view(context.buffer.data() + n - 3, kRegionClosing.size()) == kRegionClosing;
  if (!closed) {
    if (!loaded) print_load_failure(context, read);
    report(backup, "states the index offset " + grouped(n) + ", but " + context.file_name +
                       " holds no closing CR LF 0x1A at bytes " + range + "; nothing was written");
    return 0;
  }
  std::string why = loaded                                   ? "not the " + grouped(read.n) + " its header now states"
                    : read.result == HeaderResult::kNoMarker ? "as its header now states none"
                                                             : "as its header's is out of range";
  report(context.file_name, "restored with the backup's index offset " + grouped(n) + ", " + why + "; its bytes " +
                                range + " close a region of that length");
  return n;
}

}  // namespace

bool plan_restore(RunContext& context, Restore* restore) {
  const char* name = context.file_name;
  HeaderRead read = read_header(context);
  if (read.result == HeaderResult::kReadError) {
    print_load_failure(context, read);
    return false;
  }

  std::optional<std::string> backup = backup_name(name);
  if (!backup) {
    report(name, "has no backup to restore: a name without an extension gets no backup");
    return false;
  }
  if (context.mapping.is_same_file(backup->c_str())) {
    report(name, "has no backup to restore: its backup name is its own");
    return false;
  }
  restore->backup_name = *backup;
  if (!read_backup(context, restore)) return false;

  unsigned n = settle_index_offset(context, *restore, read);
  if (n == 0) return false;
  // The write-back's own rule, before anything is touched.
  const std::size_t size = restore->backup.size();
  if (size <= kSmallestEditedSize || size > n) {
    print_message(MSG_BAD_SIZE);
    std::string has = size > kLargestIndexOffset ? "more than " + grouped(kLargestIndexOffset) + " bytes"
                                                 : grouped(size) + (size == 1 ? " byte" : " bytes");
    report(restore->backup_name, has + "; the header must be " + grouped(kSmallestEditedSize + 1) + " to " +
                                     grouped(n) + " bytes; nothing was written");
    return false;
  }
  if (!keep_header(context, n)) return false;
  restore->previous = dos_form(context.buffer.data());
  return true;
}

void say_what_is_restored(const RunContext& context, const Restore& restore) {
  const std::string& backup = restore.backup;
  const std::string& now = restore.previous;
  std::size_t at = 0;
  while (at < backup.size() && at < now.size() && backup[at] == now[at]) ++at;
  std::string when;
  if (restore.backup_modified) when = host::local_time_text(*restore.backup_modified);
  std::string line =
      "a yes writes " + restore.backup_name + (when.empty() ? "" : ", modified " + when + ",") + " over the header; ";
  if (at == backup.size() && at == now.size()) {
    line += "the two are the same";
  } else {
    std::size_t lines = 1;
    for (std::size_t i = 0; i < at; ++i) {
      if (backup[i] == '\n') ++lines;
    }
    line += "they first differ at line " + grouped(lines);
  }
  report(context.file_name, line);
}

bool put_backup(RunContext& context, const Restore& restore) {
  // Binary: the backup's line ends are already those of the export.
  host::File temporary = create_temporary(context);
  if (!temporary) return false;
  const std::string& bytes = restore.backup;
  if (temporary.write(bytes.data(), bytes.size()) != bytes.size() || !temporary.close()) {
    report(kTemporaryHeaderFile, "cannot be written: " + host::last_error());
    return false;
  }
  return true;
}

// Step 8 of the write-back's order (header/write_back.cc): the same steps
// as an edit's backup, but only after the write-back, since until then the
// backup is what the restore writes.
void replace_backup(RunContext& context, const Restore& restore) {
  StagedBackup& backup = context.backup;
  stage_backup(backup, restore.backup_name, restore.previous, context.mapping, private_access(context));
  // Either step says why in its own line.
  if (!place_backup(backup, context.mapping)) return;
  if (!host::sync_directory(backup.directory)) {
    report(
        restore.backup_name,
        "the new backup is in place but may not survive a power cut: cannot sync its directory: " + host::last_error());
  }
}

}  // namespace tilmor
