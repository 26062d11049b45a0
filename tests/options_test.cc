// SPDX-License-Identifier: MIT
// The few words the command line knows besides a file name.
#include <gtest/gtest.h>

#include "harness.h"
#include "said.h"
#include "table.h"

namespace tilmor {
namespace {

using testing::Only;
using testing::ScratchDir;

struct OptionCase {
  const char* what;
  std::vector<std::string> args;
  std::string out;  // as a UTF-8 reader sees it
  int status;
  std::string err = "";          // after "tilmor: "
  std::string windows_err = "";  // where Windows' own words differ
  Only only = Only::kBoth;
};

std::vector<OptionCase> option_cases() {
  const std::string edited = said::kQuestion;  // an existing file: the editor runs, "n" is answered
  const std::string no_backup = ": a name without an extension gets no backup";
  const std::string absent = ": No such file or directory";
  const std::string windows_absent = ": File not found";
  return {
      {"--help", {"--help"}, said::kUsage, 0},
      {"--help before a file", {"--help", "ZONE.MAP"}, said::kUsage, 0},
      {"--version", {"--version"}, "tilmor " TILMOR_VERSION "\n", 0},
      {"-- alone", {"--"}, said::kUsage, 2},
      {"-- then a file named like an option", {"--", "--help"}, edited, 3, "--help" + no_backup},
      {"-- then a missing one",
       {"--", "--version"},
       said::naming(said::kNotFound, "--version"),
       1,
       "--version" + absent,
       "--version" + windows_absent},
      {"-- then a file", {"--", "ZONE.MAP"}, edited, 3},
      {"-- as the name after --",
       {"--", "--"},
       said::naming(said::kNotFound, "--"),
       1,
       "--" + absent,
       "--" + windows_absent},
      {"an option after the file is ignored",
       {"ZONE.MAP", "--help"},
       edited,
       3,
       "--help: ignored; one run edits one file"},
      {"other spellings are file names",
       {"--HELP"},
       said::naming(said::kNotFound, "--HELP"),
       1,
       "--HELP" + absent,
       "",
       Only::kPosix},
      // Windows names ignore case: --HELP is the file --help.
      {"other spellings are file names, whose case Windows ignores",
       {"--HELP"},
       edited,
       3,
       "--HELP" + no_backup,
       "",
       Only::kWindows},
      {"-h is a file name", {"-h"}, said::naming(said::kNotFound, "-h"), 1, "-h" + absent, "-h" + windows_absent},
      {"a file called -n.map", {"-n.map"}, edited, 3},
      {"a file called --help, by its path", {"./--help"}, edited, 3, "./--help" + no_backup},
      {"a file called --help, by its Windows path",
       {".\\--help"},
       edited,
       3,
       ".\\--help" + no_backup,
       "",
       Only::kWindows},
  };
}

class Options : public testing::Table<OptionCase> {};

TEST_P(Options, OnlyTheExactWordsAndOnlyFirst) {
  const OptionCase& c = row();
  ScratchDir dir;
  const std::string bytes = testing::mapping_bytes(testing::header_text(4000), 4000, "IDX");
  for (const char* name : {"ZONE.MAP", "-n.map", "--help"}) testing::write_file(dir / name, bytes);
  testing::Outcome outcome =
      testing::run_tilmor({.args = c.args, .cwd = dir.path(), .input = "n\n", .platform = platform()});
  EXPECT_EQ(outcome.out, testing::printed(platform(), c.out));
  const std::string& err = on_windows() && !c.windows_err.empty() ? c.windows_err : c.err;
  EXPECT_EQ(outcome.err, testing::lines(platform(), err.empty() ? "" : "tilmor: " + err + "\n"));
  EXPECT_EQ(outcome.status, c.status);
  for (const char* name : {"ZONE.MAP", "-n.map", "--help"}) EXPECT_EQ(testing::read_file(dir / name), bytes) << name;
}

TILMOR_TABLE(Options, option_cases());

}  // namespace
}  // namespace tilmor
