// SPDX-License-Identifier: MIT
// The question after the editor, and how the answers are read.
#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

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

}  // namespace
}  // namespace tilmor
