// SPDX-License-Identifier: MIT
// The header backup: where it goes, and when things go wrong around it.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/journal_bytes.h"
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

// A confirmed edit: the editor writes kEdited, which makes kWritten.
const std::string kEdited = "OFFSET INDEX: 4000\r\nEN-TETE MODIFIE\r\n" + std::string(200, 'm') + "\r\n";
const std::string kWritten =
    testing::mapping_bytes("OFFSET INDEX: 4000\nEN-TETE MODIFIE\n" + std::string(200, 'm') + "\n", 4000, "IDX");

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

  // The backup is put in place by a write-back alone.
  testing::Outcome outcome = testing::run_tilmor(
      {.args = {typed}, .cwd = cwd, .input = "o\n", .platform = platform(), .edit = testing::edit::write(kEdited)});
  EXPECT_EQ(outcome.status, 0) << typed << outcome.err;
  EXPECT_EQ(outcome.err, testing::lines(platform(), c.said)) << typed;
  EXPECT_TRUE(testing::same_bytes(testing::read_file(mapping), kWritten));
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
    testing::Outcome outcome =
        testing::run_tilmor({.args = {name}, .cwd = dir.path(), .input = "o\n", .edit = testing::edit::write(kEdited)});
    EXPECT_EQ(outcome.status, 0) << name << outcome.err;
    EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "CARTE.BIN"), kWritten)) << name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "ZONE.TEP")) << name;
  }
}

TEST(BackupCopy, ALongestNameStillGetsItsBackup) {
  ScratchDir dir;
  const std::string name = std::string(251, 'Z') + ".MAP";  // 255 bytes, the most a name may have
  testing::write_file(dir / name, testing::mapping_bytes(kHeader, 4000, "IDX"));
  testing::Outcome outcome =
      testing::run_tilmor({.args = {name}, .cwd = dir.path(), .input = "o\n", .edit = testing::edit::write(kEdited)});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(testing::read_file(dir / (std::string(251, 'Z') + ".TEP")), kExported);
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

// The mapping file's identity as the backup's scratch names hold it.
std::string scratch_stem(const fs::path& mapping) {
  struct stat st;
  if (stat(mapping.c_str(), &st) != 0) return "?";
  char stem[64];
  std::snprintf(stem, sizeof stem, ".tilmor-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return stem;
}

// Where the system makes files with no name (Linux), a refusal of the first
// open of "./", the directory the backup's name gives when the mapping file
// is typed "./ZONE.MAP", makes the run stage its backup under a name.
#if TILMOR_HAVE_O_TMPFILE
const std::string kNamedBackup = "open@./:1:fail:EOPNOTSUPP";
#else
const std::string kNamedBackup = "";
#endif

struct KeptCase {
  const char* what;
  std::string input;
  std::string orders;                                               // for the editor; "" writes kEdited
  std::function<std::string(const fs::path& dir)> plant = nullptr;  // orders that need the directory
  int status = 1;
  bool written = false;  // the edit is written, and the backup replaced
  bool copied = false;   // the editor copied the edit over the mapping file
  Only only = Only::kBoth;
};

std::vector<KeptCase> kept_cases() {
  const std::string edited = testing::edit::write(kEdited);
  return {
      {"answered N", "n\n", edited, nullptr, 3},
      {"end of input", "", edited, nullptr, 3},
      {"a failed editor", "o\n", edited + testing::edit::exit_with(1)},
      {"a refused size", "o\n", testing::edit::write(std::string(50, 'c'))},
      // Windows lets no one else write the mapping file while the run holds it.
      {"a failed change check", "o\n", "",
       [](const fs::path& dir) { return testing::edit::write(kEdited) + testing::edit::snapshot(dir / "ZONE.MAP"); }, 1,
       false, true, Only::kPosix},
      {"a journal name already taken", "o\n", "",
       [](const fs::path& dir) {
         return testing::edit::write(kEdited) + testing::edit::touch(testing::journal_path(dir / "ZONE.MAP"));
       }},
      {"answered O", "o\n", edited, nullptr, 0, true},
  };
}

class BackupKept : public testing::Table<KeptCase> {};

// The backup is the header from before the last edit that was written: a
// run that writes nothing leaves it as it was, and nothing of its own copy.
TEST_P(BackupKept, UnlessTheEditIsWritten) {
  const KeptCase& c = row();
  ScratchDir dir;
  const std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(dir / "ZONE.MAP", bytes);
  testing::write_file(dir / "ZONE.TEP", kOldBackup);
  testing::Outcome outcome = testing::run_tilmor({.args = {"ZONE.MAP"},
                                                  .cwd = dir.path(),
                                                  .input = c.input,
                                                  .platform = platform(),
                                                  .edit = c.plant ? c.plant(dir.path()) : c.orders});
  EXPECT_EQ(outcome.status, c.status) << outcome.err;
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.TEP"), c.written ? kExported : kOldBackup));
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), c.written  ? kWritten
                                                                        : c.copied ? kEdited
                                                                                   : bytes));
  for (const std::string& name : names_in(dir.path())) {
    EXPECT_EQ(name.rfind(".tilmor-", 0), std::string::npos) << name;
  }
}

TILMOR_TABLE(BackupKept, kept_cases());

struct KilledCase {
  const char* what;
  bool named;  // the new backup waits under a name of its own
  Only only = Only::kBoth;
};

class KilledInTheEditor : public testing::Table<KilledCase> {};

// A run killed while its editor is open leaves the old backup, and at most
// its scratch copy, which the next run on the same file removes.
TEST_P(KilledInTheEditor, LeavesTheOldBackupAndNoScratchAfterTheNextRun) {
  const KilledCase& c = row();
  // A build without files with no name names every copy, unasked.
  if (!c.named && !on_windows() && kNamedBackup.empty()) GTEST_SKIP() << "this build names every backup's copy";
  ScratchDir dir;
  const std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(dir / "ZONE.MAP", bytes);
  testing::write_file(dir / "ZONE.TEP", kOldBackup);
  fs::create_directory(dir / "marks");
  testing::Invocation run{
      .args = {"./ZONE.MAP"},
      .cwd = dir.path(),
      .input = "o\n",
      .platform = platform(),
      .edit = testing::edit::touch(dir / "marks" / "STARTED") + testing::edit::wait_for(dir / "marks" / "GO")};
  if (c.named && !on_windows() && !kNamedBackup.empty()) {
    run.env = {{"TILMOR_FAULT", kNamedBackup}};
    run.preload = testing::kFaultLibrary;
  }
  {
    testing::Running running(run);
    ASSERT_TRUE(testing::wait_for_file(dir / "marks" / "STARTED", 60));
    running.kill(SIGKILL);
    running.wait();
    testing::write_file(dir / "marks" / "GO", "");
  }
  std::vector<std::string> scratch;
  for (const std::string& name : names_in(dir.path())) {
    if (name.rfind(".tilmor-", 0) == 0) scratch.push_back(name);
  }
  EXPECT_EQ(scratch.size(), c.named ? 1u : 0u);
  if (c.named && scratch.size() == 1) {
    EXPECT_EQ(testing::read_file(dir / scratch[0]), kExported);
    if (!on_windows()) {
      EXPECT_EQ(scratch[0].rfind(scratch_stem(dir / "ZONE.MAP") + "-", 0), 0u) << scratch[0];
    }
  }
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), kOldBackup);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);

  testing::Outcome next =
      testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "n\n", .platform = platform()});
  EXPECT_EQ(next.status, 3) << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), kOldBackup);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"TILMOR.TMP", "ZONE.MAP", "ZONE.TEP", "marks"}));
}

TILMOR_TABLE(KilledInTheEditor, std::vector<KilledCase>({
                                    {"with no name", false, Only::kPosix},
                                    {"under a name of its own", true},
                                }));

struct StrangerCase {
  const char* what;
  std::string suffix;  // after the mapping file's identity: the stranger's file's name
  bool named;          // the run stages its backup under a name
  Only only = Only::kPosix;
};

class StrangersScratch : public testing::Table<StrangerCase> {};

// Someone else's file at a name a run might stage its backup under is never
// removed, and stops no backup: the name a run draws no one can foresee.
TEST_P(StrangersScratch, NeitherStopsTheBackupNorIsRemoved) {
  TILMOR_NEED_OTHER_USERS();
  const StrangerCase& c = row();
  if (c.named && kNamedBackup.empty()) GTEST_SKIP() << "this build names every backup's copy";
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(kHeader, 4000, "IDX"));
  testing::write_file(dir / "ZONE.TEP", kOldBackup);
  const fs::path planted = dir / (scratch_stem(dir / "ZONE.MAP") + c.suffix);
  testing::write_file(planted, "LE FICHIER D'UN AUTRE\r\n");
  ASSERT_EQ(chown(planted.c_str(), testing::kStranger, testing::kStranger), 0);
  testing::Invocation run{
      .args = {"./ZONE.MAP"}, .cwd = dir.path(), .input = "o\n", .edit = testing::edit::write(kEdited)};
  if (c.named) {
    run.env = {{"TILMOR_FAULT", kNamedBackup}};
    run.preload = testing::kFaultLibrary;
  }
  testing::Outcome outcome = testing::run_tilmor(run);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), kWritten));
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), kExported);
  EXPECT_EQ(testing::read_file(planted), "LE FICHIER D'UN AUTRE\r\n");
  struct stat st;
  ASSERT_EQ(stat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kStranger);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"TILMOR.TMP", "ZONE.MAP", "ZONE.TEP", planted.filename().string()}));
}

TILMOR_TABLE(StrangersScratch,
             std::vector<StrangerCase>({
                 {"at the name tilmor 1.2 used", ".tmp", false, Only::kPosix},
                 {"at the name tilmor 1.2 used, staged under a name", ".tmp", true, Only::kPosix},
                 {"at a guessed scratch name", "-0000000000000000.tmp", true, Only::kPosix},
                 // The unnamed copy takes its scratch name only at the rename.
                 {"at a guessed scratch name, staged unnamed", "-0000000000000000.tmp", false, Only::kPosix},
             }));

// Of the files of ours beside the backup, a run removes only the scratch
// copies of this mapping file: not another file's, whose inode's digits
// start with this one's, nor names that no run makes.
TEST(BackupLeftOvers, OnlyThisFilesScratchCopiesGo) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(kHeader, 4000, "IDX"));
  testing::write_file(dir / "ZONE.TEP", kOldBackup);
  const std::string stem = scratch_stem(dir / "ZONE.MAP");
  const std::vector<std::string> gone = {stem + ".tmp", stem + "-0123456789abcdef.tmp"};
  const std::vector<std::string> kept = {stem + "4a.tmp", stem + "-.tmp", stem + "-notes.tmp"};
  for (const std::string& name : gone) testing::write_file(dir / name, kExported);
  for (const std::string& name : kept) testing::write_file(dir / name, kExported);
  testing::Outcome outcome = testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "n\n"});
  EXPECT_EQ(outcome.status, 3) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  std::set<std::string> expected = {"TILMOR.TMP", "ZONE.MAP", "ZONE.TEP"};
  expected.insert(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

struct AtTheNameCase {
  const char* what;
  std::function<void(const fs::path& dir)> make;  // what stands at ZONE.TEP
  std::string said;                               // its line, after "tilmor: ZONE.TEP: "; empty: replaced
  Only only = Only::kBoth;
  bool during_edit = false;  // made while the editor runs, after the first look
};

// A regular file that could be a header backup: CR LF line ends and no NUL.
std::string backup_like(std::size_t size) {
  std::string bytes;
  while (bytes.size() + 2 <= size) bytes += "\r\n";
  if (bytes.size() < size) bytes.insert(0, "x");
  return bytes;
}

std::vector<AtTheNameCase> at_the_name_cases() {
  const std::string kept = ", not a header backup; left as it is; this edit gets no backup";
  auto file = [](const std::string& bytes) {
    return [bytes](const fs::path& dir) { testing::write_file(dir / "ZONE.TEP", bytes); };
  };
  std::string user_data = std::string(1000, 'd') + std::string(107000, '\0');
  return {
      {"the user's own 108 kB file", file(user_data), "108,000 bytes with NUL bytes" + kept},
      {"a file too large", file(backup_like(120001)),
       "120,001 bytes, more than the 120,000 of any header backup" + kept},
      {"a file with one NUL", file("OFFSET INDEX: 4000\r\n" + std::string(1, '\0') + "\r\n"),
       "23 bytes with NUL bytes" + kept},
      {"a file with a lone line feed", file("OFFSET INDEX: 4000\r\nLIGNE\nFIN\r\n"),
       "31 bytes with a line feed that no carriage return comes before" + kept},
      {"a file that starts with a line feed", file("\nOFFSET INDEX: 4000\r\n"),
       "21 bytes with a line feed that no carriage return comes before" + kept},
      {"a directory",
       [](const fs::path& dir) {
         fs::create_directory(dir / "ZONE.TEP");
         testing::write_file(dir / "ZONE.TEP" / "DEDANS", kOldBackup);
       },
       "a directory" + kept},
      {"a FIFO", [](const fs::path& dir) { ASSERT_EQ(mkfifo((dir / "ZONE.TEP").c_str(), 0644), 0); },
       "not a regular file" + kept, Only::kPosix},
      {"a lone line feed just after eight bytes", file("ABCDEFGH\nIJ\r\n"),
       "13 bytes with a line feed that no carriage return comes before" + kept},
      {"the largest backup", file(backup_like(120000)), ""},
      {"a backup whose line ends straddle eight bytes", file(backup_like(1001)), ""},
      {"an empty file", file(""), ""},
      {"an old backup", file(kOldBackup), ""},
      // Wine shows a POSIX symbolic link as the file it leads to.
      {"a symbolic link", [](const fs::path& dir) { fs::create_symlink("VICTIME", dir / "ZONE.TEP"); }, "",
       Only::kPosix},
      {"a second name of a file", [](const fs::path& dir) { fs::create_hard_link(dir / "VICTIME", dir / "ZONE.TEP"); },
       ""},
      // The second look, just before the backup is put in place, judges
      // again what stands at the name now.
      {"a file with one NUL, put there during the edit", file("OFFSET INDEX: 4000\r\n" + std::string(1, '\0') + "\r\n"),
       "23 bytes with NUL bytes" + kept, Only::kBoth, true},
      {"a backup made write-protected during the edit",
       [](const fs::path& dir) {
         testing::write_file(dir / "ZONE.TEP", kOldBackup);
         fs::permissions(dir / "ZONE.TEP", fs::perms(0444));
       },
       "the backup could not be made: it is write-protected; the copy there is from an earlier run", Only::kPosix,
       true},
  };
}

class AtTheBackupName : public testing::Table<AtTheNameCase> {};

// Only what can go without losing anything is replaced by a backup: nothing,
// a link or one name of a file (never the file behind it), or a file that
// some tilmor could have made as a backup. Anything else is kept, with a
// line (before the editor starts, or once it has ended when it came during
// the edit), and the edit is written without a backup.
TEST_P(AtTheBackupName, OnlyWhatCouldBeABackupIsReplaced) {
  const AtTheNameCase& c = row();
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(kHeader, 4000, "IDX"));
  // The file behind a link or a second name, with a NUL byte: no backup.
  const std::string victim = "VICTIME" + std::string(1, '\0') + ", un fichier de l'utilisateur\n";
  testing::write_file(dir / "VICTIME", victim);
  if (!c.during_edit) c.make(dir.path());
  fs::create_directory(dir / "marks");
  testing::Running run({.args = {"ZONE.MAP"},
                        .cwd = dir.path(),
                        .input = "o\n",
                        .platform = platform(),
                        .edit = testing::edit::touch(dir / "marks" / "STARTED") +
                                testing::edit::wait_for(dir / "marks" / "GO") + testing::edit::write(kEdited)});
  ASSERT_TRUE(testing::wait_for_file(dir / "marks" / "STARTED", 60));
  if (c.during_edit) c.make(dir.path());
  const bool directory = fs::is_directory(fs::symlink_status(dir / "ZONE.TEP"));
  const bool regular = fs::is_regular_file(fs::symlink_status(dir / "ZONE.TEP"));
  const std::string before = regular ? testing::read_file(dir / "ZONE.TEP") : "";
  testing::write_file(dir / "marks" / "GO", "");
  ASSERT_TRUE(run.ends_within(60)) << "the run blocked";
  testing::Outcome outcome = run.wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), kWritten));
  EXPECT_EQ(testing::read_file(dir / "VICTIME"), victim);
  if (c.said.empty()) {
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(fs::is_symlink(dir / "ZONE.TEP"));
    EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), kExported);
  } else {
    EXPECT_EQ(outcome.err, testing::lines(platform(), "tilmor: ZONE.TEP: " + c.said + "\n"));
    if (directory) {
      EXPECT_EQ(testing::read_file(dir / "ZONE.TEP" / "DEDANS"), kOldBackup);
    } else if (regular) {
      EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.TEP"), before));
    } else {
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "ZONE.TEP")));
    }
  }
  for (const std::string& name : names_in(dir.path())) {
    EXPECT_EQ(name.rfind(".tilmor-", 0), std::string::npos) << name;
  }
}

TILMOR_TABLE(AtTheBackupName, at_the_name_cases());

struct StrangersBackupCase {
  const char* what;
  std::function<void(const fs::path& at)> make;  // made as root, then given to the stranger
  std::string stands;                            // as the line says it
  bool during = false;                           // made while the editor runs, after the first look
  Only only = Only::kPosix;
};

class StrangersBackupName : public testing::Table<StrangersBackupCase> {};

// What someone who could not have written the mapping file put at the
// backup's name is theirs, not an earlier run's copy: it is not replaced,
// even where the run could replace it (a link of theirs included), and the
// line names its owner. The edit is written without a backup.
TEST_P(StrangersBackupName, IsNotReplacedAndItsOwnerIsNamed) {
  const StrangersBackupCase& c = row();
  TILMOR_NEED_OTHER_USERS();
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(kHeader, 4000, "IDX"));
  const fs::path at = dir / "ZONE.TEP";
  struct stat before;
  std::string bytes;
  auto plant = [&] {
    c.make(at);
    ASSERT_EQ(lchown(at.c_str(), testing::kStranger, testing::kStranger), 0);
    ASSERT_EQ(lstat(at.c_str(), &before), 0);
    bytes = S_ISREG(before.st_mode) ? testing::read_file(at) : "";
  };
  if (!c.during) plant();
  if (HasFatalFailure()) return;
  ScratchDir marks;
  testing::Running running(
      {.args = {"ZONE.MAP"},
       .cwd = dir.path(),
       .input = "o\n",
       .edit = (c.during ? testing::edit::touch(marks / "EDITING") + testing::edit::wait_for(marks / "PLANTED") : "") +
               testing::edit::write(kEdited)});
  if (c.during) {
    const bool editing = testing::wait_for_file(marks / "EDITING");
    if (editing) plant();
    testing::write_file(marks / "PLANTED", "");  // even so: the editor is never left waiting
    ASSERT_TRUE(editing);
  }
  testing::Outcome outcome = running.wait();
  if (HasFatalFailure()) return;
  EXPECT_EQ(outcome.err, "tilmor: ZONE.TEP: " + c.stands + ", owned by uid " + std::to_string(testing::kStranger) +
                             "; not replaced; this edit gets no backup\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), kWritten));
  struct stat after;
  ASSERT_EQ(lstat(at.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "left as it was";
  EXPECT_EQ(after.st_uid, testing::kStranger);
  EXPECT_EQ(S_ISREG(after.st_mode) ? testing::read_file(at) : "", bytes);
  for (const std::string& name : names_in(dir.path())) {
    EXPECT_EQ(name.rfind(".tilmor-", 0), std::string::npos) << name;
  }
}

TILMOR_TABLE(StrangersBackupName,
             std::vector<StrangersBackupCase>({
                 // Bytes any tilmor could have made as a backup: not an earlier run's all the same.
                 {"a file like a backup", [](const fs::path& at) { testing::write_file(at, kOldBackup); }, "a file"},
                 // Theirs before it is write-protected: not "the copy there is from an earlier run".
                 {"a write-protected file like a backup",
                  [](const fs::path& at) {
                    testing::write_file(at, kOldBackup);
                    fs::permissions(at, fs::perms(0444));
                  },
                  "a file"},
                 {"a symbolic link", [](const fs::path& at) { fs::create_symlink("AILLEURS", at); },
                  "not a regular file"},
                 {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, "not a regular file"},
                 {"a directory", [](const fs::path& at) { fs::create_directory(at); }, "a directory"},
                 // Where the first look found nothing: the second one, just before the rename, sees it.
                 {"a file like a backup made during the edit",
                  [](const fs::path& at) { testing::write_file(at, kOldBackup); }, "a file", true},
                 {"a symbolic link made during the edit",
                  [](const fs::path& at) { fs::create_symlink("AILLEURS", at); }, "not a regular file", true},
             }));

// The backup's scratch name holds the mapping file's identity: the lines
// below show it as @SCRATCH@.
std::string scratch_named(const std::string& err) {
  static const std::regex scratch(R"(\.tilmor-[0-9a-f]+-[0-9a-f]+-[0-9a-f]{16}\.tmp)");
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

// The faults below that hit the new backup's copy: where it has no name
// (Linux), the open of its directory ("./", as "./ZONE.MAP" gives it) and
// the run's second write (the first is TILMOR.TMP's); else its scratch name.
#if TILMOR_HAVE_O_TMPFILE
const std::string kCopyOpen = "open@./:1";
const std::string kCopyWrite = "write:2";
const std::string kCopyCreated = "its new copy in ./";
const std::string kCopyWritten = "its new copy";
#else
const std::string kCopyOpen = "open@.tmp:1";
const std::string kCopyWrite = "write@.tmp:1";
const std::string kCopyCreated = "./@SCRATCH@";
const std::string kCopyWritten = "./@SCRATCH@";
#endif

std::vector<NotMadeCase> not_made_cases() {
  auto old_backup = [](testing::Platform, const fs::path& dir) { testing::write_file(dir / "ZONE.TEP", kOldBackup); };
  const std::string not_made = "./ZONE.TEP: the backup could not be made: ";
  const std::string earlier = "; the copy there is from an earlier run";
  return {
      {"a name without an extension", [](testing::Platform, const fs::path&) {},
       "NODOT: a name without an extension gets no backup", "", "", false, "NODOT"},
      {"a write-protected backup",
       [](testing::Platform platform, const fs::path& dir) {
         testing::write_file(dir / "ZONE.TEP", kOldBackup);
         testing::make_read_only(platform, dir / "ZONE.TEP");
       },
       not_made + "it is write-protected" + earlier, "", "", false, "./ZONE.MAP"},
      {"a directory that is not writable", old_backup,
       not_made + "cannot create " + kCopyCreated + ": Permission denied" + earlier, "", kCopyOpen + ":fail:EACCES",
       false, "./ZONE.MAP", Only::kPosix},
      {"a directory that is not writable, and no backup before", [](testing::Platform, const fs::path&) {},
       not_made + "cannot create " + kCopyCreated + ": Permission denied; there is no backup", "",
       kCopyOpen + ":fail:EACCES", false, "./ZONE.MAP", Only::kPosix},
      {"a full disk", old_backup, not_made + "cannot write " + kCopyWritten + ": No space left on device" + earlier, "",
       kCopyWrite + ":fail:ENOSPC", false, "./ZONE.MAP", Only::kPosix},
      // The new copy's sync is the run's first.
      {"the new copy's sync", old_backup, not_made + "cannot sync " + kCopyWritten + ": Input/output error" + earlier,
       "", "fsync:1:fail:EIO", false, "./ZONE.MAP", Only::kPosix},
      {"no random source", old_backup,
       not_made + "no random name for its new copy: No such file or directory" + earlier, "",
       std::string(kNamedBackup.empty() ? "" : kNamedBackup + ",") + "open@/dev/urandom:1:fail:ENOENT", false,
       "./ZONE.MAP", Only::kPosix},
  };
}

class BackupNotMade : public testing::Table<NotMadeCase> {};

// Said before the editor starts; the edit is then written as always, and
// the old backup stays.
TEST_P(BackupNotMade, IsSaidAndTheOldOneStays) {
  const NotMadeCase& c = row();
  if (c.fault.find("urandom") != std::string::npos && TILMOR_HAVE_GETRANDOM) {
    GTEST_SKIP() << "this build takes its random names from getrandom";
  }
  ScratchDir dir;
  const std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(dir / c.name, bytes);
  c.prepare(platform(), dir.path());
  const std::string before = testing::is_present(dir / "ZONE.TEP") ? testing::read_file(dir / "ZONE.TEP") : "";
  fs::create_directory(dir / "marks");
  testing::Invocation run{.args = {c.name},
                          .cwd = dir.path(),
                          .input = "o\n",
                          .platform = platform(),
                          .edit = testing::edit::touch(dir / "marks" / "EDITED") + testing::edit::write(kEdited)};
  if (!c.fault.empty()) {
    run.env = {{"TILMOR_FAULT", c.fault}};
    run.preload = testing::kFaultLibrary;
  }
  testing::Outcome outcome = testing::run_tilmor(run);
  EXPECT_EQ(scratch_named(outcome.err),
            testing::lines(platform(),
                           "tilmor: " + (on_windows() && !c.windows_said.empty() ? c.windows_said : c.said) + "\n"));
  EXPECT_EQ(outcome.status, 0) << "the edit is written";
  EXPECT_TRUE(testing::is_present(dir / "marks" / "EDITED")) << "the editor ran";
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / c.name), kWritten));
  EXPECT_EQ(testing::is_present(dir / "ZONE.TEP") ? testing::read_file(dir / "ZONE.TEP") : "", before);
  // No scratch file is left.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".tilmor-", 0), std::string::npos) << entry.path();
  }
}

TILMOR_TABLE(BackupNotMade, not_made_cases());

// A copy staged under a name is placed only while it is still the file
// this run wrote there: one put in its place during the edit is someone
// else's, neither placed nor removed.
TEST(BackupPlaced, AScratchCopyReplacedDuringTheEditIsLeftAlone) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(kHeader, 4000, "IDX"));
  testing::write_file(dir / "ZONE.TEP", kOldBackup);
  fs::create_directory(dir / "marks");
  testing::Invocation run{.args = {"./ZONE.MAP"},
                          .cwd = dir.path(),
                          .input = "o\n",
                          .edit = testing::edit::touch(dir / "marks" / "STARTED") +
                                  testing::edit::wait_for(dir / "marks" / "GO") + testing::edit::write(kEdited)};
  if (!kNamedBackup.empty()) {
    run.env = {{"TILMOR_FAULT", kNamedBackup}};
    run.preload = testing::kFaultLibrary;
  }
  testing::Running running(run);
  ASSERT_TRUE(testing::wait_for_file(dir / "marks" / "STARTED", 60));
  std::string scratch;
  for (const std::string& name : names_in(dir.path())) {
    if (name.rfind(".tilmor-", 0) == 0) scratch = name;
  }
  ASSERT_FALSE(scratch.empty()) << "no copy staged under a name";
  fs::remove(dir / scratch);
  testing::write_file(dir / scratch, "UN AUTRE FICHIER\r\n");
  testing::write_file(dir / "marks" / "GO", "");
  ASSERT_TRUE(running.ends_within(60)) << "the run blocked";
  testing::Outcome outcome = running.wait();
  EXPECT_EQ(scratch_named(outcome.err),
            "tilmor: ./ZONE.TEP: the backup could not be made: ./@SCRATCH@ is no longer the copy this run made; the "
            "copy there is from an earlier run\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "ZONE.MAP"), kWritten));
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), kOldBackup);
  EXPECT_EQ(testing::read_file(dir / scratch), "UN AUTRE FICHIER\r\n");
}

// A backup whose directory is not the journal's (the mapping file is
// reached through a link in another directory) has its directory synced on
// its own, after the journal's; a failure there is said, the edit written.
TEST(BackupPlaced, BesideALinkItsDirectoryIsSyncedOnItsOwn) {
  ScratchDir dir;
  fs::create_directory(dir / "DATA");
  fs::create_directory(dir / "WORK");
  testing::write_file(dir / "DATA" / "REAL.MAP", testing::mapping_bytes(kHeader, 4000, "IDX"));
  fs::create_symlink("../DATA/REAL.MAP", dir / "WORK" / "ZONE.MAP");
  ScratchDir aside;
  // The syncs of a confirmed edit: the new copy, the journal, the journal's
  // directory, the backup's, the region.
  testing::Outcome outcome = testing::run_tilmor(
      {.args = {"ZONE.MAP"},
       .cwd = dir / "WORK",
       .env = {{"TILMOR_FAULT", "fsync:4:fail:EIO"}, {"TILMOR_FAULT_LOG", (aside / "LOG").string()}},
       .input = "o\n",
       .edit = testing::edit::write(kEdited),
       .preload = testing::kFaultLibrary});
  EXPECT_EQ(outcome.err,
            "tilmor: ZONE.TEP: the new backup is in place but may not survive a power cut: cannot sync its directory: "
            "Input/output error\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir / "DATA" / "REAL.MAP"), kWritten));
  EXPECT_EQ(testing::read_file(dir / "WORK" / "ZONE.TEP"), kExported);
  // Both directories were synced, the journal's before the backup's.
  const std::string log = testing::read_file(aside / "LOG");
  std::size_t data = log.find("dirsync\n" + fs::canonical(dir / "DATA").string());
  std::size_t work = log.find("dirsync\n" + fs::canonical(dir / "WORK").string());
  EXPECT_NE(data, std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(work, std::string::npos) << "the failed sync is not logged";
}

}  // namespace
}  // namespace tilmor
