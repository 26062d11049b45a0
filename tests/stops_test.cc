// SPDX-License-Identifier: MIT
// What standard error says when a run stops without a catalogue message
// (how the editor ended is in editor_run_test.cc).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

using testing::cp850;
using testing::Only;
using testing::Platform;
using testing::ScratchDir;

// Brings tilmor to a stop in many ways and checks that standard error gives the reason in one
// line, that the status is 1 and that the mapping file keeps its bytes. In the first table a hook
// changes the scratch directory or the planned invocation just before the run, so that one test
// body serves failing calls, odd names, special files and a lost export. The second table needs
// root, as it puts a file of one user in the way of a run by another. These bytes are the mapping
// file for both and the value it is compared with afterwards.
const std::string kMapping = testing::mapping_bytes(testing::header_text(4000, 20), 4000, "IDX");

struct StopCase {
  const char* what;
  // Gets the invocation by reference after the defaults are set, so it can replace the arguments,
  // the program, the edit or the limits as well as change files.
  std::function<void(Platform, const ScratchDir&, testing::Invocation&)> prepare;
  // Empty where the run stops before it has anything to print there; the special files and the
  // lost export do produce a message.
  std::string out;  // as a UTF-8 reader sees it
  std::string err;
  std::string windows_err = "";  // where the system's words differ: Windows' own (as Wine gives them)
  Only only = Only::kBoth;
};

std::vector<StopCase> stop_cases() {
  return {
      {"TILMOR.TMP cannot be removed",
       [](Platform platform, const ScratchDir& dir, testing::Invocation&) {
         testing::write_file(dir / "TILMOR.TMP", "ancien");
         // Protected after it is written, as the write could be refused the other way round.
         testing::make_read_only(platform, dir / "TILMOR.TMP");
       },
       "", "tilmor: TILMOR.TMP: cannot be removed: Permission denied\n",
       "tilmor: TILMOR.TMP: cannot be removed: Access denied\n"},
      {"TILMOR.TMP cannot be created",
       [](Platform, const ScratchDir& dir, testing::Invocation& run) {
         // The current directory is gone by the time tilmor starts.
         run.args = {"-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" \"$1\"", TILMOR_BINARY,
                     (dir / "ZONE.MAP").string()};
         // With -c, the shell takes the argument after the script as $0 and the next one as $1,
         // here the program and the mapping file. The path goes through the scratch directory
         // because a bare name cannot be found from a removed directory. exec puts tilmor in the
         // shell's place, so the status is its own.
         run.program = "/bin/sh";
       },
       "", "tilmor: TILMOR.TMP: cannot be created: No such file or directory\n", "", Only::kPosix},
      {"TILMOR.TMP cannot be written",
       // Room for the lines on standard error, not for the header.
       [](Platform, const ScratchDir&, testing::Invocation& run) { run.file_size_limit = 300; }, "",
       "tilmor: TILMOR.TMP: cannot be written: File too large\n", "", Only::kPosix},
      {"the mapping file is TILMOR.TMP",
       [](Platform, const ScratchDir& dir, testing::Invocation& run) {
         // The mapping file now has the name that a run replaces. The test finds it there when it
         // compares the bytes at the end.
         std::filesystem::rename(dir / "ZONE.MAP", dir / "TILMOR.TMP");
         run.args = {"TILMOR.TMP"};
       },
       "", "tilmor: TILMOR.TMP: is TILMOR.TMP itself, the file that every run replaces; copy it to another name\n"},
      {"a name with a line feed and an escape byte",
       [](Platform, const ScratchDir& dir, testing::Invocation& run) {
         // Printed raw, this name would start a second line that looks like one of tilmor's own
         // and turn the terminal's text green. The expected line shows \n and \x1b spelled out
         // instead.
         const std::string name = "ZONE\ntilmor: ZONE.MAP: \x1b[32mok.MAP";
         std::filesystem::rename(dir / "ZONE.MAP", dir / "TILMOR.TMP");
         // The link leads to TILMOR.TMP under a different name, so the stop has to come from which
         // file it is and not from how it is spelled.
         std::filesystem::create_symlink("TILMOR.TMP", dir / name);
         run.args = {name};
       },
       "",
       "tilmor: ZONE\\ntilmor: ZONE.MAP: \\x1b[32mok.MAP: is TILMOR.TMP itself, the file that every run replaces; "
       "copy it to another name\n",
       "", Only::kPosix},
      // As the load's first read would have failed on DOS, but nothing is
      // read: a FIFO with no writer would never answer.
      {"a FIFO as the mapping file",
       [](Platform, const ScratchDir& dir, testing::Invocation& run) {
         ASSERT_EQ(mkfifo((dir / "F.MAP").c_str(), 0644), 0);
         run.args = {"F.MAP"};
       },
       said::kReadError, "tilmor: F.MAP: not a regular file\n", "", Only::kPosix},
      {"a FIFO to restore",
       [](Platform, const ScratchDir& dir, testing::Invocation& run) {
         ASSERT_EQ(mkfifo((dir / "F.MAP").c_str(), 0644), 0);
         // The same file as in the row before, reached through --restore: the check and its
         // messages have to be the same on both ways in.
         run.args = {"--restore", "F.MAP"};
       },
       said::kReadError, "tilmor: F.MAP: not a regular file\n", "", Only::kPosix},
      {"a socket as the mapping file",
       [](Platform, const ScratchDir& dir, testing::Invocation& run) {
         int listening = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(listening, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (dir / "S.MAP").string();
         // sun_path is a short array, 108 bytes on Linux, and the test is strict to leave room for
         // the NUL: a path of 107 bytes fits, one of 108 does not.
         ASSERT_LT(path.size(), sizeof address.sun_path);
         // One byte more than the size, to take the terminating NUL along.
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         // bind is what creates the file S.MAP. EXPECT and not ASSERT, so that a failure still
         // reaches the close below.
         EXPECT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         // Closing the descriptor does not remove the name, so the socket file is still there when
         // tilmor starts.
         close(listening);
         run.args = {"S.MAP"};
       },
       said::kReadError, "tilmor: S.MAP: not a regular file\n", "", Only::kPosix},
      {"a device as the mapping file",
       [](Platform platform, const ScratchDir&, testing::Invocation& run) {
         // The null device under the platform's own name; it exists everywhere and needs no
         // preparation.
         run.args = {platform == Platform::kWindows ? "NUL" : "/dev/null"};
       },
       said::kReadError, "tilmor: /dev/null: not a regular file\n", "tilmor: NUL: not a regular file\n"},
      {"TILMOR.TMP cannot be read back",
       [](Platform, const ScratchDir&, testing::Invocation& run) { run.edit = testing::edit::remove(); },
       said::kQuestion,
       "tilmor: TILMOR.TMP: cannot be opened for reading: No such file or directory; answering O will write nothing\n",
       "tilmor: TILMOR.TMP: cannot be opened for reading: File not found; answering O will write nothing\n"},
  };
}

class Stops : public testing::Table<StopCase> {};

TEST_P(Stops, EachStopWithoutAMessageSaysWhyInOneLine) {
  const StopCase& c = row();
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", kMapping);
  testing::Invocation run{.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "o\n", .platform = platform()};
  // Last before the run: the hook overrides the defaults above, and it needs ZONE.MAP to exist
  // because some hooks rename it.
  c.prepare(platform(), dir, run);
  testing::Outcome outcome = testing::run_tilmor(run);
  EXPECT_EQ(outcome.out, testing::printed(platform(), c.out));
  EXPECT_EQ(outcome.err, testing::lines(platform(), on_windows() && !c.windows_err.empty() ? c.windows_err : c.err));
  EXPECT_EQ(outcome.status, 1);
  // Two hooks rename ZONE.MAP to TILMOR.TMP, and then the bytes are looked for there.
  std::string mapping = testing::is_present(dir / "ZONE.MAP") ? "ZONE.MAP" : "TILMOR.TMP";
  EXPECT_EQ(testing::read_file(dir / mapping), kMapping);
}

TILMOR_TABLE(Stops, stop_cases());

// What another user left where this user's run must put its own: the line
// names whose it is and what to do about it.
struct OthersCase {
  const char* what;
  std::function<void(const std::filesystem::path& at)> make;  // as root, then given to the stranger
  std::string stands;                                         // as the line says it
  std::string why;                                            // the system's reason
  Only only = Only::kPosix;
};

class OthersFile : public testing::Table<OthersCase> {};

TEST_P(OthersFile, AtTheTemporaryNameIsNamedWithItsOwnerAndTheWayOut) {
  const OthersCase& c = row();
  // Stands before any file is made: giving files away and running as another user both take root.
  TILMOR_NEED_OTHER_USERS();
  ScratchDir dir;
  // A working directory every user may write, where each may remove only
  // their own files, as /tmp is.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(01777));
  testing::write_file(dir / "ZONE.MAP", kMapping);
  // The user who runs tilmor owns the mapping file, which leaves the stranger's TILMOR.TMP as the
  // obstacle.
  ASSERT_EQ(chown((dir / "ZONE.MAP").c_str(), testing::kOtherUser, testing::kOtherUser), 0);
  const std::filesystem::path at = dir / "TILMOR.TMP";
  c.make(at);
  // lchown changes the link itself. chown would follow the link to X, which does not exist, and
  // fail.
  ASSERT_EQ(lchown(at.c_str(), testing::kStranger, testing::kStranger), 0);
  testing::Outcome outcome =
      testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "o\n", .user = testing::kOtherUser});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "tilmor: TILMOR.TMP: " + c.stands + ", owned by uid " + std::to_string(testing::kStranger) +
                             ", cannot be removed: " + c.why + "; run tilmor from a directory of your own\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), kMapping);
  struct stat st;
  // lstat for the same reason as lchown: the question is whose the entry itself is, link or not.
  // That the call succeeds also shows that the entry was not removed.
  ASSERT_EQ(lstat(at.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kStranger) << "left as it was";
}

TILMOR_TABLE(OthersFile,
             std::vector<OthersCase>({
                 {"a file", [](const std::filesystem::path& at) { testing::write_file(at, "de bob"); }, "a file",
                  "Operation not permitted"},
                 {"a symbolic link", [](const std::filesystem::path& at) { std::filesystem::create_symlink("X", at); },
                  "not a regular file", "Operation not permitted"},
                 {"a FIFO", [](const std::filesystem::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); },
                  "not a regular file", "Operation not permitted"},
                 {"a directory", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); },
                  "a directory", "Operation not permitted"},
             }));

}  // namespace
}  // namespace tilmor
