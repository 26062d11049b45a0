// SPDX-License-Identifier: MIT
// Two rules of tilmor's own about the files it touches, the same on every
// system. DOS never let a program change, remove or replace a file whose
// read-only attribute was set, whoever ran it: neither does tilmor, though
// the system lets root. And no file that tilmor makes beside a mapping file
// can be read by anyone who may not read the mapping file.
#ifndef TILMOR_HEADER_PROTECTION_H
#define TILMOR_HEADER_PROTECTION_H

#include "support/host.h"

namespace tilmor {

// True when what stands at `path` (a link itself, not what it leads to) is
// write-protected, and so must be left as it is. host::last_error() then
// gives the system's words for a refused access, as DOS's own refusal.
bool write_protected(const char* path);

// Removes `path` unless it is write-protected (false, as write_protected());
// true when none of that name is left, none there included.
bool remove_unprotected(const char* path);

// Who may use a file made beside the mapping file `mapping`: the mapping
// file's mode & 0644, less the umask, with read and write for the owner
// whatever the umask (without the owner's write bit the file would be
// write-protected), and group read only where the new file's group is the
// mapping file's. On Windows reading for the SIDs the mapping file's access
// list lets read (and denied to those it denies it, who may be in a group
// that reads), besides this user, SYSTEM and Administrators, and writing
// for no one else (a copy of the list would hand a team's write right on,
// and the trust rule would then refuse tilmor's own files). The owner's
// alone where neither is known.
host::Access private_access(const host::File& mapping);

}  // namespace tilmor

#endif
