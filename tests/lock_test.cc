// SPDX-License-Identifier: MIT
// Runs that meet: one run at a time on a mapping file, whatever name it is
// reached by, and one run at a time in a directory, on both platforms. The
// first run's editor waits on a marker file while the second run is made.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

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

const std::string kEdited =
    "OFFSET INDEX: 4000\r\nEdition de la premiere execution\r\n" + std::string(120, '-') + "\r\n";

std::string mapping(const std::string& title) {
  return testing::mapping_bytes(title + "\n" + testing::header_text(4000), 4000, "INDEX " + title);
}

std::string written(const std::string& index_of) {
  std::string text = kEdited;
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
  return testing::mapping_bytes(text, 4000, "INDEX " + index_of);
}

std::string exported(const std::string& title) {
  std::string text = title + "\n" + testing::header_text(4000);
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\r\n");
  return text;
}

// The first run's editor (the stand-in): says it has started (STARTED in
// `marks`), waits for GO, then puts kEdited in place of the file it edits.
std::string waiting_orders(const fs::path& marks) {
  fs::create_directories(marks);
  return testing::edit::touch(marks / "STARTED") + testing::edit::wait_for(marks / "GO") +
         testing::edit::write(kEdited);
}

// The first run, on `name` in `cwd`, with its editor open once started() is true.
struct FirstRun {
  fs::path marks;
  testing::Running run;
  FirstRun(Platform platform, const fs::path& cwd, const std::string& name, const fs::path& marks_dir,
           const std::string& orders = "")
      : marks(marks_dir),
        run({.args = {name},
             .cwd = cwd,
             .input = "o\n",
             .platform = platform,
             .edit = orders.empty() ? waiting_orders(marks_dir) : orders}) {}
  bool started() { return testing::wait_for_file(marks / "STARTED", 60); }
  testing::Outcome finish() {
    testing::write_file(marks / "GO", "");
    return run.wait();
  }
};

testing::Outcome second_run(Platform platform, const fs::path& cwd, const std::string& name) {
  return testing::run_tilmor({.args = {name}, .cwd = cwd, .input = "o\n", .platform = platform});
}

// Whether a process that is not our child (so cannot be waited for) has
// ended, or become a zombie, within `seconds`; if not, it is killed.
bool ends_within(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    // The state follows the command's name in parentheses.
    std::ifstream file(stat);
    std::string line;
    std::getline(file, line);
    const std::size_t state = line.rfind(") ");
    if (line.empty() || state == std::string::npos || line.compare(state + 2, 1, "Z") == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The names in `dir` once they are `expected`, or after `seconds`: a killed
// Windows run's files are closed (and its lock file deleted) by the Wine
// server a moment after the kill.
std::set<std::string> names_once(const fs::path& dir, const std::set<std::string>& expected, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::set<std::string> names = names_in(dir);
  while (names != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    names = names_in(dir);
  }
  return names;
}

struct DirectoryCase {
  const char* what;
  std::string first;  // the file the first run holds; the second run takes the other one
  Only only = Only::kBoth;
  bool lock_left = false;  // a TILMOR.LCK of ours is there before: Windows holds that one
};

class DirectoryLock : public testing::Table<DirectoryCase> {};

TEST_P(DirectoryLock, ASecondRunInTheDirectoryIsRefusedBeforeItTouchesAnything) {
  const std::string first = row().first;
  const std::string second = first == "A" ? "B" : "A";
  ScratchDir dir;
  testing::write_file(dir / "A.MAP", mapping("A"));
  testing::write_file(dir / "B.MAP", mapping("B"));
  testing::write_file(dir / "B.TEP", "ancienne sauvegarde de B");
  const std::string second_backup = testing::read_file(dir / (second + ".TEP"));
  if (row().lock_left) testing::write_file(dir / "TILMOR.LCK", "");

  FirstRun one(platform(), dir.path(), first + ".MAP", dir / "marks");
  ASSERT_TRUE(one.started());
  testing::Outcome refused = second_run(platform(), dir.path(), second + ".MAP");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, testing::lines(platform(),
                                        "tilmor: TILMOR.TMP: the current directory is locked by another process, as "
                                        "another tilmor run in it locks it\n"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(testing::read_file(dir / (second + ".MAP")), mapping(second));
  EXPECT_EQ(testing::read_file(dir / (second + ".TEP")), second_backup);
  EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), exported(first));
  // The first run's new backup waits for its yes.
  EXPECT_EQ(testing::is_present(dir / (first + ".TEP")) ? testing::read_file(dir / (first + ".TEP")) : "",
            first == "B" ? "ancienne sauvegarde de B" : "");

  testing::Outcome done = one.finish();
  EXPECT_EQ(testing::read_file(dir / (first + ".TEP")), exported(first));
  EXPECT_EQ(done.out, testing::printed(platform(), said::kQuestion + said::naming(said::kModified, first + ".MAP")));
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(testing::read_file(dir / (first + ".MAP")), written(first));
  EXPECT_EQ(testing::read_file(dir / (second + ".MAP")), mapping(second));
  // No lock file or scratch copy is left, but the lock file that was there.
  std::set<std::string> left{"A.MAP", "B.MAP", "B.TEP", first + ".TEP", "TILMOR.TMP", "marks"};
  if (row().lock_left) left.insert("TILMOR.LCK");
  EXPECT_EQ(names_in(dir.path()), left);
}

TILMOR_TABLE(DirectoryLock, std::vector<DirectoryCase>({{"A first", "A"},
                                                        {"B first", "B"},
                                                        {"a lock file left there", "A", Only::kBoth, true}}));

struct FileCase {
  const char* what;
  std::string name;  // as the second run, in OTHER/, types it ('/' is '\' on Windows)
  std::function<void(const ScratchDir&)> make;
  Only only = Only::kBoth;
};

class FileLock : public testing::Table<FileCase> {};

TEST_P(FileLock, ASecondRunOnTheFileIsRefusedWhateverNameItUses) {
  const FileCase& c = row();
  std::string name = c.name;
  if (on_windows()) std::replace(name.begin(), name.end(), '/', '\\');
  ScratchDir dir;
  fs::create_directories(dir / "FIRST");
  fs::create_directories(dir / "OTHER");
  testing::write_file(dir / "FIRST" / "ZONE.MAP", mapping("Z"));
  c.make(dir);

  FirstRun one(platform(), dir / "FIRST", "ZONE.MAP", dir / "marks");
  ASSERT_TRUE(one.started());
  testing::Outcome refused = second_run(platform(), dir / "OTHER", name);
  EXPECT_EQ(refused.out, testing::printed(platform(), said::naming(said::kNotFoundOrProtected, name)));
  EXPECT_EQ(
      refused.err,
      testing::lines(platform(), "tilmor: " + name + ": locked by another process, as another tilmor run locks it\n"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(testing::is_present(dir / "OTHER" / "TILMOR.TMP"));
  EXPECT_EQ(testing::read_file(dir / "FIRST" / "ZONE.MAP"), mapping("Z"));

  testing::Outcome done = one.finish();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(testing::read_file(dir / "FIRST" / "ZONE.MAP"), written("Z"));
}

TILMOR_TABLE(FileLock,
             std::vector<FileCase>({
                 {"the same file from another directory", "../FIRST/ZONE.MAP", [](const ScratchDir&) {}},
                 {"a hard link", "LIEN.MAP",
                  [](const ScratchDir& d) {
                    fs::create_hard_link(d / "FIRST" / "ZONE.MAP", d / "OTHER" / "LIEN.MAP");
                  }},
                 {"a symbolic link", "SYM.MAP",
                  [](const ScratchDir& d) { fs::create_symlink("../FIRST/ZONE.MAP", d / "OTHER" / "SYM.MAP"); }},
             }));

struct KillCase {
  const char* what;
  Only only = Only::kBoth;
};

class KilledRun : public testing::Table<KillCase> {};

TEST_P(KilledRun, HoldsNothingAndLeavesNothing) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", mapping("Z"));
  {
    // The editor only waits: if it outlives the run (Wine may start it
    // outside the run's process group), GO lets it end having done nothing.
    fs::create_directories(dir / "marks");
    FirstRun one(platform(), dir.path(), "ZONE.MAP", dir / "marks",
                 testing::edit::touch(dir / "marks" / "STARTED") + testing::edit::wait_for(dir / "marks" / "GO"));
    ASSERT_TRUE(one.started());
    one.run.kill(SIGKILL);
    EXPECT_EQ(one.run.wait().status, 128 + SIGKILL);
    testing::write_file(dir / "marks" / "GO", "");
  }
  // The new backup never got its name: nothing of it is left where it can
  // have none (O_TMPFILE), or its scratch copy, which the next run removes.
  std::set<std::string> left = names_in(dir.path());
  std::string scratch;
  for (const std::string& name : left) {
    if (name.rfind(".tilmor-", 0) == 0) scratch = name;
  }
  EXPECT_EQ(!scratch.empty(), on_windows() || !TILMOR_HAVE_O_TMPFILE) << scratch;
  std::set<std::string> killed{"TILMOR.TMP", "ZONE.MAP", "marks"};
  if (!scratch.empty()) killed.insert(scratch);
  EXPECT_EQ(names_once(dir.path(), killed, 10), killed);
  const std::set<std::string> expected{"TILMOR.TMP", "ZONE.MAP", "ZONE.TEP", "marks"};

  testing::Outcome next = testing::run_tilmor({.args = {"ZONE.MAP"},
                                               .cwd = dir.path(),
                                               .input = "o\n",
                                               .platform = platform(),
                                               .edit = testing::edit::write(kEdited)});
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), written("Z"));
  EXPECT_EQ(names_in(dir.path()), expected);
}

TILMOR_TABLE(KilledRun, std::vector<KillCase>({{"killed with its editor open"}}));

// Windows opens the mapping file sharing read only: while the run holds it,
// no other program may write, rename, delete or append to it. (A POSIX lock
// binds tilmor runs only.)
struct OtherWriterCase {
  const char* what;
  Only only = Only::kWindows;
};

class NoOtherWriter : public testing::Table<OtherWriterCase> {};

TEST_P(NoOtherWriter, DuringTheEdit) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", mapping("Z"));
  testing::write_file(dir / "OTHER.MAP", "OTHER\r\n");
  testing::write_file(dir / "NEW.BIN", kEdited);
  // An EDIT.CMD in the current directory is what cmd.exe finds first.
  testing::write_file(dir / "EDIT.CMD",
                      "@echo off\r\n"
                      "copy /B /Y OTHER.MAP ZONE.MAP >NUL 2>NUL\r\n"
                      "ren ZONE.MAP RENAMED.MAP >NUL 2>NUL\r\n"
                      "del ZONE.MAP >NUL 2>NUL\r\n"
                      ">>ZONE.MAP echo APPENDED 2>NUL\r\n"
                      "copy /B /Y NEW.BIN TILMOR.TMP >NUL\r\n");
  testing::Outcome outcome =
      testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "o\n", .platform = platform()});
  EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion + said::naming(said::kModified, "ZONE.MAP")));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), written("Z"));
  EXPECT_FALSE(testing::is_present(dir / "RENAMED.MAP"));
}

TILMOR_TABLE(NoOtherWriter, std::vector<OtherWriterCase>({{"replace rename delete append"}}));

// The locks bind every process: one that anyone who can read the mapping
// file or the directory takes (flock -s ZONE.MAP, flock DIR) keeps runs out
// as another run would, and the line does not call it a tilmor run.
struct HeldCase {
  const char* what;
  bool directory;  // else the mapping file
  int kind;        // LOCK_SH or LOCK_EX
  Only only = Only::kPosix;
};

class HeldByAnotherProcess : public testing::Table<HeldCase> {};

TEST_P(HeldByAnotherProcess, KeepsTheRunOutAndIsSaidToBeAnotherProcesss) {
  const HeldCase& c = row();
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", mapping("Z"));
  const fs::path held = c.directory ? dir.path() : dir / "ZONE.MAP";
  int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, c.kind | LOCK_NB), 0);
  testing::Outcome refused = second_run(platform(), dir.path(), "ZONE.MAP");
  close(fd);
  EXPECT_EQ(refused.out,
            c.directory ? "" : testing::printed(platform(), said::naming(said::kNotFoundOrProtected, "ZONE.MAP")));
  EXPECT_EQ(refused.err, c.directory ? "tilmor: TILMOR.TMP: the current directory is locked by another process, as "
                                       "another tilmor run in it locks it\n"
                                     : "tilmor: ZONE.MAP: locked by another process, as another tilmor run locks it\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), mapping("Z"));
  EXPECT_FALSE(testing::is_present(dir / "TILMOR.TMP"));

  testing::Outcome after = second_run(platform(), dir.path(), "ZONE.MAP");
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(after.status, 0) << "once the lock is let go";
}

TILMOR_TABLE(HeldByAnotherProcess, std::vector<HeldCase>({
                                       {"a reader's shared lock on the mapping file", false, LOCK_SH},
                                       {"a reader's lock on the directory", true, LOCK_EX},
                                       {"a reader's shared lock on the directory", true, LOCK_SH},
                                   }));

// What stands at TILMOR.LCK before a run: POSIX locks the directory itself
// and never looks at it; Windows holds a lock file there, made new and
// deleted as the run ends, and holds one it finds only when it could be a
// lock of a run of ours, never following or deleting it.
struct FoundLockCase {
  const char* what;
  std::function<void(const ScratchDir&)> make;
  std::string refused;      // Windows: what is said of it, the run stopped; empty: the run goes on
  bool needs_root = false;  // to give a file away
  Only only = Only::kBoth;
};

class FoundLock : public testing::Table<FoundLockCase> {};

TEST_P(FoundLock, IsNeverDeletedAndHeldOnlyWhenItCouldBeOurs) {
  const FoundLockCase& c = row();
  if (c.needs_root) TILMOR_NEED_OTHER_USERS();
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", mapping("Z"));
  c.make(dir);
  std::map<std::string, std::string> before;
  for (const std::string& name : names_in(dir.path())) {
    before[name] = fs::is_regular_file(dir / name) ? testing::read_file(dir / name) : "";
  }

  testing::Outcome outcome =
      testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "n\n", .platform = platform()});
  const std::string refused = on_windows() ? c.refused : "";
  if (refused.empty()) {
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion));
    EXPECT_EQ(outcome.status, 3);
  } else {
    EXPECT_EQ(
        outcome.err,
        testing::lines(platform(), "tilmor: TILMOR.LCK: " + testing::as_said(platform(), refused) +
                                       "; not used as the lock of this directory, left as it is, nothing done\n"));
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_FALSE(testing::is_present(dir / "TILMOR.TMP"));
  }
  // Nothing that was there is gone or changed, a link's target included.
  for (const auto& [name, bytes] : before) {
    EXPECT_TRUE(testing::is_present(dir / name)) << name;
    if (fs::is_regular_file(dir / name)) {
      EXPECT_EQ(testing::read_file(dir / name), bytes) << name;
    }
  }
}

// Wine shows a POSIX symbolic link as the file it leads to, and a file of
// any other user as S-1-5-7's.
TILMOR_TABLE(FoundLock, std::vector<FoundLockCase>({
                            {"another user's file",
                             [](const ScratchDir& d) {
                               testing::write_file(d / "TILMOR.LCK", "");
                               ASSERT_EQ(chown((d / "TILMOR.LCK").c_str(), testing::kStranger, testing::kStranger), 0);
                             },
                             "owned by {stranger}, {could not write ZONE.MAP}", true},
                            {"a symbolic link to another user's file",
                             [](const ScratchDir& d) {
                               testing::write_file(d / "VICTIME", "le fichier d'un autre\n");
                               ASSERT_EQ(chown((d / "VICTIME").c_str(), testing::kStranger, testing::kStranger), 0);
                               fs::create_symlink("VICTIME", d / "TILMOR.LCK");
                             },
                             "owned by {stranger}, {could not write ZONE.MAP}", true},
                            {"a symbolic link to a file of ours",
                             [](const ScratchDir& d) {
                               testing::write_file(d / "MIEN", "un fichier a nous\n");
                               fs::create_symlink("MIEN", d / "TILMOR.LCK");
                             },
                             ""},
                            {"a lock file of ours left there",
                             [](const ScratchDir& d) { testing::write_file(d / "TILMOR.LCK", ""); }, ""},
                            {"a file others may write",
                             [](const ScratchDir& d) {
                               testing::write_file(d / "TILMOR.LCK", "");
                               fs::permissions(d / "TILMOR.LCK", fs::perms(0646));
                             },
                             "{mode 0646} lets others than its owner, {me}, write it"},
                            {"a hard link to a file of ours",
                             [](const ScratchDir& d) {
                               testing::write_file(d / "MIEN", "un fichier a nous\n");
                               fs::create_hard_link(d / "MIEN", d / "TILMOR.LCK");
                             },
                             "has 2 names (hard links), so it may be someone else's file, owned by {me}"},
                            {"a directory", [](const ScratchDir& d) { fs::create_directory(d / "TILMOR.LCK"); },
                             "not a regular file, owned by {me}"},
                        }));

TEST(Lock, AnEditorLeftRunningKeepsNoLock) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", mapping("Z"));
  // The editor leaves a process behind that lives on after the run, with
  // every descriptor it inherited. It names itself in LINGERS (written whole
  // before the name appears), so that the test can wait for it to end.
  testing::write_file(dir / "edit.sh",
                      "d=$(dirname \"$0\")\n"
                      "sh -c 'echo $$ >\"$1/LINGERS.new\"; mv \"$1/LINGERS.new\" \"$1/LINGERS\";"
                      " while [ ! -e \"$1/GO\" ]; do sleep 0.01; done' sh \"$d\" &\n");
  testing::Outcome first = testing::run_tilmor({.args = {"ZONE.MAP"},
                                                .cwd = dir.path(),
                                                .env = {{"EDITOR", "sh " + (dir / "edit.sh").string()}},
                                                .input = "n\n"});
  EXPECT_EQ(first.status, 3);
  ASSERT_TRUE(testing::wait_for_file(dir / "LINGERS"));

  testing::write_file(dir / "EDITED", kEdited);
  testing::Outcome second =
      testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .env = {{"EDITOR", "cp EDITED"}}, .input = "o\n"});
  testing::write_file(dir / "GO", "");
  EXPECT_TRUE(ends_within(std::stoi(testing::read_file(dir / "LINGERS")), 10));
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), written("Z"));
}

}  // namespace
}  // namespace tilmor
