// SPDX-License-Identifier: MIT
// The write-back looks at the mapping file again before it writes: nothing
// goes over a file that another program changed during the edit, and nothing
// at all is written when the file already holds the new region.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

using testing::cp850;
using testing::Only;
using testing::ScratchDir;

// Runs the program in fresh scratch directories with scripted editors, then checks its output,
// exit status and the bytes left in ZONE.MAP. Two tests let the editor command itself disturb or
// remove the mapping file while the edit is open, and a third makes the write-back fail through an
// injected fault. The table-driven test at the end goes by the modification time, since equal
// bytes cannot show whether a write took place. kEdited is what the editor leaves and kRegion is
// what the mapping file must then hold, so the two texts have to be changed together.
const std::string kModified = said::naming(said::kModified, "ZONE.MAP");
const std::string kChanged =
    "tilmor: ZONE.MAP: changed while it was being edited; nothing was written; "
    "the edit is in TILMOR.TMP until the next run replaces it\n";
// The editor's side of the text, with CR LF line ends: 20 + 17 + 122 = 159 bytes. The row of 120
// signs alone keeps it above the 101 bytes a header needs at least.
const std::string kEdited = "OFFSET INDEX: 4000\r\nEn-tete modifie\r\n" + std::string(120, '=') + "\r\n";

// Builds the n bytes a written region must have: the text, NUL padding, then CR LF and 0x1A in the
// last three places. n must be at least 3, or n - 3 wraps round. Text reaching into the last three
// bytes is overwritten there, and text beyond n is cut off.
std::string region(std::string text, unsigned n) {
  text.resize(n, '\0');
  text.replace(n - 3, 3, "\r\n\x1A");
  return text;
}
// The same text as kEdited with bare line feeds, 156 bytes, so NULs fill offsets 156 to 3996 and
// the end mark takes 3997 to 3999.
const std::string kRegion = region("OFFSET INDEX: 4000\nEn-tete modifie\n" + std::string(120, '=') + "\n", 4000);

struct Change {
  const char* what;
  std::string mapping;  // ZONE.MAP before the run
  std::string command;  // what another program does while the editor is open, in the directory
  // True expects exit status 1 and kChanged on standard error; false expects status 0 and silence
  // there.
  bool refused;
  std::string after;  // ZONE.MAP after the run
};

TEST(ChangeCheck, AFileChangedDuringTheEditIsNotWrittenOver) {
  const std::string index = "INDEX-0123456789";
  const std::string original = testing::mapping_bytes(testing::header_text(4000), 4000, index);
  const std::string short_file = testing::header_text(4000);
  std::string rewritten = original;
  rewritten.replace(0, 5, "AUTRE");
  std::string index_rewritten = original;
  // Offset 4000 is the first byte after the region, so this touches the index alone.
  index_rewritten.replace(4000, 5, "XXXXX");
  const Change changes[] = {
      {"truncated to nothing", original, ": > ZONE.MAP", true, ""},
      {"truncated to 1,000 bytes", original, "truncate -s 1000 ZONE.MAP", true, original.substr(0, 1000)},
      {"a header line rewritten in place", original, "printf AUTRE | dd of=ZONE.MAP conv=notrunc 2>/dev/null", true,
       rewritten},
      {"the index grown", original, "printf PLUS >> ZONE.MAP", true, original + "PLUS"},
      {"a file shorter than the region grown", short_file, "printf PLUS >> ZONE.MAP", true, short_file + "PLUS"},
      {"replaced by rename, same bytes", original, "cp ZONE.MAP NOUVEAU && mv NOUVEAU ZONE.MAP", true, original},
      // Behind the region nothing is ours: a change there is kept, and the
      // region is written.
      {"an index byte rewritten in place", original,
       "printf XXXXX | dd of=ZONE.MAP bs=1 seek=4000 conv=notrunc 2>/dev/null", false,
       kRegion + "XXXXX" + index.substr(5)},
  };
  for (const Change& c : changes) {
    ScratchDir dir;
    testing::write_file(dir / "ZONE.MAP", c.mapping);
    testing::write_file(dir / "EDITED", kEdited);
    // The other program's command comes first, so the mapping file has already changed when the
    // edit is saved. The newline between them lets cp run even if that command fails.
    testing::write_file(dir / "edit.sh", c.command + "\ncp EDITED \"$1\"\n");
    testing::Outcome outcome = testing::run_tilmor(
        {.args = {"ZONE.MAP"}, .cwd = dir.path(), .env = {{"EDITOR", "sh edit.sh"}}, .input = "o\n"});
    EXPECT_EQ(outcome.out, cp850(said::kQuestion + (c.refused ? said::kWriteFailed : kModified))) << c.what;
    // For the file replaced by rename, the bytes are the same before and after, so only the
    // messages and the status show that the write was refused.
    EXPECT_EQ(outcome.err, c.refused ? kChanged : "") << c.what;
    EXPECT_EQ(outcome.status, c.refused ? 1 : 0) << c.what;
    EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), c.after) << c.what;
    // The edit is still there to be kept.
    EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), kEdited) << c.what;
  }
}

TEST(ChangeCheck, ARemovedFileIsNotWrittenAndNotMadeAgain) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
  // The name of the file to edit is added after the command, so "true" takes it; a plain "rm
  // ZONE.MAP" would delete TILMOR.TMP as well.
  testing::Outcome outcome = testing::run_tilmor(
      {.args = {"ZONE.MAP"}, .cwd = dir.path(), .env = {{"EDITOR", "rm ZONE.MAP; true"}}, .input = "o\n"});
  EXPECT_EQ(outcome.out, cp850(said::kQuestion + said::kWriteFailed));
  EXPECT_EQ(outcome.err, kChanged);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(testing::is_present(dir / "ZONE.MAP"));
}

TEST(ChangeCheck, AFailedWriteBackPutsTheLoadedRegionBack) {
  // The region's write, and the mapping file's sync after it.
  for (const char* fault : {"pwrite@ZONE.MAP:1:fail:ENOSPC", "fsync@ZONE.MAP:1:fail:EIO"}) {
    ScratchDir dir;
    const std::string original = testing::mapping_bytes(testing::header_text(4000), 4000, "IDX");
    testing::write_file(dir / "ZONE.MAP", original);
    testing::write_file(dir / "EDITED", kEdited);
    testing::Outcome outcome = testing::run_tilmor({.args = {"ZONE.MAP"},
                                                    .cwd = dir.path(),
                                                    .env = {{"EDITOR", "cp EDITED"}, {"TILMOR_FAULT", fault}},
                                                    .input = "o\n",
                                                    .preload = testing::kFaultLibrary});
    EXPECT_EQ(outcome.out, cp850(said::kQuestion + said::kWriteFailed)) << fault;
    EXPECT_EQ(outcome.status, 1) << fault;
    // When the sync fails, the new region has already been written, so getting the original bytes
    // back takes a second write.
    EXPECT_TRUE(testing::read_file(dir / "ZONE.MAP") == original) << fault;
  }
}

// Sets the modification time an hour back, and returns it.
struct timespec age(const std::filesystem::path& path) {
  struct stat st;
  stat(path.c_str(), &st);
  // utimensat takes the access time first and the modification time second.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[0].tv_sec -= 3600;
  times[1].tv_sec -= 3600;
  utimensat(AT_FDCWD, path.c_str(), times, 0);
  return times[1];
}

struct timespec modified_at(const std::filesystem::path& path) {
  struct stat st;
  stat(path.c_str(), &st);
  return st.st_mtim;
}

struct UnchangedCase {
  const char* what;
  std::string mapping;
  std::string edited;  // empty: the editor leaves TILMOR.TMP as exported
  // Whether the modification time must move.
  bool written;
  Only only = Only::kBoth;
};

// The row edited back to the same text starts from the 156 bytes of kRegion before its first NUL;
// kEdited differs from them only in its CR LF line ends, so the region comes out identical.
std::vector<UnchangedCase> unchanged_cases() {
  const std::string header = testing::header_text(4000);
  return {
      {"unedited", testing::mapping_bytes(header, 4000, "IDX"), "", false},
      {"unedited, no index yet", testing::mapping_bytes(header, 4000, ""), "", false},
      {"edited back to the same text", testing::mapping_bytes(kRegion.substr(0, kRegion.find('\0')), 4000, "IDX"),
       kEdited, false},
      // The region is the same text, but the file must still grow to it.
      {"a file shorter than the region", header, "", true},
  };
}

class NothingToWrite : public testing::Table<UnchangedCase> {};

TEST_P(NothingToWrite, AnUnchangedRegionIsNotWritten) {
  const UnchangedCase& c = row();
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", c.mapping);
  // With the time an hour back, even a write within the same clock tick as the file's creation
  // shows as a change.
  struct timespec before = age(dir / "ZONE.MAP");
  testing::Outcome outcome = testing::run_tilmor({.args = {"ZONE.MAP"},
                                                  .cwd = dir.path(),
                                                  .input = "o\n",
                                                  .platform = platform(),
                                                  .edit = c.edited.empty() ? "" : testing::edit::write(c.edited)});
  // The run reports the file as modified whether or not it wrote, so this output cannot tell the
  // rows apart.
  EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion + kModified));
  EXPECT_EQ(outcome.status, 0);
  struct timespec after = modified_at(dir / "ZONE.MAP");
  bool touched = after.tv_sec != before.tv_sec || after.tv_nsec != before.tv_nsec;
  EXPECT_EQ(touched, c.written);
  // The short file has no index, so after growing it is exactly the 4000 bytes of the region.
  std::string expected = c.written ? region(testing::header_text(4000), 4000) : c.mapping;
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), expected);
}

TILMOR_TABLE(NothingToWrite, unchanged_cases());

}  // namespace
}  // namespace tilmor
