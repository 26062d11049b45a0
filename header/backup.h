// SPDX-License-Identifier: MIT
// The header backup: made before the editor starts, but put at its name only
// by a write-back that happens, so that a run which writes nothing leaves
// the undo point of the last edit as it was.
#ifndef TILMOR_HEADER_BACKUP_H
#define TILMOR_HEADER_BACKUP_H

#include <optional>
#include <string>
#include <string_view>

#include "support/host.h"

namespace tilmor {

// A new backup, written and synced, waiting for a yes: with no name at all
// where the system can make such a file (held open till then), else under a
// scratch name of its own (header/disk_names.h). Dropped, whatever its
// form, when it goes out of scope unplaced.
class StagedBackup {
 public:
  StagedBackup() = default;
  ~StagedBackup() { drop(); }
  StagedBackup(const StagedBackup&) = delete;
  StagedBackup& operator=(const StagedBackup&) = delete;

  // True while there is a copy waiting to be placed.
  explicit operator bool() const { return waiting_; }
  const std::string& name() const { return name_; }

  // Makes the new backup `bytes` for the backup name `name` of `mapping`,
  // once it has looked at what stands at the name; stages nothing, after
  // one line saying why, when that is not to be replaced or the copy cannot
  // be made and synced.
  void stage(const std::string& name, std::string_view bytes, const host::File& mapping);

  // Puts the staged copy at the backup's name, after one more look at what
  // stands there; not yet on the device until `directory()` is synced.
  // False, after one line, when it stays where it was (it is dropped).
  bool place(const host::File& mapping);

  // The directory that holds the backup ("" the current one).
  const std::string& directory() const { return directory_; }

  // Removes whatever is left of an unplaced copy.
  void drop();

 private:
  std::string name_;
  std::string directory_;
  host::File file_;                        // the unnamed copy, open until it has a name
  std::string scratch_;                    // the copy's name, once it has one
  host::FileStamp stamp_;                  // the named copy as written, to know it again
  std::optional<host::FileStamp> judged_;  // what stood at the backup's name when it was found replaceable
  bool waiting_ = false;
};

// Removes the scratch copies that a run on the same mapping file, killed
// before it placed its backup, left beside the backup of `mapping_name`:
// those that pass the checks of a file this user made (a regular file with
// one name, ours), since nothing else there can be such a copy. Anything
// else at such a name is left alone, silently: it is not ours, and no name
// this run draws can be it.
void remove_backup_left_overs(const char* mapping_name, const host::File& mapping);

// Why what stands at `name` (looked at without following a link) is not to
// be replaced by a backup, or nothing: nothing there, a symbolic link, one of
// several names of a file, or a regular file that some tilmor could have
// made as a backup is replaced; anything else is someone's data.
std::string not_replaceable(const char* name);

}  // namespace tilmor

#endif
