// SPDX-License-Identifier: MIT
// tilmor --restore: the backup goes back as a confirmed edit would put it,
// with the index offset it was made for, and the backup then holds the
// header it replaced.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

namespace fs = std::filesystem;
using testing::Only;
using testing::Platform;
using testing::ScratchDir;

// Runs tilmor --restore in a scratch directory for each table row and compares what it printed,
// its exit status, ZONE.MAP, the backup ZONE.TEP and TILMOR.TMP with what the row states. The
// order of the set-up matters: the original mapping file and its backup are written, a first
// confirmed run makes the edit if the row has one, the row's hook then changes something, the
// state is recorded, and the restores follow. The constants and helpers here feed both the set-up
// and the checks, so the two cannot drift apart.
constexpr unsigned kN = 4000;
// The backup's modification time before each restore.
constexpr const char* kBackupTime = "2026-01-14 15:09:26";

std::string index_bytes() {
  std::string bytes;
  // 7 shares no factor with 256, so the first 256 bytes take every value once, among them NUL, CR,
  // LF and 0x1A: an index damaged by any text conversion would show. Values wrap, as i = 37 gives
  // 260, which is stored as 4.
  for (int i = 0; i < 400; ++i) bytes += static_cast<char>(i * 7 + 1);
  return bytes;
}

// Must stay above kOriginal, which is built from it: objects of one source file are initialised in
// the order of their definitions.
const std::string kOriginalHeader = testing::header_text(kN, 40);
const std::string kOriginal = testing::mapping_bytes(kOriginalHeader, kN, index_bytes());

// The marker line brings its own line feed, so that "" leaves no line behind and gives a header
// without a marker. Even then the text has 15 + 16 + 301 = 332 bytes, well above the 101 that a
// backup must have, so its size is no ground for refusal when it becomes the backup in a second
// restore.
std::string edited_header(const std::string& marker_line) {
  return "CARTE MODIFIEE\n" + marker_line + "Zone : nouvelle\n" + std::string(300, '=') + "\n";
}

// What ZONE.MAP holds once the edit of `header` (line feeds) is written.
std::string edited(const std::string& header) { return testing::mapping_bytes(header, kN, index_bytes()); }

// Selects the branch of the switch at the end of the test, which judges the mapping file and the
// backup together.
enum After {
  // Both files equal the copies taken after the row's edit and hook. After an edit this therefore
  // means the edited file, not kOriginal.
  kAsBefore,
  // The backup is compared with the row's edit in CR LF form, so a row with this result needs an
  // edit.
  kOriginalBack,
  // The outcome of two restores: the first swaps the original in and the edit out, the second
  // swaps them back.
  kEditBack,
  kOriginalBackBackupKept,  // the region restored, the backup not replaced
};

// One row of the table. The rows are filled by position, so a new field belongs at the end with a
// default; anywhere else it would shift the values of the rows that reach past it.
struct RestoreCase {
  const char* what;
  std::string edit;                                  // the header a first, confirmed run writes; "": none
  // Runs after the edit and before the files are recorded, so what it does to them counts as the
  // state before the restore.
  std::function<void(const ScratchDir&)> then = {};  // before the restore
  std::string answer = "o\n";
  // Standard output, standard error and status are checked for the last of these runs; the earlier
  // ones show through the files they leave.
  int restores = 1;
  After result = kOriginalBack;  // what ZONE.MAP and the backup hold afterwards
  // 0 after a restore, 1 when the run stops before the question, 3 when the answer is no. The test
  // derives two more expectations from it: whether the line about the backup to be written is due,
  // and whether TILMOR.TMP may exist.
  int status = 0;
  std::string out = said::kQuestion + said::naming(said::kModified, "ZONE.MAP");
  std::string err = "";
  // Left empty, it means that `err` holds on Windows too.
  std::string windows_err = "";  // where the system's reason differs
  // The name given to --restore and the file compared afterwards. A name other than ZONE.MAP has
  // to be created by the row's hook, as the set-up writes no other mapping file.
  std::string name = "ZONE.MAP";
  Only only = Only::kBoth;
  bool needs_root = false;  // to give a file to another user
  const char* wine_cannot = "";
  std::string fault = "";  // TILMOR_FAULT for the restore (POSIX)
  // What TILMOR.TMP holds after a restore that made it and then stopped.
  std::optional<std::string> temporary = std::nullopt;
  // Kept apart from `err` because the test puts the line about the backup to be written between
  // the two.
  std::string err_after_answer = "";  // what standard error says after the answer
};

// Writes the bytes as they are: a caller that wants a valid header converts it to CR LF first.
void backup(const ScratchDir& dir, const std::string& bytes) { testing::write_file(dir / "ZONE.TEP", bytes); }

std::vector<RestoreCase> restore_cases() {
  const std::string edit = edited_header("OFFSET INDEX: 4000\n");
  // As a row's edit, this skips the first run, so the hook meets the original mapping file and a
  // backup of the very same header.
  const std::string none = "";
  const std::string bad_size = said::kBadSize;
  // A std::string and not a literal, so that the rows can append it to a literal with +.
  const std::string refused_tail = "; nothing was written\n";
  auto no_backup = [](const ScratchDir& d) { fs::remove(d / "ZONE.TEP"); };
  return {
      {"after a confirmed edit", edit},
      {"twice, back to the edit", edit, {}, "o\n", 2, kEditBack},
      {"answered n", edit, {}, "n\n", 1, kAsBefore, 3, said::kQuestion},
      {"the marker deleted by the edit",
       edited_header(""),
       {},
       "o\n",
       1,
       kOriginalBack,
       0,
       said::kQuestion + said::naming(said::kModified, "ZONE.MAP"),
       "tilmor: ZONE.MAP: restored with the backup's index offset 4,000, as its header now states none; its bytes "
       "3,997 to 3,999 close a region of that length\n"},
      {"the offset raised by the edit",
       edited_header("OFFSET INDEX: 4100\n"),
       {},
       "o\n",
       1,
       kOriginalBack,
       0,
       said::kQuestion + said::naming(said::kModified, "ZONE.MAP"),
       "tilmor: ZONE.MAP: restored with the backup's index offset 4,000, not the 4,100 its header now states; its "
       "bytes 3,997 to 3,999 close a region of that length\n"},
      {"the offset put out of range by the edit",
       edited_header("OFFSET INDEX: 70000\n"),
       {},
       "o\n",
       1,
       kOriginalBack,
       0,
       said::kQuestion + said::naming(said::kModified, "ZONE.MAP"),
       "tilmor: ZONE.MAP: restored with the backup's index offset 4,000, as its header's is out of range; its bytes "
       "3,997 to 3,999 close a region of that length\n"},
      {"a backup's N without closing bytes there", none,
       [](const ScratchDir& d) { backup(d, testing::crlf(testing::header_text(4100, 40))); }, "o\n", 1, kAsBefore, 1,
       "",
       "tilmor: ZONE.TEP: states the index offset 4,100, but ZONE.MAP holds no closing CR LF 0x1A at bytes 4,097 to "
       "4,099; nothing was written\n"},
      {"no backup", none, no_backup, "o\n", 1, kAsBefore, 1, "",
       "tilmor: ZONE.TEP: no backup to restore: No such file or directory" + refused_tail,
       "tilmor: ZONE.TEP: no backup to restore: File not found" + refused_tail},
      {"a backup too large for N", none,
       [](const ScratchDir& d) {
         std::string text = testing::crlf(testing::header_text(kN, 40));
         // Pads to 4,001 bytes, one more than the region of 4,000 can take. The subtraction is
         // unsigned, so the text must be no longer than the size aimed at, here and in the rows
         // below.
         backup(d, text + std::string(kN + 1 - text.size(), '.'));
       },
       "o\n", 1, kAsBefore, 1, bad_size,
       "tilmor: ZONE.TEP: 4,001 bytes; the header must be 101 to 4,000 bytes" + refused_tail},
      {"a backup of 100 bytes", none,
       [](const ScratchDir& d) {
         std::string text = testing::crlf(testing::header_text(kN, 0));
         // 100 bytes is one below the smallest size accepted, 101. The header is asked for with 0
         // as its second argument because the text has to fit in those 100 bytes.
         backup(d, text + std::string(100 - text.size(), '.'));
       },
       "o\n", 1, kAsBefore, 1, bad_size,
       "tilmor: ZONE.TEP: 100 bytes; the header must be 101 to 4,000 bytes" + refused_tail},
      {"a backup larger than any header", none,
       [](const ScratchDir& d) { backup(d, testing::crlf(testing::header_text(kN)) + std::string(70000, '.')); }, "o\n",
       1, kAsBefore, 1, bad_size,
       "tilmor: ZONE.TEP: more than 60,000 bytes; the header must be 101 to 4,000 bytes" + refused_tail},
      {"a backup of one byte", none, [](const ScratchDir& d) { backup(d, "x"); }, "o\n", 1, kAsBefore, 1, bad_size,
       "tilmor: ZONE.TEP: 1 byte; the header must be 101 to 4,000 bytes" + refused_tail},
      {"a backup of the largest header's size", none,
       [](const ScratchDir& d) {
         std::string text = testing::crlf(testing::header_text(kN, 40));
         // Exactly 60,000 bytes is still reported as a number; the row above, with more than
         // 70,000, gets "more than 60,000 bytes". The two rows hold the boundary between the two
         // wordings from both sides.
         backup(d, text + std::string(60000 - text.size(), '.'));
       },
       "o\n", 1, kAsBefore, 1, bad_size,
       "tilmor: ZONE.TEP: 60,000 bytes; the header must be 101 to 4,000 bytes" + refused_tail},
      {"a backup as long as the region", none,
       [](const ScratchDir& d) {
         std::string text = "K" + testing::crlf(kOriginalHeader).substr(1);
         // 4,000 bytes, the largest size accepted for this offset: the run gets as far as the
         // question, while the row with 4,001 is refused.
         backup(d, text + std::string(kN - text.size(), '.'));
       },
       "n\n", 1, kAsBefore, 3, said::kQuestion},
      // Said as a difference, even of the very first byte.
      {"a backup that differs from the header in its first byte", none,
       [](const ScratchDir& d) { backup(d, "K" + testing::crlf(kOriginalHeader).substr(1)); }, "n\n", 1, kAsBefore, 3,
       said::kQuestion},
      {"neither the header nor the backup gives an offset", none,
       [](const ScratchDir& d) {
         // 13 characters and a line feed make 14, the offset at which the expected message places
         // the NUL byte.
         testing::write_file(d / "ZONE.MAP", testing::mapping_bytes("SANS MARQUEUR\n", kN, index_bytes()));
         // 22 characters, CR LF and 200 dashes make 224 bytes, inside the range of 101 to 4,000,
         // so that the lack of an offset is what stops the run and not the size.
         backup(d, "SANS MARQUEUR NON PLUS\r\n" + std::string(200, '-'));
       },
       "o\n", 1, kAsBefore, 1, said::kNoIndex,
       "tilmor: ZONE.MAP: no \"OFFSET INDEX: \" marker before the NUL byte at offset 14\n"
       "tilmor: ZONE.TEP: states no index offset either" +
           refused_tail},
      {"a symbolic link at the backup's name", none,
       [](const ScratchDir& d) {
         // The link's target is a header that would be accepted under its own name, which leaves
         // the link as the ground for refusal.
         testing::write_file(d / "AUTRE", testing::crlf(edited_header("OFFSET INDEX: 4000\n")));
         // The set-up has already put a backup here, and create_symlink fails on a name that
         // exists.
         fs::remove(d / "ZONE.TEP");
         // A relative target is resolved from the directory that holds the link, so the bare name
         // finds AUTRE whatever the test's own working directory is.
         fs::create_symlink("AUTRE", d / "ZONE.TEP");
       },
       "o\n", 1, kAsBefore, 1, "", "tilmor: ZONE.TEP: no backup to restore: a symbolic link" + refused_tail, "",
       "ZONE.MAP", Only::kBoth, false, testing::kWineShowsLinksAsTheirTargets},
      {"a hard link at the backup's name", none,
       [](const ScratchDir& d) {
         testing::write_file(d / "AUTRE", testing::crlf(edited_header("OFFSET INDEX: 4000\n")));
         fs::remove(d / "ZONE.TEP");
         // Unlike the target of a symbolic link, this first path is resolved at once from the
         // test's working directory, so it needs the scratch directory in front. The file then has
         // the 2 names that the message counts.
         fs::create_hard_link(d / "AUTRE", d / "ZONE.TEP");
       },
       "o\n", 1, kAsBefore, 1, "",
       "tilmor: ZONE.TEP: no backup to restore: has 2 names (hard links), so it may be someone else's file" +
           refused_tail},
      {"a backup that others may write", none,
       [](const ScratchDir& d) { fs::permissions(d / "ZONE.TEP", fs::perms(0664)); }, "o\n", 1, kAsBefore, 1, "",
       "tilmor: ZONE.TEP: no backup to restore: mode 0664 lets others than its owner, {me}, write it" + refused_tail,
       "", "ZONE.MAP", Only::kBoth, false, testing::kWineHasNoGroupBits},
      // Wine shows no group bits: others' write is what both can show.
      {"a backup that anyone may write", none,
       [](const ScratchDir& d) { fs::permissions(d / "ZONE.TEP", fs::perms(0646)); }, "o\n", 1, kAsBefore, 1, "",
       "tilmor: ZONE.TEP: no backup to restore: {mode 0646} lets others than its owner, {me}, write it" + refused_tail},
      {"a backup that others may run", edit,
       [](const ScratchDir& d) { fs::permissions(d / "ZONE.TEP", fs::perms(0755)); }, "o\n", 1, kOriginalBack, 0,
       said::kQuestion + said::naming(said::kModified, "ZONE.MAP"), "", "", "ZONE.MAP", Only::kPosix},
      {"a backup of a user who could not write the file", none,
       [](const ScratchDir& d) {
         // Giving a file away takes root, hence needs_root in this row. ASSERT_EQ returns from the
         // function it stands in, so the hook has to return void.
         ASSERT_EQ(chown((d / "ZONE.TEP").c_str(), testing::kStranger, testing::kStranger), 0);
       },
       "o\n", 1, kAsBefore, 1, "",
       "tilmor: ZONE.TEP: no backup to restore: owned by {stranger}, {could not write ZONE.MAP}" + refused_tail, "",
       "ZONE.MAP", Only::kBoth, true},
      // The restore stands: only the line says that the backup is not the
      // header it replaced.
      {"the backup cannot be replaced",
       edit,
       {},
       "o\n",
       1,
       kOriginalBackBackupKept,
       0,
       said::kQuestion + said::naming(said::kModified, "ZONE.MAP"),
       "",
       "",
       "ZONE.MAP",
       Only::kPosix,
       false,
       "",
       "rename@ZONE.TEP:1:fail:EIO",
       std::nullopt,
       "tilmor: ZONE.TEP: the backup could not be made: cannot rename @SCRATCH@ to it: Input/output error; the copy "
       "there is from an earlier run\n"},
      {"the backup cannot be read",
       none,
       {},
       "o\n",
       1,
       kAsBefore,
       1,
       "",
       "tilmor: ZONE.TEP: the backup cannot be read: Input/output error" + refused_tail,
       "",
       "ZONE.MAP",
       Only::kPosix,
       false,
       "",
       "read@ZONE.TEP:1:fail:EIO"},
      {"TILMOR.TMP cannot be made",
       none,
       {},
       "o\n",
       1,
       kAsBefore,
       1,
       "",
       "tilmor: TILMOR.TMP: cannot be created: Input/output error\n",
       "",
       "ZONE.MAP",
       Only::kPosix,
       false,
       "",
       "open@TILMOR.TMP:1:fail:EIO"},
      {"TILMOR.TMP cannot be written",
       none,
       {},
       "o\n",
       1,
       kAsBefore,
       1,
       "",
       "tilmor: TILMOR.TMP: cannot be written: No space left on device\n",
       "",
       "ZONE.MAP",
       Only::kPosix,
       false,
       "",
       "write@TILMOR.TMP:1:fail:ENOSPC",
       ""},
      // A short extension's backup name is as long as "TE" makes it.
      {"a one-letter extension", none, [](const ScratchDir& d) { testing::write_file(d / "ZONE.M", kOriginal); }, "o\n",
       1, kAsBefore, 1, "", "tilmor: ZONE.TE: no backup to restore: No such file or directory" + refused_tail,
       "tilmor: ZONE.TE: no backup to restore: File not found" + refused_tail, "ZONE.M"},
      {"a name without a dot", none, [](const ScratchDir& d) { testing::write_file(d / "ZONE", kOriginal); }, "o\n", 1,
       kAsBefore, 1, "", "tilmor: ZONE: has no backup to restore: a name without an extension gets no backup\n", "",
       "ZONE"},
  };
}

class Restore : public testing::Table<RestoreCase> {};

TEST_P(Restore, PutsTheBackupBackAsAConfirmedEdit) {
  const RestoreCase& c = row();
  if (c.needs_root) TILMOR_NEED_OTHER_USERS();
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", kOriginal);
  // The backup matches the header in the mapping file, so a hook starts from a good state and
  // spoils one thing.
  backup(dir, testing::crlf(kOriginalHeader));
  if (!c.edit.empty()) {
    testing::Outcome first = testing::run_tilmor({.args = {"ZONE.MAP"},
                                                  .cwd = dir.path(),
                                                  .input = "o\n",
                                                  .platform = platform(),
                                                  .edit = testing::edit::write(testing::crlf(c.edit))});
    // Fatal, as are the two checks after it: the restore's expectations mean nothing unless the
    // edit is in ZONE.MAP and the header it replaced is in ZONE.TEP.
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), edited(c.edit)));
    ASSERT_EQ(testing::read_file(dir / "ZONE.TEP"), testing::crlf(kOriginalHeader));
  }
  // Calling an empty std::function throws, and rows without a hook leave it empty.
  if (c.then) c.then(dir);
  // Read after the hook, because the rows for ZONE.M and ZONE create their file there.
  const std::string mapping_before = testing::read_file(dir / c.name);
  // An absent backup is recorded as "", here and after the run, so a row without one compares
  // equal.
  const std::string backup_before = testing::is_present(dir / "ZONE.TEP") ? testing::read_file(dir / "ZONE.TEP") : "";
  // A leftover for the restore to replace. Rows without an edit get none, since those that are
  // refused are checked for the absence of TILMOR.TMP.
  if (!c.edit.empty()) testing::write_file(dir / "TILMOR.TMP", "LAISSE PAR LA PREMIERE EXECUTION");

  // Holds the fault counts, so that they do not appear among the files of the directory under
  // test.
  ScratchDir aside;
  testing::Outcome outcome;
  for (int i = 0; i < c.restores; ++i) {
    // Set anew before each run, because a restore that succeeds replaces the backup and the new
    // one has another time, while the expected line quotes this one.
    if (testing::is_present(dir / "ZONE.TEP")) testing::set_modified(dir / "ZONE.TEP", kBackupTime);
    testing::Invocation run{
        .args = {"--restore", c.name}, .cwd = dir.path(), .input = c.answer, .platform = platform()};
    if (!c.fault.empty()) {
      run.env = {{"TILMOR_FAULT", c.fault}, {"TILMOR_FAULT_COUNTS", (aside / "COUNTS").string()}};
      run.preload = testing::kFaultLibrary;
    }
    outcome = testing::run_tilmor(run);
  }
  if (!c.fault.empty()) {
    const std::string function = c.fault.substr(0, c.fault.find('@'));
    EXPECT_GT(testing::fault_counts(aside / "COUNTS")[function], 0u) << "the fault struck nothing";
  }
  EXPECT_EQ(outcome.out, testing::printed(platform(), c.out));
  std::string err = testing::as_said(platform(), on_windows() && !c.windows_err.empty() ? c.windows_err : c.err);
  // Each restore that gets as far as the question first says what it
  // writes; the edit and the header it replaced differ from their first line.
  if (c.status != 1) {
    // Naming ZONE.MAP outright is enough here: the rows with another name end with status 1.
    err += "tilmor: ZONE.MAP: a yes writes ZONE.TEP, modified " + std::string(kBackupTime) +
           ", over the header; they first differ at line 1\n";
  }
  err += c.err_after_answer;
  // The backup's scratch name holds the mapping file's identity and a random part.
  static const std::regex scratch(R"(\.tilmor-[0-9a-f]+-[0-9a-f]+-[0-9a-f]{16}\.tmp)");
  // The random part differs from run to run, so the scratch name is replaced by a fixed word
  // before the comparison.
  EXPECT_EQ(std::regex_replace(outcome.err, scratch, "@SCRATCH@"), testing::lines(platform(), err));
  EXPECT_EQ(outcome.status, c.status);

  const std::string mapping = testing::read_file(dir / c.name);
  const std::string backup_now = testing::is_present(dir / "ZONE.TEP") ? testing::read_file(dir / "ZONE.TEP") : "";
  switch (c.result) {
    case kAsBefore:
      EXPECT_TRUE(testing::same_bytes(mapping, mapping_before));
      EXPECT_EQ(backup_now, backup_before);
      break;
    case kOriginalBack:
      // Byte for byte as before the edit, index included; the backup now
      // holds the header it replaced, as that run would have exported it.
      EXPECT_TRUE(testing::same_bytes(mapping, kOriginal));
      EXPECT_EQ(backup_now, testing::crlf(c.edit));
      break;
    case kEditBack:
      EXPECT_TRUE(testing::same_bytes(mapping, edited(c.edit)));
      EXPECT_EQ(backup_now, testing::crlf(kOriginalHeader));
      break;
    case kOriginalBackBackupKept:
      EXPECT_TRUE(testing::same_bytes(mapping, kOriginal));
      // The rename onto ZONE.TEP failed, so the bytes recorded before the restore must still be
      // there.
      EXPECT_EQ(backup_now, backup_before);
      break;
  }
  // Nothing of the backup's replacement is left under another name.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // rfind with position 0 looks at the start of the name and nowhere else: it gives 0 for a name
    // that begins with ".tilmor-" and npos for others.
    EXPECT_NE(entry.path().filename().string().rfind(".tilmor-", 0), 0u) << entry.path();
  }
  // The backup's bytes reached TILMOR.TMP exactly, none doubled; a refused
  // restore did not get that far.
  if (c.temporary) {
    // Tested before the status, as such a row also ends with status 1. An optional tells an empty
    // file, expected when the disk is full, from no expectation at all.
    EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), *c.temporary);
  } else if (c.status == 1) {
    EXPECT_FALSE(testing::is_present(dir / "TILMOR.TMP"));
  } else if (c.restores == 1) {
    // Also holds for the answer n, as TILMOR.TMP is written before the question. Two restores are
    // left out: the second one exports the backup that the first one made, not the one recorded
    // here.
    EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), backup_before);
  }
}

TILMOR_TABLE(Restore, restore_cases());

}  // namespace
}  // namespace tilmor
