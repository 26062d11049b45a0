// SPDX-License-Identifier: MIT
// What a yes would do that the user has not seen is said before the
// question: bytes of the region the editor never showed, a backup that
// another mapping file shares, and what a restore writes. The answer still
// decides, byte for byte.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

namespace fs = std::filesystem;
using testing::Only;
using testing::ScratchDir;

constexpr unsigned kN = 4000;
const std::string kHeader = testing::header_text(kN);
const std::string kHidden = "HIDDEN CALIBRATION DATA 12345";

// An index with no NUL byte, so that every byte of it that a yes would
// clear counts.
std::string index_bytes(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(1 + i % 255);
  return bytes;
}

// The region a write-back makes of `text` (line feeds): NUL bytes, and the
// closing CR LF 0x1A in the last three.
std::string region(std::string text, unsigned n) {
  text.resize(n, '\0');
  text.replace(n - 3, 3, "\r\n\x1A");
  return text;
}

// `bytes` with `what` written over them from `at` on.
std::string with(std::string bytes, std::size_t at, const std::string& what) {
  return bytes.replace(at, what.size(), what);
}

struct HiddenCase {
  std::string what;
  std::string mapping;  // ZONE.MAP before the run
  std::string edited;   // TILMOR.TMP as the editor leaves it; empty: as exported
  std::string line;     // after "tilmor: ZONE.MAP: "; empty: no line
  std::string written;  // ZONE.MAP after a yes
  bool restore = false;
  char answer = 'o';
  Only only = Only::kBoth;
};

std::vector<HiddenCase> hidden_cases() {
  const std::string plain = testing::mapping_bytes(kHeader, kN, index_bytes(500));
  const std::size_t t = kHeader.size();
  // The text, its NUL byte, then bytes no editor shows.
  const std::string hidden = with(plain, t + 1, kHidden);
  const std::string after = "(between offsets " + std::to_string(t + 1) + " and " + std::to_string(t + 29) + ")";
  // An added line whose first 10 bytes after the NUL are those already
  // there: only the 19 bytes that change count.
  const std::string added = "XHIDDEN CAL\n";
  const std::string longer = kHeader + added;
  // As a confirmed edit that raised the offset from 4,000 to 50,000 left a
  // 4,500-byte file: the old closing bytes and the index now lie inside the
  // region, and past its end.
  const std::string raised_header = testing::header_text(50000);
  const std::string raised = testing::mapping_bytes(raised_header, kN, index_bytes(500));
  const std::string clear = "a yes overwrites 29 bytes the editor did not show " + after;
  const std::vector<HiddenCase> cases = {
      {"an unchanged edit over hidden bytes", hidden, "", clear, plain},
      {"a changed edit over hidden bytes", hidden, testing::crlf(longer),
       "a yes overwrites 19 bytes the editor did not show (between offsets " + std::to_string(t + 11) + " and " +
           std::to_string(t + 29) + ")",
       testing::mapping_bytes(longer, kN, index_bytes(500))},
      {"the raised offset's next run", raised, "",
       "a yes overwrites 503 bytes the editor did not show (between offsets 3,997 and 4,499) and makes the file "
       "50,000 bytes long instead of 4,500",
       region(raised_header, 50000)},
      // A file of exactly N bytes does not grow.
      {"hidden bytes in a file of N bytes", hidden.substr(0, kN), "", clear, plain.substr(0, kN)},
      {"closing bytes out of place", with(plain, kN - 3, "\r\nZ"), "",
       "a yes overwrites 1 byte the editor did not show (at offset 3,999)", plain},
      {"hidden bytes among NUL bytes", with(plain, t + 100, std::string("AB\0\0CD", 6)), "",
       "a yes overwrites 4 bytes the editor did not show (between offsets " + std::to_string(t + 100) + " and " +
           std::to_string(t + 105) + ")",
       plain},
      {"a restore over hidden bytes", hidden, "", "a yes overwrites 29 bytes outside the header text " + after, plain,
       true},
      {"only NUL bytes after the text", plain, "", "", plain},
      {"a changed edit, only NUL bytes after the text", plain, testing::crlf(longer), "",
       testing::mapping_bytes(longer, kN, index_bytes(500))},
      {"a restore, only NUL bytes after the text", plain, "", "", plain, true},
      {"a file shorter than its region", kHeader, "", "", region(kHeader, kN)},
  };
  std::vector<HiddenCase> rows;
  for (const HiddenCase& c : cases) {
    for (char answer : {'o', 'n'}) {
      rows.push_back(c);
      rows.back().what += answer == 'o' ? ", answered O" : ", answered N";
      rows.back().answer = answer;
    }
  }
  return rows;
}

// The backup's modification time before a restore.
constexpr const char* kBackupTime = "2026-01-14 15:09:26";

class HiddenBytes : public testing::Table<HiddenCase> {};

TEST_P(HiddenBytes, AreCountedBeforeTheQuestion) {
  const HiddenCase& c = row();
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", c.mapping);
  // The backup already holds what the export makes of the header, so that
  // whichever run replaces it leaves these bytes.
  const std::string exported = testing::crlf(c.mapping.substr(0, c.mapping.find('\0')));
  testing::write_file(dir / "ZONE.TEP", exported);
  testing::set_modified(dir / "ZONE.TEP", kBackupTime);
  testing::Invocation run{.args = {"ZONE.MAP"},
                          .cwd = dir.path(),
                          .input = std::string(1, c.answer) + "\n",
                          .platform = platform(),
                          .edit = c.edited.empty() ? "" : testing::edit::write(c.edited)};
  if (c.restore) run.args = {"--restore", "ZONE.MAP"};
  testing::Outcome outcome = testing::run_tilmor(run);

  const bool yes = c.answer == 'o';
  std::string err;
  if (c.restore) {
    err += "tilmor: ZONE.MAP: a yes writes ZONE.TEP, modified " + std::string(kBackupTime) +
           ", over the header; the two are the same\n";
  }
  if (!c.line.empty()) err += "tilmor: ZONE.MAP: " + c.line + "\n";
  EXPECT_EQ(outcome.err, testing::lines(platform(), err));
  EXPECT_EQ(outcome.out,
            testing::printed(platform(), said::kQuestion + (yes ? said::naming(said::kModified, "ZONE.MAP") : "")));
  EXPECT_EQ(outcome.status, yes ? 0 : 3);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), yes ? c.written : c.mapping));
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), exported);
}

TILMOR_TABLE(HiddenBytes, hidden_cases());

// Other files in the mapping file's directory with the same backup name.

struct SharedCase {
  const char* what;
  // Files beside the mapping file, each a mapping file; a trailing / makes
  // a directory, a leading = another name of the mapping file itself.
  std::vector<std::string> others;
  std::string line;            // after "tilmor: FILE: "; empty: no line
  std::string directory = "";  // where the mapping file is, from the current directory ("D/")
  bool restore = false;
  Only only = Only::kBoth;
  std::string file = "CARTE.011";  // the mapping file's name
  std::string backup = "CARTE.TE1";
};

std::string shared(const std::string& who, const std::string& backup = "CARTE.TE1") {
  bool many = who.find(" and ") != std::string::npos;
  return who + (many ? " have" : " has") + " the same backup, " + backup +
         ", which holds the header of only one of them at a time";
}

std::vector<SharedCase> shared_cases() {
  return {
      {"one other file", {"CARTE.001"}, shared("CARTE.001")},
      {"two other files", {"CARTE.021", "CARTE.001"}, shared("CARTE.001 and CARTE.021")},
      {"four other files",
       {"CARTE.001", "CARTE.021", "CARTE.031", "CARTE.041"},
       shared("CARTE.001, CARTE.021, CARTE.031 and 1 more file")},
      {"five other files",
       {"CARTE.001", "CARTE.021", "CARTE.031", "CARTE.041", "CARTE.051"},
       shared("CARTE.001, CARTE.021, CARTE.031 and 2 more files")},
      {"in another directory", {"CARTE.001"}, shared("D/CARTE.001", "D/CARTE.TE1"), "D/"},
      {"another name of the same file", {"=CARTE.001"}, ""},
      {"no other file with that backup", {"CARTE.012", "AUTRE.011", "CARTE.021/", "CARTE", "TILMOR.TE1"}, ""},
      // Windows names ignore case: carte.001 backs up to carte.TE1, which
      // is CARTE.TE1 there, and another file on POSIX.
      {"a name in other case", {"carte.001"}, shared("carte.001"), "", false, Only::kWindows},
      {"a name in other case", {"carte.001"}, "", "", false, Only::kPosix},
      {"a restore, one other file", {"CARTE.001"}, shared("CARTE.001"), "", true},
      {"a restore, no other file", {}, "", "", true},
      // The run's own TILMOR.TMP would share TILMOR.MAP's backup, but it is
      // no mapping file.
      {"TILMOR.TMP beside TILMOR.MAP", {}, "", "", false, Only::kBoth, "TILMOR.MAP", "TILMOR.TEP"},
      {"TILMOR.TMP and another file beside TILMOR.MAP",
       {"TILMOR.00P"},
       shared("TILMOR.00P", "TILMOR.TEP"),
       "",
       false,
       Only::kBoth,
       "TILMOR.MAP",
       "TILMOR.TEP"},
  };
}

class SharedBackup : public testing::Table<SharedCase> {};

TEST_P(SharedBackup, IsSaidBeforeTheQuestion) {
  const SharedCase& c = row();
  ScratchDir dir;
  fs::create_directories(dir / c.directory);
  const std::string name = c.directory + c.file;
  const std::string backup = c.directory + c.backup;
  const std::string original = testing::mapping_bytes(kHeader, kN, index_bytes(300));
  testing::write_file(dir / name, original);
  // The backup holds the header from before an edit that was written.
  const std::string older = testing::header_text(kN, 6);
  testing::write_file(dir / backup, testing::crlf(older));
  testing::set_modified(dir / backup, kBackupTime);
  std::vector<std::string> others;
  for (const std::string& other : c.others) {
    if (other.back() == '/') {
      fs::create_directory(dir / c.directory / other);
      continue;
    }
    if (other.front() == '=') {
      fs::create_hard_link(dir / name, dir / c.directory / other.substr(1));
      continue;
    }
    const std::string bytes = testing::mapping_bytes(testing::header_text(kN, 2) + other + "\n", kN, "");
    testing::write_file(dir / c.directory / other, bytes);
    others.push_back(bytes);
  }
  const std::string edited = kHeader + "Ligne modifiee\n";
  testing::Invocation run{.args = {name},
                          .cwd = dir.path(),
                          .input = "o\n",
                          .platform = platform(),
                          .edit = testing::edit::write(testing::crlf(edited))};
  if (c.restore) run.args = {"--restore", name};
  testing::Outcome outcome = testing::run_tilmor(run);

  std::string err;
  // The backup's header has the current one's six lines, and two more.
  if (c.restore) {
    err += "tilmor: " + name + ": a yes writes " + backup + ", modified " + kBackupTime +
           ", over the header; they first differ at line 7\n";
  }
  if (!c.line.empty()) err += "tilmor: " + name + ": " + c.line + "\n";
  EXPECT_EQ(outcome.err, testing::lines(platform(), err));
  EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion + said::naming(said::kModified, name)));
  EXPECT_EQ(outcome.status, 0);
  // The answer decides as it does without the line: an edit writes the edit
  // and backs up the header before it; a restore writes the backup and keeps
  // the header it replaced.
  const std::string mapping = testing::read_file(dir / name);
  const std::string backup_now = testing::read_file(dir / backup);
  if (c.restore) {
    EXPECT_TRUE(testing::same_bytes(mapping, testing::mapping_bytes(older, kN, index_bytes(300))));
  } else {
    EXPECT_TRUE(testing::same_bytes(mapping, testing::mapping_bytes(edited, kN, index_bytes(300))));
  }
  EXPECT_EQ(backup_now, testing::crlf(kHeader));
  std::size_t i = 0;
  for (const std::string& other : c.others) {
    if (other.back() == '/' || other.front() == '=') continue;
    EXPECT_EQ(testing::read_file(dir / c.directory / other), others[i++]) << other;
  }
}

TILMOR_TABLE(SharedBackup, shared_cases());

// A mapping file that gets no backup shares none, whatever stands beside it.
struct NoBackupCase {
  const char* what;
  std::string file;   // the mapping file
  std::string other;  // a mapping file beside it, whose backup name is `file`'s
  std::string said;   // the export's line, after "tilmor: FILE: "
  Only only = Only::kBoth;
};

class NoBackup : public testing::Table<NoBackupCase> {};

TEST_P(NoBackup, SharesNone) {
  const NoBackupCase& c = row();
  ScratchDir dir;
  const std::string original = testing::mapping_bytes(kHeader, kN, index_bytes(300));
  const std::string other = testing::mapping_bytes(testing::header_text(kN, 2), kN, "");
  testing::write_file(dir / c.file, original);
  testing::write_file(dir / c.other, other);
  const std::string edited = kHeader + "Ligne modifiee\n";
  testing::Outcome outcome = testing::run_tilmor({.args = {c.file},
                                                  .cwd = dir.path(),
                                                  .input = "o\n",
                                                  .platform = platform(),
                                                  .edit = testing::edit::write(testing::crlf(edited))});
  EXPECT_EQ(outcome.err, testing::lines(platform(), "tilmor: " + c.file + ": " + c.said + "\n"));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(
      testing::same_bytes(testing::read_file(dir / c.file), testing::mapping_bytes(edited, kN, index_bytes(300))));
  EXPECT_EQ(testing::read_file(dir / c.other), other);
}

TILMOR_TABLE(NoBackup,
             std::vector<NoBackupCase>({
                 {"a name without an extension", "CARTE", "CARTE.001", "a name without an extension gets no backup"},
                 {"a name that is its own backup's", "CARTE.TE1", "CARTE.011",
                  "its backup name CARTE.TE1 is the file itself, so it gets no backup"},
             }));

// What --restore says it writes, and how that differs from the header now.

struct RestoreLineCase {
  const char* what;
  std::string backup;  // its header text, line feeds
  std::string line;    // after "modified ..., over the header; "
  Only only = Only::kBoth;
};

class RestoreLine : public testing::Table<RestoreLineCase> {};

TEST_P(RestoreLine, SaysWhichBackupAndWhereItDiffers) {
  const RestoreLineCase& c = row();
  for (char answer : {'o', 'n'}) {
    ScratchDir dir;
    const std::string original = testing::mapping_bytes(kHeader, kN, index_bytes(300));
    testing::write_file(dir / "ZONE.MAP", original);
    testing::write_file(dir / "ZONE.TEP", testing::crlf(c.backup));
    testing::set_modified(dir / "ZONE.TEP", kBackupTime);
    testing::Outcome outcome = testing::run_tilmor(
        {.args = {"--restore", "ZONE.MAP"}, .cwd = dir.path(), .input = {answer, '\n'}, .platform = platform()});
    EXPECT_EQ(outcome.err,
              testing::lines(platform(), "tilmor: ZONE.MAP: a yes writes ZONE.TEP, modified " +
                                             std::string(kBackupTime) + ", over the header; " + c.line + "\n"))
        << answer;
    const bool yes = answer == 'o';
    EXPECT_EQ(outcome.status, yes ? 0 : 3) << answer;
    EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"),
                                    yes ? testing::mapping_bytes(c.backup, kN, index_bytes(300)) : original))
        << answer;
    EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), testing::crlf(yes ? kHeader : c.backup)) << answer;
  }
}

std::string changed_line(int line) {
  std::string text = kHeader;
  std::size_t at = 0;
  for (int i = 1; i < line; ++i) at = text.find('\n', at) + 1;
  text.insert(at, "modifiee ");
  return text;
}

TILMOR_TABLE(RestoreLine, std::vector<RestoreLineCase>({
                              {"the same", kHeader, "the two are the same"},
                              {"differs at line 1", changed_line(1), "they first differ at line 1"},
                              {"differs at line 4", changed_line(4), "they first differ at line 4"},
                              {"one line more", kHeader + "Ligne ajoutee\n", "they first differ at line 7"},
                              {"one line less", kHeader.substr(0, kHeader.rfind('\n', kHeader.size() - 2) + 1),
                               "they first differ at line 6"},
                          }));

}  // namespace
}  // namespace tilmor
