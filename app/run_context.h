// SPDX-License-Identifier: MIT
// What one run of tilmor holds from start to end.
#ifndef TILMOR_APP_RUN_CONTEXT_H
#define TILMOR_APP_RUN_CONTEXT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "support/host.h"

namespace tilmor {

// The one work buffer: the loaded header first, the rebuilt region after.
inline constexpr std::size_t kHeaderBufferSize = 65280;

// What reading the edited temporary header file back gave.
enum class EditRead {
  kNotRead,     // the editor has not ended yet, or failed
  kUnreadable,  // no file to read: a yes writes nothing
  kBadSize,     // its size breaks the size rule: a yes is refused
  kBuilt,       // the new region is in the buffer, ready to be written as it is
};

// Where the mapping file's journal lives; journal_paths (header/disk_names.h)
// works it out, and says why there and why so named.
struct JournalPaths {
  std::string directory;
  std::string journal;
  std::string stem;  // the directory and "TILMOR-INODE"
};

// A new backup, written and synced at the export, waiting for a write-back
// to put it at its name (header/backup.h): with no name where the system
// can make such a file, held open till then, else under a scratch name of
// its own. Whatever is left of it goes with the run.
struct StagedBackup {
  std::string name;                       // the backup's name, as formed
  std::string directory;                  // the directory part of it ("" the current one)
  host::File file;                        // the copy with no name, open until it has one
  std::string scratch;                    // the copy's name, once it has one
  host::FileStamp stamp{};                // the named copy as written, to know it again
  std::optional<host::FileStamp> judged;  // what stood at the backup's name when it was found replaceable
  bool waiting = false;                   // a copy waits to be placed

  StagedBackup() = default;
  ~StagedBackup() {
    file.close();
    if (!scratch.empty()) host::remove_file(scratch.c_str());
  }
  StagedBackup(const StagedBackup&) = delete;
  StagedBackup& operator=(const StagedBackup&) = delete;
};

// Members are destroyed in reverse order of declaration, so the buffers are
// always released before the mapping file is closed, on every way out.
struct RunContext {
  const char* file_name = nullptr;      // as typed: messages and the backup name
  host::File mapping;                   // binary; for reading and writing, held against every other run, but
                                        // under --print for reading only, held against runs that write
  host::Block buffer{0};                // kHeaderBufferSize bytes once allocated
  unsigned index_offset = 0;            // N, the header region's length
  std::uint64_t loaded_length = 0;      // L, the mapping file's length as the load saw it
  host::Block loaded{0};                // its first min(L, N) bytes as the load read them, in N bytes
  host::Block reread{0};                // N bytes that each change check reads the file's first bytes into
  std::optional<JournalPaths> journal;  // where its journal lives, as the first look for one found it
  host::File directory;                 // the current directory, held from the export on against other runs
  StagedBackup backup;                  // the new backup, from the export until a write-back puts it in place
  host::Status temporary_made{};        // the TILMOR.TMP the export made, for its owner (NFS maps owners)
  EditRead edit = EditRead::kNotRead;
  host::FileStamp edit_stamp{};  // the temporary header file as it was read back
};

}  // namespace tilmor

#endif
