// SPDX-License-Identifier: MIT
// The header backup: where it goes, and when things go wrong around it.
#include <csignal>
#include <functional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

using testing::cp850;
using testing::Only;
using testing::ScratchDir;
namespace fs = std::filesystem;

const std::string kHeader = "TITRE\nOFFSET INDEX: 4000\n" + std::string(200, 'h') + "\n";
const std::string kExported = "TITRE\r\nOFFSET INDEX: 4000\r\n" + std::string(200, 'h') + "\r\n";
const std::string kOldBackup = "ancienne sauvegarde\r\n";

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

testing::Invocation faulty(const ScratchDir& dir, const std::string& fault) {
  return {.args = {"ZONE.MAP"},
          .cwd = dir.path(),
          .env = {{"TILMOR_FAULT", fault}, {"TILMOR_FAULT_MARK", (dir / "PAUSED").string()}},
          .input = "n\n",
          .preload = testing::kFaultLibrary};
}

testing::Outcome run_in(const std::filesystem::path& cwd, const std::string& name,
                        testing::Platform platform = testing::Platform::kPosix) {
  return testing::run_tilmor({.args = {name}, .cwd = cwd, .input = "n\n", .platform = platform});
}

// Where the backup goes, and where none is made.

struct BackupCase {
  const char* what;
  std::string cwd;        // below the scratch directory
  std::string mapping;    // as typed, from cwd; @CWD@ stands for cwd as Windows names it
  std::string backup;     // expected, from cwd; empty for none
  std::string on_disk{};  // where the mapping file is, from cwd, when not as typed
  Only only = Only::kBoth;
  std::string said{};  // all of standard error: why there is no backup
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
      {"a dot only in the directory", ".", "CARTES.V2/ZONE", "", "", Only::kBoth,
       "tilmor: CARTES.V2/ZONE: a name without an extension gets no backup\n"},
      {"no extension", ".", "ZONE", "", "", Only::kBoth, "tilmor: ZONE: a name without an extension gets no backup\n"},
      {"an empty extension", ".", "ZONE.", "ZONE.TE", "", Only::kPosix},
      // Windows drops a name's trailing dot: "ZONE." is ZONE.
      {"a trailing dot", ".", "ZONE.", "ZONE.TE", "ZONE", Only::kWindows},
      {"a one-letter extension", ".", "ZONE.M", "ZONE.TE"},
      {"two extensions", ".", "ZONE.TAR.GZ", "ZONE.TER.GZ"},
      {"the backup would be the mapping file", ".", "ZONE.TEP", "", "", Only::kBoth,
       "tilmor: ZONE.TEP: its backup name ZONE.TEP is the file itself, so it gets no backup\n"},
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

  testing::Outcome outcome = run_in(cwd, typed, platform());
  EXPECT_EQ(outcome.status, 3) << typed;
  EXPECT_EQ(outcome.err, testing::lines(platform(), c.said)) << typed;
  EXPECT_EQ(testing::read_file(mapping), bytes);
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

TEST(BackupCopy, AReadErrorKeepsTheOldBackup) {
  // The copy's first read of TILMOR.TMP; a short read there is no end of
  // the file.
  struct Case {
    const char* fault;
    std::string backup;
  };
  const Case cases[] = {{"read@TILMOR.TMP:1:fail:EIO", kOldBackup}, {"read@TILMOR.TMP:1:short", kExported}};
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
    testing::write_file(dir / "ZONE.MAP", bytes);
    testing::write_file(dir / "ZONE.TEP", kOldBackup);
    testing::Outcome outcome = testing::run_tilmor(faulty(dir, c.fault));
    EXPECT_EQ(outcome.status, 3) << c.fault << outcome.err;
    EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), c.backup) << c.fault;
    EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), kExported) << c.fault;
    EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes) << c.fault;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"TILMOR.TMP", "ZONE.MAP", "ZONE.TEP"})) << c.fault;
  }
}

// The copy reads the file the export has just written, through the same
// descriptor: the second open of TILMOR.TMP is the read-back's, after the
// editor, and a refusal there leaves the backup whole.
TEST(BackupCopy, IsMadeFromTheExportsOwnDescriptorNotByName) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(kHeader, 4000, "IDX"));
  testing::write_file(dir / "ZONE.TEP", kOldBackup);
  testing::Outcome outcome = testing::run_tilmor(faulty(dir, "open@TILMOR.TMP:2:fail:EACCES"));
  EXPECT_EQ(outcome.err,
            "tilmor: TILMOR.TMP: cannot be opened for reading: Permission denied; answering O will write nothing\n");
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), kExported);
}

TEST(BackupCopy, ALongestNameStillGetsItsBackup) {
  ScratchDir dir;
  const std::string name = std::string(251, 'Z') + ".MAP";  // 255 bytes, the most a name may have
  testing::write_file(dir / name, testing::mapping_bytes(kHeader, 4000, "IDX"));
  testing::Outcome outcome = testing::run_tilmor({.args = {name}, .cwd = dir.path(), .input = "n\n"});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(testing::read_file(dir / (std::string(251, 'Z') + ".TEP")), kExported);
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

TEST(BackupCopy, ARunKilledInTheCopyLeavesOneFileThatTheNextRunRemoves) {
  ScratchDir dir;
  const std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(dir / "ZONE.MAP", bytes);
  testing::write_file(dir / "ZONE.TEP", kOldBackup);
  {
    // The copy's first write, to its scratch file (.tilmor-*.tmp).
    testing::Running run(faulty(dir, "write@.tmp:1:pause"));
    ASSERT_TRUE(testing::wait_for_file(dir / "PAUSED"));
    run.kill(SIGKILL);
    EXPECT_EQ(run.wait().status, 128 + SIGKILL);
  }
  fs::remove(dir / "PAUSED");
  std::set<std::string> left = names_in(dir.path());
  ASSERT_EQ(left.size(), 4u);
  std::string scratch;
  for (const std::string& name : left) {
    if (name.rfind(".tilmor-", 0) == 0) scratch = name;
  }
  EXPECT_EQ(scratch.substr(scratch.size() - 4), ".tmp");
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), kOldBackup);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);

  testing::Outcome next = testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "n\n"});
  EXPECT_EQ(next.status, 3);
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), kExported);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"TILMOR.TMP", "ZONE.MAP", "ZONE.TEP"}));
}

// The backup's scratch name holds the mapping file's identity: the lines
// below show it as @SCRATCH@.
std::string scratch_named(const std::string& err) {
  static const std::regex scratch(R"(\.tilmor-[0-9a-f]+-[0-9a-f]+\.tmp)");
  return std::regex_replace(err, scratch, "@SCRATCH@");
}

struct NotMadeCase {
  const char* what;
  std::function<void(testing::Platform, const fs::path& dir)> prepare;
  std::string said;  // after "tilmor: "
  std::string windows_said = "";
  std::string fault = "";   // for the interposer (POSIX)
  bool new_backup = false;  // the backup is this run's after all
  std::string name = "ZONE.MAP";
  Only only = Only::kBoth;
};

std::vector<NotMadeCase> not_made_cases() {
  auto old_backup = [](testing::Platform, const fs::path& dir) { testing::write_file(dir / "ZONE.TEP", kOldBackup); };
  const std::string not_made = "ZONE.TEP: the backup could not be made: ";
  const std::string earlier = "; the copy there is from an earlier run";
  return {
      {"a name without an extension", [](testing::Platform, const fs::path&) {},
       "NODOT: a name without an extension gets no backup", "", "", false, "NODOT"},
      {"a write-protected backup",
       [](testing::Platform platform, const fs::path& dir) {
         testing::write_file(dir / "ZONE.TEP", kOldBackup);
         testing::make_read_only(platform, dir / "ZONE.TEP");
       },
       not_made + "it is write-protected" + earlier},
      {"a directory at the backup's name",
       [](testing::Platform, const fs::path& dir) {
         fs::create_directory(dir / "ZONE.TEP");
         testing::write_file(dir / "ZONE.TEP" / "DEDANS", kOldBackup);
       },
       not_made + "cannot rename @SCRATCH@ to it: Is a directory; what stands at that name is left as it is",
       not_made + "cannot rename @SCRATCH@ to it: Access denied; what stands at that name is left as it is"},
      // The scratch file is the only one whose name ends in ".tmp"; the
      // directory has no name of its own to match, but its sync is the
      // second of the run, after the scratch file's.
      {"a directory that is not writable", old_backup,
       not_made + "cannot create @SCRATCH@: Permission denied" + earlier, "", "open@.tmp:1:fail:EACCES", false,
       "ZONE.MAP", Only::kPosix},
      {"a directory that is not writable, and no backup before", [](testing::Platform, const fs::path&) {},
       not_made + "cannot create @SCRATCH@: Permission denied; there is no backup", "", "open@.tmp:1:fail:EACCES",
       false, "ZONE.MAP", Only::kPosix},
      {"a full disk", old_backup, not_made + "cannot write @SCRATCH@: No space left on device" + earlier, "",
       "write@.tmp:1:fail:ENOSPC", false, "ZONE.MAP", Only::kPosix},
      {"the scratch file's sync", old_backup, not_made + "cannot sync @SCRATCH@: Input/output error" + earlier, "",
       "fsync@.tmp:1:fail:EIO", false, "ZONE.MAP", Only::kPosix},
      {"the last directory sync", old_backup,
       "ZONE.TEP: the new backup is in place but may not survive a power cut: cannot sync its directory: "
       "Input/output error",
       "", "fsync:2:fail:EIO", true, "ZONE.MAP", Only::kPosix},
  };
}

class BackupNotMade : public testing::Table<NotMadeCase> {};

TEST_P(BackupNotMade, IsSaidAndTheOldOneStays) {
  const NotMadeCase& c = row();
  ScratchDir dir;
  const std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(dir / c.name, bytes);
  c.prepare(platform(), dir.path());
  const std::string before = testing::is_present(dir / "ZONE.TEP") && !fs::is_directory(dir / "ZONE.TEP")
                                 ? testing::read_file(dir / "ZONE.TEP")
                                 : "";
  fs::create_directory(dir / "marks");
  testing::Invocation run{.args = {c.name},
                          .cwd = dir.path(),
                          .input = "n\n",
                          .platform = platform(),
                          .edit = testing::edit::touch(dir / "marks" / "EDITED")};
  if (!c.fault.empty()) {
    run.env = {{"TILMOR_FAULT", c.fault}};
    run.preload = testing::kFaultLibrary;
  }
  testing::Outcome outcome = testing::run_tilmor(run);
  EXPECT_EQ(scratch_named(outcome.err),
            testing::lines(platform(),
                           "tilmor: " + (on_windows() && !c.windows_said.empty() ? c.windows_said : c.said) + "\n"));
  EXPECT_EQ(outcome.status, 3) << "the run goes on";
  EXPECT_TRUE(testing::is_present(dir / "marks" / "EDITED")) << "the editor ran";
  EXPECT_EQ(testing::read_file(dir / c.name), bytes);
  if (fs::is_directory(dir / "ZONE.TEP")) {
    EXPECT_EQ(testing::read_file(dir / "ZONE.TEP" / "DEDANS"), kOldBackup);
  } else if (c.new_backup) {
    EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), kExported);
  } else {
    EXPECT_EQ(testing::is_present(dir / "ZONE.TEP") ? testing::read_file(dir / "ZONE.TEP") : "", before);
  }
  // No scratch file is left.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".tilmor-", 0), std::string::npos) << entry.path();
  }
}

TILMOR_TABLE(BackupNotMade, not_made_cases());

}  // namespace
}  // namespace tilmor
