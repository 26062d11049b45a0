// SPDX-License-Identifier: MIT
// The header backup: made before the editor starts, but put at its name only
// by a write-back that happens, so that a run which writes nothing leaves
// the undo point of the last edit as it was.
#ifndef TILMOR_HEADER_BACKUP_H
#define TILMOR_HEADER_BACKUP_H

#include <string>
#include <string_view>

#include "app/run_context.h"
#include "support/host.h"

namespace tilmor {

// Makes the new backup `bytes` for the backup name `name` of `mapping` in
// `backup`, made with `access` (header/protection.h), once it has looked at
// what stands at the name; stages nothing, after one line saying why, when
// that is not to be replaced or the copy cannot be made and synced.
void stage_backup(StagedBackup& backup, const std::string& name, std::string_view bytes, const host::File& mapping,
                  const host::Access& access);

// Puts the staged copy at the backup's name, after one more look at what
// stands there; not yet on the device until its directory is synced. False
// when none was waiting, or, after one line, when it stays where it was (it
// is dropped).
bool place_backup(StagedBackup& backup, const host::File& mapping);

// Removes whatever is left of an unplaced copy.
void drop_backup(StagedBackup& backup);

// Removes the scratch copies that a run on the same mapping file, killed
// before it placed its backup, left beside the backup of `mapping_name`:
// those that pass the checks of a file this user made (a regular file with
// one name, ours), since nothing else there can be such a copy. Anything
// else at such a name is left alone, silently: it is not ours, and no name
// this run draws can be it.
void remove_backup_left_overs(const char* mapping_name, const host::File& mapping);

}  // namespace tilmor

#endif
