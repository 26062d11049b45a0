// SPDX-License-Identifier: MIT
// The temporary header file and the header backup, as they land on disk.
#include <gtest/gtest.h>

#include "harness.h"
#include "table.h"

namespace tilmor {
namespace {

using testing::Only;
using testing::Platform;
using testing::ScratchDir;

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

struct BackupCase {
  const char* what;
  std::string cwd;        // below the scratch directory
  std::string mapping;    // as typed, from cwd; @CWD@ stands for cwd as Windows names it
  std::string backup;     // expected, from cwd; empty for none
  std::string on_disk{};  // where the mapping file is, from cwd, when not as typed
  Only only = Only::kBoth;
};

std::vector<BackupCase> backup_cases() {
  // Deeper than Windows' MAX_PATH of 260 characters.
  std::string deep;
  for (int i = 0; i < 5; ++i) deep += std::string(60, static_cast<char>('a' + i)) + "/";
  return {
      {"in the current directory", ".", "ZONE.MAP", "ZONE.TEP"},
      {"in a directory", ".", "D/ZONE.ABC", "D/ZONE.TEC"},
      {"in the parent directory", "SOUS", "../ZONE.MAP", "../ZONE.TEP"},
      {"a dot in the directory", ".", "CARTES.V2/ZONE.MAP", "CARTES.V2/ZONE.TEP"},
      {"a dot only in the directory", ".", "CARTES.V2/ZONE", ""},
      {"no extension", ".", "ZONE", ""},
      {"an empty extension", ".", "ZONE.", "ZONE.TE", "", Only::kPosix},
      // Windows drops a name's trailing dot: "ZONE." is ZONE.
      {"a trailing dot", ".", "ZONE.", "ZONE.TE", "ZONE", Only::kWindows},
      {"a one-letter extension", ".", "ZONE.M", "ZONE.TE"},
      {"two extensions", ".", "ZONE.TAR.GZ", "ZONE.TER.GZ"},
      {"the backup would be the mapping file", ".", "ZONE.TEP", ""},
      {"shell text is just a name", ".", "ZONE 'a' $(touch PIEGE); `touch PIEGE`.MAP",
       "ZONE 'a' $(touch PIEGE); `touch PIEGE`.TEP"},
      {"a name longer than MAX_PATH", ".", deep + "ZONE.MAP", deep + "ZONE.TEP", "", Only::kPosix},
      {"backslashes", ".", "CARTES.V2\\ZONE.MAP", "CARTES.V2/ZONE.TEP", "CARTES.V2/ZONE.MAP", Only::kWindows},
      {"a drive letter and a full path", ".", "@CWD@\\CARTES\\ZONE.ABC", "CARTES/ZONE.TEC", "CARTES/ZONE.ABC",
       Only::kWindows},
      {"a drive letter and a relative path", ".", "Z:ZONE.MAP", "ZONE.TEP", "ZONE.MAP", Only::kWindows},
  };
}

class BackupName : public testing::Table<BackupCase> {};

TEST_P(BackupName, FollowsTheFileNamePart) {
  const BackupCase& c = row();
  ScratchDir dir;
  std::filesystem::path cwd = c.cwd == "." ? dir.path() : dir.path() / c.cwd;
  std::filesystem::create_directories(cwd);
  std::filesystem::path mapping = cwd / (c.on_disk.empty() ? c.mapping : c.on_disk);
  std::filesystem::create_directories(mapping.parent_path());
  std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(mapping, bytes);
  std::string typed = c.mapping;
  if (std::size_t at = typed.find("@CWD@"); at != std::string::npos) {
    typed.replace(at, 5, testing::windows_path(cwd));
  }

  ScratchDir side;
  testing::Outcome outcome = edit_in(cwd, typed, platform(), side / "SEEN");
  EXPECT_EQ(outcome.status, 0) << typed << outcome.err;
  EXPECT_EQ(testing::read_file(mapping), testing::mapping_bytes(kEditedHeader, 4000, "IDX"));
  if (!c.backup.empty()) {
    EXPECT_EQ(testing::read_file(cwd / c.backup), kExported);
  }
  // Nothing else appears anywhere: no backup where none is due, no stray
  // temporary copy, and no command run from the name.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, c.backup.empty() ? 2u : 3u);
}

TILMOR_TABLE(BackupName, backup_cases());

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

// Links below are POSIX's: Wine shows a symbolic link as the file it names.
TEST(Export, BackupNamingTheMappingFileThroughALinkIsNotMade) {
  ScratchDir dir;
  std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(dir / "CARTE.BIN", bytes);
  std::filesystem::create_symlink("CARTE.BIN", dir / "ZONE.TEP");
  std::filesystem::create_hard_link(dir / "CARTE.BIN", dir / "ZONE.TEZ");
  for (const char* name : {"ZONE.MAP", "ZONE.XYZ"}) {
    // ZONE.MAP's backup is the symbolic link, ZONE.XYZ's the hard link.
    std::filesystem::create_symlink("CARTE.BIN", dir / name);
    EXPECT_EQ(run_in(dir.path(), name).status, 3) << name;
    EXPECT_EQ(testing::read_file(dir / "CARTE.BIN"), bytes) << name;
  }
}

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

}  // namespace
}  // namespace tilmor
