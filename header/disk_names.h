// SPDX-License-Identifier: MIT
// Every name tilmor writes on disk, how it is made, and why it is that name.
// A run leaves TILMOR.TMP and the backup; the other names are there only
// while a run is in the middle of something, or after a run was killed
// there, and the next run replaces or removes them.
#ifndef TILMOR_HEADER_DISK_NAMES_H
#define TILMOR_HEADER_DISK_NAMES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/run_context.h"
#include "support/host.h"

namespace tilmor {

// The temporary header file the editor gets, in the current directory. One
// fixed name, as on DOS: a second run in the same directory replaces the
// first one's (the directory lock below keeps two runs from doing so at once).
inline constexpr const char* kTemporaryHeaderFile = "TILMOR.TMP";

// The file that holds the current directory against other runs where the
// system can lock only files (Windows); it goes when the run ends, however it
// ends. Upper case like the other DOS names.
inline constexpr const char* kDirectoryLockFile = "TILMOR.LCK";

// The header backup's name: the mapping file's name with the two characters
// after the first dot of its file-name part made "TE" (ZONE.MAP gives
// ZONE.TEP), so it sits beside the mapping file and says whose it is. Empty
// when that part has no dot.
std::optional<std::string> backup_name(std::string_view mapping_name);

// Where a new backup waits under a name of its own, beside `backup`, when it
// cannot wait with no name at all: ".tilmor-DEVICE-INODE-RANDOM.tmp", named
// from the mapping file's identity so that a run killed meanwhile leaves a
// file the next run on the same file recognises, and `random` (from the
// system's random source) so that no one can take the name in advance.
std::string backup_scratch_name(std::string_view backup, const host::File& mapping, std::uint64_t random);

// True when `name` (a name in the backup's directory) is a scratch name of
// the mapping file's backup: one as above, or ".tilmor-DEVICE-INODE.tmp",
// as tilmor 1.2 named it.
bool is_backup_scratch(std::string_view name, const host::File& mapping);

// Where a mapping file's journal lives: in the directory that really holds
// the file, named from its identity ("TILMOR-INODE.JNL"), so that every name
// and link that reaches the file finds the same journal. It is given that
// name only once it is whole, and never over anything already there.
std::optional<JournalPaths> journal_paths(const char* file_name, const host::File& mapping);

// Where a write-back's journal goes instead while its own name is held by
// something of a user who could not have written the mapping file, which no
// run removes: "TILMOR-INODE-RANDOM.JNL", `random` (from the system's random
// source) in 16 upper-case hexadecimal digits, so that no one can take it in
// advance. Only while that lasts: tilmor 1.2 looks for the name above alone.
std::string journal_random_name(const JournalPaths& paths, std::uint64_t random);

// True when `name` (a name in the journal's directory) is a journal name of
// `paths` of the form above: the stem, '-', 1 to 16 upper-case hexadecimal
// digits, ".JNL".
bool is_journal_random_name(std::string_view name, const JournalPaths& paths);

// Where a journal is written first when the system cannot make it without a
// name: "TILMOR-INODE-UNIQUE.JNT", `unique` in upper-case hexadecimal, a name
// made for one run so that no one can take it in advance, made exclusively.
std::string journal_temporary_name(const JournalPaths& paths, std::uint64_t unique);

// True when `name` (a name in the journal's directory) is a temporary journal
// of `paths`: one as above, or "TILMOR-INODE.JNT", as tilmor 1.1 named it.
bool is_journal_temporary(std::string_view name, const JournalPaths& paths);

}  // namespace tilmor

#endif
