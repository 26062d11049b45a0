// SPDX-License-Identifier: MIT
// The command line, the checks on the named file, and the messages as they
// reach standard output in each kind of locale.
#include <functional>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

using testing::Invocation;
using testing::Only;
using testing::Platform;
using testing::ScratchDir;

// Starts tilmor with a given command line or file state and compares its messages, exit status and
// effect on the mapping file with a table. The first table is written once and run in two locales,
// since standard output depends on the character set while standard error stays in English. Two
// smaller tests look mainly at the mapping file: one answers yes for a write-protected file, the
// other starts the program with a standard descriptor closed. Each test builds its own scratch
// directory, so the rows do not depend on each other or on their order.
struct CommandLineCase {
  std::string what;
  std::vector<std::string> args;
  // Called for every row without a test for emptiness, so a row with nothing to prepare passes a
  // function that does nothing.
  std::function<void(const ScratchDir&, Platform)> prepare;
  std::string expected;  // as a UTF-8 reader sees it
  int status;
  std::string err = "";          // standard error, in English
  // Left empty, it means that `err` holds on Windows too.
  std::string windows_err = "";  // where the system's words differ: Windows' own (as Wine gives them)
  std::string fault = "";        // for the interposer (POSIX): a refusal that root would not get
  // What a row puts here is overwritten when the table is doubled; the rows that spell out "C" do
  // so to reach the field after it.
  std::string locale = "C";      // LC_ALL; the Windows build prints the same bytes in any
  Only only = Only::kBoth;
};

using said::kUsage;

// Used for a name that leads to no file: absent, too long, or a loop of links. A file that is
// there but may not be written or is a directory gets the wording of protected_file instead.
std::string not_found(const std::string& name) { return said::naming(said::kNotFound, name); }
std::string protected_file(const std::string& name) { return said::naming(said::kNotFoundOrProtected, name); }

std::vector<CommandLineCase> command_line_cases() {
  auto nothing = [](const ScratchDir&, Platform) {};
  // A complete mapping file, so that the injected error is the one reason for the refusal.
  auto mapping = [](const ScratchDir& dir, Platform) {
    testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
  };
  const std::string absent = ": No such file or directory\n";
  const std::string windows_absent = ": File not found\n";
  // With ".MAP" the name has 304 bytes, more than the 255 that common Linux file systems allow for
  // one name.
  const std::string too_long(300, 'Z');
  const std::vector<CommandLineCase> cases = {
      {"no argument", {}, nothing, kUsage, 2},
      {"missing file",
       {"ZONE.MAP"},
       nothing,
       not_found("ZONE.MAP"),
       1,
       "tilmor: ZONE.MAP" + absent,
       "tilmor: ZONE.MAP" + windows_absent},
      {"empty name", {""}, nothing, not_found(""), 1, "tilmor: ''" + absent, "tilmor: '': Path not found\n"},
      {"percent signs are not a format",
       {"%s%n%d.MAP"},
       nothing,
       not_found("%s%n%d.MAP"),
       1,
       "tilmor: %s%n%d.MAP" + absent,
       "tilmor: %s%n%d.MAP" + windows_absent},
      {"a wildcard is not expanded",
       {"*.MAP"},
       [](const ScratchDir& dir, Platform) { testing::write_file(dir / "A.MAP", testing::header_text(4000)); },
       not_found("*.MAP"),
       1,
       "tilmor: *.MAP" + absent,
       "tilmor: *.MAP: Invalid name\n"},
      {"second argument ignored",
       {"ZONE.MAP", "AUTRE.MAP"},
       [](const ScratchDir& dir, Platform) { testing::write_file(dir / "AUTRE.MAP", testing::header_text(4000)); },
       not_found("ZONE.MAP"),
       1,
       "tilmor: AUTRE.MAP: ignored; one run edits one file\ntilmor: ZONE.MAP" + absent,
       "tilmor: AUTRE.MAP: ignored; one run edits one file\ntilmor: ZONE.MAP" + windows_absent},
      {"every argument after the first is named",
       {"ZONE.MAP", "B.MAP", "C.MAP"},
       nothing,
       not_found("ZONE.MAP"),
       1,
       "tilmor: B.MAP C.MAP: ignored; one run edits one file\ntilmor: ZONE.MAP" + absent,
       "tilmor: B.MAP C.MAP: ignored; one run edits one file\ntilmor: ZONE.MAP" + windows_absent},
      {"directory",
       {"CARTES"},
       [](const ScratchDir& dir, Platform) { std::filesystem::create_directory(dir / "CARTES"); },
       protected_file("CARTES"),
       1,
       "tilmor: CARTES: Is a directory\n"},
      // tilmor checks the write protection itself, so CI's root is refused too.
      {"read-only file, even for root",
       {"ZONE.MAP"},
       [](const ScratchDir& dir, Platform platform) {
         testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
         // After the write, because the file may refuse one from here on.
         testing::make_read_only(platform, dir / "ZONE.MAP");
       },
       protected_file("ZONE.MAP"),
       1,
       "tilmor: ZONE.MAP: write-protected\n"},
      {"a name too long",
       {too_long + ".MAP"},
       nothing,
       not_found(too_long + ".MAP"),
       1,
       "tilmor: " + too_long + ".MAP: File name too long\n",
       "",
       "",
       "C",
       Only::kPosix},
      {"a loop of symbolic links",
       {"ZONE.MAP"},
       [](const ScratchDir& dir, Platform) {
         // The two links name each other. Creating the first works although its target does not
         // exist yet, as a symbolic link's target is not looked up when the link is made.
         std::filesystem::create_symlink("AUTRE.MAP", dir / "ZONE.MAP");
         std::filesystem::create_symlink("ZONE.MAP", dir / "AUTRE.MAP");
       },
       not_found("ZONE.MAP"),
       1,
       "tilmor: ZONE.MAP: Too many levels of symbolic links\n",
       "",
       "",
       "C",
       Only::kPosix},
      {"permission denied",
       {"ZONE.MAP"},
       mapping,
       protected_file("ZONE.MAP"),
       1,
       "tilmor: ZONE.MAP: Permission denied\n",
       "",
       "open@ZONE.MAP:1:fail:EACCES",
       "C",
       Only::kPosix},
      {"a read-only file system",
       {"ZONE.MAP"},
       mapping,
       protected_file("ZONE.MAP"),
       1,
       "tilmor: ZONE.MAP: Read-only file system\n",
       "",
       "open@ZONE.MAP:1:fail:EROFS",
       "C",
       Only::kPosix},
  };
  std::vector<CommandLineCase> rows;
  for (const CommandLineCase& c : cases) {
    // Each case becomes two rows, so the 13 cases give 26. The locale is added to the row's name,
    // which tells the two apart when one fails.
    for (const char* locale : {"C", "C.UTF-8"}) {
      // Copied first and changed through back(), so that the second round starts from the
      // untouched case.
      rows.push_back(c);
      rows.back().what += std::string(" under ") + locale;
      rows.back().locale = locale;
    }
  }
  return rows;
}

class CommandLine : public testing::Table<CommandLineCase> {};

TEST_P(CommandLine, MessagesAreExactInEachLocale) {
  const CommandLineCase& c = row();
  ScratchDir dir;
  // Before the run is described and started, as the files have to be in place when tilmor looks at
  // them.
  c.prepare(dir, platform());
  Invocation run{.args = c.args, .cwd = dir.path(), .env = {{"LC_ALL", c.locale}}, .platform = platform()};
  if (!c.fault.empty()) {
    run.env["TILMOR_FAULT"] = c.fault;
    run.preload = testing::kFaultLibrary;
  }
  testing::Outcome outcome = testing::run_tilmor(run);
  // The table holds the text as a UTF-8 reader sees it. Under "C", and on Windows in either
  // locale, the program writes other bytes, which printed() works out; under "C.UTF-8" on POSIX
  // the text is compared as it stands.
  std::string expected = c.locale == "C" || on_windows() ? testing::printed(platform(), c.expected) : c.expected;
  EXPECT_EQ(outcome.out, expected);
  EXPECT_EQ(outcome.err, testing::lines(platform(), on_windows() && !c.windows_err.empty() ? c.windows_err : c.err));
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_FALSE(testing::is_present(dir / "TILMOR.TMP")) << "nothing may be exported";
}

TILMOR_TABLE(CommandLine, command_line_cases());

struct ReadOnlyCase {
  const char* what;
  Only only = Only::kBoth;
};

class ReadOnly : public testing::Table<ReadOnlyCase> {};

// Answers yes in advance and looks at the bytes alone. Message and status for the same situation
// are checked by the read-only row of the command line table.
TEST_P(ReadOnly, MappingFileIsLeftAlone) {
  ScratchDir dir;
  std::string bytes = testing::mapping_bytes(testing::header_text(4000), 4000, "IDX");
  testing::write_file(dir / "ZONE.MAP", bytes);
  testing::make_read_only(platform(), dir / "ZONE.MAP");
  testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "o\n", .platform = platform()});
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);
}

TILMOR_TABLE(ReadOnly, std::vector<ReadOnlyCase>({{"answered yes"}}));

struct ClosedCase {
  const char* what;
  // 0, 1 or 2; the test derives from it which streams can be compared.
  int closed;          // the standard descriptor closed at the start
  // "true" leaves the header as it is, while the sed commands change it, so that a write that
  // should not happen would alter ZONE.MAP.
  std::string editor;  // EDITOR
  std::string input;   // standard input, when it is open
  // Under Wine ">&-" closes Wine's own descriptors, not the program's.
  Only only = Only::kPosix;
};

// Longer than the load reads, with an answer "o" where the load stops: a
// mapping file that took the place of standard input would answer yes.
std::string longer_than_the_load() {
  // The region of 4,000 bytes and 61,278 index bytes make 65,278, so the "o" appended next stands
  // at that offset.
  std::string bytes = testing::mapping_bytes(testing::header_text(4000), 4000, std::string(65278 - 4000, 'i'));
  return bytes + "o\n" + std::string(100, 'i');
}

class ClosedDescriptor : public testing::Table<ClosedCase> {};

// POSIX gives a newly opened file the lowest free descriptor. With 0, 1 or 2 closed at the start,
// the mapping file could take that number, and then the answer would be read from it or messages
// written into it.
TEST_P(ClosedDescriptor, IsNeverTheMappingFile) {
  const ClosedCase& c = row();
  ScratchDir dir;
  const std::string bytes = longer_than_the_load();
  testing::write_file(dir / "ZONE.MAP", bytes);
  testing::Outcome outcome = testing::run_tilmor({.args = {"ZONE.MAP"},
                                                  .cwd = dir.path(),
                                                  .env = {{"EDITOR", c.editor}},
                                                  .input = c.input,
                                                  .platform = platform(),
                                                  .closed = {c.closed}});
  // Catches a message that landed in the file as well as an edit written after a wrong yes.
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);
  // Two rows answer n. With standard input closed there is no answer to read, and that has to
  // count as no.
  EXPECT_EQ(outcome.status, 3) << "the answer is no";
  // Nothing can arrive through a closed standard output, so the question is expected in the other
  // two rows.
  EXPECT_EQ(outcome.out, c.closed == 1 ? "" : testing::printed(platform(), said::kQuestion));
  // With standard error closed the text is not compared; what that row shows is that the line
  // tilmor has to say did not end up in ZONE.MAP.
  if (c.closed != 2) {
    EXPECT_EQ(outcome.err, "");
  }
}

TILMOR_TABLE(ClosedDescriptor, std::vector<ClosedCase>({
                                   {"standard output closed", 1, "true", "n\n"},
                                   // The edit loses the marker, so that there is a line to say.
                                   {"standard error closed", 2, "sed -i s/OFFSET/DECALAGE/", "n\n"},
                                   // The edit changes the header, so that a yes would show.
                                   {"standard input closed", 0, "sed -i s/Ligne/LIGNE/", ""},
                               }));

}  // namespace
}  // namespace tilmor
