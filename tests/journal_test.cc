// SPDX-License-Identifier: MIT
// The journal a killed write-back leaves behind, as the next run finds it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/journal_bytes.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

namespace fs = std::filesystem;
using testing::cp850;
using testing::Only;
using testing::Platform;
using testing::ScratchDir;

constexpr unsigned kN = 4000;

using testing::Identity;
using testing::identity_of;
using testing::journal_bytes;
using testing::journal_path;

std::string index_bytes() {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 13);
  return bytes;
}

const std::string kOriginal = testing::mapping_bytes(testing::header_text(kN), kN, index_bytes());
// New almost everywhere, so that any mixture of the two shows.
const std::string kRegion =
    testing::mapping_bytes("OFFSET INDEX: 4000\nNOUVEL EN-TETE\n" + std::string(3900, 'n'), kN, "");
const std::string kNew = kRegion + index_bytes();
const std::string kShort = testing::header_text(kN) + std::string(2000, 's');  // shorter than N: it grows

// The part of a write-back a kill left: the first `done` bytes of the region
// new, the rest as it was.
std::string torn(const std::string& original, std::size_t done) {
  std::string bytes = original;
  if (bytes.size() < kN) bytes.resize(kN, '\0');  // the room reserved for a growing file
  bytes.replace(0, done, kRegion.substr(0, done));
  return bytes;
}

std::string line(const std::string& subject, const std::string& reason) {
  return "tilmor: " + subject + ": " + reason + "\n";
}

const std::string kRolledBack =
    line("ZONE.MAP",
         "an interrupted write-back was rolled back; the edit of that run may still be in its TILMOR.TMP; run "
         "tilmor "
         "again");
const std::string kFinished = line("ZONE.MAP",
                                   "an interrupted write-back had finished; its journal is removed; run "
                                   "tilmor again");

std::string does_not_match(const std::string& journal) {
  return line(journal,
              "the journal of an interrupted write-back does not match ZONE.MAP; left as it is, "
              "nothing done");
}

// The run after the one that was killed: the editor changes nothing and the
// answer is no, so whatever it writes is the recovery's.
testing::Outcome next_run(const ScratchDir& dir, const std::string& name = "ZONE.MAP",
                          Platform platform = Platform::kPosix, std::optional<unsigned> user = std::nullopt) {
  return testing::run_tilmor({.args = {name}, .cwd = dir.path(), .input = "n\n", .platform = platform, .user = user});
}

// TILMOR.TMP of the killed run, which a recovery must leave alone.
const std::string kPendingEdit = "OFFSET INDEX: 4000\r\nL'EDITION INTERROMPUE\r\n" + std::string(200, 'e');

// The journals here are those of a killed POSIX run. Windows finds the same
// journal (under Wine the file ID is the inode) and, since a POSIX device
// number means nothing there, matches it by file ID and bytes.
struct WholeCase {
  const char* what;
  std::string original;  // before the killed write-back
  std::string on_disk;   // what the kill left
  std::string expected;  // after the recovery
  std::string said;
  Only only = Only::kBoth;
  // The mapping file and the journal belong to another user, who can write
  // the file (root runs tilmor), so the journal is trusted.
  bool others = false;
  // A temporary name that is a second name of the journal: a run of the
  // fallback way, killed between the link and the unlink.
  bool second_name = false;
  const char* wine_cannot = "";
  // A user (not root) runs tilmor, in a directory and on a file of theirs;
  // the journal stays root's, which root could have written anyway.
  std::optional<unsigned> runner{};
  // Where the journal is: its own name, or one with a random part (a run
  // that found a stranger's file at its own name, killed in its write-back).
  const char* suffix = ".JNL";
  // The journal is a stranger's, and anyone may write the mapping file: he
  // could have written it anyway, so his journal is trusted.
  bool open_file = false;
};

std::vector<WholeCase> whole_cases() {
  return {
      {"killed before the region was touched", kOriginal, kOriginal, kOriginal, kRolledBack},
      {"killed halfway through the region", kOriginal, torn(kOriginal, 1234), kOriginal, kRolledBack},
      {"killed near the end of the region", kOriginal, torn(kOriginal, 3930), kOriginal, kRolledBack},
      {"killed after the region was written", kOriginal, kNew, kNew, kFinished},
      {"a growing file, space reserved, nothing written", kShort, torn(kShort, 0), kShort, kRolledBack},
      {"a growing file, written halfway", kShort, torn(kShort, 3000), kShort, kRolledBack},
      {"a growing file, grown by the write itself", kShort, kRegion.substr(0, 2900), kShort, kRolledBack},
      {"a growing file, written", kShort, kRegion, kRegion, kFinished},
      {"a journal of the mapping file's owner", kOriginal, torn(kOriginal, 1234), kOriginal, kRolledBack, Only::kBoth,
       true, false, testing::kWineHasOneStranger},
      {"killed between the journal's two names", kOriginal, torn(kOriginal, 0), kOriginal, kRolledBack, Only::kPosix,
       false, true},
      {"a journal at a name with a random part",
       kOriginal,
       torn(kOriginal, 1234),
       kOriginal,
       kRolledBack,
       Only::kBoth,
       false,
       false,
       "",
       {},
       "-0123456789ABCDEF.JNL"},
      {"a finished journal at a name with a random part",
       kOriginal,
       kNew,
       kNew,
       kFinished,
       Only::kBoth,
       false,
       false,
       "",
       {},
       "-FEDCBA9876543210.JNL"},
      {"a stranger's journal of a file anyone may write",
       kOriginal,
       torn(kOriginal, 1234),
       kOriginal,
       kRolledBack,
       Only::kPosix,
       false,
       false,
       "",
       {},
       ".JNL",
       true},
      {"a journal of root, in a user's run", kOriginal, torn(kOriginal, 1234), kOriginal, kRolledBack, Only::kPosix,
       false, false, "", testing::kOtherUser},
  };
}

class WholeJournal : public testing::Table<WholeCase> {};

TEST_P(WholeJournal, IsFinishedOrRolledBackAndTheRunStops) {
  const WholeCase& c = row();
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", c.on_disk);
  testing::write_file(dir / "TILMOR.TMP", kPendingEdit);
  fs::path journal = journal_path(dir / "ZONE.MAP", c.suffix);
  testing::write_file(journal, journal_bytes(identity_of(dir / "ZONE.MAP"), c.original, kRegion));
  if (c.open_file) {
    TILMOR_NEED_OTHER_USERS();
    fs::permissions(dir / "ZONE.MAP", fs::perms(0666));
    ASSERT_EQ(chown(journal.c_str(), testing::kStranger, testing::kStranger), 0);
  }
  if (c.others) {
    TILMOR_NEED_OTHER_USERS();
    for (const fs::path& path : {dir / "ZONE.MAP", journal}) {
      ASSERT_EQ(chown(path.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
    }
  }
  if (c.runner) {
    TILMOR_NEED_OTHER_USERS();
    fs::permissions(dir.path(), fs::perms(0755));
    for (const fs::path& path : {dir.path(), dir / "ZONE.MAP", dir / "TILMOR.TMP"}) {
      ASSERT_EQ(chown(path.c_str(), *c.runner, *c.runner), 0);
    }
    fs::permissions(journal, fs::perms(0644));
  }
  fs::path second = journal_path(dir / "ZONE.MAP", "-5EC0.JNT");
  if (c.second_name) fs::create_hard_link(journal, second);

  testing::Outcome outcome = next_run(dir, "ZONE.MAP", platform(), c.runner);
  EXPECT_FALSE(testing::is_present(second));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, testing::lines(platform(), c.said));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), c.expected));
  EXPECT_FALSE(testing::is_present(journal));
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "TILMOR.TMP"), kPendingEdit));

  // And the run after that edits as usual.
  outcome = next_run(dir, "ZONE.MAP", platform(), c.runner);
  EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion));
  EXPECT_EQ(outcome.status, 3);
}

TILMOR_TABLE(WholeJournal, whole_cases());

// A recovery that a failure stops: the file is as the failure left it, the
// journal stays for the next run, and the run stops there, with the line
// that says why, before anything is loaded.
struct FailedRecoveryCase {
  const char* what;
  std::string original;  // before the killed write-back
  std::string on_disk;   // what it left
  std::string fault;     // TILMOR_FAULT for the recovering run
  std::string said;      // all of standard error
  std::string expected;
  bool journal_kept = true;
  Only only = Only::kPosix;
};

const std::string kEio = "Input/output error";

std::vector<FailedRecoveryCase> failed_recovery_cases() {
  const std::string not_rolled_back = line("ZONE.MAP", "an interrupted write-back could not be rolled back: " + kEio +
                                                           "; its journal is kept; run "
                                                           "tilmor again");
  return {
      // The region may not be on the device yet: no new edit over it.
      {"the sync of a finished write-back fails", kOriginal, kNew, "fsync@ZONE.MAP:1:fail:EIO",
       line("ZONE.MAP", "cannot sync an interrupted write-back that had finished: " + kEio), kNew},
      {"the write of a rollback fails", kOriginal, torn(kOriginal, 1234), "pwrite@ZONE.MAP:1:fail:EIO", not_rolled_back,
       torn(kOriginal, 1234)},
      // The original is back, but maybe not on the device.
      {"the sync of a rollback fails", kOriginal, torn(kOriginal, 1234), "fsync@ZONE.MAP:1:fail:EIO", not_rolled_back,
       kOriginal},
      // The original is back over the start; the new bytes past it stay.
      {"the cut back of a grown file fails", kShort, torn(kShort, 3000), "ftruncate@ZONE.MAP:1:fail:EIO",
       not_rolled_back, kShort + torn(kShort, 3000).substr(kShort.size())},
      {"the journal cannot be removed after a rollback", kOriginal, torn(kOriginal, 1234), "unlink@.JNL:1:fail:EIO",
       "@JOURNAL@" + kRolledBack, kOriginal},
  };
}

class FailedRecovery : public testing::Table<FailedRecoveryCase> {};

TEST_P(FailedRecovery, KeepsTheJournalAndStopsTheRun) {
  const FailedRecoveryCase& c = row();
  ScratchDir dir;
  ScratchDir aside;
  testing::write_file(dir / "ZONE.MAP", c.on_disk);
  testing::write_file(dir / "TILMOR.TMP", kPendingEdit);
  fs::path journal = journal_path(dir / "ZONE.MAP");
  testing::write_file(journal, journal_bytes(identity_of(dir / "ZONE.MAP"), c.original, kRegion));
  const std::string journal_before = testing::read_file(journal);

  testing::Outcome outcome =
      testing::run_tilmor({.args = {"ZONE.MAP"},
                           .cwd = dir.path(),
                           .env = {{"TILMOR_FAULT", c.fault}, {"TILMOR_FAULT_COUNTS", (aside / "COUNTS").string()}},
                           .input = "n\n",
                           .preload = testing::kFaultLibrary});
  std::string said = c.said;
  const std::string kept = line(journal.string(), "cannot remove the journal: " + kEio);
  if (said.rfind("@JOURNAL@", 0) == 0) said.replace(0, 9, kept);
  EXPECT_EQ(outcome.err, said);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), c.expected));
  EXPECT_TRUE(testing::is_present(journal));
  EXPECT_EQ(testing::read_file(journal), journal_before);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "TILMOR.TMP"), kPendingEdit)) << "nothing was loaded";
  const std::string function = c.fault.substr(0, c.fault.find('@'));
  EXPECT_GT(testing::fault_counts(aside / "COUNTS")[function], 0u) << "the fault struck nothing";
}

TILMOR_TABLE(FailedRecovery, failed_recovery_cases());

// What a run does with what it finds at the journal's name.
enum Verdict {
  kGoesOn,          // a torn journal: removed, and the run edits as usual
  kMismatch,        // a whole journal of another file, or of this file as it no longer is: left, the run stops
  kForeign,         // not a journal: left, the run stops
  kLater,           // a journal this tilmor cannot read: left, the run stops
  kDistrusted,      // a journal that someone who could not write the file may have made: left, the run stops
  kTemporaryLeft,   // a temporary journal of someone else's: left, with a line, and the run edits as usual
  kPassedOver,      // a stranger's file at a journal's name: left, with a line, and the run edits as usual
  kStrangersWhole,  // a stranger's whole journal that matches the file: left, the run stops
  kUnreadable,      // a file that may be a journal but cannot be read: left, the run stops
};

// Said of a journal, or of a temporary journal, that is not trusted.
std::string distrusted(const fs::path& journal, const std::string& why) {
  return line(journal.string(), why + "; not applied; its owner or root can remove it");
}

std::string whole(const fs::path& mapping) { return journal_bytes(identity_of(mapping), kOriginal, kRegion); }

struct FoundCase {
  const char* what;
  std::function<void(const fs::path& mapping, const fs::path& journal)> prepare;
  Verdict verdict;
  Only only = Only::kBoth;
  std::string why{};  // kDistrusted, kTemporaryLeft: what is said of it
  // Files of other users: in a sticky directory that every user may write,
  // the mapping file is kOtherUser's and kOtherUser runs tilmor (root when
  // empty); prepare() gives what it made away.
  bool others = false;
  std::optional<unsigned> runner{};
  // What stands at the journal's name, as a line says with its owner (POSIX).
  const char* stands = "a file";
  // Where it stands: the journal's own name, or one with a random part.
  const char* suffix = ".JNL";
  bool strangers = false;  // prepare() gives a file to kStranger, the mapping file staying the tests' own
  const char* wine_cannot = "";
  // Files the run must leave, named as journal_path() names them from these
  // suffixes.
  std::vector<const char*> kept{};
};

const std::string kStrangerCouldNot =
    "owned by uid " + std::to_string(testing::kStranger) + ", who could not write ZONE.MAP";

void give(const fs::path& path, unsigned user) {
  if (chown(path.c_str(), user, user) != 0) throw std::runtime_error("chown " + path.string());
}

std::vector<FoundCase> found_cases() {
  return {
      {"cut inside the magic",
       [](const fs::path& m, const fs::path& j) { testing::write_file(j, whole(m).substr(0, 5)); }, kGoesOn},
      {"empty", [](const fs::path&, const fs::path& j) { testing::write_file(j, ""); }, kGoesOn},
      {"cut inside the fields",
       [](const fs::path& m, const fs::path& j) { testing::write_file(j, whole(m).substr(0, 30)); }, kGoesOn},
      {"cut inside the region",
       [](const fs::path& m, const fs::path& j) { testing::write_file(j, whole(m).substr(0, 6000)); }, kGoesOn},
      {"cut one byte short",
       [](const fs::path& m, const fs::path& j) {
         std::string bytes = whole(m);
         testing::write_file(j, bytes.substr(0, bytes.size() - 1));
       },
       kGoesOn},
      {"whole length, wrong checksum",
       [](const fs::path& m, const fs::path& j) {
         std::string bytes = whole(m);
         bytes[100] ^= 1;
         testing::write_file(j, bytes);
       },
       kGoesOn},
      {"only the temporary name",
       [](const fs::path& m, const fs::path&) { testing::write_file(journal_path(m, ".JNT"), whole(m)); }, kGoesOn},
      {"another file's inode",
       [](const fs::path& m, const fs::path& j) {
         Identity other = identity_of(m);
         other.inode += 1;
         testing::write_file(j, journal_bytes(other, kOriginal, kRegion));
       },
       kMismatch},
      // Windows does not compare a POSIX journal's device number.
      {"another device",
       [](const fs::path& m, const fs::path& j) {
         Identity other = identity_of(m);
         other.device += 1;
         testing::write_file(j, journal_bytes(other, kOriginal, kRegion));
       },
       kMismatch, Only::kPosix},
      {"a byte changed since by someone else",
       [](const fs::path& m, const fs::path& j) {
         std::string bytes = torn(kOriginal, 100);
         bytes[2000] = '#';
         testing::write_file(m, bytes);
         testing::write_file(j, whole(m));
       },
       kMismatch},
      {"a file appended to since",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(m, torn(kOriginal, 100) + "APPENDED");
         testing::write_file(j, whole(m));
       },
       kMismatch},
      {"a file cut short since",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(m, torn(kOriginal, 100).substr(0, 3000));
         testing::write_file(j, whole(m));
       },
       kMismatch},
      {"a growing file appended to since",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(m, torn(kShort, 3000) + "APPENDED");
         testing::write_file(j, journal_bytes(identity_of(m), kShort, kRegion));
       },
       kMismatch},
      {"a longer whole journal", [](const fs::path& m, const fs::path& j) { testing::write_file(j, whole(m) + "x"); },
       kForeign},
      {"a text file at the journal's name",
       [](const fs::path&, const fs::path& j) { testing::write_file(j, "mes notes\n"); }, kForeign},
      {"a directory at the journal's name", [](const fs::path&, const fs::path& j) { fs::create_directory(j); },
       kForeign, Only::kBoth, "", false, std::nullopt, "a directory"},
      {"a link at the journal's name",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(m.parent_path() / "ELSEWHERE", whole(m));
         fs::create_symlink("ELSEWHERE", j);
       },
       kForeign,
       Only::kBoth,
       "",
       false,
       {},
       "not a regular file",
       ".JNL",
       false,
       testing::kWineShowsLinksAsTheirTargets},
      {"a forged journal of another user in a sticky directory",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(j, whole(m));
         give(j, testing::kStranger);
       },
       kStrangersWhole, Only::kPosix, "uid " + std::to_string(testing::kStranger), true, testing::kOtherUser},
      {"a journal that is a hard link",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(m.parent_path() / "ELSEWHERE", whole(m));
         fs::create_hard_link(m.parent_path() / "ELSEWHERE", j);
       },
       kDistrusted, Only::kBoth, "has 2 names (hard links), so it may be someone else's file", false, std::nullopt,
       "a file with two names"},
      {"a group-writable journal",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(j, whole(m));
         fs::permissions(j, fs::perms(0664));
       },
       kDistrusted,
       Only::kBoth,
       "mode 0664 lets others than its owner, {me}, write it",
       false,
       {},
       "a file",
       ".JNL",
       false,
       testing::kWineHasNoGroupBits},
      // Wine shows no group bits: others' write is what both can show.
      {"a journal others may write",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(j, whole(m));
         fs::permissions(j, fs::perms(0646));
       },
       kDistrusted, Only::kBoth, "{mode 0646} lets others than its owner, {me}, write it"},
      // Windows does not open groups, so its owner may write the file through
      // one: the run stops. Under Wine every other user ID is S-1-5-7.
      {"another user's journal",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(j, whole(m));
         give(j, testing::kStranger);
       },
       kDistrusted,
       Only::kWindows,
       "owned by {stranger}, {could not write ZONE.MAP}",
       false,
       {},
       "a file",
       ".JNL",
       true},
      // POSIX knows he could not write it, but the journal matches the file.
      {"another user's whole journal",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(j, whole(m));
         give(j, testing::kStranger);
       },
       kStrangersWhole,
       Only::kPosix,
       "uid " + std::to_string(testing::kStranger),
       false,
       {},
       "a file",
       ".JNL",
       true},
      // Root's journal may be a real one, and whole: the run cannot tell, and stops.
      {"root's unreadable journal in a sticky directory",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(j, whole(m));
         fs::permissions(j, fs::perms(0600));
       },
       kUnreadable, Only::kPosix, "", true, testing::kOtherUser},
      {"a unique temporary name",
       [](const fs::path& m, const fs::path&) { testing::write_file(journal_path(m, "-1F2E3D.JNT"), whole(m)); },
       kGoesOn},
      // Another file's temporary journals, whose inode's digits start with
      // this one's.
      {"another file's temporary names",
       [](const fs::path& m, const fs::path&) {
         for (const char* suffix : {"A.JNT", "A-1F2E3D.JNT", "0-1.JNT"}) {
           testing::write_file(journal_path(m, suffix), whole(m));
         }
       },
       kGoesOn,
       Only::kBoth,
       "",
       false,
       std::nullopt,
       "a file",
       ".JNL",
       false,
       "",
       {"A.JNT", "A-1F2E3D.JNT", "0-1.JNT"}},
      // Only the file at the journal's name (here a torn one) may have a
      // second name at a temporary one.
      {"a temporary name with a second name",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(j, whole(m).substr(0, 30));
         testing::write_file(journal_path(m, "-1F2E3D.JNT"), whole(m));
         fs::create_hard_link(journal_path(m, "-1F2E3D.JNT"), m.parent_path() / "ELSEWHERE");
       },
       kTemporaryLeft, Only::kPosix, "owned by {me}; it has 2 names (hard links), so it may be someone else's file"},
      {"another user's temporary name",
       [](const fs::path& m, const fs::path&) {
         testing::write_file(journal_path(m, "-1F2E3D.JNT"), whole(m));
         give(journal_path(m, "-1F2E3D.JNT"), testing::kStranger);
       },
       kTemporaryLeft,
       Only::kBoth,
       kStrangerCouldNot,
       true,
       {},
       "a file",
       ".JNL",
       false,
       testing::kWineHasOneStranger},
      {"another user's temporary name beside a file of ours",
       [](const fs::path& m, const fs::path&) {
         testing::write_file(journal_path(m, "-1F2E3D.JNT"), whole(m));
         give(journal_path(m, "-1F2E3D.JNT"), testing::kStranger);
       },
       kTemporaryLeft,
       Only::kBoth,
       "owned by {stranger}, {could not write ZONE.MAP}",
       false,
       {},
       "a file",
       ".JNL",
       true},
      {"a stranger's torn journal in a sticky directory",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(j, whole(m).substr(0, 6000));
         give(j, testing::kStranger);
       },
       kPassedOver, Only::kPosix, kStrangerCouldNot, true, testing::kOtherUser},
      // Where the run could remove it: it is not its to remove.
      {"a stranger's file in a directory the user may write",
       [](const fs::path&, const fs::path& j) {
         testing::write_file(j, "mes notes\n");
         give(j, testing::kStranger);
       },
       kPassedOver, Only::kPosix, kStrangerCouldNot},
      {"a stranger's whole journal of another state of the file",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(j, journal_bytes(identity_of(m), kShort, kRegion));
         give(j, testing::kStranger);
       },
       kPassedOver, Only::kPosix, kStrangerCouldNot, true, testing::kOtherUser},
      {"a stranger's unreadable file in a sticky directory",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(j, whole(m));
         fs::permissions(j, fs::perms(0600));
         give(j, testing::kStranger);
       },
       kPassedOver, Only::kPosix, kStrangerCouldNot, true, testing::kOtherUser},
      {"a stranger's whole journal at a name with a random part",
       [](const fs::path& m, const fs::path&) {
         testing::write_file(journal_path(m, "-00000000000000AB.JNL"), whole(m));
         give(journal_path(m, "-00000000000000AB.JNL"), testing::kStranger);
       },
       kStrangersWhole, Only::kPosix, "uid " + std::to_string(testing::kStranger), true, testing::kOtherUser, "a file",
       "-00000000000000AB.JNL"},
      {"a stranger's file at a name with a random part",
       [](const fs::path& m, const fs::path&) {
         testing::write_file(journal_path(m, "-00000000000000AB.JNL"), "mes notes\n");
         give(journal_path(m, "-00000000000000AB.JNL"), testing::kStranger);
       },
       kPassedOver, Only::kPosix, kStrangerCouldNot, true, testing::kOtherUser, "a file", "-00000000000000AB.JNL"},
      {"a torn journal at a name with a random part",
       [](const fs::path& m, const fs::path&) {
         testing::write_file(journal_path(m, "-00000000000000AB.JNL"), whole(m).substr(0, 6000));
       },
       kGoesOn, Only::kBoth, "", false, std::nullopt, "a file", "-00000000000000AB.JNL"},
      {"a text file at a name with a random part",
       [](const fs::path& m, const fs::path&) {
         testing::write_file(journal_path(m, "-00000000000000AB.JNL"), "mes notes\n");
       },
       kForeign, Only::kBoth, "", false, std::nullopt, "a file", "-00000000000000AB.JNL"},
      {"a later version",
       [](const fs::path& m, const fs::path& j) {
         std::string bytes = whole(m);
         bytes[8] = 2;
         testing::write_file(j, bytes);
       },
       kLater},
  };
}

class FoundJournal : public testing::Table<FoundCase> {};

TEST_P(FoundJournal, WhatIsNotAWholeMatchingTrustedJournalIsNeverApplied) {
  const FoundCase& c = row();
  if (c.others || c.strangers || c.verdict == kPassedOver || c.verdict == kStrangersWhole) TILMOR_NEED_OTHER_USERS();
  ScratchDir dir;
  fs::path mapping = dir / "ZONE.MAP";
  testing::write_file(mapping, torn(kOriginal, 100));
  if (c.others) {
    fs::permissions(dir.path(), fs::perms(01777));
    give(mapping, testing::kOtherUser);
  }
  fs::path journal = journal_path(mapping);
  c.prepare(mapping, journal);
  // What a line is about: the journal's own name, unless the row put it at another.
  const fs::path judged = journal_path(mapping, c.suffix);
  std::string before = testing::read_file(mapping);
  std::string journal_before = testing::read_file(judged);
  const fs::path temporary = journal_path(mapping, "-1F2E3D.JNT");

  testing::Outcome outcome = testing::run_tilmor(
      {.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "n\n", .platform = platform(), .user = c.runner});
  // Windows names the journal as its own path.
  const std::string named = on_windows() ? testing::windows_path(judged) : judged.string();
  const std::string named_temporary = on_windows() ? testing::windows_path(temporary) : temporary.string();
  const std::string why = testing::as_said(platform(), c.why);
  // POSIX names the owner of what stands there; Windows has none to name.
  const std::string owned = on_windows() ? "" : std::string(" (") + c.stands + ", owned by " + testing::me() + ")";
  EXPECT_TRUE(testing::same_bytes(testing::read_file(mapping), before)) << c.what;
  if (c.verdict == kGoesOn || c.verdict == kTemporaryLeft || c.verdict == kPassedOver) {
    EXPECT_EQ(outcome.status, 3) << c.what;
    std::string said = c.verdict == kGoesOn ? ""
                       : c.verdict == kTemporaryLeft
                           ? line(named_temporary, why + "; left as it is; its owner or root can remove it")
                           : line(named, std::string(c.stands) + ", " + why.substr(0, why.find(", who")) +
                                             ", who could not write ZONE.MAP, so no journal of it; left as it is; "
                                             "its owner or root can remove it");
    EXPECT_EQ(outcome.err, testing::lines(platform(), said)) << c.what;
    EXPECT_EQ(testing::is_present(judged), c.verdict == kPassedOver) << c.what;
    if (c.verdict == kPassedOver) {
      EXPECT_EQ(testing::read_file(judged), journal_before) << c.what;
    }
    EXPECT_FALSE(testing::is_present(journal_path(mapping, ".JNT"))) << c.what;
    EXPECT_EQ(testing::is_present(temporary), c.verdict == kTemporaryLeft) << c.what;
    for (const char* suffix : c.kept) {
      EXPECT_TRUE(testing::same_bytes(testing::read_file(journal_path(mapping, suffix)), whole(mapping))) << suffix;
    }
  } else {
    EXPECT_EQ(outcome.status, 1) << c.what;
    EXPECT_EQ(outcome.out, "") << c.what;
    std::string said =
        c.verdict == kDistrusted ? distrusted(named, (!on_windows() && std::string(c.stands) == "a file with two names"
                                                          ? "owned by " + testing::me() + "; it "
                                                          : "") +
                                                         why)
        : c.verdict == kStrangersWhole
            ? line(named, "a whole journal of an interrupted write-back of ZONE.MAP, but owned by " + c.why +
                              ", who could not write it; not applied; its owner or root can remove it")
        : c.verdict == kForeign ? line(named, "not a tilmor journal" + owned +
                                                  ", at the name of the journal of ZONE.MAP; left as it is, nothing "
                                                  "done")
        : c.verdict == kUnreadable
            ? line(named, "cannot read the journal" + owned + ": Permission denied; nothing done")
        : c.verdict == kLater ? line(named,
                                     "a journal of a later tilmor, at the name of the journal of "
                                     "ZONE.MAP; left as it is, nothing done")
                              : does_not_match(named);
    EXPECT_EQ(outcome.err, testing::lines(platform(), said)) << c.what;
    EXPECT_TRUE(testing::is_present(judged)) << c.what;
    EXPECT_TRUE(testing::same_bytes(testing::read_file(judged), journal_before)) << c.what;
    EXPECT_FALSE(testing::is_present(dir / "TILMOR.TMP")) << c.what << ": the run stops before the load";
  }
}

TILMOR_TABLE(FoundJournal, found_cases());

// A user of the system's own database (read, never changed) other than
// root, with the group it belongs to: a member of a group, which unused IDs
// cannot be.
struct Member {
  unsigned user = 0;
  unsigned group = 0;
  std::string name;
};
std::optional<Member> some_member() {
  setpwent();
  std::optional<Member> found;
  while (struct passwd* entry = getpwent()) {
    if (entry->pw_uid != 0 && entry->pw_gid != 0) {
      found = Member{entry->pw_uid, entry->pw_gid, entry->pw_name};
      break;
    }
  }
  endpwent();
  return found;
}

// A user database of the test's own, which the run sees instead of the
// system's (nss_wrapper, LD_PRELOAD): the system's may list no member in
// any group.
struct Database {
  std::string passwd;
  std::string group;
};

// The mapping file's group in the test's own database, and users of it.
constexpr unsigned kMapGroup = 61030;
constexpr unsigned kListedUser = testing::kStranger;  // the journal's owner
constexpr unsigned kSomeoneElse = 61032;

std::string passwd_line(const char* name, unsigned user, unsigned group) {
  return std::string(name) + ":x:" + std::to_string(user) + ":" + std::to_string(group) + "::/:/bin/sh\n";
}

std::string group_line(const char* name, unsigned group, const char* members) {
  return std::string(name) + ":x:" + std::to_string(group) + ":" + members + "\n";
}

const std::string kRootEntries = passwd_line("root", 0, 0);

// Windows does not look into groups: there the member's journal would not
// be applied, with a line that does not say the member could not write the
// file. Wine cannot give a file a group's access entry to show it.
struct MemberCase {
  const char* what;
  unsigned mapping_mode;
  bool applied;  // else not trusted: left, the run stops
  // The database the run sees, with the journal's owner kListedUser and the
  // mapping file's group kMapGroup; without one, a user of the system's own
  // database, in its primary group.
  std::optional<Database> database{};
  std::string owner_named{};  // how the line names the journal's owner (own database)
  // Without a database: the journal's owner is kStranger, whom no database
  // knows, and the mapping file's group kMapGroup.
  bool unknown_owner = false;
  Only only = Only::kBoth;
  const char* wine_cannot = testing::kWineHasNoGroupBits;
};

class GroupMemberJournal : public testing::Table<MemberCase> {};

TEST_P(GroupMemberJournal, IsTrustedOnlyWhereTheGroupMayWriteTheFile) {
  const MemberCase& c = row();
  TILMOR_NEED_OTHER_USERS();
  Member member;
  testing::Invocation run{.args = {"ZONE.MAP"}, .input = "n\n"};
  ScratchDir dir;
  ScratchDir aside;  // the database, outside the run's directory
  if (c.database) {
    if (std::string(TILMOR_NSS_WRAPPER).empty()) {
      if (testing::in_ci()) FAIL() << "no nss_wrapper (Debian libnss-wrapper)";
      GTEST_SKIP() << "no nss_wrapper (Debian libnss-wrapper)";
    }
    testing::write_file(aside / "passwd", c.database->passwd);
    testing::write_file(aside / "group", c.database->group);
    // nss_wrapper opens the C library with RTLD_DEEPBIND, which the
    // sanitizers' runtime refuses.
    run.env = {{"NSS_WRAPPER_PASSWD", (aside / "passwd").string()},
               {"NSS_WRAPPER_GROUP", (aside / "group").string()},
               {"NSS_WRAPPER_DISABLE_DEEPBIND", "1"}};
    run.preload = TILMOR_NSS_WRAPPER;
    member = {kListedUser, kMapGroup, ""};
  } else if (c.unknown_owner) {
    member = {testing::kStranger, kMapGroup, ""};
  } else {
    std::optional<Member> found = some_member();
    if (!found) {
      if (testing::in_ci()) FAIL() << "no user but root in the user database";
      GTEST_SKIP() << "no user but root in the user database";
    }
    member = *found;
  }
  run.cwd = dir.path();
  fs::path mapping = dir / "ZONE.MAP";
  testing::write_file(mapping, torn(kOriginal, 1234));
  // The mapping file is kOtherUser's, in the member's group.
  ASSERT_EQ(chown(mapping.c_str(), testing::kOtherUser, member.group), 0);
  fs::permissions(mapping, fs::perms(c.mapping_mode));
  fs::path journal = journal_path(mapping);
  testing::write_file(journal, whole(mapping));
  ASSERT_EQ(chown(journal.c_str(), member.user, member.group), 0);
  const std::string journal_before = testing::read_file(journal);

  testing::Outcome outcome = testing::run_tilmor(run);
  EXPECT_EQ(outcome.status, 1);
  if (c.applied) {
    EXPECT_EQ(outcome.err, kRolledBack);
    EXPECT_TRUE(testing::same_bytes(testing::read_file(mapping), kOriginal));
    EXPECT_FALSE(testing::is_present(journal));
  } else {
    const std::string named = c.database        ? c.owner_named
                              : c.unknown_owner ? "uid " + std::to_string(member.user)
                                                : "user " + member.name + " (uid " + std::to_string(member.user) + ")";
    // A whole journal of the file as it is stops the run whoever made it.
    EXPECT_EQ(outcome.err,
              line(journal.string(), "a whole journal of an interrupted write-back of ZONE.MAP, but owned by " + named +
                                         ", who could not write it; not applied; its owner or root can remove it"));
    EXPECT_TRUE(testing::same_bytes(testing::read_file(mapping), torn(kOriginal, 1234)));
    EXPECT_EQ(testing::read_file(journal), journal_before);
  }
}

const std::string kListedNamed = "user etranger (uid " + std::to_string(kListedUser) + ")";

TILMOR_TABLE(GroupMemberJournal,
             std::vector<MemberCase>({
                 {"a member of a group that may write the file", 0664, true},
                 {"a member of a group that may only read it", 0644, false},
                 {"a member by its primary group alone", 0664, true,
                  Database{kRootEntries + passwd_line("etranger", kListedUser, kMapGroup),
                           group_line("root", 0, "") + group_line("cartes", kMapGroup, "")}},
                 {"a member listed only in the group's member list", 0664, true,
                  Database{kRootEntries + passwd_line("etranger", kListedUser, kListedUser),
                           group_line("root", 0, "") + group_line("cartes", kMapGroup, "autre,etranger")}},
                 {"a listed member of a group that may only read it", 0644, false,
                  Database{kRootEntries + passwd_line("etranger", kListedUser, kListedUser),
                           group_line("root", 0, "") + group_line("cartes", kMapGroup, "etranger")},
                  kListedNamed},
                 {"a user the group does not list where it lists another", 0664, false,
                  Database{kRootEntries + passwd_line("etranger", kListedUser, kListedUser) +
                               passwd_line("autre", kSomeoneElse, kSomeoneElse),
                           group_line("root", 0, "") + group_line("cartes", kMapGroup, "autre")},
                  kListedNamed},
                 // The system's database, where the C library finds no entry
                 // (its own ways of saying so differ from nss_wrapper's).
                 {"a user with no entry in the user database", 0664, false, std::nullopt, "", true},
             }));

struct LinkCase {
  const char* what;
  Only only = Only::kBoth;
};

class JournalByLink : public testing::Table<LinkCase> {};

TEST_P(JournalByLink, EveryNameOfTheFileFindsItsJournal) {
  ScratchDir dir;
  fs::create_directory(dir / "CARTES");
  fs::path mapping = dir / "CARTES" / "ZONE.MAP";
  testing::write_file(mapping, torn(kOriginal, 500));
  fs::path journal = journal_path(mapping);
  testing::write_file(journal, journal_bytes(identity_of(mapping), kOriginal, kRegion));
  fs::create_symlink("CARTES/ZONE.MAP", dir / "LIEN.MAP");

  testing::Outcome outcome = next_run(dir, "LIEN.MAP", platform());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, testing::lines(platform(), line("LIEN.MAP",
                                                         "an interrupted write-back was rolled back; the edit of that "
                                                         "run may still be in its TILMOR.TMP; run tilmor again")));
  EXPECT_TRUE(testing::same_bytes(testing::read_file(mapping), kOriginal));
  EXPECT_FALSE(testing::is_present(journal));
}

TILMOR_TABLE(JournalByLink, std::vector<LinkCase>({{"a symbolic link in another directory"}}));

enum Planted {
  kNothing,
  kAtTemporaryName,  // a file at the name earlier versions wrote the journal under
  kAtJournalName,    // a file at the journal's own name
};

struct WriteBackCase {
  const char* what;
  Planted planted;  // by someone else, during the edit
  Only only = Only::kBoth;
  // A user (not root) runs tilmor, in a directory and on a file of theirs:
  // the journal is named as a user can name it.
  std::optional<unsigned> runner{};
};

class JournaledWriteBack : public testing::Table<WriteBackCase> {};

TEST_P(JournaledWriteBack, LeavesNoJournalBehindAndCannotBeSwitchedOff) {
  if (row().runner) TILMOR_NEED_OTHER_USERS();
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", kOriginal);
  if (row().runner) {
    fs::permissions(dir.path(), fs::perms(0755));
    give(dir.path(), *row().runner);
    give(dir / "ZONE.MAP", *row().runner);
  }
  fs::path planted = row().planted == kAtJournalName     ? journal_path(dir / "ZONE.MAP")
                     : row().planted == kAtTemporaryName ? journal_path(dir / "ZONE.MAP", ".JNT")
                                                         : fs::path();
  testing::Outcome outcome = testing::run_tilmor(
      {.args = {"ZONE.MAP"},
       .cwd = dir.path(),
       .input = "o\n",
       .platform = platform(),
       .edit = (planted.empty() ? "" : testing::edit::touch(planted)) +
               testing::edit::write("OFFSET INDEX: 4000\r\nNOUVEL EN-TETE\r\n" + std::string(3900, 'n')),
       .user = row().runner});
  const std::string named = on_windows() && !planted.empty() ? testing::windows_path(planted) : planted.string();
  if (row().planted == kAtJournalName) {
    // Going on without a journal is what whoever put it there may want.
    EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion + said::kWriteFailed));
    EXPECT_EQ(outcome.err,
              testing::lines(platform(), line(named,
                                              "something else is at the name of this write-back's journal; nothing "
                                              "was written")));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), kOriginal));
  } else {
    EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion + said::naming(said::kModified, "ZONE.MAP")));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), kNew));
  }
  if (!planted.empty()) {
    EXPECT_EQ(testing::read_file(planted), "") << "what was planted is left as it was";
  }
  if (row().runner) {
    struct stat st;
    ASSERT_EQ(stat((dir / "TILMOR.TMP").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, *row().runner) << "the run was that user's";
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (entry.path() == planted) continue;
    EXPECT_EQ(name.rfind("TILMOR-", 0), std::string::npos) << entry.path();
  }
}

TILMOR_TABLE(JournaledWriteBack, std::vector<WriteBackCase>({
                                     {"an edit answered yes", kNothing},
                                     {"an edit of a user who is not root", kNothing, Only::kPosix, testing::kOtherUser},
                                     {"a file at the temporary journal name during the edit", kAtTemporaryName},
                                     {"a file at the journal name during the edit", kAtJournalName},
                                 }));

// What a stranger put at a name, as it stands: its kind, mode, owner, and
// its bytes or the path a link holds.
std::string as_it_stands(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "nothing";
  std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
  if (S_ISREG(st.st_mode)) what += " " + testing::read_file(path);
  if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(path).string();
  if (S_ISDIR(st.st_mode)) what += fs::is_empty(path) ? " empty" : " not empty";
  return what;
}

// The journal's names with a random part that stand in `dir` beside `mapping`.
std::vector<std::string> random_journals(const fs::path& dir, const fs::path& mapping) {
  const std::string stem = journal_path(mapping, "-").filename().string();
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == stem.size() + 16 + 4 && name.rfind(stem, 0) == 0 &&
        name.find_first_not_of("0123456789ABCDEF", stem.size()) == name.size() - 4 &&
        name.substr(name.size() - 4) == ".JNL") {
      found.push_back(name);
    }
  }
  return found;
}

struct PlantedCase {
  const char* what;
  std::function<void(const fs::path& journal)> plant;  // made as root, then given to the stranger; none: nothing
  const char* stands;                                  // as the line says it
  bool killed = false;  // the run is killed halfway through its region, and the next run recovers it
  bool during = false;  // planted while the editor runs, after the run looked for journals
  // The k-th look (lstat) at the journal's own name fails: the write-back
  // then finds the stranger's file only when it names its journal.
  unsigned look_fails = 0;
  Only only = Only::kPosix;
};

class StrangerAtJournalName : public testing::Table<PlantedCase> {};

// In a sticky directory the user cannot remove what a stranger put at the
// journal's name: the edit is written all the same, under a journal name of
// its own that the next run finds, and the stranger's file stays as it was.
TEST_P(StrangerAtJournalName, DoesNotStopTheRunAndIsLeftAsItWas) {
  const PlantedCase& c = row();
  TILMOR_NEED_OTHER_USERS();
  ScratchDir dir;
  ScratchDir aside;
  fs::permissions(dir.path(), fs::perms(01777));
  fs::permissions(aside.path(), fs::perms(01777));
  fs::path mapping = dir / "ZONE.MAP";
  testing::write_file(mapping, kOriginal);
  give(mapping, testing::kOtherUser);
  fs::path journal = journal_path(mapping);
  std::string planted = as_it_stands(journal);
  auto plant = [&] {
    c.plant(journal);
    ASSERT_EQ(lchown(journal.c_str(), testing::kStranger, testing::kStranger), 0);
    planted = as_it_stands(journal);
  };
  if (c.plant && !c.during) plant();
  if (HasFatalFailure()) return;
  const std::string passed_over =
      !c.plant ? ""
               : line(journal.string(), std::string(c.stands) + ", owned by uid " + std::to_string(testing::kStranger) +
                                            ", who could not write ZONE.MAP, so no journal of it; left as it is; its "
                                            "owner or root can remove it");

  // The interposer logs every name the run makes; when killed, it cuts the
  // region's write short and kills the run at the rest of it.
  const fs::path log = aside / "LOG";
  testing::Running running(
      {.args = {"ZONE.MAP"},
       .cwd = dir.path(),
       .env = {{"TILMOR_FAULT", std::string(c.killed ? "pwrite@ZONE.MAP:1:short,pwrite@ZONE.MAP:2:cut," : "") +
                                    (c.look_fails ? "lstat@" + journal.filename().string() + ":" +
                                                        std::to_string(c.look_fails) + ":fail:EIO"
                                                  : "")},
               {"TILMOR_FAULT_LOG", log.string()}},
       .input = "o\n",
       .edit = (c.during ? testing::edit::touch(aside / "EDITING") + testing::edit::wait_for(aside / "PLANTED") : "") +
               testing::edit::write("OFFSET INDEX: 4000\r\nNOUVEL EN-TETE\r\n" + std::string(3900, 'n')),
       .preload = testing::kFaultLibrary,
       .user = testing::kOtherUser});
  if (c.during) {
    const bool editing = testing::wait_for_file(aside / "EDITING");
    if (editing) plant();
    testing::write_file(aside / "PLANTED", "");  // even so: the editor is never left waiting
    ASSERT_TRUE(editing);
  }
  testing::Outcome outcome = running.wait();
  if (HasFatalFailure()) return;
  // Planted after the run's look for journals, it is met only at the naming, which says nothing of it.
  EXPECT_EQ(outcome.err, c.during ? "" : passed_over);
  if (c.plant) {
    EXPECT_EQ(as_it_stands(journal), planted) << "what the stranger put there is left as it was";
  }
  // The names the run made with the journal's stem: a temporary one (.JNT,
  // where the build has no unnamed files) has it too.
  const std::string stem = journal_path(mapping, "-").string();
  const std::string made = testing::read_file(log);
  std::set<std::string> random_named;  // each once, though its removal logs it again
  bool own_named = false;
  for (std::size_t start = 0, end = 0; start < made.size(); start = end + 1) {
    end = std::min(made.find('\n', start), made.size());
    const std::string name = made.substr(start, end - start);
    own_named = own_named || name == journal.string();
    if (name.rfind(stem, 0) == 0 && name.size() == stem.size() + 16 + 4 && name.substr(name.size() - 4) == ".JNL") {
      random_named.insert(name);
    }
  }
  // A stranger's file at the journal's own name: one name with a random
  // part. Else it keeps its own name, the one tilmor 1.2 recovers.
  EXPECT_EQ(random_named.size(), c.plant ? 1u : 0u) << made;
  EXPECT_EQ(own_named, !c.plant) << made;

  if (!c.killed) {
    EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion + said::naming(said::kModified, "ZONE.MAP")));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(testing::same_bytes(testing::read_file(mapping), kNew));
    EXPECT_EQ(random_journals(dir.path(), mapping), std::vector<std::string>{}) << "its journal is removed";
    return;
  }
  EXPECT_EQ(outcome.status, 128 + SIGKILL);
  ASSERT_EQ(random_journals(dir.path(), mapping).size(), c.plant ? 1u : 0u) << "the killed run's journal";
  EXPECT_EQ(testing::is_present(journal), true) << "the killed run's journal, or the stranger's file";
  EXPECT_FALSE(testing::same_bytes(testing::read_file(mapping), kOriginal)) << "the region was half written";

  testing::Outcome next =
      testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "n\n", .user = testing::kOtherUser});
  EXPECT_EQ(next.err, passed_over + kRolledBack);
  EXPECT_EQ(next.status, 1);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(mapping), kOriginal));
  EXPECT_EQ(random_journals(dir.path(), mapping), std::vector<std::string>{});
  EXPECT_EQ(as_it_stands(journal), planted);

  next = testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "n\n", .user = testing::kOtherUser});
  EXPECT_EQ(next.err, passed_over);
  EXPECT_EQ(next.status, 3);
}

TILMOR_TABLE(StrangerAtJournalName,
             std::vector<PlantedCase>({
                 {"a regular file", [](const fs::path& j) { testing::write_file(j, "les notes de bob\n"); }, "a file"},
                 {"a symbolic link", [](const fs::path& j) { fs::create_symlink("ELSEWHERE", j); },
                  "not a regular file"},
                 {"a FIFO", [](const fs::path& j) { ASSERT_EQ(mkfifo(j.c_str(), 0644), 0); }, "not a regular file"},
                 {"a directory", [](const fs::path& j) { fs::create_directory(j); }, "a directory"},
                 {"a regular file, and the run killed halfway through its region",
                  [](const fs::path& j) { testing::write_file(j, "les notes de bob\n"); }, "a file", true},
                 {"nothing, and the run killed halfway through its region", nullptr, "", true},
                 {"a regular file first seen when the journal is named",
                  [](const fs::path& j) { testing::write_file(j, "les notes de bob\n"); }, "a file", false, false, 2},
                 {"a regular file planted during the edit",
                  [](const fs::path& j) { testing::write_file(j, "les notes de bob\n"); }, "a file", false, true},
                 {"a regular file planted during the edit, and the run killed halfway through its region",
                  [](const fs::path& j) { testing::write_file(j, "les notes de bob\n"); }, "a file", true, true},
             }));

struct UnnamedCase {
  const char* what;
  const char* error;  // of the open that makes the unnamed journal
  bool fallback;      // the journal is then made under a temporary name of its own
  Only only = Only::kPosix;
};

class UnnamedJournalRefused : public testing::Table<UnnamedCase> {};

TEST_P(UnnamedJournalRefused, FallsBackToANameOfItsOwnOnlyWhereUnnamedFilesAreUnsupported) {
  const UnnamedCase& c = row();
  ScratchDir dir;
  ScratchDir aside;
  const std::string edited = "OFFSET INDEX: 4000\r\nNOUVEL EN-TETE\r\n" + std::string(3900, 'n');
  auto run = [&](const std::string& fault) {
    testing::write_file(dir / "ZONE.MAP", kOriginal);
    return testing::run_tilmor({.args = {"ZONE.MAP"},
                                .cwd = dir.path(),
                                .env = {{"TILMOR_FAULT", fault}, {"TILMOR_FAULT_COUNTS", (aside / "COUNTS").string()}},
                                .input = "o\n",
                                .edit = testing::edit::write(edited),
                                .preload = testing::kFaultLibrary});
  };
  // Without O_TMPFILE (the fallbacks build) there is nothing to refuse.
  if (!TILMOR_HAVE_O_TMPFILE) GTEST_SKIP() << "this build makes every journal under a name of its own";
  ASSERT_EQ(run("").status, 0);
  // The unnamed journal is given its name with linkat, and so is the unnamed backup.
  ASSERT_EQ(testing::fault_counts(aside / "COUNTS")["linkat"], 2u) << "no journal was made without a name";
  // The unnamed journal is opened as its directory, and first: the later
  // open of that name is the directory's own, for its sync.
  const std::string directory = fs::canonical(dir.path()).string() + "/";
  const std::string fault = "open@" + directory + ":1:fail:" + c.error;
  testing::Outcome outcome = run(fault);
  EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion + said::naming(said::kModified, "ZONE.MAP")));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), kNew));
  std::map<std::string, unsigned long> counts = testing::fault_counts(aside / "COUNTS");
  if (c.fallback) {
    EXPECT_EQ(outcome.err, "") << fault;
    EXPECT_EQ(counts["linkat"], 1u) << "the journal named with link, not linkat (the backup's is the one)";
  } else {
    EXPECT_EQ(outcome.err, line("ZONE.MAP", "this write-back has no journal: cannot create a journal in " + directory +
                                                ": Permission denied"))
        << fault;
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("TILMOR-", 0), std::string::npos) << entry.path();
  }
}

TILMOR_TABLE(UnnamedJournalRefused, std::vector<UnnamedCase>({
                                        {"unsupported by the file system", "EOPNOTSUPP", true},
                                        {"unknown to the kernel as a directory", "EISDIR", true},
                                        {"an invalid flag", "EINVAL", true},
                                        // Refused permissions: root cannot be refused for real.
                                        {"a directory we may not write", "EACCES", false},
                                    }));

// The smallest and the largest index offset a journal may have: each is
// rolled back, not taken for something else's.
TEST(Journal, OfTheSmallestAndTheLargestRegionIsRolledBack) {
  for (unsigned n : {4000u, 60000u}) {
    const std::string original = testing::mapping_bytes(testing::header_text(n), n, index_bytes());
    // New almost everywhere, so that half of it written shows.
    const std::string region =
        testing::mapping_bytes("OFFSET INDEX: " + std::to_string(n) + "\n" + std::string(n - 40, 'n'), n, "");
    ScratchDir dir;
    std::string on_disk = original;
    on_disk.replace(0, n / 2, region.substr(0, n / 2));
    testing::write_file(dir / "ZONE.MAP", on_disk);
    fs::path journal = journal_path(dir / "ZONE.MAP");
    testing::write_file(journal, journal_bytes(identity_of(dir / "ZONE.MAP"), original, region));
    testing::Outcome outcome = next_run(dir);
    EXPECT_EQ(outcome.err, kRolledBack) << n;
    EXPECT_EQ(outcome.status, 1) << n;
    EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), original)) << n;
    EXPECT_FALSE(testing::is_present(journal)) << n;
  }
}

TEST(Journal, ItsChecksumHoldsForRunsOfNulBytesOfEveryLength) {
  // The checksum takes a run of NUL bytes in one step. Runs of every length
  // from 1 to 80, each starting one byte further on, must come out as the
  // byte-by-byte checksum that made this journal has them: otherwise the
  // journal reads as torn, is removed, and nothing is rolled back.
  std::string text = "OFFSET INDEX: 4000\n";
  for (std::size_t run = 1; run <= 80; ++run) text += 'x' + std::string(run, '\0');
  const std::string region = testing::mapping_bytes(text, kN, "");
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", kOriginal);
  testing::write_file(dir / "TILMOR.TMP", kPendingEdit);
  fs::path journal = journal_path(dir / "ZONE.MAP");
  testing::write_file(journal, journal_bytes(identity_of(dir / "ZONE.MAP"), kOriginal, region));
  testing::Outcome outcome = next_run(dir);
  EXPECT_EQ(outcome.err, kRolledBack);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), kOriginal));
  EXPECT_FALSE(testing::is_present(journal));
}

}  // namespace
}  // namespace tilmor
