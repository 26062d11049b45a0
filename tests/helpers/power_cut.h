// SPDX-License-Identifier: MIT
// What a power cut leaves of a directory, built after the run from the log
// the fault interposer writes (TILMOR_FAULT_LOG, see tests/fault/fault.c).
//
// These are models of persistence, not of a real disk; each keeps, of what
// the run did, only what its kind of file system must have kept:
//
// - kUnsyncedLost: a file's bytes and size are those of its last fsync or
//   fdatasync (before the run: as they were), and a directory's entries
//   those of its last directory sync. Every later change is gone: a file
//   created or renamed since is gone or back under its old name, an unlink
//   is undone, a file made with O_TMPFILE and never given a synced name is
//   gone. This is the usual model of POSIX's promises.
// - kUnsyncedTorn: the same directories, but each unsynced change to a file
//   reached the disk in part, in the order made: a size change
//   (ftruncate, fallocate) whole, and a write only its first half, rounded
//   down to 512-byte sectors (a write of less than two sectors leaves
//   nothing), the rest of its range as it was.
// - kNamesKeptDataLost and kNamesKeptDataTorn: every directory operation
//   reached the disk, in the order made (creations, renames, links,
//   unlinks), while file data did not: as of the last sync of each file,
//   lost entirely or torn as in kUnsyncedTorn. This is a file system that
//   journals its metadata in order and writes data lazily.
//
// What they do not cover: unsynced writes to one file that reach the disk
// out of order, or a sector that is neither old nor new; a sync that the
// device only pretends to make; file systems whose rename or fsync rules
// differ (a sync of a file that also makes its new name durable only helps,
// one that loses a synced name is not modelled); writes made by other
// processes, the editor's among them, which count as never synced; and
// anything outside the one directory modelled. Contents only: modes,
// owners and times are left as they are.
#ifndef TILMOR_TESTS_HELPERS_POWER_CUT_H
#define TILMOR_TESTS_HELPERS_POWER_CUT_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tilmor::testing {

enum class PowerCut { kUnsyncedLost, kUnsyncedTorn, kNamesKeptDataLost, kNamesKeptDataTorn };

const char* power_cut_name(PowerCut cut);  // "unsynced_lost" and so on

class DiskModel {
 public:
  // Takes `dir` as it is now as all on the disk. `staging`, a path on the
  // same file system outside `dir`, is where cut() puts the files together.
  DiskModel(const std::filesystem::path& dir, const std::filesystem::path& staging);

  // Puts `dir` in the state a power cut after the last call in `log` leaves
  // under `cut`. A file that is still there keeps its inode (a journal
  // names its file by it); one the run replaced or removed comes back as a
  // new file. Returns what went wrong, empty when nothing.
  std::string cut(const std::filesystem::path& log, PowerCut cut) const;

 private:
  using Key = std::tuple<std::uint64_t, std::uint64_t, unsigned>;  // device, inode, generation
  struct Change {
    bool is_write;
    std::uint64_t at;  // a write's offset, or the new size
    std::string bytes;
  };
  struct File {
    std::string now;
    std::string synced;
    std::vector<Change> since_sync;
  };
  struct State {
    std::map<Key, File> files;
    std::map<std::string, Key> names;         // as the run left them
    std::map<std::string, Key> synced_names;  // at the last directory sync
    std::map<std::pair<std::uint64_t, std::uint64_t>, unsigned> generation;
  };
  std::string replay(const std::filesystem::path& log, State* state) const;

  std::filesystem::path dir_;
  std::filesystem::path staging_;
  State start_;
};

}  // namespace tilmor::testing

#endif
