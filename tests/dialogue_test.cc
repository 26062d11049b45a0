// SPDX-License-Identifier: MIT
// The question after the editor, and how the answers are read.
#include <gtest/gtest.h>

#include "harness.h"
#include "said.h"
#include "table.h"

namespace tilmor {
namespace {

using testing::Only;
using testing::Platform;
using testing::ScratchDir;

using said::kQuestion;

std::string asked(Platform platform, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += testing::printed(platform, kQuestion);
  return out;
}

struct AnswerCase {
  const char* what;
  std::string input;
  int questions;          // how often the question is asked
  int windows_questions;  // the same on Windows, where CR LF is one line end
  bool confirmed;
  Only only = Only::kBoth;
};

std::vector<AnswerCase> answer_cases() {
  return {
      {"oui", "oui\n", 1, 1, true},
      {"capital O", "O\n", 1, 1, true},
      {"o without a line end", "o", 1, 1, true},
      {"capital N", "N\n", 1, 1, false},
      {"n without a line end", "n", 1, 1, false},
      {"non", "non\n", 1, 1, false},
      {"x then the end", "x\n", 3, 3, false},  // x, then its line feed, then the end of the input
      {"empty line then o", "\no\n", 2, 2, true},
      {"other letters and digits", "Y\n1\n0\ny\nn\n", 9, 9, false},
      {"no input", "", 1, 1, false},
      {"end-of-file mark ends the input", "\x1Ao\n", 1, 1, false},
      {"end-of-file mark after a letter", "x\x1Ao\n", 2, 2, false},
      // A carriage return is a character of its own on POSIX, part of the
      // line end in a Windows text stream.
      {"CR LF after a letter", "x\r\nN\r\n", 4, 3, false},
      {"CR LF after o", "o\r\n", 1, 1, true},
  };
}

class Answers : public testing::Table<AnswerCase> {};

TEST_P(Answers, AreReadOneCharacterAtATime) {
  const AnswerCase& c = row();
  ScratchDir dir;
  std::string bytes = testing::mapping_bytes(testing::header_text(4000), 4000, "IDX");
  testing::write_file(dir / "ZONE.MAP", bytes);
  testing::Outcome outcome =
      testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = c.input, .platform = platform()});
  std::string expected = asked(platform(), on_windows() ? c.windows_questions : c.questions);
  if (c.confirmed) expected += testing::printed(platform(), said::naming(said::kModified, "ZONE.MAP"));
  EXPECT_EQ(outcome.out, expected);
  EXPECT_EQ(outcome.status, c.confirmed ? 0 : 3);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes) << "an unedited header comes back as it was";
}

TILMOR_TABLE(Answers, answer_cases());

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

// Where cmd.exe would find no EDIT program, the Windows build runs the user's
// editor (POSIX's choice of editor is in host_test.cc).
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
  EXPECT_EQ(outcome.out,
            asked(platform(), 1) + testing::printed(platform(), said::naming(said::kModified, "ZONE.MAP")));
  EXPECT_EQ(testing::read_file(dir / "ARGS.TXT"), c.args);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), testing::mapping_bytes(edited, 4000, "IDX"));
}

TILMOR_TABLE(UserEditor, std::vector<UserEditorCase>({{"a command script with arguments",
                                                       "\"my tools\\MYED.CMD\" --wait", "[--wait TILMOR.TMP]\r\n"}}));

}  // namespace
}  // namespace tilmor
