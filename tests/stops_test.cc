// SPDX-License-Identifier: MIT
// What standard error says when a run stops without a catalogue message, and
// how the editor ended; an editor that failed abandons the edit.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "harness.h"
#include "said.h"
#include "table.h"

namespace tilmor {
namespace {

using testing::cp850;
using testing::Only;
using testing::Platform;
using testing::ScratchDir;

const std::string kMapping = testing::mapping_bytes(testing::header_text(4000, 20), 4000, "IDX");

void make_script(const std::filesystem::path& path, const std::string& body) {
  testing::write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

struct StopCase {
  const char* what;
  std::function<void(Platform, const ScratchDir&, testing::Invocation&)> prepare;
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
         testing::make_read_only(platform, dir / "TILMOR.TMP");
       },
       "", "tilmor: TILMOR.TMP: cannot be removed: Permission denied\n",
       "tilmor: TILMOR.TMP: cannot be removed: Access denied\n"},
      {"TILMOR.TMP cannot be created",
       [](Platform, const ScratchDir& dir, testing::Invocation& run) {
         // The current directory is gone by the time tilmor starts.
         run.args = {"-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" \"$1\"", TILMOR_BINARY,
                     (dir / "ZONE.MAP").string()};
         run.program = "/bin/sh";
       },
       "", "tilmor: TILMOR.TMP: cannot be created: No such file or directory\n", "", Only::kPosix},
      {"TILMOR.TMP cannot be written",
       // Room for the lines on standard error, not for the header.
       [](Platform, const ScratchDir&, testing::Invocation& run) { run.file_size_limit = 300; }, "",
       "tilmor: TILMOR.TMP: cannot be written: File too large\n", "", Only::kPosix},
      {"the mapping file is TILMOR.TMP",
       [](Platform, const ScratchDir& dir, testing::Invocation& run) {
         std::filesystem::rename(dir / "ZONE.MAP", dir / "TILMOR.TMP");
         run.args = {"TILMOR.TMP"};
       },
       "", "tilmor: TILMOR.TMP: is TILMOR.TMP itself, the file that every run replaces; copy it to another name\n"},
      {"a name with a line feed and an escape byte",
       [](Platform, const ScratchDir& dir, testing::Invocation& run) {
         const std::string name = "ZONE\ntilmor: ZONE.MAP: \x1b[32mok.MAP";
         std::filesystem::rename(dir / "ZONE.MAP", dir / "TILMOR.TMP");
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
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         EXPECT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(listening);
         run.args = {"S.MAP"};
       },
       said::kReadError, "tilmor: S.MAP: not a regular file\n", "", Only::kPosix},
      {"a device as the mapping file",
       [](Platform platform, const ScratchDir&, testing::Invocation& run) {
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
  c.prepare(platform(), dir, run);
  testing::Outcome outcome = testing::run_tilmor(run);
  EXPECT_EQ(outcome.out, testing::printed(platform(), c.out));
  EXPECT_EQ(outcome.err, testing::lines(platform(), on_windows() && !c.windows_err.empty() ? c.windows_err : c.err));
  EXPECT_EQ(outcome.status, 1);
  std::string mapping = testing::is_present(dir / "ZONE.MAP") ? "ZONE.MAP" : "TILMOR.TMP";
  EXPECT_EQ(testing::read_file(dir / mapping), kMapping);
}

TILMOR_TABLE(Stops, stop_cases());

struct EndedCase {
  const char* what;
  std::string editor;  // EDITOR; @BIN@ is a directory of scripts, @ED@ the stand-in bound as the user's editor
  std::string orders;  // for the stand-in
  std::string err;
  Only only = Only::kPosix;
};

std::vector<EndedCase> ended_cases() {
  return {
      {"true", "true", "", ""},
      {"false", "false", "", "tilmor: the editor \"false\" exited with status 1"},
      {"a shell exit status", "sh -c 'exit 7'", "", "tilmor: the editor \"sh -c 'exit 7'\" exited with status 7"},
      {"an absent program", "/nonexistent/vim", "", "tilmor: the editor \"/nonexistent/vim\" could not be started"},
      {"an absent program with arguments", "/nonexistent/vim -u NONE", "",
       "tilmor: the editor \"/nonexistent/vim -u NONE\" could not be started"},
      {"a signal", "@BIN@/killed", "", "tilmor: the editor \"@BIN@/killed\" was ended by signal 15"},
      {"a signal with arguments", "@BIN@/killed --wait", "",
       "tilmor: the editor \"@BIN@/killed --wait\" was ended by signal 15"},
      {"a signal to the shell", "kill -INT $$", "", "tilmor: the editor \"kill -INT $$\" was ended by signal 2"},
      {"the bound editor ends well", "@ED@", testing::edit::exit_with(0), "", Only::kBoth},
      {"the bound editor's exit status", "@ED@", testing::edit::exit_with(3),
       "tilmor: the editor \"@ED@\" exited with status 3", Only::kBoth},
      // The command as set, but no byte of it can start a line of its own.
      {"an absent program with control bytes", "/nonexistent/vim\nall is well \x1b[32mok\t\x7f", "",
       "tilmor: the editor \"/nonexistent/vim\\nall is well \\x1b[32mok\\t\\x7f\" could not be started"},
      {"an absent bound editor", "\"my tools\\ABSENT.EXE\"", "",
       "tilmor: the editor \"\"my tools\\ABSENT.EXE\"\" could not be started", Only::kWindows},
  };
}

class EditorEnded : public testing::Table<EndedCase> {};

// An editor that did not end well abandons the edit: its line, and the line
// that says where the edit is, and no question. One that did gets the
// question, asked as always.
TEST_P(EditorEnded, IsSaidAndAFailureStopsBeforeTheQuestion) {
  const EndedCase& c = row();
  ScratchDir dir;
  std::filesystem::create_directory(dir / "bin");
  make_script(dir / "bin" / "killed", "kill -TERM $$\nsleep 5\n");
  testing::write_file(dir / "ZONE.MAP", kMapping);
  const std::string bound = c.editor == "@ED@" ? testing::bound_editor(platform(), dir.path()) : "";
  auto expand = [&](std::string text) {
    for (std::size_t at; (at = text.find("@BIN@")) != std::string::npos;) text.replace(at, 5, (dir / "bin").string());
    for (std::size_t at; (at = text.find("@ED@")) != std::string::npos;) text.replace(at, 4, bound);
    return text;
  };
  testing::Invocation run{.args = {"ZONE.MAP"},
                          .cwd = dir.path(),
                          .env = {{"EDITOR", expand(c.editor)}},
                          .input = "o\n",
                          .platform = platform(),
                          .edit = c.orders};
  // Without WINEPATH cmd.exe finds no EDIT, and the Windows build runs EDITOR.
  if (on_windows()) run.unset = {"WINEPATH"};
  testing::Outcome outcome = testing::run_tilmor(run);
  const bool failed = !c.err.empty();
  // Only an editor that ran can have left an edit.
  const bool ran = c.err.find("could not be started") == std::string::npos;
  // A shell in between (or Wine) may have had its own say before the lines.
  const std::string expected = testing::lines(
      platform(), failed ? expand(c.err) + "; nothing was written\n" + (ran ? said::kEditStays : "") : "");
  EXPECT_EQ(outcome.err.substr(outcome.err.size() - std::min(outcome.err.size(), expected.size())), expected)
      << outcome.err;
  EXPECT_EQ(outcome.err.find("tilmor:"), failed ? outcome.err.size() - expected.size() : std::string::npos);
  EXPECT_EQ(outcome.out,
            failed ? "" : testing::printed(platform(), said::kQuestion + said::naming(said::kModified, "ZONE.MAP")));
  EXPECT_EQ(outcome.status, failed ? 1 : 0);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), kMapping);
}

TILMOR_TABLE(EditorEnded, ended_cases());

TEST(Stops, AnEditorNamedAloneIsStartedWithoutAShell) {
  struct Case {
    std::string editor;  // @BIN@ is a directory of scripts, also on PATH
    std::string parent;  // the program that started the recorder
  };
  const Case cases[] = {
      {"recorder", "tilmor"},
      {"@BIN@/recorder", "tilmor"},
      {"@BIN@/recorder --wait", "sh"},
      {"EDITOR_OPTS= @BIN@/recorder", "sh"},
      {"~/recorder", "sh"},
      {"@BIN@/no-hash-bang", "sh"},  // a script the shell runs, as it always did
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "bin");
    const std::string record =
        "cat /proc/$PPID/comm > \"$(dirname \"$0\")/parent\"\n"
        "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$(dirname \"$0\")/args\"\n";
    make_script(dir / "bin" / "recorder", record);
    testing::write_file(dir / "bin" / "no-hash-bang", record);
    chmod((dir / "bin" / "no-hash-bang").c_str(), 0755);
    testing::write_file(dir / "ZONE.MAP", kMapping);
    std::string editor = c.editor;
    for (std::size_t at; (at = editor.find("@BIN@")) != std::string::npos;) {
      editor.replace(at, 5, (dir / "bin").string());
    }
    testing::Outcome outcome = testing::run_tilmor({.args = {"ZONE.MAP"},
                                                    .cwd = dir.path(),
                                                    .env = {{"EDITOR", editor},
                                                            {"HOME", (dir / "bin").string()},
                                                            {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}},
                                                    .input = "n\n"});
    EXPECT_EQ(outcome.err, "") << c.editor;
    EXPECT_EQ(testing::read_file(dir / "bin" / "parent"), c.parent + "\n") << c.editor;
    std::string args = c.editor.find("--wait") != std::string::npos ? "[--wait][TILMOR.TMP]" : "[TILMOR.TMP]";
    EXPECT_EQ(testing::read_file(dir / "bin" / "args"), args) << c.editor;
  }
}

}  // namespace
}  // namespace tilmor
