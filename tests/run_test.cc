// The command line, the checks on the named file, and the messages as they
// reach standard output in each kind of locale.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "harness.h"
#include "said.h"

namespace tilmor {
namespace {

using testing::cp850;
using testing::Invocation;
using testing::ScratchDir;

struct CommandLineCase {
  const char* what;
  std::vector<std::string> args;
  std::function<void(const ScratchDir&)> prepare;
  std::string expected;  // as a UTF-8 reader sees it
  int status;
};

using said::kUsage;

std::string not_found(const std::string& name) { return said::naming(said::kNotFound, name); }
std::string protected_file(const std::string& name) { return said::naming(said::kNotFoundOrProtected, name); }

std::vector<CommandLineCase> command_line_cases() {
  auto nothing = [](const ScratchDir&) {};
  return {
      {"no argument", {}, nothing, kUsage, 2},
      {"missing file", {"ZONE.MAP"}, nothing, not_found("ZONE.MAP"), 1},
      {"empty name", {""}, nothing, not_found(""), 1},
      {"percent signs are not a format", {"%s%n%d.MAP"}, nothing, not_found("%s%n%d.MAP"), 1},
      {"second argument ignored", {"ZONE.MAP", "AUTRE.MAP"},
       [](const ScratchDir& dir) { testing::write_file(dir / "AUTRE.MAP", testing::header_text(4000)); },
       not_found("ZONE.MAP"), 1},
      {"directory", {"CARTES"},
       [](const ScratchDir& dir) { std::filesystem::create_directory(dir / "CARTES"); },
       protected_file("CARTES"), 1},
      {"read-only file, even for root", {"ZONE.MAP"},
       [](const ScratchDir& dir) {
         testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
         chmod((dir / "ZONE.MAP").c_str(), 0444);
       },
       protected_file("ZONE.MAP"), 1},
  };
}

TEST(CommandLine, MessagesAreExactInEachLocale) {
  for (const CommandLineCase& c : command_line_cases()) {
    for (const char* locale : {"C", "C.UTF-8"}) {
      ScratchDir dir;
      c.prepare(dir);
      Invocation run{.args = c.args, .cwd = dir.path(), .env = {{"LC_ALL", locale}}};
      testing::Outcome outcome = testing::run_tilmor(run);
      std::string expected = std::string(locale) == "C" ? cp850(c.expected) : c.expected;
      EXPECT_EQ(outcome.out, expected) << c.what << " under " << locale;
      EXPECT_EQ(outcome.err, "") << c.what;
      EXPECT_EQ(outcome.status, c.status) << c.what;
      EXPECT_FALSE(testing::is_present(dir / "TILMOR.TMP")) << c.what << ": nothing may be exported";
    }
  }
}

TEST(CommandLine, ReadOnlyMappingFileIsLeftAlone) {
  ScratchDir dir;
  std::string bytes = testing::mapping_bytes(testing::header_text(4000), 4000, "IDX");
  testing::write_file(dir / "ZONE.MAP", bytes);
  chmod((dir / "ZONE.MAP").c_str(), 0444);
  testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "o\n"});
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);
}

}  // namespace
}  // namespace tilmor
