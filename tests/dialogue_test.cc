// The question after the editor, and how the answers are read.
#include <gtest/gtest.h>

#include "harness.h"
#include "said.h"

namespace tilmor {
namespace {

using testing::cp850;
using testing::ScratchDir;

using said::kQuestion;

std::string asked(int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += cp850(kQuestion);
  return out;
}

TEST(Dialogue, AnswersAreReadOneCharacterAtATime) {
  struct Case {
    std::string input;
    int questions;
    bool confirmed;
  };
  const Case cases[] = {
      {"oui\n", 1, true},  {"O\n", 1, true},  {"o", 1, true},  {"N\n", 1, false}, {"n", 1, false},
      {"non\n", 1, false},
      {"x\n", 3, false},  // x, then its line feed, then the end of the input
      {"\no\n", 2, true},
      {"Y\n1\n0\ny\nn\n", 9, false},
      {"", 1, false},
      {"\x1Ao\n", 1, false},  // an end-of-file mark ends the input
      {"x\x1Ao\n", 2, false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string bytes = testing::mapping_bytes(testing::header_text(4000), 4000, "IDX");
    testing::write_file(dir / "ZONE.MAP", bytes);
    testing::Outcome outcome = testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = c.input});
    std::string expected = asked(c.questions);
    if (c.confirmed) expected += cp850(said::naming(said::kModified, "ZONE.MAP"));
    EXPECT_EQ(outcome.out, expected) << "input \"" << c.input << "\"";
    EXPECT_EQ(outcome.status, c.confirmed ? 0 : 3) << "input \"" << c.input << "\"";
    EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes) << "an unedited header comes back as it was";
  }
}

TEST(Dialogue, EditorFailureStillAsksTheQuestion) {
  const std::pair<std::map<std::string, std::string>, std::vector<std::string>> setups[] = {
      {{{"EDITOR", "false"}}, {}},
      {{{"PATH", "/nonexistent"}}, {"EDITOR"}},
  };
  for (const auto& [env, unset] : setups) {
    ScratchDir dir;
    testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
    testing::Outcome outcome =
        testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .env = env, .unset = unset, .input = "n\n"});
    EXPECT_EQ(outcome.out, asked(1));
    EXPECT_EQ(outcome.status, 3);
  }
}

}  // namespace
}  // namespace tilmor
