// SPDX-License-Identifier: MIT
// Putting the header backup back: the backup's bytes take the place of the
// editor's work, and the rest is a confirmed edit's own way.
#ifndef TILMOR_HEADER_RESTORE_H
#define TILMOR_HEADER_RESTORE_H

#include <cstdint>
#include <optional>
#include <string>

#include "app/run_context.h"

namespace tilmor {

// Bytes of a backup read at most: one more than any header can be, to tell
// a backup too large for the size rule from one that fits.
inline constexpr std::size_t kLargestBackupRead = 60001;

struct Restore {
  std::string backup_name;
  std::string backup;                           // its bytes, as they are on disk
  std::optional<std::int64_t> backup_modified;  // its modification time, as host::FileStamp gives it
  std::string previous;                         // the header from before this run, in the backup's form
};

// After the recovery: loads the header, reads the backup, and settles the
// index offset N. The backup's own N is taken where the header no longer
// gives one or gives another, but only when the file's region of that
// length ends in the closing bytes a write-back leaves. False after its
// messages; nothing is written then.
bool plan_restore(RunContext& context, Restore* restore);

// Puts the backup's bytes, exactly, in the temporary header file, where the
// editor would have left an edit.
bool put_backup(RunContext& context, const Restore& restore);

// Which backup a yes writes, and how far it is the header as it is now:
// with two names sharing one backup, or an edit the user forgot, it may
// not be the header they expect back. Said only once a question follows.
void say_what_is_restored(const RunContext& context, const Restore& restore);

// Once the region is written and on the device: the backup becomes the
// header from before this run, so that restoring again undoes the restore.
void replace_backup(RunContext& context, const Restore& restore);

}  // namespace tilmor

#endif
