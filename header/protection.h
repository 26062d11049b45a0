// SPDX-License-Identifier: MIT
// Two rules of tilmor's own about the files it touches, the same on every
// system. DOS never let a program change, remove or replace a file whose
// read-only attribute was set, whoever ran it: neither does tilmor, though
// the system lets root. And no file that tilmor makes beside a mapping file
// can be read by anyone who may not read the mapping file.
#ifndef TILMOR_HEADER_PROTECTION_H
#define TILMOR_HEADER_PROTECTION_H

#include <string>

#include "app/run_context.h"
#include "support/host.h"

namespace tilmor {

// True when what stands at `path` (a link itself, not what it leads to) is
// write-protected, and so must be left as it is. host::last_error() then
// gives the system's words for a refused access, as DOS's own refusal.
bool write_protected(const char* path);

// Removes `path` unless it is write-protected (false, as write_protected());
// true when none of that name is left, none there included.
bool remove_unprotected(const char* path);

// Who may use a file made beside the mapping file `mapping`, which
// `directory` (ending in a separator, as JournalPaths has it) really holds:
// the mapping file's mode & 0644, less the umask, with read and write for
// the owner whatever the umask (without the owner's write bit the file would
// be write-protected), and group read only where the new file's group is the
// mapping file's. Read for others only where every directory from
// `directory` up to the root lets others search it, and for the group only
// where each lets its group: a file in a private directory is no more
// readable through a copy in a shared one. On Windows reading for the SIDs
// the mapping file's access list lets read (and denied to those it denies
// it, who may be in a group that reads), besides this user, SYSTEM and
// Administrators, and writing for no one else (a copy of the list would
// hand a team's write right on, and the trust rule would then refuse
// tilmor's own files); the directories' lists are not looked at. The
// owner's alone where neither is known, or a directory's mode is not.
host::Access private_access(const host::File& mapping, const std::string& directory);

// The same for the run's mapping file, in the directory where the first look
// for its journal found it (none known: the owner's alone).
host::Access private_access(const RunContext& context);

}  // namespace tilmor

#endif
