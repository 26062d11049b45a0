// SPDX-License-Identifier: MIT
// The fault matrix: a whole confirmed edit with one system call made to fail,
// come up short, or stop the process for a kill, for every call of every
// file-system function the run makes; then two faults, the second hitting
// the repair of the first; then faults in the recovery of a killed run.
// Whatever happens, the mapping file ends up holding exactly its old bytes
// or exactly its new ones, the backup is the old one or a whole new one, a
// success message means the new bytes, a line that says a call failed gives
// the system's reason, and nothing is left behind.
//
// Then power cuts: the run killed before each call that changes a file or
// syncs one, and the directory put in the state a power cut there may leave
// (tests/helpers/power_cut.h says which models of the disk), before the next run;
// and where that leaves a journal, the recovering run cut the same way at
// each of its own changes, before a last run.
//
// The scratch directories are on /dev/shm where there is one: a memory file
// system keeps the hundreds of runs quick, and what a power cut leaves is
// built from the interposer's log, not left to the disk.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/journal_bytes.h"
#include "tests/helpers/power_cut.h"
#include "tests/helpers/said.h"

namespace tilmor {
namespace {

namespace fs = std::filesystem;
using testing::cp850;

constexpr unsigned kN = 4000;

enum Kind {
  kFail,           // the k-th call fails with EIO
  kShort,          // the k-th read or write moves half its bytes
  kKill,           // the run is killed just before its k-th call
  kKillHalfway,    // the k-th write moves half its bytes, and the run is killed at the next one
  kRepairFails,    // the k-th call fails, and so does every later write, sync, seek, pread and truncation
  kRecoveryFails,  // a killed run's journal is there, and the next run's k-th call fails
  kDyingDisk,      // the k-th call fails, and so does every later write, sync, seek and pread
  kRestoreKill,    // a confirmed --restore is killed just before its k-th call
};

struct Row {
  const char* function;
  Kind kind;
  // A stranger's file stands at the journal's own name, so that the journal
  // is made, and recovered, under a name with a random part.
  bool planted = false;
  // A fault that takes the run down the path where `function` is called,
  // named by the file it hits; the k-th call is counted on that path.
  const char* path = "";
};

// The k-th call fails, and so does every later write of any kind, sync and
// seek, a read at a position of its own (pread) counted as a seek.
constexpr const char* kLaterWritesFail =
    "fail:EIO,write:+:fail:EIO,pwrite:+:fail:EIO,writev:+:fail:EIO,fsync:+:fail:EIO,lseek:+:fail:EIO,"
    "pread:+:fail:EIO";

// The repair of a region whose sync failed: the original is written back
// and a file that grew is cut back to its length.
constexpr const char* kRepair = "fsync@ZONE.MAP:1:fail:EIO";

// A journal made under a name of its own, then linked to the journal's name:
// where the system has unnamed files, the journal's directory refuses one
// (the first open of that directory is the unnamed journal's).
#if TILMOR_HAVE_O_TMPFILE
constexpr const char* kNamedJournal = "open@/work/:1:fail:EOPNOTSUPP";
#else
constexpr const char* kNamedJournal = "";
#endif

const char* kind_name(Kind kind) {
  switch (kind) {
    case kFail:
      return "fail";
    case kShort:
      return "short";
    case kKill:
      return "kill";
    case kKillHalfway:
      return "kill_halfway";
    case kRepairFails:
      return "repair_fails";
    case kRecoveryFails:
      return "recovery_fails";
    case kDyingDisk:
      return "dying_disk";
    case kRestoreKill:
      return "restore_kill";
  }
  return "?";
}

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.function << " " << kind_name(row.kind) << (*row.path != '\0' ? " after " : "") << row.path
       << (row.planted ? " with a stranger's file at the journal's name" : "");
}

// The one table. Every row must find a call to fault: a function the run
// does not call on any path (openat and mkstemp today), or not in this
// build (the optional calls of the POSIX host layer), has no row, and the
// import check in imports_test.cc makes sure that the interposer still
// wraps whatever the binary calls.
const Row kRows[] = {
    {"open", kFail},
    {"read", kFail},
    {"write", kFail},
    {"pread", kFail},
    {"pwrite", kFail},
    {"writev", kFail},
    {"fstat", kFail},
    {"stat", kFail},
    {"lstat", kFail},
    {"fsync", kFail},
    {"ftruncate", kFail, false, kRepair},
#if TILMOR_HAVE_POSIX_FALLOCATE
    {"posix_fallocate", kFail},
#endif
    {"rename", kFail},
    {"unlink", kFail},
    {"close", kFail},
    {"flock", kFail},
    {"fchmod", kFail},
    {"fcntl", kFail},
#if TILMOR_HAVE_O_TMPFILE
    {"linkat", kFail},
#endif
    {"link", kFail, false, kNamedJournal},
    {"realpath", kFail},
    {"read", kShort},
    {"write", kShort},
    {"pread", kShort},
    {"pwrite", kShort},
    {"writev", kShort},
    {"open", kKill},
    {"read", kKill},
    {"write", kKill},
    {"pread", kKill},
    {"pwrite", kKill},
    {"writev", kKill},
    {"fstat", kKill},
    {"stat", kKill},
    {"lstat", kKill},
    {"fsync", kKill},
    {"ftruncate", kKill, false, kRepair},
#if TILMOR_HAVE_POSIX_FALLOCATE
    {"posix_fallocate", kKill},
#endif
    {"rename", kKill},
    {"unlink", kKill},
    {"close", kKill},
    {"flock", kKill},
    {"fchmod", kKill},
    {"fcntl", kKill},
#if TILMOR_HAVE_O_TMPFILE
    {"linkat", kKill},
#endif
    {"link", kKill, false, kNamedJournal},
    {"realpath", kKill},
    {"write", kKillHalfway},
    {"pwrite", kKillHalfway},
    {"writev", kKillHalfway},
    {"write", kRepairFails},
    {"pwrite", kRepairFails},
    {"writev", kRepairFails},
    {"fsync", kRepairFails},
    {"ftruncate", kRepairFails, false, kRepair},
#if TILMOR_HAVE_POSIX_FALLOCATE
    {"posix_fallocate", kRepairFails},
#endif
    {"write", kDyingDisk},
    {"pwrite", kDyingDisk},
    {"writev", kDyingDisk},
    {"open", kRecoveryFails},
    {"read", kRecoveryFails},
    {"write", kRecoveryFails},
    {"pread", kRecoveryFails},
    {"pwrite", kRecoveryFails},
    {"fstat", kRecoveryFails},
    {"lstat", kRecoveryFails},
    {"fsync", kRecoveryFails},
    {"ftruncate", kRecoveryFails},
    {"unlink", kRecoveryFails},
    {"close", kRecoveryFails},
    {"realpath", kRecoveryFails},
    // A restore writes its region as an edit does; what is its own is the
    // backup put in TILMOR.TMP and, after the region, the backup replaced.
    {"write", kRestoreKill},
    // The journal under a name with a random part, a stranger's file at its own.
    {"lstat", kFail, true},
    {"fsync", kFail, true},
    {"unlink", kFail, true},
#if TILMOR_HAVE_O_TMPFILE
    {"linkat", kFail, true},
    {"linkat", kKill, true},
#endif
    {"link", kFail, true, kNamedJournal},
    {"link", kKill, true, kNamedJournal},
    {"rename", kKill, true, kNamedJournal},
    {"unlink", kKill, true, kNamedJournal},
    {"pwrite", kKill, true},
    {"fsync", kKill, true},
    {"pwrite", kKillHalfway, true},
    {"pwrite", kRepairFails, true},
    {"open", kRecoveryFails, true},
    {"read", kRecoveryFails, true},
    {"fsync", kRecoveryFails, true},
    {"unlink", kRecoveryFails, true},
};

// A mapping file before the edit: one longer than its region, and one that
// must grow to it.
struct Fixture {
  const char* name;
  std::string old_bytes;
  std::string new_bytes;
  std::string new_backup;  // the old header text in DOS form
};

std::string index_bytes() {
  std::string bytes;
  for (int i = 0; i < 700; ++i) bytes += static_cast<char>(i * 11);
  return bytes;
}

const std::string kEdited = "OFFSET INDEX: 4000\r\nEN-TETE MODIFIE\r\n" + std::string(3800, 'm') + "\r\n";
const std::string kNewRegion =
    testing::mapping_bytes("OFFSET INDEX: 4000\nEN-TETE MODIFIE\n" + std::string(3800, 'm') + "\n", kN, "");
const std::string kOldHeader = testing::header_text(kN, 40);

const std::string kOldBackup = "ANCIENNE SAUVEGARDE\r\n";

const Fixture kFixtures[] = {
    {"longer", testing::mapping_bytes(kOldHeader, kN, index_bytes()), kNewRegion + index_bytes(),
     testing::crlf(kOldHeader)},
    {"growing", kOldHeader + std::string(500, 'g'), kNewRegion, testing::crlf(kOldHeader + std::string(500, 'g'))},
};

// A directory of its own for one run, and a place beside it for the
// interposer's counts and marks, so that they never count as left behind.
class Scratch {
 public:
  Scratch() {
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string pattern = base + "/tilmor-matrix-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // Open to all, as most directories are: the files a run makes are then
    // widened to the mapping file's mode, and that change is faulted too.
    fs::permissions(root_, fs::perms(0755));
    fs::create_directory(root_ / "work");
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  fs::path work() const { return root_ / "work"; }
  fs::path aside(const char* name) const { return root_ / name; }
  // The stranger's file at the journal's name, when there is one: never a
  // run's to remove or change.
  std::string planted;

 private:
  fs::path root_;
};

const std::string kStrangersFile = "le fichier de bob\n";

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

const std::set<std::string> kExpectedFiles = {"ZONE.MAP", "ZONE.TEP", "TILMOR.TMP", "EDITED"};

void prepare(Scratch& scratch, const Fixture& fixture, bool planted = false) {
  testing::write_file(scratch.work() / "ZONE.MAP", fixture.old_bytes);
  testing::write_file(scratch.work() / "ZONE.TEP", kOldBackup);
  testing::write_file(scratch.work() / "EDITED", kEdited);
  if (!planted) return;
  const fs::path journal = testing::journal_path(scratch.work() / "ZONE.MAP");
  testing::write_file(journal, kStrangersFile);
  if (chown(journal.c_str(), testing::kStranger, testing::kStranger) != 0) throw std::runtime_error("chown");
  scratch.planted = journal.filename().string();
}

// The confirmed edit, under the interposer with `fault` (empty for none).
testing::Invocation edit(const Scratch& scratch, const std::string& fault) {
  return {.args = {"ZONE.MAP"},
          .cwd = scratch.work(),
          .env = {{"EDITOR", "cp " + (scratch.work() / "EDITED").string()},
                  {"TILMOR_FAULT", fault},
                  {"TILMOR_FAULT_COUNTS", scratch.aside("COUNTS").string()},
                  {"TILMOR_FAULT_MARK", scratch.aside("PAUSED").string()}},
          .input = "o\n",
          .preload = testing::kFaultLibrary};
}

// A confirmed --restore of the backup that holds the edit: the same new
// region as the edit's, and then the old header as the backup.
testing::Invocation restore(const Scratch& scratch, const std::string& fault) {
  testing::Invocation run = edit(scratch, fault);
  run.args = {"--restore", "ZONE.MAP"};
  return run;
}

void prepare_restore(Scratch& scratch, const Fixture& fixture) {
  prepare(scratch, fixture);
  testing::write_file(scratch.work() / "ZONE.TEP", kEdited);
}

// The run after: it deals with whatever the first left, edits nothing and
// answers no.
testing::Invocation next_run(const Scratch& scratch, const std::string& fault = "", bool counted = false) {
  testing::Invocation run{.args = {"ZONE.MAP"}, .cwd = scratch.work(), .input = "n\n"};
  if (!fault.empty() || counted) {
    run.env = {{"TILMOR_FAULT", fault},
               {"TILMOR_FAULT_COUNTS", scratch.aside("COUNTS").string()},
               {"TILMOR_FAULT_MARK", scratch.aside("PAUSED").string()}};
    run.preload = testing::kFaultLibrary;
  }
  return run;
}

testing::Outcome run_maybe_killed(const testing::Invocation& invocation, const Scratch& scratch, bool kill) {
  testing::Running running(invocation);
  if (kill && testing::wait_for_file(scratch.aside("PAUSED"))) running.kill(SIGKILL);
  return running.wait();
}

// What one case found wrong, empty when nothing.
struct Findings {
  std::string text;
  void add(const std::string& what) { text += "\n    " + what; }
};

// The backup is the old one or the whole new one: the later runs write
// nothing, so they leave it as they found it.
// `old_backup` is the one there before the run.
void check_backup(const Scratch& scratch, const Fixture& fixture, const char* when, Findings& found,
                  const std::string& old_backup = kOldBackup) {
  std::string backup = testing::read_file(scratch.work() / "ZONE.TEP");
  if (backup != old_backup && backup != fixture.new_backup)
    found.add(std::string("ZONE.TEP ") + when + " is not whole (" + std::to_string(backup.size()) + " bytes)");
}

void check_mapping(const Scratch& scratch, const Fixture& fixture, const char* when, Findings& found,
                   const std::string& old_backup = kOldBackup) {
  std::string bytes = testing::read_file(scratch.work() / "ZONE.MAP");
  if (bytes != fixture.old_bytes && bytes != fixture.new_bytes) {
    found.add(std::string("ZONE.MAP ") + when + " holds neither its old nor its new bytes (" +
              std::to_string(bytes.size()) + " bytes)");
  }
  check_backup(scratch, fixture, when, found, old_backup);
}

void check_said(const testing::Outcome& outcome, const Scratch& scratch, const Fixture& fixture, Findings& found) {
  bool success = outcome.out.find(cp850(said::naming(said::kModified, "ZONE.MAP"))) != std::string::npos;
  if ((success || outcome.status == 0) && testing::read_file(scratch.work() / "ZONE.MAP") != fixture.new_bytes) {
    found.add("a success (exit " + std::to_string(outcome.status) + ") without the new bytes");
  }
}

// `may_stay` is a file the run said it could not remove, which the next run
// deals with.
void check_left_behind(const Scratch& scratch, const char* when, Findings& found, const std::string& may_stay = "") {
  for (const std::string& name : entries(scratch.work())) {
    if (!kExpectedFiles.count(name) && name != may_stay && name != scratch.planted) {
      found.add(std::string("left behind ") + when + ": " + name);
    }
  }
  if (!scratch.planted.empty() && testing::read_file(scratch.work() / scratch.planted) != kStrangersFile) {
    found.add(std::string("the stranger's file ") + when + " is not as it was");
  }
}

// A fault that the interposer did not take, or a run that crashed, tests
// nothing.
void check_run(const testing::Outcome& outcome, Findings& found) {
  for (const char* sign : {"tilmor_fault:", "Sanitizer", "runtime error"}) {
    if (outcome.err.find(sign) != std::string::npos) found.add("the run went wrong: " + outcome.err);
  }
}

// A failure reported by the system is said with the system's reason: in a
// run whose one fault is an EIO, each line that says something failed (the
// journal's among them) carries it.
void check_reasons(const testing::Outcome& outcome, Findings& found) {
  std::size_t start = 0;
  for (std::size_t end; (end = outcome.err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = outcome.err.substr(start, end - start);
    // A stranger's file passed over says who could not write the mapping file: no failure.
    if (line.find(", who could not write ") != std::string::npos) continue;
    bool failed = false;
    for (const char* word : {"cannot", "could not", "failed", "has no journal"}) {
      failed = failed || line.find(word) != std::string::npos;
    }
    if (failed && line.find("Input/output error") == std::string::npos) {
      found.add("a failure without the fault's reason: " + line);
    }
  }
}

// A confirmed edit with `fault`, then a run that answers no. `after_another`
// is set when `fault` strikes on the path another fault took.
std::string edit_case(const Fixture& fixture, Kind kind, const std::string& fault, bool after_another, bool planted) {
  Scratch scratch;
  prepare(scratch, fixture, planted);
  Findings found;
  testing::Outcome first = run_maybe_killed(edit(scratch, fault), scratch, kind == kKill || kind == kKillHalfway);
  check_run(first, found);
  check_said(first, scratch, fixture, found);
  // One reported fault is repaired at once; a kill, or a second fault in
  // the repair, only by the next run. On a disk where every write and sync
  // fails from some point on, the repair cannot be made, but the region
  // was never written either, and a file that grew for it is cut back.
  if (kind == kDyingDisk) check_mapping(scratch, fixture, "after the faulty run", found);
  if (kind == kFail && !after_another) check_reasons(first, found);
  if ((kind == kFail || kind == kShort) && !after_another) {
    check_mapping(scratch, fixture, "after the faulty run", found);
    // A journal that could not be removed is said by its name, the subject of that line.
    const std::size_t said = first.err.find(": cannot remove the journal");
    const std::size_t line = said == std::string::npos ? said : first.err.rfind("tilmor: ", said);
    const std::string journal =
        line == std::string::npos ? "" : fs::path(first.err.substr(line + 8, said - line - 8)).filename().string();
    check_left_behind(scratch, "after the faulty run", found, journal);
  }
  bool no_journal = first.err.find("this write-back has no journal") != std::string::npos;
  bool not_put_back = first.err.find("could not be put back") != std::string::npos;

  testing::Outcome second = testing::run_tilmor(next_run(scratch));
  if (second.status != 1 && second.status != 3) found.add("the next run ended " + std::to_string(second.status));
  // Without a journal a failed repair cannot be made good: that run must
  // have said so, and then its bytes are what it said they are.
  if (!(kind == kRepairFails && no_journal && not_put_back)) {
    check_mapping(scratch, fixture, "after the next run", found);
  }
  check_left_behind(scratch, "after the next run", found);
  if (!found.text.empty()) found.text = fault + " (" + fixture.name + "):" + found.text;
  return found.text;
}

std::string restore_case(const Fixture& fixture, const std::string& fault) {
  Scratch scratch;
  prepare_restore(scratch, fixture);
  Findings found;
  testing::Outcome first = run_maybe_killed(restore(scratch, fault), scratch, true);
  check_run(first, found);
  check_said(first, scratch, fixture, found);
  // The region waits for the next run's recovery; the backup is the one
  // restored from until it is wholly the header that the restore replaced.
  std::string backup = testing::read_file(scratch.work() / "ZONE.TEP");
  if (backup != kEdited && backup != fixture.new_backup) found.add("ZONE.TEP after the killed restore is not whole");
  testing::Outcome second = testing::run_tilmor(next_run(scratch));
  if (second.status != 1 && second.status != 3) found.add("the next run ended " + std::to_string(second.status));
  check_mapping(scratch, fixture, "after the next run", found, kEdited);
  check_left_behind(scratch, "after the next run", found);
  if (!found.text.empty()) found.text = fault + " (" + fixture.name + ", restore):" + found.text;
  return found.text;
}

// Where a killed run's journal is: its own name, or, while a stranger's file
// holds that, one with a random part.
fs::path journal_of(const Scratch& scratch) {
  return testing::journal_path(scratch.work() / "ZONE.MAP", scratch.planted.empty() ? ".JNL" : "-C0FFEE0123456789.JNL");
}

// What a run killed halfway through its region leaves: the first bytes of
// the region new, the rest old, and its journal.
void prepare_interrupted(Scratch& scratch, const Fixture& fixture, bool planted = false) {
  prepare(scratch, fixture, planted);
  testing::write_file(scratch.work() / "TILMOR.TMP", kEdited);
  testing::write_file(scratch.work() / "ZONE.TEP", fixture.new_backup);
  fs::path mapping = scratch.work() / "ZONE.MAP";
  std::string torn = fixture.old_bytes;
  if (torn.size() < kN) torn.resize(kN, '\0');
  torn.replace(0, 1500, kNewRegion.substr(0, 1500));
  testing::write_file(mapping, torn);
  testing::write_file(journal_of(scratch),
                      testing::journal_bytes(testing::identity_of(mapping), fixture.old_bytes, kNewRegion));
}

std::string recovery_case(const Fixture& fixture, const std::string& fault, bool planted) {
  Scratch scratch;
  prepare_interrupted(scratch, fixture, planted);
  Findings found;
  fs::path journal = journal_of(scratch);
  testing::Outcome recovering = testing::run_tilmor(next_run(scratch, fault));
  check_run(recovering, found);
  check_reasons(recovering, found);
  // The journal is this file's, made for it as it is: only a failure can
  // stop the recovery, and it must not be taken for someone else's change.
  if (recovering.err.find("does not match") != std::string::npos) found.add("a failure said as: " + recovering.err);
  // A run stops only after a line that says why; every recovery stops. (A
  // recovery writes the file with pwrite: its one write is that line.)
  if (recovering.err.empty() && fault.rfind("write:", 0) != 0)
    found.add("the run ended " + std::to_string(recovering.status) + " without a line");
  // Until its journal is gone, the file may still be on its way back.
  if (!testing::is_present(journal)) check_mapping(scratch, fixture, "once the journal is gone", found);
  testing::run_tilmor(next_run(scratch));
  check_mapping(scratch, fixture, "after one more run", found);
  if (testing::read_file(scratch.work() / "ZONE.MAP") != fixture.old_bytes) found.add("not rolled back");
  check_left_behind(scratch, "after one more run", found);
  if (!found.text.empty()) found.text = fault + " (" + fixture.name + "):" + found.text;
  return found.text;
}

// How often a run calls each function: the whole edit (clean, or down the
// path that `path` makes it take), or the recovery of an interrupted one.
std::map<std::string, unsigned long> counts(const Fixture& fixture, bool recovery, const std::string& path = "",
                                            bool planted = false) {
  Scratch scratch;
  if (recovery) {
    prepare_interrupted(scratch, fixture, planted);
    testing::run_tilmor(next_run(scratch, "", true));
  } else {
    prepare(scratch, fixture, planted);
    testing::Outcome outcome = testing::run_tilmor(edit(scratch, path));
    if (path.empty()) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(testing::read_file(scratch.work() / "ZONE.MAP"), fixture.new_bytes) << fixture.name;
    }
  }
  return testing::fault_counts(scratch.aside("COUNTS"));
}

// How often a clean, confirmed restore calls each function.
std::map<std::string, unsigned long> restore_counts(const Fixture& fixture) {
  Scratch scratch;
  prepare_restore(scratch, fixture);
  testing::Outcome outcome = testing::run_tilmor(restore(scratch, ""));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(testing::read_file(scratch.work() / "ZONE.MAP"), fixture.new_bytes) << fixture.name;
  EXPECT_EQ(testing::read_file(scratch.work() / "ZONE.TEP"), fixture.new_backup) << fixture.name;
  return testing::fault_counts(scratch.aside("COUNTS"));
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, OldOrNewBytesAndNothingLeftBehind) {
  const Row& row = GetParam();
  if (row.planted) TILMOR_NEED_OTHER_USERS();
  unsigned long runs = 0;
  const std::string path = row.path;
  // The named journal's path is taken by a refusal that is no failure: the
  // fault on it is the run's one fault.
  const bool second = !path.empty() && path != kNamedJournal;
  const std::string then = path.empty() ? "" : "," + path;
  for (const Fixture& fixture : kFixtures) {
    unsigned long calls = row.kind == kRestoreKill
                              ? restore_counts(fixture)[row.function]
                              : counts(fixture, row.kind == kRecoveryFails, path, row.planted)[row.function];
    for (unsigned long k = 1; k <= calls; ++k) {
      std::string at = std::string(row.function) + ":" + std::to_string(k) + ":";
      std::string problem;
      switch (row.kind) {
        case kFail:
          problem = edit_case(fixture, row.kind, at + "fail:EIO" + then, second, row.planted);
          break;
        case kShort:
          problem = edit_case(fixture, row.kind, at + "short" + then, second, row.planted);
          break;
        case kKill:
          problem = edit_case(fixture, row.kind, at + "pause" + then, second, row.planted);
          break;
        case kKillHalfway:
          problem =
              edit_case(fixture, row.kind, at + "short," + row.function + ":" + std::to_string(k + 1) + ":pause" + then,
                        second, row.planted);
          break;
        case kRepairFails:
          problem =
              edit_case(fixture, row.kind, at + kLaterWritesFail + ",ftruncate:+:fail:EIO" + then, second, row.planted);
          break;
        case kDyingDisk:
          problem = edit_case(fixture, row.kind, at + kLaterWritesFail + then, second, row.planted);
          break;
        case kRecoveryFails:
          problem = recovery_case(fixture, at + "fail:EIO", row.planted);
          break;
        case kRestoreKill:
          problem = restore_case(fixture, at + "pause");
          break;
      }
      EXPECT_EQ(problem, "");
      ++runs;
    }
  }
  std::cout << row.function << " " << kind_name(row.kind) << ": " << runs << " cases\n";
  EXPECT_GT(runs, 0u) << row.function << " " << kind_name(row.kind)
                      << ": no run calls it, so nothing was faulted; drive the path that calls it, or drop the row";
}

std::string row_name(const ::testing::TestParamInfo<Row>& row) {
  std::string name = std::string(row.param.function) + "_" + kind_name(row.param.kind);
  if (row.param.path == kRepair) name += "_in_the_repair";
  if (row.param.path == kNamedJournal && row.param.planted) name += "_named";
  if (row.param.planted) name += "_beside_a_stranger_s_file";
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(kRows), row_name);

// A power cut before the k-th call that changes a file or syncs one (k past
// the last call: just after the run), under one model of the disk; then the
// next user's runs, as many as ask to be run again.
std::string power_cut_case(const Fixture& fixture, testing::PowerCut cut, unsigned long k, bool after_the_run,
                           bool planted) {
  Scratch scratch;
  prepare(scratch, fixture, planted);
  testing::DiskModel disk(scratch.work(), scratch.aside("STAGING"));
  testing::Invocation run = edit(scratch, after_the_run ? "" : "change:" + std::to_string(k) + ":cut");
  run.env["TILMOR_FAULT_LOG"] = scratch.aside("LOG").string();
  Findings found;
  testing::Outcome first = testing::run_tilmor(run);
  check_run(first, found);
  if (!after_the_run && first.status != 128 + SIGKILL) found.add("not cut, ended " + std::to_string(first.status));
  std::string problem = disk.cut(scratch.aside("LOG"), cut);
  if (!problem.empty()) found.add("the cut: " + problem);
  check_backup(scratch, fixture, "after the cut", found);
  const std::string after_cut = testing::read_file(scratch.work() / "ZONE.TEP");

  testing::Outcome next;
  for (int run_count = 0; run_count < 3; ++run_count) {
    next = testing::run_tilmor(next_run(scratch));
    if (next.err.find("run tilmor again") == std::string::npos) break;
  }
  if (next.status != 3) found.add("the next run ended " + std::to_string(next.status) + ": " + next.err);
  check_mapping(scratch, fixture, "after the next run", found);
  // The undo point of an edit that reached the disk is on the disk too.
  const std::string backup = testing::read_file(scratch.work() / "ZONE.TEP");
  if (testing::read_file(scratch.work() / "ZONE.MAP") == fixture.new_bytes && backup != fixture.new_backup) {
    found.add("the new region without its backup");
  }
  if (backup != after_cut) found.add("ZONE.TEP changed by the next runs, which wrote nothing");
  check_said(first, scratch, fixture, found);
  check_left_behind(scratch, "after the next run", found);
  if (!found.text.empty()) {
    found.text = std::string(testing::power_cut_name(cut)) +
                 (after_the_run ? " after the run" : " before change " + std::to_string(k)) + " (" + fixture.name +
                 "):" + found.text;
  }
  return found.text;
}

struct CutRow {
  const Fixture* fixture;
  testing::PowerCut cut;
  bool planted = false;  // a stranger's file at the journal's name: the journal is under a name of its own
};

void PrintTo(const CutRow& row, std::ostream* out) {
  *out << testing::power_cut_name(row.cut) << " " << row.fixture->name
       << (row.planted ? " with a stranger's file at the journal's name" : "");
}

std::vector<CutRow> cut_rows() {
  std::vector<CutRow> rows;
  for (testing::PowerCut cut : {testing::PowerCut::kUnsyncedLost, testing::PowerCut::kUnsyncedTorn,
                                testing::PowerCut::kNamesKeptDataLost, testing::PowerCut::kNamesKeptDataTorn}) {
    for (const Fixture& fixture : kFixtures) rows.push_back({&fixture, cut});
    rows.push_back({&kFixtures[0], cut, true});
  }
  return rows;
}

class PowerCut : public ::testing::TestWithParam<CutRow> {};

TEST_P(PowerCut, OldOrNewBytesOnceTheNextRunHasRecovered) {
  const CutRow& row = GetParam();
  if (row.planted) TILMOR_NEED_OTHER_USERS();
  unsigned long changes = counts(*row.fixture, false, "", row.planted)["change"];
  EXPECT_GT(changes, 0u) << "no call that changes a file to cut the power at";
  for (unsigned long k = 1; k <= changes + 1; ++k) {
    EXPECT_EQ(power_cut_case(*row.fixture, row.cut, k, k > changes, row.planted), "");
  }
  std::cout << testing::power_cut_name(row.cut) << " " << row.fixture->name << ": " << changes + 1 << " cuts\n";
}

std::string fault_text(testing::PowerCut cut, unsigned long k) {
  return std::string(testing::power_cut_name(cut)) + " before change " + std::to_string(k) + " of the edit";
}

// A power cut before the k-th change of a confirmed edit, then another
// before the j-th change of the run that recovers from it (j past its last
// change: just after that run), both under the same model of the disk; then
// the next user's runs. Sets *recovery_cut when the recovering run had a
// j-th change to be cut at, and *journal_left when the cut of the edit left
// a journal to recover from.
std::string recovery_cut_case(const Fixture& fixture, testing::PowerCut cut, unsigned long k, unsigned long j,
                              bool* recovery_cut, bool* journal_left) {
  Scratch scratch;
  prepare(scratch, fixture);
  Findings found;
  testing::DiskModel disk(scratch.work(), scratch.aside("STAGING"));
  testing::Invocation run = edit(scratch, "change:" + std::to_string(k) + ":cut");
  run.env["TILMOR_FAULT_LOG"] = scratch.aside("LOG").string();
  testing::Outcome first = testing::run_tilmor(run);
  check_run(first, found);
  if (first.status != 128 + SIGKILL) found.add("the edit was not cut, ended " + std::to_string(first.status));
  std::string problem = disk.cut(scratch.aside("LOG"), cut);
  if (!problem.empty()) found.add("the cut of the edit: " + problem);
  // Without a journal there is nothing to recover: the next run is any run,
  // and OldOrNewBytesOnceTheNextRunHasRecovered has that case.
  *recovery_cut = false;
  *journal_left = false;
  for (const std::string& name : entries(scratch.work())) {
    if (name.rfind("TILMOR-", 0) == 0) *journal_left = true;
  }
  if (!*journal_left) return found.text.empty() ? "" : fault_text(cut, k) + found.text;

  testing::DiskModel after_edit(scratch.work(), scratch.aside("STAGING"));
  testing::Invocation recovering = next_run(scratch, "change:" + std::to_string(j) + ":cut");
  recovering.env["TILMOR_FAULT_LOG"] = scratch.aside("RECOVERY_LOG").string();
  testing::Outcome second = testing::run_tilmor(recovering);
  check_run(second, found);
  *recovery_cut = second.status == 128 + SIGKILL;
  problem = after_edit.cut(scratch.aside("RECOVERY_LOG"), cut);
  if (!problem.empty()) found.add("the cut of the recovery: " + problem);
  check_backup(scratch, fixture, "after the cut of the recovery", found);

  testing::Outcome next;
  for (int run_count = 0; run_count < 3; ++run_count) {
    next = testing::run_tilmor(next_run(scratch));
    if (next.err.find("run tilmor again") == std::string::npos) break;
  }
  if (next.status != 3) found.add("the last run ended " + std::to_string(next.status) + ": " + next.err);
  check_mapping(scratch, fixture, "after the last run", found);
  check_left_behind(scratch, "after the last run", found);
  if (!found.text.empty()) {
    found.text = fault_text(cut, k) + ", then " +
                 (*recovery_cut ? "before change " + std::to_string(j) : "after the run") + " of the recovery (" +
                 fixture.name + "):" + found.text;
  }
  return found.text;
}

// Where a power cut during a write-back leaves a journal, the run after
// recovers; a cut there too must leave that run's recovery to the next one.
TEST_P(PowerCut, OldOrNewBytesWhenTheRecoveryIsCutToo) {
  const CutRow& row = GetParam();
  unsigned long changes = counts(*row.fixture, false)["change"];
  EXPECT_GT(changes, 0u) << "no call that changes a file to cut the power at";
  // A recovering run makes no more changes than this; one that makes more
  // has lost its way.
  constexpr unsigned long kMostRecoveryChanges = 64;
  unsigned long cases = 0;
  for (unsigned long k = 1; k <= changes; ++k) {
    bool recovery_cut = true;
    bool journal_left = true;
    for (unsigned long j = 1; recovery_cut && journal_left && j <= kMostRecoveryChanges; ++j) {
      EXPECT_EQ(recovery_cut_case(*row.fixture, row.cut, k, j, &recovery_cut, &journal_left), "");
      if (journal_left) ++cases;
    }
    EXPECT_FALSE(recovery_cut) << "the recovery after a cut before change " << k << " was still being cut at change "
                               << kMostRecoveryChanges;
  }
  EXPECT_GT(cases, 0u) << "no cut of the edit left a journal to recover from";
  std::cout << testing::power_cut_name(row.cut) << " " << row.fixture->name << ": " << cases << " pairs of cuts\n";
}

std::string cut_row_name(const ::testing::TestParamInfo<CutRow>& row) {
  return std::string(testing::power_cut_name(row.param.cut)) + "_" + row.param.fixture->name +
         (row.param.planted ? "_beside_a_stranger_s_file" : "");
}

INSTANTIATE_TEST_SUITE_P(Rows, PowerCut, ::testing::ValuesIn(cut_rows()), cut_row_name);

}  // namespace
}  // namespace tilmor
