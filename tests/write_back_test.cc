// SPDX-License-Identifier: MIT
// Reading the edit back, and writing the edited header back over the region,
// and nothing else.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

using testing::Only;
using testing::Platform;
using testing::ScratchDir;
namespace fs = std::filesystem;

const std::string kModified = said::naming(said::kModified, "ZONE.MAP");
using said::kBadSize;
using said::kQuestion;
using said::kWriteFailed;

// An index with every byte value, so that any change behind the region shows.
std::string index_bytes() {
  std::string bytes;
  for (int i = 0; i < 512; ++i) bytes += static_cast<char>(i * 7);
  return bytes;
}

// The region as it must come out: `text` (already with line feeds), NUL
// bytes, and CR LF 0x1A in the last three bytes over whatever stood there.
std::string region(std::string text, unsigned n) {
  text.resize(n, '\0');
  text.replace(n - 3, 3, "\r\n\x1A");
  return text;
}

// The text with its CR LF line ends as line feeds.
std::string lf(std::string text) {
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
  return text;
}

// Runs tilmor on `mapping` with the stand-in editor's `orders` (empty: it
// leaves TILMOR.TMP as exported), answering "o".
testing::Outcome edit(Platform platform, const ScratchDir& dir, const std::string& mapping, const std::string& orders,
                      std::optional<unsigned long> file_size_limit = std::nullopt) {
  testing::write_file(dir / "ZONE.MAP", mapping);
  return testing::run_tilmor({.args = {"ZONE.MAP"},
                              .cwd = dir.path(),
                              .input = "o\n",
                              .file_size_limit = file_size_limit,
                              .platform = platform,
                              .edit = orders});
}

std::string said_after_question(Platform platform, const std::string& message) {
  return testing::printed(platform, kQuestion + message);
}

struct SizeCase {
  const char* what;
  std::size_t size;  // of the edited TILMOR.TMP
  Only only = Only::kBoth;
};

class SizeRule : public testing::Table<SizeCase> {};

TEST_P(SizeRule, AcceptsMoreThan100BytesUpToTheRegion) {
  const unsigned n = 4000;
  const std::string original = testing::mapping_bytes(testing::header_text(n), n, index_bytes());
  ScratchDir dir;
  std::string edited(row().size, 'e');
  testing::Outcome outcome = edit(platform(), dir, original, testing::edit::write(edited));
  bool fits = row().size > 100 && row().size <= n;
  EXPECT_EQ(outcome.out, said_after_question(platform(), fits ? kModified : kBadSize));
  EXPECT_EQ(outcome.status, fits ? 0 : 1);
  std::string expected = fits ? region(edited, n) + index_bytes() : original;
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), expected);
}

TILMOR_TABLE(SizeRule, std::vector<SizeCase>(
                           {{"100 bytes", 100}, {"101 bytes", 101}, {"4000 bytes", 4000}, {"4001 bytes", 4001}}));

struct RebuildCase {
  const char* what;
  std::string mapping;
  std::string edited;  // empty: the editor leaves TILMOR.TMP as exported
  std::string expected;
  Only only = Only::kBoth;
  std::string said = "";  // all of standard error
};

std::vector<RebuildCase> rebuild_cases() {
  const unsigned n = 4000;
  const std::string header = testing::header_text(n);
  const std::string text_with_nul = std::string("AVANT\r\n") + '\0' + "APRES\r\nFIN" + std::string(100, '.');
  // Accented letters are code page 850 bytes, passed through as they are.
  const std::string accents = testing::cp850("Zone : Vallée de la Semène, tête de réseau\n");
  const std::string no_marker =
      "tilmor: TILMOR.TMP: the edited header has no \"OFFSET INDEX: \" marker: the next run will refuse the file; its "
      "index stays at 4,000\n";
  std::string cr_at_closing = "OFFSET INDEX: 4000\r\n";
  cr_at_closing += std::string(n - 2 - cr_at_closing.size(), 'c') + "\r";
  return {
      {"unedited round trip", testing::mapping_bytes(header, n, index_bytes()), "",
       testing::mapping_bytes(header, n, index_bytes())},
      {"carriage returns of the original come back",
       testing::mapping_bytes("OFFSET INDEX: 4000\r\nA\r\nB\n" + std::string(100, '.'), n, index_bytes()), "",
       testing::mapping_bytes("OFFSET INDEX: 4000\r\nA\r\nB\n" + std::string(100, '.'), n, index_bytes())},
      {"a short file grows to the region", header, "", region(header, n)},
      {"edited lines", testing::mapping_bytes(header, n, index_bytes()),
       "OFFSET INDEX: 4000\r\nNouvelle ligne\r\n" + std::string(100, '-') + "\r\n",
       region("OFFSET INDEX: 4000\nNouvelle ligne\n" + std::string(100, '-') + "\n", n) + index_bytes()},
      {"accented lines", testing::mapping_bytes(accents + header, n, index_bytes()),
       testing::crlf(accents + accents + header), region(accents + accents + header, n) + index_bytes()},
      {"the offset changed in the editor keeps the region", testing::mapping_bytes(header, n, index_bytes()),
       "OFFSET INDEX: 5000\r\n" + std::string(200, 'x'),
       region("OFFSET INDEX: 5000\n" + std::string(200, 'x'), n) + index_bytes(), Only::kBoth,
       "tilmor: TILMOR.TMP: the edited header's marker gives 5,000, but its index stays at 4,000: the next run will "
       "take the first 5,000 bytes as the header, which is the whole file (4,512 bytes), 512 of them the index's\n"},
      {"text reaching the last three bytes", testing::mapping_bytes(header, n, index_bytes()),
       std::string(n - 2, 'x') + "\r\n", region(std::string(n - 2, 'x') + "\n", n) + index_bytes(), Only::kBoth,
       "tilmor: TILMOR.TMP: the text reaches the header's last 3 bytes, which always hold CR LF and the end-of-file "
       "mark: its last 2 bytes will be lost\n" +
           no_marker},
      {"a NUL ends the converted text", testing::mapping_bytes(header, n, index_bytes()), text_with_nul,
       region(std::string("AVANT\n\0\0APRES\r\nFIN", 18) + std::string(100, '.'), n) + index_bytes(), Only::kBoth,
       "tilmor: TILMOR.TMP line 2: a NUL byte ends the header text there; what follows it is written, but no longer "
       "read as the header\n" +
           no_marker},
      // The closing bytes' carriage return stands where the text's last one
      // was: nothing of the text is lost.
      {"a carriage return last, where the closing bytes start", testing::mapping_bytes(header, n, index_bytes()),
       cr_at_closing, region(lf(cr_at_closing), n) + index_bytes()},
  };
}

class Rebuild : public testing::Table<RebuildCase> {};

TEST_P(Rebuild, TakesTheRegionFromTheEditedText) {
  const RebuildCase& c = row();
  ScratchDir dir;
  testing::Outcome outcome = edit(platform(), dir, c.mapping, c.edited.empty() ? "" : testing::edit::write(c.edited));
  EXPECT_EQ(outcome.out, said_after_question(platform(), kModified));
  EXPECT_EQ(outcome.err, testing::lines(platform(), c.said));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), c.expected);
  EXPECT_TRUE(testing::is_present(dir / "TILMOR.TMP"));
  // A region that comes back as it was is not written, and its backup,
  // which would only repeat it, not made.
  EXPECT_EQ(testing::is_present(dir / "ZONE.TEP"), c.expected != c.mapping);
}

TILMOR_TABLE(Rebuild, rebuild_cases());

struct RefusedCase {
  const char* what;
  std::string header;
  std::string edit;  // the stand-in editor's orders
  std::string printed;
  std::string said;  // all of standard error
  Only only = Only::kBoth;
  std::string fault{};         // TILMOR_FAULT (POSIX)
  std::string windows_said{};  // where the system's reason differs
};

std::vector<RefusedCase> refused_cases() {
  const unsigned n = 4000;
  // One byte more per line feed makes this header too long for its region.
  std::string crowded = "OFFSET INDEX: 4000\n";
  while (crowded.size() < n - 40) crowded += "ligne\n";
  return {
      {"DOS form too long even unedited", crowded, "", kBadSize,
       "tilmor: TILMOR.TMP: 4,619 bytes; the header must be 101 to 4,000 bytes; answering O will be refused\n"},
      {"the editor removed TILMOR.TMP", testing::header_text(n), testing::edit::remove(), "",
       "tilmor: TILMOR.TMP: cannot be opened for reading: No such file or directory; answering O will write nothing\n",
       Only::kBoth, "",
       "tilmor: TILMOR.TMP: cannot be opened for reading: File not found; answering O will write nothing\n"},
      {"the editor made TILMOR.TMP huge", testing::header_text(n), testing::edit::huge(70000), kBadSize,
       "tilmor: TILMOR.TMP: 70,000 bytes; the header must be 101 to 4,000 bytes; answering O will be refused\n"},
      {"TILMOR.TMP cannot be read back", testing::header_text(n), "", kBadSize,
       "tilmor: TILMOR.TMP: cannot be read: Input/output error; answering O will be refused\n", Only::kPosix,
       "read@TILMOR.TMP:1:fail:EIO"},
  };
}

class Refused : public testing::Table<RefusedCase> {};

TEST_P(Refused, WritesNothingWhenTheEditCannotBeTakenBack) {
  const RefusedCase& c = row();
  ScratchDir dir;
  std::string bytes = testing::mapping_bytes(c.header, 4000, index_bytes());
  testing::write_file(dir / "ZONE.MAP", bytes);
  testing::Invocation run{
      .args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "o\n", .platform = platform(), .edit = c.edit};
  if (!c.fault.empty()) {
    run.env = {{"TILMOR_FAULT", c.fault}};
    run.preload = testing::kFaultLibrary;
  }
  testing::Outcome outcome = testing::run_tilmor(run);
  EXPECT_EQ(outcome.err, testing::lines(platform(), on_windows() && !c.windows_said.empty() ? c.windows_said : c.said));
  EXPECT_EQ(outcome.out, said_after_question(platform(), c.printed));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);
}

TILMOR_TABLE(Refused, refused_cases());

// What a yes would do that the editor did not show is said before the
// question; the answer still decides, byte for byte.
struct WarningCase {
  std::string what;
  unsigned n;
  std::string edited;  // TILMOR.TMP as the editor leaves it
  std::string said;    // the line, after "tilmor: "
  std::string region;  // what a yes writes over the first N bytes; empty: a yes is refused
  char answer = 'o';
  Only only = Only::kBoth;
  std::string index = index_bytes();  // what follows the region in the file
};

std::vector<WarningCase> warning_cases() {
  const std::string dots(200, '.');
  const std::string kept = "its index stays at 4,000";
  const std::string no_marker = "CARTE\r\nplus de marqueur\r\n" + dots + "\r\n";
  const std::string up = "CARTE\r\nOFFSET INDEX: 4100\r\n" + dots + "\r\n";
  const std::string past_end = "CARTE\r\nOFFSET INDEX: 5000\r\n" + dots + "\r\n";
  const std::string to_end = "CARTE\r\nOFFSET INDEX: 4512\r\n" + dots + "\r\n";
  const std::string down = "CARTE\r\nOFFSET INDEX: 4500\r\n" + dots + "\r\n";
  const std::string out_of_range = "CARTE\r\nOFFSET INDEX: 3999\r\n" + dots + "\r\n";
  const std::string largest = "CARTE\r\nOFFSET INDEX: 60000\r\n" + dots + "\r\n";
  std::string below = "OFFSET INDEX: 4000\r\n";
  below += std::string(100 - below.size(), 'b');
  std::string above = "OFFSET INDEX: 4000\r\n";
  above += std::string(4001 - above.size(), 'a');
  // 4,000 bytes on disk, 3,999 once its one CR LF is a line feed: the last
  // two reach the closing bytes.
  std::string closing = "OFFSET INDEX: 4000\r\n";
  closing += std::string(4000 - closing.size(), 'c');
  const std::string nul = std::string("OFFSET INDEX: 4000\r\nA\r\nB\0C\r\n", 28) + dots;
  const std::string nul_region = std::string("OFFSET INDEX: 4000\nA\nB\0\0\0C\r\n", 28) + dots;
  const std::string lone_cr = "OFFSET INDEX: 4000\r\nZone\rNord\r\nSud\r\n" + dots + "\r\nFin\rX\r\n";
  const std::vector<WarningCase> cases = {
      {"marker deleted", 4000, no_marker,
       "TILMOR.TMP: the edited header has no \"OFFSET INDEX: \" marker: the next run will refuse the file; " + kept,
       lf(no_marker)},
      {"number changed up", 4000, up,
       "TILMOR.TMP: the edited header's marker gives 4,100, but " + kept +
           ": the next run will take the first 4,100 bytes as the header, 100 of them the index's",
       lf(up)},
      // The file is 4,512 bytes long: only its 512 index bytes can be lost.
      {"number raised past the file's end", 4000, past_end,
       "TILMOR.TMP: the edited header's marker gives 5,000, but " + kept +
           ": the next run will take the first 5,000 bytes as the header, which is the whole file (4,512 bytes), 512 "
           "of them the index's",
       lf(past_end)},
      {"number raised to the file's end", 4000, to_end,
       "TILMOR.TMP: the edited header's marker gives 4,512, but " + kept +
           ": the next run will take the first 4,512 bytes as the header, 512 of them the index's",
       lf(to_end)},
      {"number raised in a file with no index", 4000, past_end,
       "TILMOR.TMP: the edited header's marker gives 5,000, but " + kept +
           ": the next run will take the first 5,000 bytes as the header, which is the whole file (4,000 bytes)",
       lf(past_end), 'o', Only::kBoth, ""},
      {"number changed down", 5000, down,
       "TILMOR.TMP: the edited header's marker gives 4,500, but its index stays at 5,000: the next run will take "
       "only the first 4,500 bytes as the header, and the last 500 bytes of this one as the index's",
       lf(down)},
      {"number raised to the largest", 4000, largest,
       "TILMOR.TMP: the edited header's marker gives 60,000, but " + kept +
           ": the next run will take the first 60,000 bytes as the header, which is the whole file (4,512 bytes), "
           "512 of them the index's",
       lf(largest)},
      {"number out of range", 4000, out_of_range,
       "TILMOR.TMP: the edited header's marker gives 3,999, outside 4,000 to 60,000: the next run will refuse the "
       "file; " +
           kept,
       lf(out_of_range)},
      {"size one below the rule", 4000, below,
       "TILMOR.TMP: 100 bytes; the header must be 101 to 4,000 bytes; answering O will be refused", ""},
      {"size one above the rule", 4000, above,
       "TILMOR.TMP: 4,001 bytes; the header must be 101 to 4,000 bytes; answering O will be refused", ""},
      {"text into the closing bytes", 4000, closing,
       "TILMOR.TMP: the text reaches the header's last 3 bytes, which always hold CR LF and the end-of-file mark: "
       "its last 2 bytes will be lost",
       lf(closing)},
      {"a NUL in a line", 4000, nul,
       "TILMOR.TMP line 3: a NUL byte ends the header text there; what follows it is written, but no longer read as "
       "the header",
       nul_region},
      {"a lone carriage return", 4000, lone_cr,
       "TILMOR.TMP line 2: a carriage return without a line feed after it goes into the header as it is (and in 1 "
       "more line)",
       lf(lone_cr)},
  };
  std::vector<WarningCase> rows;
  for (const WarningCase& c : cases) {
    for (char answer : {'o', 'n'}) {
      rows.push_back(c);
      rows.back().what += answer == 'o' ? ", answered O" : ", answered N";
      rows.back().answer = answer;
    }
  }
  return rows;
}

class Warnings : public testing::Table<WarningCase> {};

TEST_P(Warnings, AreSaidBeforeTheQuestionAndTheAnswerDecides) {
  const WarningCase& c = row();
  ScratchDir dir;
  const std::string original = testing::mapping_bytes(testing::header_text(c.n), c.n, c.index);
  testing::write_file(dir / "ZONE.MAP", original);
  testing::Invocation run{.args = {"ZONE.MAP"},
                          .cwd = dir.path(),
                          .input = std::string(1, c.answer) + "\n",
                          .platform = platform(),
                          .edit = testing::edit::write(c.edited)};
  // On POSIX both streams go to one file, to show that the line comes first.
  if (!on_windows()) {
    run.program = "/bin/sh";
    run.args = {"-c", "exec \"$0\" ZONE.MAP 2>&1", TILMOR_BINARY};
  }
  testing::Outcome outcome = testing::run_tilmor(run);
  const bool yes = c.answer == 'o';
  const std::string after = !yes ? "" : c.region.empty() ? kBadSize : kModified;
  const std::string line = testing::lines(platform(), "tilmor: " + c.said + "\n");
  if (on_windows()) {
    EXPECT_EQ(outcome.err, line);
    EXPECT_EQ(outcome.out, said_after_question(platform(), after));
  } else {
    EXPECT_EQ(outcome.out, line + said_after_question(platform(), after));
  }
  EXPECT_EQ(outcome.status, !yes ? 3 : c.region.empty() ? 1 : 0);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"),
            yes && !c.region.empty() ? region(c.region, c.n) + c.index : original);
  EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), c.edited);
}

TILMOR_TABLE(Warnings, warning_cases());

// The mapping file's header in the rows below, where what stands at
// TILMOR.TMP when the editor ends is no longer the file this run wrote.
const std::string kHeader = "TITRE\nOFFSET INDEX: 4000\n" + std::string(200, 'h') + "\n";

struct ReadBackCase {
  const char* what;
  std::function<void(const fs::path& temporary)> make;  // what stands at TILMOR.TMP when the editor ends
  std::string instead;  // what the line says is there instead; empty: not a regular file, the size message
  Only only = Only::kBoth;
  bool needs_root = false;  // to give a file away
  const char* wine_cannot = "";
};

class ReadBack : public testing::Table<ReadBackCase> {};

TEST_P(ReadBack, ATemporaryFileThatIsNoLongerOurOwnFileIsNeverRead) {
  const ReadBackCase& c = row();
  if (c.needs_root) TILMOR_NEED_OTHER_USERS();
  ScratchDir dir;
  const std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(dir / "ZONE.MAP", bytes);
  // What a link could lead to: a file of ours that no one else may read.
  testing::write_file(dir / "PRIVATE", "OFFSET INDEX: 4000\r\n-----BEGIN PRIVATE KEY-----\r\n" + std::string(300, 'k'));
  fs::create_directory(dir / "marks");
  // The editor waits while the test puts the thing in place of TILMOR.TMP.
  testing::Running run(
      {.args = {"ZONE.MAP"},
       .cwd = dir.path(),
       .input = "o\n",
       .platform = platform(),
       .edit = testing::edit::touch(dir / "marks" / "STARTED") + testing::edit::wait_for(dir / "marks" / "GO")});
  ASSERT_TRUE(testing::wait_for_file(dir / "marks" / "STARTED", 60));
  fs::remove(dir / "TILMOR.TMP");
  c.make(dir / "TILMOR.TMP");
  testing::write_file(dir / "marks" / "GO", "");
  ASSERT_TRUE(run.ends_within(60)) << "the run blocked";
  testing::Outcome outcome = run.wait();
  if (c.instead.empty()) {
    EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion + said::kBadSize));
  } else {
    // The one line before the question, and the read-back's silent stop.
    EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion));
    EXPECT_EQ(outcome.err,
              testing::lines(platform(), "tilmor: TILMOR.TMP: is now " + testing::as_said(platform(), c.instead) +
                                             ", not the file this run wrote; answering O will write "
                                             "nothing\n"));
  }
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);
}

TILMOR_TABLE(ReadBack,
             std::vector<ReadBackCase>({
                 {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, "", Only::kPosix},
                 {"a directory", [](const fs::path& at) { fs::create_directory(at); }, ""},
                 {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
                  "a symbolic link", Only::kBoth, false, testing::kWineShowsLinksAsTheirTargets},
                 {"a symbolic link to a private file",
                  [](const fs::path& at) { fs::create_symlink(at.parent_path() / "PRIVATE", at); }, "a symbolic link",
                  Only::kBoth, false, testing::kWineShowsLinksAsTheirTargets},
                 {"a hard link to another file",
                  [](const fs::path& at) { fs::create_hard_link(at.parent_path() / "PRIVATE", at); },
                  "a file with 2 names (hard links)"},
                 {"another user's file",
                  [](const fs::path& at) {
                    testing::write_file(at, "OFFSET INDEX: 4000\r\nL'EN-TETE D'UN AUTRE\r\n" + std::string(300, 'b'));
                    ASSERT_EQ(chown(at.c_str(), testing::kStranger, testing::kStranger), 0);
                  },
                  "a file of {stranger}", Only::kBoth, true},
             }));

// What was read back and checked is what is written, or nothing: a
// TILMOR.TMP changed while the question waited is not taken. A shell answers
// once the question is out, after changing the file (POSIX only).
TEST(WriteBack, ATemporaryFileChangedBeforeTheAnswerIsNotWritten) {
  const char* changes[] = {
      "printf x >> TILMOR.TMP",                                             // its size
      "printf x | dd of=TILMOR.TMP bs=1 seek=30 conv=notrunc 2>/dev/null",  // a byte, and its time
      "cp TILMOR.TMP AUTRE && mv AUTRE TILMOR.TMP",                         // another file, the same bytes
  };
  for (const char* change : changes) {
    ScratchDir dir;
    const std::string original = testing::mapping_bytes(testing::header_text(4000), 4000, index_bytes());
    testing::write_file(dir / "ZONE.MAP", original);
    const std::string edited = testing::crlf(testing::header_text(4000, 8));
    const std::string script = std::string("exec 3>&1; { until grep -q O/N /dev/fd/3; do sleep 0.01; done; ") + change +
                               "; echo o; } | exec \"$0\" ZONE.MAP";
    testing::Outcome outcome = testing::run_tilmor({.args = {"-c", script, TILMOR_BINARY},
                                                    .cwd = dir.path(),
                                                    .program = "/bin/sh",
                                                    .edit = testing::edit::write(edited)});
    EXPECT_EQ(outcome.out, said_after_question(Platform::kPosix, kWriteFailed)) << change;
    EXPECT_EQ(outcome.err,
              "tilmor: TILMOR.TMP: changed after it was read back; nothing was written; the edit is in TILMOR.TMP "
              "until the next run replaces it\n")
        << change;
    EXPECT_EQ(outcome.status, 1) << change;
    EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), original) << change;
  }
}

// A mapping file that must grow to 4,000 bytes, where the room for it
// cannot be had (POSIX only: a cap on one process's files, RLIMIT_FSIZE, or
// the interposer's full disk).
struct GrowCase {
  const char* what;
  std::optional<unsigned long> file_size_limit;
  std::string fault;  // TILMOR_FAULT, empty for none
  std::string said;   // the last lines of standard error; all of it where `whole`
  bool whole;
  Only only = Only::kPosix;
  bool written = false;  // the edit is written after all
};

std::vector<GrowCase> grow_cases() {
  std::vector<GrowCase> cases = {
      // The journal cannot be written either: its own line comes first.
      {"no file may pass 1000 bytes", 1000, "",
       "tilmor: ZONE.MAP: the write-back failed (File too large); its original was put back\n", false},
  };
  // Where the room is reserved first, a refusal there is the only failure:
  // the region is never written.
  if (TILMOR_HAVE_POSIX_FALLOCATE) {
    cases.push_back({"the disk has no room for the growth", std::nullopt, "posix_fallocate@ZONE.MAP:1:fail:ENOSPC",
                     "tilmor: ZONE.MAP: the write-back failed (No space left on device); its original was put back\n",
                     true});
    // A file system that cannot reserve room is written as it always was.
    cases.push_back({"the file system cannot reserve room", std::nullopt, "posix_fallocate@ZONE.MAP:1:fail:ENOSYS", "",
                     true, Only::kPosix, true});
  }
  return cases;
}

class Growth : public testing::Table<GrowCase> {};

// (Room that cannot be reserved is no refusal: the file still grows.)
TEST_P(Growth, AFileThatCannotGrowIsLeftAsItWas) {
  const GrowCase& c = row();
  ScratchDir dir;
  ScratchDir aside;
  const std::string header = testing::header_text(4000);
  testing::write_file(dir / "ZONE.MAP", header);
  testing::Invocation run{
      .args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "o\n", .file_size_limit = c.file_size_limit};
  if (!c.fault.empty()) {
    run.env = {{"TILMOR_FAULT", c.fault}, {"TILMOR_FAULT_COUNTS", (aside / "COUNTS").string()}};
    run.preload = testing::kFaultLibrary;
  }
  testing::Outcome outcome = testing::run_tilmor(run);
  EXPECT_EQ(outcome.out, said_after_question(Platform::kPosix, c.written ? kModified : kWriteFailed));
  const std::size_t at = outcome.err.size() >= c.said.size() ? outcome.err.size() - c.said.size() : 0;
  EXPECT_EQ(c.whole ? outcome.err : outcome.err.substr(at), c.said);
  EXPECT_EQ(outcome.status, c.written ? 0 : 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), c.written ? region(header, 4000) : header);
  if (!c.fault.empty()) {
    EXPECT_EQ(testing::fault_counts(aside / "COUNTS")["posix_fallocate"], 1u) << "the fault struck nothing";
  }
}

TILMOR_TABLE(Growth, grow_cases());

}  // namespace
}  // namespace tilmor
