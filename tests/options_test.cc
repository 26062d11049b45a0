// The few words the command line knows besides a file name.
#include <gtest/gtest.h>

#include "harness.h"
#include "said.h"

namespace tilmor {
namespace {

using testing::cp850;
using testing::ScratchDir;

TEST(Options, OnlyTheExactWordsAndOnlyFirst) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;  // as a UTF-8 reader sees it
    int status;
  };
  const std::string edited = said::kQuestion;  // an existing file: the editor runs, "n" is answered
  const Case cases[] = {
      {"--help", {"--help"}, said::kUsage, 0},
      {"--help before a file", {"--help", "ZONE.MAP"}, said::kUsage, 0},
      {"--version", {"--version"}, "tilmor " TILMOR_VERSION "\n", 0},
      {"-- alone", {"--"}, said::kUsage, 2},
      {"-- then a file named like an option", {"--", "--help"}, edited, 3},
      {"-- then a missing one", {"--", "--version"}, said::naming(said::kNotFound, "--version"), 1},
      {"-- then a file", {"--", "ZONE.MAP"}, edited, 3},
      {"-- as the name after --", {"--", "--"}, said::naming(said::kNotFound, "--"), 1},
      {"an option after the file is ignored", {"ZONE.MAP", "--help"}, edited, 3},
      {"other spellings are file names", {"--HELP"}, said::naming(said::kNotFound, "--HELP"), 1},
      {"-h is a file name", {"-h"}, said::naming(said::kNotFound, "-h"), 1},
      {"a file called -n.map", {"-n.map"}, edited, 3},
      {"a file called --help, by its path", {"./--help"}, edited, 3},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string bytes = testing::mapping_bytes(testing::header_text(4000), 4000, "IDX");
    for (const char* name : {"ZONE.MAP", "-n.map", "--help"}) testing::write_file(dir / name, bytes);
    testing::Outcome outcome =
        testing::run_tilmor({.args = c.args, .cwd = dir.path(), .input = "n\n"});
    EXPECT_EQ(outcome.out, cp850(c.out)) << c.what;
    EXPECT_EQ(outcome.err, "") << c.what;
    EXPECT_EQ(outcome.status, c.status) << c.what;
    for (const char* name : {"ZONE.MAP", "-n.map", "--help"}) {
      EXPECT_EQ(testing::read_file(dir / name), bytes) << c.what;
    }
  }
}

}  // namespace
}  // namespace tilmor
