// SPDX-License-Identifier: MIT
// Which editor runs and how it is started, and how it ended: an editor that
// did not end well abandons the edit before the question.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

using testing::Only;
using testing::Platform;
using testing::ScratchDir;

const std::string kMapping = testing::mapping_bytes(testing::header_text(4000, 20), 4000, "IDX");

// A program that writes the arguments it was given to "<its path>.args".
void make_recorder(const std::filesystem::path& path) {
  testing::write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.args\"\n");
  chmod(path.c_str(), 0755);
}

void make_script(const std::filesystem::path& path, const std::string& body) {
  testing::write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

// Which editor runs, and with what.

TEST(Host, TheCommandInterpreterIsChosenLikeDosAndEditLikeUnix) {
  struct Case {
    const char* what;
    std::vector<std::string> programs;  // recorders made in the scratch directory's bin/
    std::map<std::string, std::string> env;
    std::string ran;   // the recorder that must have run
    std::string args;  // what it recorded
  };
  const std::string bin = "@BIN@";
  const Case cases[] = {
      {"COMSPEC",
       {"shell", "command.com"},
       {{"COMSPEC", bin + "/shell"}, {"PATH", bin + ":/usr/bin:/bin"}},
       "shell",
       "[/C][EDIT TILMOR.TMP]"},
      {"command.com on PATH when COMSPEC names no program",
       {"command.com"},
       {{"COMSPEC", bin + "/absent"}, {"PATH", bin + ":/usr/bin:/bin"}},
       "command.com",
       "[/C][EDIT TILMOR.TMP]"},
      // Only a regular file that may be run is an interpreter.
      {"command.com on PATH when COMSPEC names a directory",
       {"command.com"},
       {{"COMSPEC", bin}, {"PATH", bin + ":/usr/bin:/bin"}},
       "command.com",
       "[/C][EDIT TILMOR.TMP]"},
      {"command.com on PATH when COMSPEC names a file no one may run",
       {"command.com"},
       {{"COMSPEC", bin + "/../ZONE.MAP"}, {"PATH", bin + ":/usr/bin:/bin"}},
       "command.com",
       "[/C][EDIT TILMOR.TMP]"},
      {"VISUAL before EDITOR, with its arguments",
       {"visual", "editor"},
       {{"VISUAL", bin + "/visual --wait -n"}, {"EDITOR", bin + "/editor"}},
       "visual",
       "[--wait][-n][TILMOR.TMP]"},
      {"an empty VISUAL gives way to EDITOR",
       {"visual", "editor"},
       {{"VISUAL", ""}, {"EDITOR", bin + "/editor 'two words'"}},
       "editor",
       "[two words][TILMOR.TMP]"},
      {"editor on PATH", {"editor", "nano", "vi"}, {{"PATH", bin}}, "editor", "[TILMOR.TMP]"},
      {"vi on PATH as the last resort", {"vi"}, {{"PATH", bin}}, "vi", "[TILMOR.TMP]"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "bin");
    for (const std::string& program : c.programs) make_recorder(dir / "bin" / program);
    testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
    testing::Invocation run{.args = {"ZONE.MAP"}, .cwd = dir.path(), .unset = {"EDITOR"}, .input = "n\n"};
    for (auto [name, value] : c.env) {
      for (std::size_t at; (at = value.find(bin)) != std::string::npos;)
        value.replace(at, bin.size(), (dir / "bin").string());
      run.env[name] = value;
    }
    testing::Outcome outcome = testing::run_tilmor(run);
    EXPECT_EQ(outcome.status, 3) << c.what;
    EXPECT_EQ(testing::read_file(dir / "bin" / (c.ran + ".args")), c.args) << c.what;
    for (const std::string& program : c.programs) {
      if (program != c.ran) {
        EXPECT_FALSE(testing::is_present(dir / "bin" / (program + ".args"))) << c.what;
      }
    }
  }
}

// The look at the umask that the files tilmor makes are judged by puts it
// back: the editor makes its files under the user's own.
TEST(Host, TheEditorRunsUnderTheUsersUmask) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "bin");
  make_script(dir / "bin" / "editor", "umask > \"$0.umask\"\n");
  // A mapping file others may read: the umask then decides what TILMOR.TMP
  // may let them read.
  testing::write_file(dir / "ZONE.MAP", kMapping);
  chmod((dir / "ZONE.MAP").c_str(), 0644);
  testing::Outcome outcome = testing::run_tilmor({.args = {"ZONE.MAP"},
                                                  .cwd = dir.path(),
                                                  .env = {{"EDITOR", (dir / "bin" / "editor").string()}},
                                                  .input = "n\n",
                                                  .umask = 027});
  EXPECT_EQ(outcome.status, 3) << outcome.err;
  EXPECT_EQ(testing::read_file(dir / "bin" / "editor.umask"), "0027\n");
}

TEST(Host, CommandDotComInTheCurrentDirectoryIsNeverRun) {
  // Only PATH says where programs come from, as in a Unix shell; an empty
  // entry in it is the current directory, and then that one is run.
  struct Case {
    const char* what;
    std::string path_before;  // put before the usual PATH
    std::string ran;          // the recorder that must have run, if any
  };
  const Case cases[] = {
      {"one on PATH", "@BIN@:", "bin/command.com"},
      {"none on PATH: the user's editor", "", ""},
      {"PATH names the current directory", ":", "command.com"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "bin");
    make_recorder(dir / "command.com");
    make_recorder(dir / "bin" / "command.com");
    testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
    std::string path = c.path_before;
    if (std::size_t at = path.find("@BIN@"); at != std::string::npos) path.replace(at, 5, (dir / "bin").string());
    testing::Outcome outcome = testing::run_tilmor(
        {.args = {"ZONE.MAP"}, .cwd = dir.path(), .env = {{"PATH", path + "/usr/bin:/bin"}}, .input = "n\n"});
    EXPECT_EQ(outcome.status, 3) << c.what;
    for (const char* recorder : {"command.com", "bin/command.com"}) {
      std::string args = testing::read_file(dir / (std::string(recorder) + ".args"));
      EXPECT_EQ(args, recorder == c.ran ? "[/C][EDIT TILMOR.TMP]" : "") << c.what << ": " << recorder;
    }
  }
}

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
      {"no-hash-bang", "sh"},        // found on PATH too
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

// Where cmd.exe would find no EDIT program, the Windows build runs the user's
// editor (POSIX's choice is in the rows above).
struct UserEditorCase {
  const char* what;
  std::string setting;  // EDITOR
  std::string args;     // what the editor was called with, as it recorded them
  Only only = Only::kWindows;
};

class UserEditor : public testing::Table<UserEditorCase> {};

TEST_P(UserEditor, IsRunWithItsArgumentsAndWaitedFor) {
  const UserEditorCase& c = row();
  ScratchDir dir;
  const std::string header = testing::header_text(4000);
  const std::string edited = testing::header_text(4000, 6);
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(header, 4000, "IDX"));
  std::filesystem::create_directory(dir / "my tools");
  testing::write_file(dir / "my tools" / "MYED.CMD",
                      "@echo off\r\n>ARGS.TXT echo [%*]\r\ncopy /B /Y NEW.BIN TILMOR.TMP >NUL\r\n");
  testing::write_file(dir / "NEW.BIN", testing::crlf(edited));
  // Without WINEPATH no EDIT is found.
  testing::Outcome outcome = testing::run_tilmor({.args = {"ZONE.MAP"},
                                                  .cwd = dir.path(),
                                                  .env = {{"EDITOR", c.setting}},
                                                  .unset = {"WINEPATH"},
                                                  .input = "o\r\n",
                                                  .platform = platform()});
  EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion) +
                             testing::printed(platform(), said::naming(said::kModified, "ZONE.MAP")));
  EXPECT_EQ(testing::read_file(dir / "ARGS.TXT"), c.args);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), testing::mapping_bytes(edited, 4000, "IDX"));
}

TILMOR_TABLE(UserEditor, std::vector<UserEditorCase>({{"a command script with arguments",
                                                       "\"my tools\\MYED.CMD\" --wait", "[--wait TILMOR.TMP]\r\n"}}));

// How the editor ended.

TEST(Host, NoEditorIsReportedAndTheRunStopsBeforeTheQuestion) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
  testing::Outcome outcome = testing::run_tilmor({.args = {"ZONE.MAP"},
                                                  .cwd = dir.path(),
                                                  .env = {{"PATH", "/nonexistent"}},
                                                  .unset = {"EDITOR"},
                                                  .input = "o\n"});
  EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n') + 1),
            "tilmor: no editor found; set VISUAL or EDITOR; nothing was written\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 1);
}

TEST(Host, AnInterruptMeantForTheEditorDoesNotStopTilmor) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
  // The editor sends an interrupt to its whole process group, as the
  // terminal does on Ctrl-C, and survives it itself.
  testing::Outcome outcome =
      testing::run_tilmor({.args = {"ZONE.MAP"},
                           .cwd = dir.path(),
                           .env = {{"EDITOR", "trap '' INT QUIT; kill -INT 0; kill -QUIT 0; true"}},
                           .input = "n\n"});
  EXPECT_EQ(outcome.status, 3);
}

// Once the editor has ended, the signals it had to itself are ours again:
// Ctrl-C at the question ends the run, as before the editor. The question
// waits on a FIFO that nobody writes to, until the signal (POSIX only).
struct QuestionSignalCase {
  const char* what;
  int signal;
  Only only = Only::kPosix;
};

class SignalAtTheQuestion : public testing::Table<QuestionSignalCase> {};

TEST_P(SignalAtTheQuestion, EndsTheRun) {
  const QuestionSignalCase& c = row();
  ScratchDir dir;
  ScratchDir aside;
  testing::write_file(dir / "ZONE.MAP", kMapping);
  ASSERT_EQ(mkfifo((aside / "IN").c_str(), 0600), 0);
  // Opened for writing too, so that neither end waits for the other; the
  // run finds no end of input while this is open.
  int writer = open((aside / "IN").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  testing::Running run({.args = {"-c", "ulimit -c 0; exec \"$0\" ZONE.MAP <\"$1\" >\"$2\"", TILMOR_BINARY,
                                 (aside / "IN").string(), (aside / "OUT").string()},
                        .cwd = dir.path(),
                        .program = "/bin/sh"});
  bool asked = false;
  for (int tries = 0; tries < 3000 && !asked; ++tries) {
    asked = testing::read_file(aside / "OUT").find("O/N\n") != std::string::npos;
    if (!asked) usleep(10'000);
  }
  EXPECT_TRUE(asked) << "no question";
  run.kill(c.signal);
  const bool ended = run.ends_within(10);
  close(writer);  // a run that stays on answers no at the end of its input
  testing::Outcome outcome = run.wait();
  EXPECT_TRUE(ended) << "the run went on after signal " << c.signal;
  EXPECT_EQ(outcome.status, 128 + c.signal);
  EXPECT_EQ(testing::read_file(aside / "OUT"), testing::printed(Platform::kPosix, said::kQuestion));
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), kMapping);
}

TILMOR_TABLE(SignalAtTheQuestion, std::vector<QuestionSignalCase>({
                                      {"an interrupt", SIGINT},
                                      {"a quit", SIGQUIT},
                                      {"a termination", SIGTERM},
                                  }));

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

struct EditorFailure {
  const char* what;
  std::string edit;  // the stand-in editor's orders
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  std::string said;  // the first line on standard error (@ED@: the stand-in as named, @RUN@: its command line)
  Only only = Only::kBoth;
  bool ran = true;  // an editor ran: the edit may be in TILMOR.TMP, and a line says so
};

std::vector<EditorFailure> editor_failures() {
  return {
      {"the editor fails", testing::edit::exit_with(1), {}, {}, "@ED@ exited with status 1@RUN@"},
      {"the editor removes the file and fails",
       testing::edit::remove() + testing::edit::exit_with(2),
       {},
       {},
       "@ED@ exited with status 2@RUN@"},
      // No edit was made: TILMOR.TMP holds what the export wrote.
      {"no editor anywhere",
       "",
       {{"PATH", "/nonexistent"}},
       {"EDITOR"},
       "no editor found; set VISUAL or EDITOR",
       Only::kPosix,
       false},
      {"the editor is not found",
       "",
       {{"EDITOR", "/nonexistent/vim"}},
       {},
       "the editor \"/nonexistent/vim\" could not be started",
       Only::kPosix,
       false},
      {"the editor is killed by a signal",
       "",
       {{"EDITOR", "kill -TERM $$"}},
       {},
       "the editor \"kill -TERM $$\" was ended by signal 15",
       Only::kPosix},
      // What the interpreter says is what counts, as on DOS: it is named.
      {"the command interpreter fails",
       "",
       {{"COMSPEC", "/bin/false"}},
       {},
       "the command interpreter /bin/false (COMSPEC) exited with status 1 running EDIT TILMOR.TMP",
       Only::kPosix},
      {"the command interpreter is ended by a signal",
       "",
       {{"COMSPEC", "@DIR@/killed"}},
       {},
       "the command interpreter @DIR@/killed (COMSPEC) was ended by signal 15 running EDIT TILMOR.TMP",
       Only::kPosix},
      // Passed over with a line, and the user's editor runs instead.
      {"a COMSPEC that names no program",
       testing::edit::exit_with(3),
       {{"COMSPEC", "/nonexistent/command.com"}},
       {},
       "COMSPEC: /nonexistent/command.com is not a program that can be started; passed over\ntilmor: @ED@ exited "
       "with status 3@RUN@",
       Only::kPosix},
  };
}

class EditorFailures : public testing::Table<EditorFailure> {};

// A failed editor abandons the edit: no question, and not a byte of the
// answer is read (on POSIX a command after tilmor gets all of it).
TEST_P(EditorFailures, StopBeforeTheQuestion) {
  const EditorFailure& c = row();
  ScratchDir dir;
  const std::string bytes = testing::mapping_bytes(testing::header_text(4000), 4000, "IDX");
  testing::write_file(dir / "ZONE.MAP", bytes);
  const std::string input = "o\nREST\n";
  testing::write_file(dir / "killed", "#!/bin/sh\nkill -TERM $$\n");
  std::filesystem::permissions(dir / "killed", std::filesystem::perms::owner_all);
  testing::Invocation run{.args = {"ZONE.MAP"},
                          .cwd = dir.path(),
                          .env = c.env,
                          .unset = c.unset,
                          .input = input,
                          .platform = platform(),
                          .edit = c.edit};
  for (auto& [name, value] : run.env) {
    if (value.rfind("@DIR@", 0) == 0) value.replace(0, 5, dir.path().string());
  }
  if (!on_windows()) {
    run.program = "/bin/sh";
    run.args = {"-c", "\"$0\" ZONE.MAP; status=$?; /bin/cat; exit $status", TILMOR_BINARY};
  }
  testing::Outcome outcome = testing::run_tilmor(run);
  EXPECT_EQ(outcome.out, on_windows() ? "" : input);
  // The stand-in is EDIT itself on Windows, which cmd.exe runs, and the
  // EDITOR on POSIX.
  std::string said = c.said;
  auto put = [&](const std::string& mark, const std::string& text) {
    for (std::size_t at; (at = said.find(mark)) != std::string::npos;) said.replace(at, mark.size(), text);
  };
  put("@ED@", on_windows() ? "the command interpreter C:\\windows\\system32\\cmd.exe (COMSPEC)"
                           : "the editor \"" + testing::bound_editor(platform(), dir.path()) + "\"");
  put("@RUN@", on_windows() ? " running EDIT TILMOR.TMP" : "");
  put("@DIR@", dir.path().string());
  EXPECT_EQ(outcome.err, testing::lines(platform(), "tilmor: " + said + "; nothing was written\n" +
                                                        (c.ran ? said::kEditStays : "")));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);
}

TILMOR_TABLE(EditorFailures, editor_failures());

}  // namespace
}  // namespace tilmor
