// SPDX-License-Identifier: MIT
// The few words the command line knows besides a file name.
#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

using testing::Only;
using testing::Platform;
using testing::ScratchDir;

// The usage text, then the options and the manual's name (@MANUAL@), whose
// form is the package's: a page on POSIX, a text file on Windows.
const std::string kHelp = said::kUsage +
                          "  --print FILE    print the header on standard output; nothing is changed\n"
                          "  --restore FILE  put back the header that the backup holds, as a confirmed edit\n"
                          "  --help          print this help\n"
                          "  --version       print the version\n"
                          "  --              take the next argument as the file name, whatever it looks like\n"
                          "See @MANUAL@.\n";

// Swaps the first @MANUAL@ for the platform's own manual name; 8 is the length of that
// placeholder, both @ signs included. Text without it comes back unchanged, so the test can pass
// each row's expected output through here, the version and the question as well as the help.
std::string manual_named(Platform platform, std::string text) {
  std::size_t at = text.find("@MANUAL@");
  if (at != std::string::npos) text.replace(at, 8, platform == Platform::kWindows ? "tilmor.txt" : "tilmor(1)");
  return text;
}

// The rows fill these fields by position, so a field added or moved in the middle shifts the
// values after it. The last three have defaults and may be left out, but a row that sets `only`
// must first give `windows_err`, if only as "".
struct OptionCase {
  const char* what;
  std::vector<std::string> args;
  std::string out;  // as a UTF-8 reader sees it
  int status;
  // Left empty, it means that standard error must hold nothing at all.
  std::string err = "";          // after "tilmor: "
  std::string windows_err = "";  // where Windows' own words differ
  Only only = Only::kBoth;
};

// The expected status tells how far a run got: 0 when it printed what was asked, 1 when the named
// file is missing, 2 when the usage text is shown, 3 when the editor ran and the edit was
// declined. An ignored argument adds a line on standard error but leaves the status as it was. The
// rows rely on the files the test creates: "--help" and "--print" exist there, while "--version",
// "--" and "-h" do not.
std::vector<OptionCase> option_cases() {
  const std::string edited = said::kQuestion;  // an existing file: the editor runs, "n" is answered
  // Goes with status 3 in the rows below: the run says it on standard error and still goes on to
  // the editor and the question.
  const std::string no_backup = ": a name without an extension gets no backup";
  const std::string absent = ": No such file or directory";
  const std::string windows_absent = ": File not found";
  // The test body builds its files from the same header_text(4000); the two calls must keep the
  // same argument or the --print rows no longer match.
  const std::string header = testing::header_text(4000);  // what --print shows of each of the files
  const std::string version = "tilmor " TILMOR_VERSION "\n";
  return {
      {"--help", {"--help"}, kHelp, 0},
      {"--help before a file", {"--help", "ZONE.MAP"}, kHelp, 0, "ZONE.MAP: ignored; --help takes no arguments"},
      {"--version", {"--version"}, version, 0},
      {"--version before two files",
       {"--version", "ZONE.MAP", "-n.map"},
       version,
       0,
       "ZONE.MAP -n.map: ignored; --version takes no arguments"},
      {"an empty name after the file", {"ZONE.MAP", ""}, edited, 3, "'': ignored; one run edits one file"},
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
      {"--print", {"--print", "ZONE.MAP"}, header, 0},
      {"--print alone", {"--print"}, said::kUsage, 2},
      {"--restore alone", {"--restore"}, said::kUsage, 2},
      {"--print then -- alone", {"--print", "--"}, said::kUsage, 2},
      {"--print, -- then a file named like an option", {"--print", "--", "--help"}, header, 0},
      {"--print then a file named like an option", {"--print", "--help"}, header, 0},
      {"--print then a file called --print", {"--print", "--print"}, header, 0},
      {"--print then two files",
       {"--print", "ZONE.MAP", "-n.map"},
       header,
       0,
       "-n.map: ignored; one run prints one file"},
      {"-- then a file called --print", {"--", "--print"}, edited, 3, "--print" + no_backup},
      {"a file called --print, by its path", {"./--print"}, edited, 3, "./--print" + no_backup},
      {"--print after the file is ignored",
       {"ZONE.MAP", "--print"},
       edited,
       3,
       "--print: ignored; one run edits one file"},
      {"--restore after the file is ignored",
       {"ZONE.MAP", "--restore"},
       edited,
       3,
       "--restore: ignored; one run edits one file"},
      {"--print after --help is not looked at",
       {"--help", "--print"},
       kHelp,
       0,
       "--print: ignored; --help takes no arguments"},
      {"other spellings of --print are file names",
       {"--Print"},
       said::naming(said::kNotFound, "--Print"),
       1,
       "--Print" + absent,
       "",
       Only::kPosix},
  };
}

class Options : public testing::Table<OptionCase> {};

// Each row gets a fresh directory and one run. Output, errors and status are compared first, and
// then the files, which have to keep their bytes whichever way the words were read.
TEST_P(Options, OnlyTheExactWordsAndOnlyFirst) {
  const OptionCase& c = row();
  ScratchDir dir;
  const std::string bytes = testing::mapping_bytes(testing::header_text(4000), 4000, "IDX");
  // Names that look like options have to exist as files, so that a word taken as a file name shows
  // itself by its result. For example, "-- --help" reaches the question and ends with 3, while "--
  // --version" ends with 1 because no such file is written here.
  for (const char* name : {"ZONE.MAP", "-n.map", "--help", "--print"}) testing::write_file(dir / name, bytes);
  // The "n" declines the edit in the rows that reach the question, which is why they expect status
  // 3 and unchanged files.
  testing::Outcome outcome =
      testing::run_tilmor({.args = c.args, .cwd = dir.path(), .input = "n\n", .platform = platform()});
  // The manual's name is filled in while the text is still UTF-8; only then is the whole turned
  // into what the platform prints.
  EXPECT_EQ(outcome.out, testing::printed(platform(), manual_named(platform(), c.out)));
  // A row without Windows wording of its own expects the common wording there too.
  const std::string& err = on_windows() && !c.windows_err.empty() ? c.windows_err : c.err;
  // An empty expectation has to stay empty: adding the prefix regardless would demand a bare
  // "tilmor: " line from the runs that say nothing.
  EXPECT_EQ(outcome.err, testing::lines(platform(), err.empty() ? "" : "tilmor: " + err + "\n"));
  EXPECT_EQ(outcome.status, c.status);
  // This covers the files a row never names as well as the one it edits or prints.
  for (const char* name : {"ZONE.MAP", "-n.map", "--help", "--print"})
    EXPECT_EQ(testing::read_file(dir / name), bytes) << name;
}

TILMOR_TABLE(Options, option_cases());

// Unlike in OptionCase, `err` here is the whole line, with its "tilmor: " prefix and its newline.
// No status is kept, since the test expects 1 for each row.
struct OutputCase {
  const char* what;
  std::vector<std::string> args;
  std::string output_to;  // standard output's file; none: closed at the start
  std::string err;
  std::string windows_err = "";  // where Windows' own words differ
  Only only = Only::kBoth;
};

// A failed write is worded differently for --print, which names the file whose header was lost.
// With standard output closed from the start, the three options share one message, and --print
// does not mention its file.
std::vector<OutputCase> output_cases() {
  const std::string full = "tilmor: standard output: No space left on device\n";
  const std::string windows_full = "tilmor: standard output: Disk full\n";
  const std::string closed = "tilmor: standard output: closed; nothing printed\n";
  return {
      {"--help to a full disk", {"--help"}, "/dev/full", full, windows_full},
      {"--version to a full disk", {"--version"}, "/dev/full", full, windows_full},
      {"--print to a full disk",
       {"--print", "ZONE.MAP"},
       "/dev/full",
       "tilmor: ZONE.MAP: its header could not be written to standard output: No space left on device\n",
       "tilmor: ZONE.MAP: its header could not be written to standard output: Disk full\n"},
      // Under Wine ">&-" closes Wine's own descriptors, not the program's.
      {"--help with standard output closed", {"--help"}, "", closed, "", Only::kPosix},
      {"--version with standard output closed", {"--version"}, "", closed, "", Only::kPosix},
      {"--print with standard output closed", {"--print", "ZONE.MAP"}, "", closed, "", Only::kPosix},
  };
}

class OutputLost : public testing::Table<OutputCase> {};

// What reached no one was not printed: status 1, and a line that says why.
TEST_P(OutputLost, IsAFailure) {
  const OutputCase& c = row();
  ScratchDir dir;
  const std::string bytes = testing::mapping_bytes(testing::header_text(4000), 4000, "IDX");
  testing::write_file(dir / "ZONE.MAP", bytes);
  // No input is given, because none of these rows opens the editor or asks a question.
  testing::Invocation run{.args = c.args, .cwd = dir.path(), .platform = platform(), .output_to = c.output_to};
  // Descriptor 1 is standard output. An empty `output_to` means the program starts without it,
  // which is a different failure from a write that is refused as on /dev/full.
  if (c.output_to.empty()) run.closed = {1};
  testing::Outcome outcome = testing::run_tilmor(run);
  EXPECT_EQ(outcome.err, testing::lines(platform(), on_windows() && !c.windows_err.empty() ? c.windows_err : c.err));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);
  // Losing the output must not leave a TILMOR.TMP behind in the directory either.
  EXPECT_FALSE(testing::is_present(dir / "TILMOR.TMP"));
}

TILMOR_TABLE(OutputLost, output_cases());

}  // namespace
}  // namespace tilmor
