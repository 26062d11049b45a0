// SPDX-License-Identifier: MIT
// The journal a killed write-back leaves behind, as the next run finds it.
#include <functional>

#include <gtest/gtest.h>

#include "harness.h"
#include "journal_bytes.h"
#include "said.h"
#include "table.h"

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

// Mapping files are long and mostly NUL bytes: say where they differ rather than print them.
::testing::AssertionResult same(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, first difference at " << at;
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

std::string not_a_journal(const std::string& journal) {
  return line(journal,
              "not a tilmor journal, at the name of the journal of ZONE.MAP; left as it is, nothing "
              "done");
}
std::string does_not_match(const std::string& journal) {
  return line(journal,
              "the journal of an interrupted write-back does not match ZONE.MAP; left as it is, "
              "nothing done");
}

// The run after the one that was killed: the editor changes nothing and the
// answer is no, so whatever it writes is the recovery's.
testing::Outcome next_run(const ScratchDir& dir, const std::string& name = "ZONE.MAP",
                          Platform platform = Platform::kPosix) {
  return testing::run_tilmor({.args = {name}, .cwd = dir.path(), .input = "n\n", .platform = platform});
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
  };
}

class WholeJournal : public testing::Table<WholeCase> {};

TEST_P(WholeJournal, IsFinishedOrRolledBackAndTheRunStops) {
  const WholeCase& c = row();
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", c.on_disk);
  testing::write_file(dir / "TILMOR.TMP", kPendingEdit);
  fs::path journal = journal_path(dir / "ZONE.MAP");
  testing::write_file(journal, journal_bytes(identity_of(dir / "ZONE.MAP"), c.original, kRegion));

  testing::Outcome outcome = next_run(dir, "ZONE.MAP", platform());
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, testing::lines(platform(), c.said));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(same(testing::read_file(dir / "ZONE.MAP"), c.expected));
  EXPECT_FALSE(testing::is_present(journal));
  EXPECT_TRUE(same(testing::read_file(dir / "TILMOR.TMP"), kPendingEdit));

  // And the run after that edits as usual.
  outcome = next_run(dir, "ZONE.MAP", platform());
  EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion));
  EXPECT_EQ(outcome.status, 3);
}

TILMOR_TABLE(WholeJournal, whole_cases());

// What a run does with what it finds at the journal's name.
enum Verdict {
  kGoesOn,    // a torn journal: removed, and the run edits as usual
  kMismatch,  // a whole journal of another file, or of this file as it no longer is: left, the run stops
  kForeign,   // not a journal: left, the run stops
  kLater,     // a journal this tilmor cannot read: left, the run stops
};

std::string whole(const fs::path& mapping) { return journal_bytes(identity_of(mapping), kOriginal, kRegion); }

struct FoundCase {
  const char* what;
  std::function<void(const fs::path& mapping, const fs::path& journal)> prepare;
  Verdict verdict;
  Only only = Only::kBoth;
};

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
      {"a longer whole journal", [](const fs::path& m, const fs::path& j) { testing::write_file(j, whole(m) + "x"); },
       kForeign},
      {"a text file at the journal's name",
       [](const fs::path&, const fs::path& j) { testing::write_file(j, "mes notes\n"); }, kForeign},
      {"a directory at the journal's name", [](const fs::path&, const fs::path& j) { fs::create_directory(j); },
       kForeign},
      // Wine shows a POSIX symbolic link as the file it leads to, not as the
      // reparse point a Windows link is.
      {"a link at the journal's name",
       [](const fs::path& m, const fs::path& j) {
         testing::write_file(m.parent_path() / "ELSEWHERE", whole(m));
         fs::create_symlink("ELSEWHERE", j);
       },
       kForeign, Only::kPosix},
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

TEST_P(FoundJournal, WhatIsNotAWholeMatchingJournalIsNeverApplied) {
  const FoundCase& c = row();
  ScratchDir dir;
  fs::path mapping = dir / "ZONE.MAP";
  testing::write_file(mapping, torn(kOriginal, 100));
  fs::path journal = journal_path(mapping);
  c.prepare(mapping, journal);
  std::string before = testing::read_file(mapping);
  std::string journal_before = testing::read_file(journal);

  testing::Outcome outcome = next_run(dir, "ZONE.MAP", platform());
  // Windows names the journal as its own path.
  const std::string named = on_windows() ? testing::windows_path(journal) : journal.string();
  EXPECT_TRUE(same(testing::read_file(mapping), before)) << c.what;
  if (c.verdict == kGoesOn) {
    EXPECT_EQ(outcome.status, 3) << c.what;
    EXPECT_EQ(outcome.err, "") << c.what;
    EXPECT_FALSE(testing::is_present(journal)) << c.what;
    EXPECT_FALSE(testing::is_present(journal_path(mapping, ".JNT"))) << c.what;
  } else {
    EXPECT_EQ(outcome.status, 1) << c.what;
    EXPECT_EQ(outcome.out, "") << c.what;
    std::string said = c.verdict == kForeign ? not_a_journal(named)
                       : c.verdict == kLater ? line(named,
                                                    "a journal of a later tilmor, at the name of the journal of "
                                                    "ZONE.MAP; left as it is, nothing done")
                                             : does_not_match(named);
    EXPECT_EQ(outcome.err, testing::lines(platform(), said)) << c.what;
    EXPECT_TRUE(testing::is_present(journal)) << c.what;
    EXPECT_TRUE(same(testing::read_file(journal), journal_before)) << c.what;
    EXPECT_FALSE(testing::is_present(dir / "TILMOR.TMP")) << c.what << ": the run stops before the load";
  }
}

TILMOR_TABLE(FoundJournal, found_cases());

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
  EXPECT_TRUE(same(testing::read_file(mapping), kOriginal));
  EXPECT_FALSE(testing::is_present(journal));
}

TILMOR_TABLE(JournalByLink, std::vector<LinkCase>({{"a symbolic link in another directory"}}));

struct WriteBackCase {
  const char* what;
  bool blocked;  // something that cannot be removed stands at the journal's temporary name
  Only only = Only::kBoth;
};

class JournaledWriteBack : public testing::Table<WriteBackCase> {};

TEST_P(JournaledWriteBack, LeavesNoJournalBehind) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", kOriginal);
  fs::path temporary = journal_path(dir / "ZONE.MAP", ".JNT");
  if (row().blocked) fs::create_directory(temporary);
  testing::Outcome outcome = testing::run_tilmor(
      {.args = {"ZONE.MAP"},
       .cwd = dir.path(),
       .input = "o\n",
       .platform = platform(),
       .edit = testing::edit::write("OFFSET INDEX: 4000\r\nNOUVEL EN-TETE\r\n" + std::string(3900, 'n'))});
  EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion + said::naming(said::kModified, "ZONE.MAP")));
  // Without room for a journal the write-back goes on, and says so.
  const std::string named = on_windows() ? testing::windows_path(temporary) : temporary.string();
  EXPECT_EQ(outcome.err,
            row().blocked
                ? testing::lines(platform(), line("ZONE.MAP", "this write-back has no journal: cannot create " + named +
                                                                  ": File exists"))
                : "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(same(testing::read_file(dir / "ZONE.MAP"), kNew));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (row().blocked && entry.path() == temporary) continue;
    EXPECT_EQ(name.rfind("TILMOR-", 0), std::string::npos) << entry.path();
  }
}

TILMOR_TABLE(JournaledWriteBack,
             std::vector<WriteBackCase>({{"an edit answered yes", false}, {"no room for a journal", true}}));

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
  EXPECT_TRUE(same(testing::read_file(dir / "ZONE.MAP"), kOriginal));
  EXPECT_FALSE(testing::is_present(journal));
}

}  // namespace
}  // namespace tilmor
