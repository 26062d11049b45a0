// SPDX-License-Identifier: MIT
// The temporary header file, as it lands on disk and as the editor is given
// it, and who may read each file a run makes.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/journal_bytes.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

using testing::Only;
using testing::Platform;
using testing::ScratchDir;
namespace fs = std::filesystem;

const std::string kHeader = "TITRE\nOFFSET INDEX: 4000\nLigne\r\nFin\n";
const std::string kExported = "TITRE\r\nOFFSET INDEX: 4000\r\nLigne\r\r\nFin\r\n";

testing::Outcome run_in(const std::filesystem::path& cwd, const std::string& name,
                        Platform platform = Platform::kPosix) {
  return testing::run_tilmor({.args = {name}, .cwd = cwd, .input = "n\n", .platform = platform});
}

// The backup is put in place only by a write-back: an edit that the runs
// below write, and the mapping file it makes.
const std::string kEditedHeader = "OFFSET INDEX: 4000\n" + std::string(200, 'e') + "\n";
const std::string kEdited = "OFFSET INDEX: 4000\r\n" + std::string(200, 'e') + "\r\n";

// A confirmed edit of `name`; the editor first keeps the exported file as `seen`.
testing::Outcome edit_in(const std::filesystem::path& cwd, const std::string& name, Platform platform,
                         const std::filesystem::path& seen) {
  return testing::run_tilmor({.args = {name},
                              .cwd = cwd,
                              .input = "o\n",
                              .platform = platform,
                              .edit = testing::edit::snapshot(seen) + testing::edit::write(kEdited)});
}

struct DosFormCase {
  const char* what;
  std::string header;
  std::string exported;
  std::string old_backup;  // a read-only ZONE.TEP there before, kept; empty for none
  Only only = Only::kBoth;
};

std::vector<DosFormCase> dos_form_cases() {
  return {
      {"line feeds become CR LF", kHeader, kExported, ""},
      {"no line end after the marker", "A\nB\nOFFSET INDEX: 4000", "A\r\nB\r\nOFFSET INDEX: 4000", ""},
      {"no line end at all", "OFFSET INDEX: 4000 sans fin de ligne", "OFFSET INDEX: 4000 sans fin de ligne", ""},
      {"a read-only backup is kept", kHeader, kExported, "OLD BACKUP\r\n"},
  };
}

class DosForm : public testing::Table<DosFormCase> {};

TEST_P(DosForm, WritesTheHeaderInDosTextForm) {
  const DosFormCase& c = row();
  ScratchDir dir;
  ScratchDir side;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(c.header, 4000, "IDX"));
  // A longer file from an earlier run must not leave its tail behind.
  testing::write_file(dir / "TILMOR.TMP", std::string(9000, 'Z'));
  if (!c.old_backup.empty()) {
    testing::write_file(dir / "ZONE.TEP", c.old_backup);
    testing::make_read_only(platform(), dir / "ZONE.TEP");
  }
  EXPECT_EQ(edit_in(dir.path(), "ZONE.MAP", platform(), side / "SEEN").status, 0);
  EXPECT_EQ(testing::read_file(side / "SEEN"), c.exported);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), testing::mapping_bytes(kEditedHeader, 4000, "IDX"));
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), c.old_backup.empty() ? c.exported : c.old_backup);
  // Nor is a temporary copy left beside the backup.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 3u);
}

TILMOR_TABLE(DosForm, dos_form_cases());

struct EditorCall {
  const char* what;
  Only only = Only::kBoth;
};

class Editor : public testing::Table<EditorCall> {};

// The editor is EDIT, given TILMOR.TMP as it was exported.
TEST_P(Editor, IsGivenTheExportedTemporaryFile) {
  ScratchDir dir;
  ScratchDir side;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(kHeader, 4000, "IDX"));
  testing::Outcome outcome = testing::run_tilmor(
      {.args = {"ZONE.MAP"},
       .cwd = dir.path(),
       .input = "n\n",
       .platform = platform(),
       .edit = testing::edit::snapshot(side / "SEEN") + testing::edit::args(side / "ARGS") + testing::edit::remove()});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(testing::read_file(side / "SEEN"), kExported);
  EXPECT_EQ(testing::read_file(side / "ARGS"), "[TILMOR.TMP]");
  EXPECT_FALSE(testing::is_present(dir / "TILMOR.TMP"));
}

TILMOR_TABLE(Editor, std::vector<EditorCall>({{"EDIT TILMOR.TMP"}}));

struct StopCase {
  const char* what;
  std::string name;        // the mapping file, as typed
  std::string tmp_before;  // TILMOR.TMP before the run; empty: it is the mapping file
  bool hard_link = false;  // the mapping file is ZONE.MAP, a second name of TILMOR.TMP
  Only only = Only::kBoth;
};

std::vector<StopCase> stop_cases() {
  return {
      {"a read-only TILMOR.TMP", "ZONE.MAP", "ancien"},
      {"the mapping file is TILMOR.TMP", "TILMOR.TMP", ""},
      {"the mapping file is TILMOR.TMP in lower case", "tilmor.tmp", "", false, Only::kWindows},
      {"the mapping file is a hard link to TILMOR.TMP", "ZONE.MAP", "", true, Only::kPosix},
  };
}

class SilentStop : public testing::Table<StopCase> {};

// Where TILMOR.TMP cannot be made afresh the run ends before the editor, and
// no file is touched.
TEST_P(SilentStop, LeavesEveryFileAsItWas) {
  const StopCase& c = row();
  ScratchDir dir;
  std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  if (c.tmp_before.empty()) {
    testing::write_file(dir / "TILMOR.TMP", bytes);
    if (c.hard_link) std::filesystem::create_hard_link(dir / "TILMOR.TMP", dir / "ZONE.MAP");
  } else {
    testing::write_file(dir / "ZONE.MAP", bytes);
    testing::write_file(dir / "TILMOR.TMP", c.tmp_before);
    testing::make_read_only(platform(), dir / "TILMOR.TMP");
  }
  testing::Outcome outcome = run_in(dir.path(), c.name, platform());
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), c.tmp_before.empty() ? bytes : c.tmp_before);
  EXPECT_FALSE(testing::is_present(dir / "ZONE.TEP"));
  if (!c.tmp_before.empty()) {
    EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);
  }
}

TILMOR_TABLE(SilentStop, stop_cases());

// A link is POSIX's: Wine shows a symbolic link as the file it names.
TEST(Export, ALinkNamedTilmorTmpIsNeverWrittenThrough) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(kHeader, 4000, "IDX"));
  testing::write_file(dir / "VICTIME", "intact");
  std::filesystem::create_symlink(dir / "VICTIME", dir / "TILMOR.TMP");
  EXPECT_EQ(run_in(dir.path(), "ZONE.MAP").status, 3);
  EXPECT_EQ(testing::read_file(dir / "VICTIME"), "intact");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "TILMOR.TMP"));
  EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), kExported);
}

// A run under the fault interposer, told `fault`; a pause marks PAUSED.
testing::Invocation faulty(const ScratchDir& dir, const std::string& fault) {
  return {.args = {"ZONE.MAP"},
          .cwd = dir.path(),
          .env = {{"TILMOR_FAULT", fault}, {"TILMOR_FAULT_MARK", (dir / "PAUSED").string()}},
          .input = "n\n",
          .preload = testing::kFaultLibrary};
}

struct PrivacyCase {
  const char* what;
  unsigned mapping_mode;
  unsigned umask;
  unsigned expected;         // of TILMOR.TMP, the backup and the journal
  bool other_group = false;  // the mapping file's group is not the one new files get
  Only only = Only::kPosix;  // Windows: NewFileAccess below, by the access list
  // The mapping file is in MAPS/ (this mode) inside OUTER/ (this mode), and
  // the run is in WORK/, which every user may write, as /tmp.
  unsigned maps_mode = 0755;
  unsigned outer_mode = 0755;
};

class Privacy : public testing::Table<PrivacyCase> {};

TEST_P(Privacy, NoFileMadeIsWiderThanTheMappingFile) {
  const PrivacyCase& c = row();
  if (c.other_group) TILMOR_NEED_OTHER_USERS();
  ScratchDir scratch;
  // The scratch directory itself is open to all: only the modes below count.
  fs::permissions(scratch.path(), fs::perms(0755));
  const fs::path outer = scratch / "OUTER";
  const fs::path maps = outer / "MAPS";
  const fs::path work = scratch / "WORK";
  fs::create_directories(maps);
  fs::create_directories(work);
  fs::permissions(work, fs::perms(01777));
  const fs::path mapping = maps / "ZONE.MAP";
  const std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(mapping, bytes);
  fs::permissions(mapping, fs::perms(c.mapping_mode));
  if (c.other_group) {
    ASSERT_EQ(chown(mapping.c_str(), static_cast<uid_t>(-1), testing::kStranger), 0);
  }
  const fs::path journal = testing::journal_path(mapping);
  fs::permissions(maps, fs::perms(c.maps_mode));
  fs::permissions(outer, fs::perms(c.outer_mode));
  // Held just before the region is written, the journal made.
  testing::Invocation run = faulty(scratch, "pwrite@ZONE.MAP:1:pause");
  run.args = {"../OUTER/MAPS/ZONE.MAP"};
  run.cwd = work;
  run.input = "o\n";
  run.umask = c.umask;
  run.edit = testing::edit::write("OFFSET INDEX: 4000\r\n" + std::string(300, 'e'));
  testing::Running running(run);
  ASSERT_TRUE(testing::wait_for_file(scratch / "PAUSED"));
  for (const fs::path& made : {work / "TILMOR.TMP", maps / "ZONE.TEP", journal}) {
    struct stat st;
    ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 07777, c.expected) << made;
  }
  running.kill(SIGKILL);
  running.wait();
  EXPECT_EQ(testing::read_file(mapping), bytes);
}

TILMOR_TABLE(Privacy,
             std::vector<PrivacyCase>({
                 {"a 0600 mapping file", 0600, 022, 0600},
                 {"a 0600 mapping file under umask 000", 0600, 0, 0600},
                 {"a 0644 mapping file", 0644, 022, 0644},
                 {"a 0666 mapping file under umask 000", 0666, 0, 0644},
                 {"a 0640 mapping file under umask 000", 0640, 0, 0640},
                 {"a 0644 mapping file under umask 077", 0644, 077, 0600},
                 // Copied from a FAT stick, say: no file made may be run.
                 {"a 0755 mapping file", 0755, 022, 0644},
                 {"a mapping file of another group", 0644, 022, 0604, true},
                 {"a 0644 mapping file in a 0700 directory", 0644, 022, 0600, false, Only::kPosix, 0700},
                 {"a 0644 mapping file in a 0750 directory", 0644, 022, 0640, false, Only::kPosix, 0750},
                 {"a 0644 mapping file in a 0701 directory", 0644, 022, 0604, false, Only::kPosix, 0701},
                 {"a 0644 mapping file in a 0711 directory", 0644, 022, 0644, false, Only::kPosix, 0711},
                 {"a 0644 mapping file below a 0700 directory", 0644, 022, 0600, false, Only::kPosix, 0755, 0700},
                 {"a 0640 mapping file below a 0705 directory", 0640, 022, 0600, false, Only::kPosix, 0755, 0705},
             }));

// Windows: each file a run makes gets an access list of its own, read back
// here as Windows hands it back (Wine turns a list into a Unix mode of its
// own, so the mode says nothing): full control for the user and SYSTEM
// (Wine keeps no Administrators entry), reading for Everyone when the
// mapping file's list lets Everyone read (mode o+r under Wine), and no
// write right for anyone else, even where the mapping file's list gives
// one. The edit makes the lock file TILMOR.LCK (looked at while the editor
// waits: it goes as the run ends), TILMOR.TMP and the backup; the restore
// that follows makes TILMOR.TMP again another way (untranslated) and the
// backup through its scratch file.
struct AccessListCase {
  const char* what;
  unsigned mapping_mode;
  bool everyone_reads;
  Only only = Only::kWindows;
};

class NewFileAccess : public testing::Table<AccessListCase> {};

TEST_P(NewFileAccess, ReadsAsTheMappingFileAndWritesForNoOneElse) {
  const AccessListCase& c = row();
  ScratchDir dir;
  // A header the restore takes back: longer than 100 bytes.
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000, 10), 4000, "IDX"));
  fs::permissions(dir / "ZONE.MAP", fs::perms(c.mapping_mode));
  testing::write_file(dir / "MINE", "");
  std::optional<testing::Security> mine = testing::windows_security(dir / "MINE");
  ASSERT_TRUE(mine);
  std::vector<testing::AccessEntry> expected = {{true, 0x1f01ff, "S-1-5-18"}, {true, 0x1f01ff, mine->owner}};
  if (c.everyone_reads) expected.push_back({true, 0x1200a9, "S-1-1-0"});

  auto check = [&](const char* after, const std::vector<std::string>& files) {
    for (const std::string& made : files) {
      std::optional<testing::Security> security = testing::windows_security(dir / made);
      EXPECT_TRUE(security) << made << " after " << after;
      if (!security) continue;
      EXPECT_EQ(security->owner, mine->owner) << made << " after " << after;
      EXPECT_TRUE(security->listed) << made << " after " << after;
      EXPECT_EQ(security->entries.size(), expected.size()) << made << " after " << after;
      if (security->entries.size() != expected.size()) continue;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(security->entries[i].allow, expected[i].allow) << made << " after " << after << ", entry " << i;
        EXPECT_EQ(security->entries[i].mask, expected[i].mask) << made << " after " << after << ", entry " << i;
        EXPECT_EQ(security->entries[i].sid, expected[i].sid) << made << " after " << after << ", entry " << i;
      }
    }
  };
  testing::Running editing({.args = {"ZONE.MAP"},
                            .cwd = dir.path(),
                            .input = "o\n",
                            .platform = platform(),
                            .edit = testing::edit::touch(dir / "STARTED") + testing::edit::wait_for(dir / "GO") +
                                    testing::edit::write("OFFSET INDEX: 4000\r\n" + std::string(300, 'e'))});
  ASSERT_TRUE(testing::wait_for_file(dir / "STARTED", 60));
  // Every file the run has made so far: the lock, TILMOR.TMP and the
  // backup's scratch copy under its random name.
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "ZONE.MAP" && name != "MINE" && name != "STARTED") made.push_back(name);
  }
  std::sort(made.begin(), made.end());
  ASSERT_EQ(made.size(), 3u) << ::testing::PrintToString(made);
  EXPECT_EQ(made[0].rfind(".tilmor-", 0), 0u) << made[0];
  EXPECT_EQ(std::vector<std::string>(made.begin() + 1, made.end()),
            (std::vector<std::string>{"TILMOR.LCK", "TILMOR.TMP"}));
  check("the export", made);
  testing::write_file(dir / "GO", "");
  testing::Outcome edit = editing.wait();
  ASSERT_EQ(edit.status, 0) << edit.err;
  check("the edit", {"TILMOR.TMP", "ZONE.TEP"});
  testing::Outcome restore = testing::run_tilmor(
      {.args = {"--restore", "ZONE.MAP"}, .cwd = dir.path(), .input = "o\n", .platform = platform()});
  ASSERT_EQ(restore.status, 0) << restore.err;
  check("the restore", {"TILMOR.TMP", "ZONE.TEP"});
}

TILMOR_TABLE(NewFileAccess, std::vector<AccessListCase>({
                                {"a mapping file of the user alone", 0600, false},
                                {"a mapping file everyone may read", 0644, true},
                                {"a mapping file everyone may write", 0666, true},
                                // Wine shows no group bits: its group reads nothing there.
                                {"a mapping file its group may read", 0640, false},
                            }));

}  // namespace
}  // namespace tilmor
