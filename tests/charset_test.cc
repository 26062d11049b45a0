// SPDX-License-Identifier: MIT
// Code page 850 and the locale's character set: what the user's editor is
// given and what comes back from it, and how the messages are shown.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

using testing::cp850;
using testing::Only;
using testing::Platform;
using testing::ScratchDir;

constexpr unsigned kN = 4000;
const char* const kLatin9 = "fr_FR.ISO-8859-15";

// The French locale "fr_FR.CHARMAP", made once into a directory of our own
// for LOCPATH, so that no locale of the system's is needed; that directory,
// or null when localedef could not make it.
const std::filesystem::path* french_locale_path(const std::string& charmap) {
  static std::map<std::string, std::unique_ptr<ScratchDir>> made;
  std::unique_ptr<ScratchDir>& dir = made[charmap];
  if (!dir) {
    dir = std::make_unique<ScratchDir>();
    testing::run_tilmor({.args = {"-i", "fr_FR", "-f", charmap, (*dir / ("fr_FR." + charmap)).string()},
                         .program = "/usr/bin/localedef"});
  }
  return std::filesystem::is_directory(*dir / ("fr_FR." + charmap)) ? &dir->path() : nullptr;
}

const std::filesystem::path* latin9_locale_path() { return french_locale_path("ISO-8859-15"); }

// `variable` is the name declared.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define REQUIRE_LATIN9(variable)                                                      \
  const std::filesystem::path* variable = latin9_locale_path();                       \
  if (variable == nullptr) {                                                          \
    if (::tilmor::testing::in_ci()) FAIL() << "localedef made no ISO-8859-15 locale"; \
    GTEST_SKIP() << "localedef (package locales) made no ISO-8859-15 locale";         \
  }
// NOLINTEND(bugprone-macro-parentheses)

// What a run under ISO-8859-15 says before the editor starts.
const std::string kLatin9EditorLine =
    "tilmor: TILMOR.TMP: the editor will show the header's code page 850 letters as ISO-8859-15 ones, and letters "
    "typed there are stored as other ones; use a UTF-8 locale\n";

std::string latin9(const std::string& utf8) {
  std::string out;
  for (char c : cp850(utf8)) {
    out += c == '\x82' ? '\xE9' : c == '\x8A' ? '\xE8' : c == '\x88' ? '\xEA' : c;
  }
  return out;
}

TEST(Charset, MessagesAreShownInTheLocalesCharacterSet) {
  REQUIRE_LATIN9(locales);
  struct Case {
    const char* locale;
    std::string (*shown)(const std::string&);
  };
  const Case cases[] = {
      {"C", cp850},
      {"C.UTF-8", [](const std::string& utf8) { return utf8; }},
      {kLatin9, latin9},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(kN), kN, "IDX"));
    struct Said {
      const char* name;
      std::string out;
      std::string err;  // in English, whatever the locale
    };
    for (const Said& said : {Said{"ABSENT.MAP", said::naming(said::kNotFound, "ABSENT.MAP"),
                                  "tilmor: ABSENT.MAP: No such file or directory\n"},
                             Said{"ZONE.MAP", said::kQuestion, ""}}) {
      testing::Outcome outcome = testing::run_tilmor({.args = {said.name},
                                                      .cwd = dir.path(),
                                                      .env = {{"LC_ALL", c.locale}, {"LOCPATH", locales->string()}},
                                                      .input = "n\n"});
      EXPECT_EQ(outcome.out, c.shown(said.out)) << c.locale << " " << said.name;
      // Under ISO-8859-15 the editor's line comes first.
      const bool edits = std::string_view(said.name) == "ZONE.MAP";
      // Under ISO-8859-15 the editor's line comes first, and again after it.
      const std::string before =
          edits && std::string_view(c.locale) == kLatin9 ? kLatin9EditorLine + kLatin9EditorLine : "";
      EXPECT_EQ(outcome.err, before + said.err) << c.locale << " " << said.name;
    }
  }
}

// The reasons on standard error are English whatever the user's language:
// under a French locale whose C library has French messages, a system error
// is still said as the C locale says it.
TEST(Charset, ReasonsStayEnglishUnderAFrenchLocale) {
  const std::filesystem::path* locales = french_locale_path("UTF-8");
  const bool french_messages = std::filesystem::exists("/usr/share/locale/fr/LC_MESSAGES/libc.mo");
  if (locales == nullptr || !french_messages) {
    if (::tilmor::testing::in_ci()) FAIL() << "no fr_FR.UTF-8 locale from localedef, or no French libc messages";
    GTEST_SKIP() << "localedef (package locales) made no fr_FR.UTF-8 locale, or libc has no French messages";
  }
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(kN), kN, "IDX"));
  // The editor takes TILMOR.TMP away, so the read-back fails with ENOENT.
  testing::Outcome outcome =
      testing::run_tilmor({.args = {"ZONE.MAP"},
                           .cwd = dir.path(),
                           .env = {{"LC_ALL", "fr_FR.UTF-8"}, {"LOCPATH", locales->string()}, {"EDITOR", "rm"}},
                           .input = "o\n"});
  EXPECT_EQ(outcome.err,
            "tilmor: TILMOR.TMP: cannot be opened for reading: No such file or directory; answering O will write "
            "nothing\n");
  EXPECT_EQ(outcome.out, said::kQuestion);
}

TEST(Charset, PrintShowsTheHeaderInTheLocalesCharacterSetAsAWhole) {
  REQUIRE_LATIN9(locales);
  // é, then ╔ and ½, which ISO-8859-15 has no form for.
  const std::string header =
      "OFFSET INDEX: 4000\nZone : Vall\x82"
      "e \xC9 \xAB\n";
  struct Case {
    const char* locale;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"C", header, ""},
      {"C.UTF-8", "OFFSET INDEX: 4000\nZone : Vallée ╔ ½\n", ""},
      {kLatin9,
       "OFFSET INDEX: 4000\nZone : Vall\xE9"
       "e ? ?\n",
       "tilmor: ZONE.MAP: 2 characters of the header cannot be shown in this locale's character set, printed as ?\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(header, kN, "IDX"));
    testing::Outcome outcome = testing::run_tilmor({.args = {"--print", "ZONE.MAP"},
                                                    .cwd = dir.path(),
                                                    .env = {{"LC_ALL", c.locale}, {"LOCPATH", locales->string()}}});
    EXPECT_EQ(outcome.out, c.out) << c.locale;
    EXPECT_EQ(outcome.err, c.err) << c.locale;
    EXPECT_EQ(outcome.status, 0) << c.locale;
  }
}

// An editor that keeps a copy of what it was given (SEEN) and then puts the
// bytes of NEW, if there is one, in its place (for the tests below that need
// a shell).
void make_editor(const ScratchDir& dir) {
  testing::write_file(dir / "edit", "#!/bin/sh\ncp \"$1\" SEEN\n[ ! -e NEW ] || cp NEW \"$1\"\n");
  chmod((dir / "edit").c_str(), 0755);
}

std::string dos(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// A run whose editor is the user's own: the stand-in bound through EDITOR,
// doing `orders`, in `locale` (Windows converts for such an editor whatever
// the locale).
testing::Outcome edit_bound(Platform platform, const ScratchDir& dir, const std::string& locale,
                            const std::string& orders, const std::string& answer = "o\n") {
  testing::Invocation run{.args = {"ZONE.MAP"},
                          .cwd = dir.path(),
                          .env = {{"LC_ALL", locale}, {"EDITOR", testing::bound_editor(platform, dir.path())}},
                          .input = answer,
                          .platform = platform,
                          .edit = orders};
  if (platform == Platform::kWindows) run.unset = {"WINEPATH"};
  if (locale == kLatin9) run.env["LOCPATH"] = latin9_locale_path()->string();
  return testing::run_tilmor(run);
}

// A message as a run under C.UTF-8 prints it: in UTF-8 on POSIX; code page
// 850 with CR LF from the Windows build, whatever the locale.
std::string shown_in_utf8(Platform platform, const std::string& utf8) {
  return platform == Platform::kWindows ? testing::printed(platform, utf8) : utf8;
}

const std::string kLettersHeader =
    "CARTE\nOFFSET INDEX: 4000\nZone : Vallée de la Semène, tête de réseau\n" + std::string(80, '-') + "\n";

struct LettersCase {
  const char* what;
  std::string locale;
  std::string seen;     // what the editor was given
  std::string written;  // what the editor leaves
  std::string header;   // the header text that must end in the mapping file
  std::string err;
  Only only = Only::kBoth;
  bool interpreted = false;                      // EDIT run by a command interpreter, not as the user's editor
  std::string original = cp850(kLettersHeader);  // the header's bytes before the edit
};

// The line for UTF-8 typed where nothing was converted: at line 5, a euro sign.
const std::string kUtf8TypedLine =
    "tilmor: TILMOR.TMP line 5: UTF-8 bytes will be written as they are, which code page 850 shows as other letters "
    "(\"Ôé¼\" for \"€\"); to edit letters, use a UTF-8 locale\n";

std::vector<LettersCase> letters_cases() {
  const std::string header = kLettersHeader;
  const std::string typed = "CARTE\nOFFSET INDEX: 4000\nZone : rive gauche, été, près\n" + std::string(80, '-') + "\n";
  const std::string ascii = "CARTE\nOFFSET INDEX: 4000\nZone : rive gauche\n" + std::string(80, '-') + "\n";
  return {
      {"UTF-8: letters both ways", "C.UTF-8", dos(header), dos(typed), cp850(typed), ""},
      {"UTF-8: a byte-order mark is dropped", "C.UTF-8", dos(header), "\xEF\xBB\xBF" + dos(typed), cp850(typed), ""},
      {"UTF-8: box drawing and signs", "C.UTF-8", dos(header), dos(typed + "╔═╗ ½ ß ¤ ı\n"),
       cp850(typed) + "\xC9\xCD\xBB \xAB \xE1 \xCF \xD5\n", ""},
      {"UTF-8: no code page 850 form, or not UTF-8", "C.UTF-8", dos(header),
       dos(typed + "10 €\nā\nok\nx\xFF\xC3(\n€ et \xFF\n"),
       cp850(typed) + "10 ?\n?\nok\nx?"
                      "?(\n? et ?\n",
       "tilmor: TILMOR.TMP line 5: \"€\" has no code page 850 form, written as ?\n"
       "tilmor: TILMOR.TMP line 6: \"ā\" has no code page 850 form, written as ?\n"
       "tilmor: TILMOR.TMP line 8: bytes that are not UTF-8, written as ?\n"
       "tilmor: TILMOR.TMP line 9: \"€\" has no code page 850 form, written as ?\n"},
      // Code page 850 letters are no UTF-8: nothing to say.
      {"C: the bytes as they are", "C", cp850(dos(header)), cp850(dos(typed)), cp850(typed), "", Only::kPosix},
      {"C: ASCII typed", "C", cp850(dos(header)), dos(ascii), ascii, "", Only::kPosix},
      // A terminal in UTF-8 under LC_ALL=C sends its letters in UTF-8.
      {"C: UTF-8 typed is said", "C", cp850(dos(header)), cp850(dos(typed)) + "10 €\r\n", cp850(typed) + "10 €\n",
       kUtf8TypedLine, Only::kPosix},
      {"C: UTF-8 that the header held already is not said", "C", cp850(dos(header)) + "\xC3\xA9\r\n",
       cp850(dos(typed)) + "10 €\r\n", cp850(typed) + "10 €\n", "", Only::kPosix, false, cp850(header) + "\xC3\xA9\n"},
      {"an interpreter's EDIT: UTF-8 typed is said", "C.UTF-8", cp850(dos(header)), cp850(dos(typed)) + "10 €\r\n",
       cp850(typed) + "10 €\n", kUtf8TypedLine, Only::kBoth, true},
      // Said before the editor starts, as the letters then go wrong, and
      // again once it has ended, as a full-screen editor hid the first.
      {"ISO-8859-15: the bytes as they are, and a line", kLatin9, cp850(dos(header)), cp850(dos(typed)), cp850(typed),
       kLatin9EditorLine + kLatin9EditorLine, Only::kPosix},
  };
}

class Letters : public testing::Table<LettersCase> {};

TEST_P(Letters, TheEditorSeesLettersAndWhatItTypesComesBackAsCodePage850) {
  const LettersCase& c = row();
  if (c.locale == kLatin9) {
    REQUIRE_LATIN9(locales);
  }
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(c.original, kN, "IDX"));
  const std::string orders = testing::edit::snapshot(dir / "SEEN") + testing::edit::write(c.written);
  testing::Outcome outcome;
  if (c.interpreted) {
    // cmd.exe finds the stand-in EDIT.EXE on Windows; here a command.com
    // runs it.
    testing::Invocation run{.args = {"ZONE.MAP"},
                            .cwd = dir.path(),
                            .env = {{"LC_ALL", c.locale}},
                            .input = "o\n",
                            .platform = platform(),
                            .edit = orders};
    if (!on_windows()) {
      testing::write_file(dir / "command.com", "#!/bin/sh\nexec \"$EDITOR\" TILMOR.TMP\n");
      chmod((dir / "command.com").c_str(), 0755);
      run.env["COMSPEC"] = (dir / "command.com").string();
    }
    outcome = testing::run_tilmor(run);
  } else {
    outcome = edit_bound(platform(), dir, c.locale, orders);
  }
  EXPECT_EQ(testing::read_file(dir / "SEEN"), c.seen);
  EXPECT_EQ(outcome.err, testing::lines(platform(), c.err));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), testing::mapping_bytes(c.header, kN, "IDX"));
  // TILMOR.TMP is code page 850 again, and the backup is the header before
  // the edit, in code page 850.
  EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), dos(c.header));
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), dos(c.original));
}

TILMOR_TABLE(Letters, letters_cases());

TEST(Charset, ACommandInterpreterGetsTheBytesAsTheyAre) {
  // Whatever runs EDIT for the interpreter is not ours to second-guess.
  ScratchDir dir;
  make_editor(dir);
  const std::string header = cp850("OFFSET INDEX: 4000\nZone : Vallée\n" + std::string(100, '-') + "\n");
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(header, kN, "IDX"));
  const std::string written = dos(header) + "brut : \x82\xFF\r\n";
  testing::write_file(dir / "NEW", written);
  testing::write_file(dir / "command.com", "#!/bin/sh\nexec ./edit TILMOR.TMP\n");
  chmod((dir / "command.com").c_str(), 0755);
  testing::Invocation run{.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "o\n"};
  run.env = {{"LC_ALL", "C.UTF-8"}, {"COMSPEC", (dir / "command.com").string()}};
  testing::Outcome outcome = testing::run_tilmor(run);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(testing::read_file(dir / "SEEN"), dos(header));
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), testing::mapping_bytes(header + "brut : \x82\xFF\n", kN, "IDX"));
}

// The rows below run only under UTF-8, where the editor gets letters.
struct Utf8Case {
  const char* what;
  Only only = Only::kBoth;
};

class Utf8Editor : public testing::Table<Utf8Case> {};

TEST_P(Utf8Editor, GetsEveryByteBackAsItWas) {
  std::string header = "OFFSET INDEX: 4000\n";
  for (int byte = 1; byte <= 255; ++byte) header += static_cast<char>(byte);
  ScratchDir dir;
  const std::string mapping = testing::mapping_bytes(header, kN, "IDX");
  testing::write_file(dir / "ZONE.MAP", mapping);
  testing::Outcome outcome = edit_bound(platform(), dir, "C.UTF-8", testing::edit::snapshot(dir / "SEEN"));
  // Byte 13 stands alone in the third line, as it did in the header.
  EXPECT_EQ(outcome.err, testing::lines(platform(),
                                        "tilmor: TILMOR.TMP line 3: a carriage return without a line "
                                        "feed after it goes into the header as it is\n"));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), mapping);
  EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), dos(header));
  // What the editor saw was letters: é, ╔, and the non-breaking space of 0xFF.
  std::string seen = testing::read_file(dir / "SEEN");
  for (const char* letter : {"é", "╔", "\xC2\xA0"}) EXPECT_NE(seen.find(letter), std::string::npos) << letter;
}

TEST_P(Utf8Editor, PastTenLinesOneLineCountsTheRest) {
  // One line past the ten is counted in the singular.
  for (const auto& [rest, counted] : {std::pair{3, "3 more lines"}, std::pair{1, "1 more line"}}) {
    ScratchDir dir;
    testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(kN), kN, "IDX"));
    std::string written = "OFFSET INDEX: 4000\r\n";
    std::string err;
    for (int line = 2; line <= 11 + rest; ++line) {
      written += "€ €\r\n";
      if (line <= 11) {
        err += "tilmor: TILMOR.TMP line " + std::to_string(line) + ": \"€\" has no code page 850 form, written as ?\n";
      }
    }
    err += std::string("tilmor: TILMOR.TMP: ") + counted + " with characters written as ?\n";
    written += std::string(100, '.');
    testing::Outcome outcome = edit_bound(platform(), dir, "C.UTF-8", testing::edit::write(written), "n\n");
    EXPECT_EQ(outcome.err, testing::lines(platform(), err)) << rest;
    EXPECT_EQ(outcome.out, shown_in_utf8(platform(), said::kQuestion)) << "the lines come before the question";
  }
}

TEST_P(Utf8Editor, AFileTooBigToFitEvenAsCodePage850IsLeftForTheSizeRule) {
  // A byte-order mark and N characters of four bytes each still fit, as N
  // question marks; one byte more cannot.
  std::string fits = "\xEF\xBB\xBF";
  for (unsigned i = 0; i < kN; ++i) fits += "😀";
  for (bool one_more : {false, true}) {
    ScratchDir dir;
    const std::string mapping = testing::mapping_bytes(testing::header_text(kN), kN, "IDX");
    testing::write_file(dir / "ZONE.MAP", mapping);
    const std::string written = one_more ? fits + "x" : fits;
    testing::Outcome outcome = edit_bound(platform(), dir, "C.UTF-8", testing::edit::write(written));
    if (one_more) {
      EXPECT_EQ(outcome.out, shown_in_utf8(platform(), said::kQuestion + said::kBadSize));
      EXPECT_EQ(outcome.err, testing::lines(platform(),
                                            "tilmor: TILMOR.TMP: 16,004 bytes; the header must be 101 to "
                                            "4,000 bytes; answering O will be refused\n"));
      EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), mapping);
      EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), written);
    } else {
      EXPECT_EQ(outcome.out, shown_in_utf8(platform(), said::kQuestion + said::naming(said::kModified, "ZONE.MAP")));
      EXPECT_EQ(outcome.err,
                testing::lines(platform(),
                               "tilmor: TILMOR.TMP line 1: \"😀\" has no code page 850 form, written as ?\n"
                               "tilmor: TILMOR.TMP: the text reaches the header's last 3 bytes, which always hold "
                               "CR LF and the end-of-file mark: its last 3 bytes will be lost\n"
                               "tilmor: TILMOR.TMP: the edited header has no \"OFFSET INDEX: \" marker: the next run "
                               "will refuse the file; its index stays at 4,000\n"));
      EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), testing::mapping_bytes(std::string(kN - 3, '?'), kN, "IDX"));
    }
  }
}

TILMOR_TABLE(Utf8Editor, std::vector<Utf8Case>({{"the bound editor"}}));

struct EndingCase {
  const char* what;
  int signal;
  bool group;      // to the whole group, as a terminal that hangs up sends it: the editor gets it too
  int second = 0;  // one more, to tilmor alone, once the first has come
  Only only = Only::kPosix;
};

class EndingSignal : public testing::Table<EndingCase> {};

// A hangup or a termination while the editor runs is caught: once the editor
// has ended, TILMOR.TMP is code page 850 again and the edit is abandoned. A
// second one ends tilmor at once.
TEST_P(EndingSignal, AbandonsTheEditOnceTheEditorHasEnded) {
  const EndingCase& c = row();
  ScratchDir dir;
  ScratchDir marks;
  const std::string mapping = testing::mapping_bytes(cp850(kLettersHeader), kN, "IDX");
  testing::write_file(dir / "ZONE.MAP", mapping);
  // The undo point of the last edit written, which an abandoned edit keeps.
  const std::string old_backup = "CARTE\r\nOFFSET INDEX: 4000\r\nZone : ancienne\r\n";
  testing::write_file(dir / "ZONE.TEP", old_backup);
  const std::string typed = "CARTE\nOFFSET INDEX: 4000\nZone : rive gauche, été, près\n" + std::string(80, '-') + "\n";
  testing::Running running({.args = {"ZONE.MAP"},
                            .cwd = dir.path(),
                            .env = {{"LC_ALL", "C.UTF-8"}},
                            .input = "o\n",
                            .platform = platform(),
                            .edit = testing::edit::write(dos(typed)) + testing::edit::touch(marks / "EDITED") +
                                    testing::edit::wait_for(marks / "GO")});
  ASSERT_TRUE(testing::wait_for_file(marks / "EDITED"));
  if (c.group) {
    running.kill(c.signal);
  } else {
    running.kill_run(c.signal);
    // Still there, waiting for the editor, which is still editing.
    EXPECT_FALSE(running.ends_within(0.3));
  }
  if (c.second != 0) running.kill_run(c.second);
  // A hangup to the group ends the editor by itself: one that inherited the
  // signal ignored would outlive the terminal, and the run would wait on.
  if (!c.group) testing::write_file(marks / "GO", "");
  testing::Outcome outcome = running.wait();
  EXPECT_TRUE(running.group_ends_within(30)) << "the editor is left running";
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), mapping);
  EXPECT_EQ(outcome.out, "");
  if (c.second != 0) {
    EXPECT_EQ(outcome.status, 128 + c.second);
    return;
  }
  const std::string name = c.signal == SIGHUP ? "SIGHUP" : "SIGTERM";
  EXPECT_EQ(outcome.err, "tilmor: " + name + " came while the editor ran; nothing was written\n" + said::kEditStays);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), cp850(dos(typed)));
  // The staged copy is dropped: nothing but the files that were there.
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), old_backup);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"TILMOR.TMP", "ZONE.MAP", "ZONE.TEP"}));
}

TILMOR_TABLE(EndingSignal, std::vector<EndingCase>({
                               {"SIGHUP to tilmor alone", SIGHUP, false},
                               {"SIGTERM to tilmor alone", SIGTERM, false},
                               {"the terminal hangs up", SIGHUP, true},
                               {"a second signal ends tilmor at once", SIGHUP, false, SIGTERM},
                           }));

struct NotOursCase {
  const char* what;
  std::string make;  // shell commands the editor runs in place of editing
  std::string err;
  bool needs_root = false;
  Only only = Only::kPosix;
};

std::vector<NotOursCase> not_ours_cases() {
  const std::string back = "tilmor: TILMOR.TMP: not converted back to code page 850: ";
  const std::string not_ours = ", not the file this run wrote";
  const std::string read_back = "tilmor: TILMOR.TMP: is now ";
  const std::string nothing = not_ours + "; answering O will write nothing\n";
  const std::string stranger = std::to_string(testing::kStranger);
  return {
      {"a FIFO", "rm TILMOR.TMP && mkfifo TILMOR.TMP",
       back + "not a regular file\ntilmor: TILMOR.TMP: not a regular file; answering O will be refused\n"},
      {"a symbolic link", "ln -sf VICTIME TILMOR.TMP",
       back + "a symbolic link" + not_ours + "\n" + read_back + "a symbolic link" + nothing},
      {"a hard link", "ln -f VICTIME TILMOR.TMP",
       back + "a file with 2 names (hard links)" + not_ours + "\n" + read_back + "a file with 2 names (hard links)" +
           nothing},
      {"another user's file", "cp VICTIME OTHER && chown " + stranger + " OTHER && mv OTHER TILMOR.TMP",
       back + "a file of uid " + stranger + not_ours + "\n" + read_back + "a file of uid " + stranger + nothing, true},
  };
}

class NotOurs : public testing::Table<NotOursCase> {};

TEST_P(NotOurs, OnlyOurOwnRegularFileIsConvertedBackAndNothingIsWrittenThroughALink) {
  const NotOursCase& c = row();
  if (c.needs_root) TILMOR_NEED_OTHER_USERS();
  ScratchDir dir;
  testing::write_file(dir / "edit", "#!/bin/sh\n" + c.make + "\n");
  chmod((dir / "edit").c_str(), 0755);
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(kN), kN, "IDX"));
  testing::write_file(dir / "VICTIME", "Vallée\n");
  // A run that blocks on the FIFO is cut short and shows as status 124.
  testing::Outcome outcome = testing::run_tilmor({.args = {"20", TILMOR_BINARY, "ZONE.MAP"},
                                                  .cwd = dir.path(),
                                                  .env = {{"LC_ALL", "C.UTF-8"}, {"EDITOR", (dir / "edit").string()}},
                                                  .input = "n\n",
                                                  .program = "/usr/bin/timeout"});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.err, c.err);
  EXPECT_EQ(testing::read_file(dir / "VICTIME"), "Vallée\n");
}

TILMOR_TABLE(NotOurs, not_ours_cases());

// A run killed while it converts leaves nothing the next run trips over, and
// never loses a character of the edit. Both ways are written in place: to
// the editor no edit exists yet (the next run exports afresh); back from it
// the shorter code page 850 text, cut off half way, still reaches further
// into the edit than the UTF-8 it has covered, so the file holds all of it.
TEST(Charset, ARunKilledWhileConvertingLosesNoPartOfTheEditAndTheNextRunGoesOn) {
  const std::string text = testing::header_text(kN) + "Vallée\n";
  std::string edited = "CARTE DE TEST\nOFFSET INDEX: " + std::to_string(kN) + "\n";
  for (int i = 0; i < 20; ++i) edited += "Vallée évêché è " + std::to_string(i) + "\n";
  const std::string utf8 = dos(edited);
  const std::string back = cp850(utf8);
  struct Case {
    const char* what;
    std::string fault;      // where the run stops: a write half done, or the cut not yet made
    std::string orders;     // for the stand-in editor
    std::string tmp;        // TILMOR.TMP at the kill
    std::size_t converted;  // how many of its first bytes are code page 850 (back from the editor)
  };
  const std::size_t half = back.size() / 2;
  const Case cases[] = {
      {"to the editor", "pwrite@TILMOR.TMP:1:short,pwrite@TILMOR.TMP:+:pause", "",
       dos(text).substr(0, dos(text).size() / 2) + cp850(dos(text)).substr(dos(text).size() / 2), 0},
      {"back from the editor, half written", "pwrite@TILMOR.TMP:2:short,pwrite@TILMOR.TMP:+:pause",
       testing::edit::write(utf8), back.substr(0, half) + utf8.substr(half), half},
      {"back from the editor, written whole but not yet cut", "ftruncate@TILMOR.TMP:1:pause",
       testing::edit::write(utf8), back + utf8.substr(back.size()), back.size()},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string mapping = testing::mapping_bytes(cp850(text), kN, "IDX");
    testing::write_file(dir / "ZONE.MAP", mapping);
    testing::Invocation run{
        .args = {"ZONE.MAP"},
        .cwd = dir.path(),
        .env = {{"LC_ALL", "C.UTF-8"}, {"EDITOR", testing::bound_editor(Platform::kPosix, dir.path())}},
        .input = "n\n"};
    {
      testing::Invocation faulty = run;
      faulty.edit = c.orders;
      faulty.env["TILMOR_FAULT"] = c.fault;
      faulty.env["TILMOR_FAULT_MARK"] = (dir / "PAUSED").string();
      faulty.preload = testing::kFaultLibrary;
      testing::Running killed(faulty);
      ASSERT_TRUE(testing::wait_for_file(dir / "PAUSED")) << c.what;
      const std::string tmp = testing::read_file(dir / "TILMOR.TMP");
      EXPECT_EQ(tmp, c.tmp) << c.what;
      if (c.converted > 0) {
        // The converted part stands for more of the edit than its length in
        // UTF-8, from which point on the UTF-8 is still there: nothing lost.
        std::size_t covered = c.converted;
        while (covered <= utf8.size() && cp850(utf8.substr(0, covered)) != tmp.substr(0, c.converted)) ++covered;
        EXPECT_LT(c.converted, covered) << c.what << ": no character of the edit at the seam";
        EXPECT_LE(covered, utf8.size()) << c.what << ": the converted part is no part of the edit";
        EXPECT_EQ(tmp.substr(c.converted), utf8.substr(c.converted)) << c.what;
      }
      killed.kill(SIGKILL);
      EXPECT_EQ(killed.wait().status, 128 + SIGKILL) << c.what;
    }
    std::filesystem::remove(dir / "PAUSED");
    testing::Outcome next = testing::run_tilmor(run);
    EXPECT_EQ(next.status, 3) << c.what << ": " << next.err;
    EXPECT_EQ(next.err, "") << c.what;
    EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), mapping) << c.what;
    EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), cp850(dos(text))) << c.what << ": a fresh export";
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++names;
    EXPECT_EQ(names, 2u) << c.what;  // ZONE.MAP, TILMOR.TMP: neither run wrote, so neither made a backup
  }
}

// A conversion for the editor that cannot be written whole never hands the
// editor a header garbled half way: the code page 850 text goes back, or, if
// even that cannot be written, the file is left empty for the size rule.
TEST(Charset, AConversionForTheEditorThatFailsLeavesTheHeaderWholeOrNothing) {
  const std::string text = testing::header_text(kN) + "Vallée\n";
  const std::string why = "tilmor: TILMOR.TMP: not converted to UTF-8 for the editor: No space left on device";
  struct Case {
    const char* what;
    std::string fault;
    std::string seen;  // what the editor was given
    std::string err;
  };
  const Case cases[] = {
      {"nothing written", "pwrite@TILMOR.TMP:1:fail:ENOSPC", cp850(dos(text)), why + "\n"},
      {"half written, and the way back fails too", "pwrite@TILMOR.TMP:1:short,pwrite@TILMOR.TMP:+:fail:ENOSPC", "",
       why + "; it is left empty\ntilmor: TILMOR.TMP: 0 bytes; the header must be 101 to 4,000 bytes; answering O "
             "will be refused\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string mapping = testing::mapping_bytes(cp850(text), kN, "IDX");
    testing::write_file(dir / "ZONE.MAP", mapping);
    testing::Invocation run{.args = {"ZONE.MAP"},
                            .cwd = dir.path(),
                            .env = {{"LC_ALL", "C.UTF-8"},
                                    {"EDITOR", testing::bound_editor(Platform::kPosix, dir.path())},
                                    {"TILMOR_FAULT", c.fault}},
                            .input = "o\n",
                            .edit = testing::edit::snapshot(dir / "SEEN"),
                            .preload = testing::kFaultLibrary};
    testing::Outcome outcome = testing::run_tilmor(run);
    EXPECT_EQ(testing::read_file(dir / "SEEN"), c.seen) << c.what;
    EXPECT_EQ(outcome.err, c.err) << c.what;
    EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), mapping) << c.what;
  }
}

// A conversion back from the editor that cannot be made whole leaves the edit
// as the editor wrote it, and says so before the question; only if even that
// cannot be written back does the file keep the converted text up to the
// seam and the UTF-8 from there on, which still holds every character.
TEST(Charset, AConversionBackThatFailsLeavesTheEditAsTheEditorWroteIt) {
  const std::string text = testing::header_text(kN) + "Vallée\n";
  const std::string utf8 = dos(testing::header_text(kN) + "Vallée évêché è\n");
  const std::string back = cp850(utf8);
  const std::string why = "tilmor: TILMOR.TMP: not converted back to code page 850: ";
  struct Case {
    const char* what;
    std::string fault;
    std::string tmp;  // TILMOR.TMP after the run
    std::string err;
  };
  const Case cases[] = {
      {"half written, the rest refused", "pwrite@TILMOR.TMP:2:short,pwrite@TILMOR.TMP:3:fail:ENOSPC", utf8,
       why + "No space left on device\n"},
      {"written, the cut refused", "ftruncate@TILMOR.TMP:1:fail:EIO", utf8, why + "Input/output error\n"},
      {"half written, and the way back fails too", "pwrite@TILMOR.TMP:2:short,pwrite@TILMOR.TMP:+:fail:ENOSPC",
       back.substr(0, back.size() / 2) + utf8.substr(back.size() / 2),
       why + "No space left on device; the converted text is followed by part of the UTF-8 one\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string mapping = testing::mapping_bytes(cp850(text), kN, "IDX");
    testing::write_file(dir / "ZONE.MAP", mapping);
    testing::Outcome outcome =
        testing::run_tilmor({.args = {"ZONE.MAP"},
                             .cwd = dir.path(),
                             .env = {{"LC_ALL", "C.UTF-8"},
                                     {"EDITOR", testing::bound_editor(Platform::kPosix, dir.path())},
                                     {"TILMOR_FAULT", c.fault}},
                             .input = "n\n",
                             .edit = testing::edit::write(utf8),
                             .preload = testing::kFaultLibrary});
    EXPECT_EQ(outcome.status, 3) << c.what;
    EXPECT_EQ(outcome.err, c.err) << c.what;
    EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), c.tmp) << c.what;
    EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), mapping) << c.what;
  }
}

}  // namespace
}  // namespace tilmor
