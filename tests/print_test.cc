// SPDX-License-Identifier: MIT
// tilmor --print: the header as the load finds it, on standard output, and
// nothing in the directory changed, modification times included.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/journal_bytes.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

namespace fs = std::filesystem;
using testing::Only;
using testing::Platform;
using testing::ScratchDir;

// Serves both as the size given to mapping_bytes and as the offset given to header_text, so the
// built files agree with themselves. It is also the lowest offset the program accepts: the row
// built with 3999 is refused with "it must be 4,000 to 60,000".
constexpr unsigned kN = 4000;

// The sample's header, as code page 850 bytes and as a UTF-8 reader sees it
// (it uses é, è, ê and the â of 0x83).
std::string sample() { return testing::read_file(TILMOR_SAMPLE); }
// Stops before the first NUL byte. If there were none, find would give npos and the whole file
// would be returned.
std::string sample_header() {
  std::string bytes = sample();
  return bytes.substr(0, bytes.find('\0'));
}
// Converts just the four accented bytes the sample's header uses and copies each other byte as it
// is. That is right for ASCII, but a sample with a further accented letter would need its byte
// added here, or the expected text would not be valid UTF-8.
std::string utf8_of(const std::string& cp850) {
  std::string out;
  for (char c : cp850) {
    // Both sides of each comparison are plain char, so the match works whether char is signed or
    // not. One byte can become two: 0x82 turns into the two-byte UTF-8 form of é.
    out += c == '\x82' ? "é" : c == '\x83' ? "â" : c == '\x88' ? "ê" : c == '\x8A' ? "è" : std::string(1, c);
  }
  return out;
}

// Every name in a directory with its bytes and modification time, and the
// directory's own time: what --print must leave exactly as it was.
struct Picture {
  // Keyed by file name alone. Something that is not a regular file, such as the directory named
  // ZONE.MAP in one row, is kept with empty bytes and its time.
  std::map<std::string, std::pair<std::string, long long>> entries;
  // Catches a file that was created and removed again during the run: the entries would look the
  // same, but the directory's own time would have moved.
  long long directory_time = 0;
  // Compares both members, so a file rewritten with identical bytes still counts as a change
  // through its time.
  bool operator==(const Picture&) const = default;
};

// Uses lstat, so a symbolic link gives its own time and not its target's. Seconds and nanoseconds
// are joined in one number: 2 s and 5 ns give 2000000005. A path that cannot be looked at gives
// -1.
long long mtime_ns(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Looks at one level only; the contents of a subdirectory are not recorded. Taking a picture reads
// files but writes none, so it does not disturb the times it records.
Picture picture(const fs::path& dir) {
  Picture p;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string bytes = entry.is_regular_file() ? testing::read_file(entry.path()) : "";
    p.entries[entry.path().filename().string()] = {bytes, mtime_ns(entry.path())};
  }
  p.directory_time = mtime_ns(dir);
  return p;
}

// The two output fields hold exact bytes and are compared without conversion, so a row has to
// spell out the encoding and line ends for each platform.
struct PrintCase {
  const char* what;
  std::function<void(const ScratchDir&)> make;  // ZONE.MAP and whatever else
  // Passed to the program as LC_ALL.
  std::string locale;
  // What standard output holds: the POSIX bytes; Windows writes them as its
  // redirected text output (code page 850 whatever the locale, CR LF).
  std::string posix_out;
  std::string windows_out;
  // A function and not a string, because some messages contain the journal's path, which is known
  // only once the row's scratch directory exists, and is written differently on Windows.
  std::function<std::string(const ScratchDir&, Platform)> err;  // nothing when empty
  int status;
  Only only = Only::kBoth;
};

void write_mapping(const ScratchDir& dir, const std::string& bytes) { testing::write_file(dir / "ZONE.MAP", bytes); }

const std::string kHeader = testing::header_text(kN);

// One line on standard error, "tilmor: " and `text` (`windows` where
// Windows' own words differ).
std::function<std::string(const ScratchDir&, Platform)> said_line(const std::string& text,
                                                                  const std::string& windows = "") {
  // Captures copies: the returned function is kept in the table and called long after the
  // arguments of said_line are gone.
  return [text, windows](const ScratchDir&, Platform platform) {
    const std::string& line = platform == Platform::kWindows && !windows.empty() ? windows : text;
    return testing::lines(platform, "tilmor: " + line + "\n");
  };
}

// Rows fall into three groups: headers that print with status 0, files that cannot be used and
// give status 1 with a message on both streams, and journals beside the file. A journal that could
// be a pending write-back stops the print with empty output; one that is torn or not trusted does
// not. In the row without a marker, "CARTE" and "SANS MARQUEUR" with their newlines take 6 and 14
// bytes, which puts the NUL byte at the offset 20 of its message.
std::vector<PrintCase> print_cases() {
  const std::string raw = sample_header();
  // Under C the sample's bytes are expected as they stand, under C.UTF-8 converted; the Windows
  // expectation is the same in both rows.
  auto sample_file = [](const ScratchDir& d) { write_mapping(d, sample()); };
  // A header that runs past N with no NUL byte is cut at N.
  std::string long_text = kHeader + std::string(kN, 'x');
  return {
      {"the sample under C", sample_file, "C", raw, testing::crlf(raw), nullptr, 0},
      {"the sample under UTF-8", sample_file, "C.UTF-8", utf8_of(raw), testing::crlf(raw), nullptr, 0},
      {"a header cut at its first NUL byte",
       [](const ScratchDir& d) { write_mapping(d, kHeader + std::string(1, '\0') + "CACHE\n" + std::string(kN, '.')); },
       "C", kHeader, testing::crlf(kHeader), nullptr, 0},
      {"a header cut at N", [long_text](const ScratchDir& d) { write_mapping(d, long_text); }, "C",
       long_text.substr(0, kN), testing::crlf(long_text.substr(0, kN)), nullptr, 0},
      {"a write-protected file is printed",
       [](const ScratchDir& d) {
         write_mapping(d, testing::mapping_bytes(kHeader, kN, "IDX"));
         testing::make_read_only(Platform::kPosix, d / "ZONE.MAP");
       },
       "C", kHeader, testing::crlf(kHeader), nullptr, 0, Only::kPosix},
      {"a file without a marker",
       [](const ScratchDir& d) { write_mapping(d, testing::mapping_bytes("CARTE\nSANS MARQUEUR\n", kN, "IDX")); }, "C",
       testing::cp850(said::kNoIndex), testing::crlf(testing::cp850(said::kNoIndex)),
       said_line("ZONE.MAP: no \"OFFSET INDEX: \" marker before the NUL byte at offset 20"), 1},
      {"an offset out of range",
       [](const ScratchDir& d) { write_mapping(d, testing::mapping_bytes(testing::header_text(3999), kN, "IDX")); },
       "C", testing::cp850(said::kBadIndex), testing::crlf(testing::cp850(said::kBadIndex)),
       said_line("ZONE.MAP: the index offset is 3,999; it must be 4,000 to 60,000"), 1},
      {"a missing file", [](const ScratchDir&) {}, "C", testing::cp850(said::naming(said::kNotFound, "ZONE.MAP")),
       testing::crlf(testing::cp850(said::naming(said::kNotFound, "ZONE.MAP"))),
       said_line("ZONE.MAP: No such file or directory", "ZONE.MAP: File not found"), 1},
      {"a directory", [](const ScratchDir& d) { fs::create_directory(d / "ZONE.MAP"); }, "C",
       testing::cp850(said::naming(said::kNotFoundOrProtected, "ZONE.MAP")),
       testing::crlf(testing::cp850(said::naming(said::kNotFoundOrProtected, "ZONE.MAP"))),
       said_line("ZONE.MAP: Is a directory"), 1},
      {"a torn journal does not stop it, and stays",
       [](const ScratchDir& d) {
         // The mapping file has to be written before identity_of is called on it, because the
         // journal records the identity of the file that is really there. The other journal rows
         // keep the same order.
         std::string mapping = testing::mapping_bytes(kHeader, kN, "IDX");
         write_mapping(d, mapping);
         std::string whole = testing::journal_bytes(testing::identity_of(d / "ZONE.MAP"), mapping, mapping);
         // Only the first 2000 bytes of the journal are written, so it is incomplete. The picture
         // comparison in the test then requires this fragment to stay in place, unread or not.
         testing::write_file(testing::journal_path(d / "ZONE.MAP"), whole.substr(0, 2000));
       },
       "C", kHeader, testing::crlf(kHeader), nullptr, 0},
      {"a whole journal stops it",
       [](const ScratchDir& d) {
         std::string mapping = testing::mapping_bytes(kHeader, kN, "IDX");
         write_mapping(d, mapping);
         // The journal holds a header different from the file's. Expecting empty output therefore
         // rules out both the old header and the new one: --print neither shows a region that may
         // be half written nor applies the journal.
         std::string region = testing::mapping_bytes("OFFSET INDEX: 4000\nNOUVEAU\n", kN, "");
         testing::write_file(testing::journal_path(d / "ZONE.MAP"),
                             testing::journal_bytes(testing::identity_of(d / "ZONE.MAP"), mapping, region));
       },
       "C", "", "",
       [](const ScratchDir& d, Platform platform) {
         // Works the path out again from the same directory, so that the message is checked
         // against the journal's full name and not just its ending.
         fs::path journal = testing::journal_path(d / "ZONE.MAP");
         std::string named = platform == Platform::kWindows ? testing::windows_path(journal) : journal.string();
         return testing::lines(platform, "tilmor: ZONE.MAP: a write-back of it was interrupted (its journal is " +
                                             named +
                                             "); a run of tilmor on it must recover it first; nothing printed\n");
       },
       1},
      {"a whole journal at a name with a random part stops it",
       [](const ScratchDir& d) {
         std::string mapping = testing::mapping_bytes(kHeader, kN, "IDX");
         write_mapping(d, mapping);
         std::string region = testing::mapping_bytes("OFFSET INDEX: 4000\nNOUVEAU\n", kN, "");
         // Same journal as in the row before, but at a name with another ending. It must be found
         // and named in the message all the same, so looking only at the default name would fail
         // this row.
         testing::write_file(testing::journal_path(d / "ZONE.MAP", "-0123456789ABCDEF.JNL"),
                             testing::journal_bytes(testing::identity_of(d / "ZONE.MAP"), mapping, region));
       },
       "C", "", "",
       [](const ScratchDir& d, Platform platform) {
         fs::path journal = testing::journal_path(d / "ZONE.MAP", "-0123456789ABCDEF.JNL");
         std::string named = platform == Platform::kWindows ? testing::windows_path(journal) : journal.string();
         return testing::lines(platform, "tilmor: ZONE.MAP: a write-back of it was interrupted (its journal is " +
                                             named +
                                             "); a run of tilmor on it must recover it first; nothing printed\n");
       },
       1},
      // A journal no run would trust is never applied, so the region is whole.
      {"a journal others may write does not stop it",
       [](const ScratchDir& d) {
         std::string mapping = testing::mapping_bytes(kHeader, kN, "IDX");
         write_mapping(d, mapping);
         std::string region = testing::mapping_bytes("OFFSET INDEX: 4000\nNOUVEAU\n", kN, "");
         fs::path journal = testing::journal_path(d / "ZONE.MAP");
         testing::write_file(journal, testing::journal_bytes(testing::identity_of(d / "ZONE.MAP"), mapping, region));
         // Set explicitly after the file is written, since the mode of a newly created file is
         // narrowed by the umask and might not let others write.
         fs::permissions(journal, fs::perms(0666));
       },
       "C", kHeader, testing::crlf(kHeader), nullptr, 0, Only::kPosix},
      {"a journal of a later tilmor stops it",
       [](const ScratchDir& d) {
         std::string mapping = testing::mapping_bytes(kHeader, kN, "IDX");
         write_mapping(d, mapping);
         // The mapping's own bytes also serve as the region, so the changed version byte is what
         // sets this journal apart.
         std::string later = testing::journal_bytes(testing::identity_of(d / "ZONE.MAP"), mapping, mapping);
         later[8] = '\x02';  // the format's version
         testing::write_file(testing::journal_path(d / "ZONE.MAP"), later);
       },
       "C", "", "",
       [](const ScratchDir& d, Platform platform) {
         // This message opens with the journal's path where the interrupted write-back's opens
         // with ZONE.MAP, so the two refusals cannot be mistaken for each other.
         fs::path journal = testing::journal_path(d / "ZONE.MAP");
         std::string named = platform == Platform::kWindows ? testing::windows_path(journal) : journal.string();
         return testing::lines(platform, "tilmor: " + named +
                                             ": a journal of a later tilmor, at the name of the journal of ZONE.MAP; "
                                             "nothing printed\n");
       },
       1},
  };
}

class Print : public testing::Table<PrintCase> {};

// The order matters: the row's files are made, the picture is taken, the program runs, and a
// second picture is compared with the first. A picture taken before `make` would report the test's
// own files as changes.
TEST_P(Print, ShowsTheHeaderAndTouchesNothing) {
  const PrintCase& c = row();
  ScratchDir dir;
  c.make(dir);
  const Picture before = picture(dir.path());
  testing::Outcome outcome = testing::run_tilmor({.args = {"--print", "ZONE.MAP"},
                                                  .cwd = dir.path(),
                                                  .env = {{"LC_ALL", c.locale}},
                                                  .input = "o\n",
                                                  .platform = platform()});
  EXPECT_EQ(outcome.out, on_windows() ? c.windows_out : c.posix_out);
  // An empty function stands for a silent run and has to be tested before the call, as calling an
  // empty std::function throws.
  EXPECT_EQ(outcome.err, c.err ? c.err(dir, platform()) : "");
  EXPECT_EQ(outcome.status, c.status);
  // Compared inside EXPECT_TRUE so that a failure gives the short message and not the contents of
  // whole files.
  EXPECT_TRUE(picture(dir.path()) == before) << "the directory changed";
}

TILMOR_TABLE(Print, print_cases());

struct StrangerCase {
  const char* what;
  const char* suffix;  // where the stranger's file stands: the journal's own name, or one with a random part
  Only only = Only::kPosix;
};

class PrintBesideAStranger : public testing::Table<StrangerCase> {};

// What someone who could not have written the mapping file put at a
// journal's name is never applied, so it cannot hold --print back either,
// not even where this user may not read it.
TEST_P(PrintBesideAStranger, PrintsTheHeader) {
  // Giving files to other users takes privileges that an ordinary user lacks, so the need is
  // stated before anything is created.
  TILMOR_NEED_OTHER_USERS();
  ScratchDir dir;
  // World-writable with the sticky bit, as /tmp usually is: anyone may create a file here, but may
  // not remove or rename another user's. This is how a stranger's file can come to stand at a
  // journal's name.
  fs::permissions(dir.path(), fs::perms(01777));
  const std::string mapping = testing::mapping_bytes(kHeader, kN, "IDX");
  write_mapping(dir, mapping);
  // The mapping file belongs to the same user the program is run as below; only the file at the
  // journal's name belongs to someone else.
  ASSERT_EQ(chown((dir / "ZONE.MAP").c_str(), testing::kOtherUser, testing::kOtherUser), 0);
  const fs::path at = testing::journal_path(dir / "ZONE.MAP", row().suffix);
  testing::write_file(at, "les notes de bob\n");
  // With mode 0600 and kStranger as owner, the file cannot be read by kOtherUser. The run must
  // succeed without knowing its contents and without a word on standard error.
  fs::permissions(at, fs::perms(0600));
  ASSERT_EQ(chown(at.c_str(), testing::kStranger, testing::kStranger), 0);
  const Picture before = picture(dir.path());
  testing::Outcome outcome =
      testing::run_tilmor({.args = {"--print", "ZONE.MAP"}, .cwd = dir.path(), .user = testing::kOtherUser});
  EXPECT_EQ(outcome.out, kHeader);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(picture(dir.path()) == before) << "the directory changed";
}

TILMOR_TABLE(PrintBesideAStranger, std::vector<StrangerCase>({
                                       {"an unreadable file at the journal's name", ".JNL"},
                                       {"an unreadable file at a name with a random part", "-00000000000000AB.JNL"},
                                   }));

struct HeldCase {
  const char* what;
  Only only = Only::kBoth;
};

class PrintHeld : public testing::Table<HeldCase> {};

// A run holds the file with its editor open: --print is refused as a second
// run is, and the run then finishes as if nothing had happened.
TEST_P(PrintHeld, WhileARunHoldsTheFileItIsRefused) {
  ScratchDir dir;
  const std::string mapping = testing::mapping_bytes(kHeader, kN, "IDX");
  write_mapping(dir, mapping);
  // The directory has to exist before the run starts, since the edit command creates STARTED in
  // it.
  fs::create_directories(dir / "marks");
  // The edit command creates STARTED and then waits for GO, which keeps the editor open, and the
  // file held, for as long as the test needs.
  testing::Running run(
      {.args = {"ZONE.MAP"},
       .cwd = dir.path(),
       .input = "n\n",
       .platform = platform(),
       .edit = testing::edit::touch(dir / "marks" / "STARTED") + testing::edit::wait_for(dir / "marks" / "GO")});
  // Without this wait --print could start before the run has taken the file, and would then simply
  // succeed.
  ASSERT_TRUE(testing::wait_for_file(dir / "marks" / "STARTED", 60));
  testing::Outcome printed =
      testing::run_tilmor({.args = {"--print", "ZONE.MAP"}, .cwd = dir.path(), .platform = platform()});
  EXPECT_EQ(printed.out, testing::printed(platform(), said::naming(said::kNotFoundOrProtected, "ZONE.MAP")));
  EXPECT_EQ(
      printed.err,
      testing::lines(platform(), "tilmor: ZONE.MAP: locked by another process, as another tilmor run locks it\n"));
  EXPECT_EQ(printed.status, 1);
  // Releases the editor. It has to come after the checks on --print and before wait(), which would
  // otherwise wait for a run that is itself waiting for GO.
  testing::write_file(dir / "marks" / "GO", "");
  testing::Outcome done = run.wait();
  // The run goes on to its question, reads the "n" and ends as a declined edit, which shows that
  // the refused --print did not upset it.
  EXPECT_EQ(done.status, 3);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), mapping);
}

TILMOR_TABLE(PrintHeld, std::vector<HeldCase>({{"an edit with its editor open"}}));

TEST(Print, AHeaderThatCannotBeWrittenOutIsAFailure) {
  ScratchDir dir;
  write_mapping(dir, testing::mapping_bytes(kHeader, kN, "IDX"));
  // With sh -c, the first argument after the command string becomes $0, so the program's path
  // needs no quoting inside the string. The exec replaces the shell, so the status checked is the
  // program's own.
  testing::Outcome outcome =
      testing::run_tilmor({.args = {"-c", std::string("exec \"$0\" --print ZONE.MAP > /dev/full"), TILMOR_BINARY},
                           .cwd = dir.path(),
                           .program = "/bin/sh"});
  EXPECT_EQ(outcome.err,
            "tilmor: ZONE.MAP: its header could not be written to standard output: No space left on device\n");
  EXPECT_EQ(outcome.status, 1);
}

// A journal that cannot be looked at, or read only in part, may be a whole
// one: the region may be half written (POSIX: the interposer's faults).
struct JournalFaultCase {
  const char* what;
  const char* function;  // made to fail on the journal, the first time
  std::string said;      // after "tilmor: JOURNAL: "
  Only only = Only::kPosix;
};

class PrintJournalFault : public testing::Table<JournalFaultCase> {};

TEST_P(PrintJournalFault, AJournalThatCannotBeReadStopsIt) {
  const JournalFaultCase& c = row();
  ScratchDir dir;
  const std::string mapping = testing::mapping_bytes(kHeader, kN, "IDX");
  write_mapping(dir, mapping);
  const fs::path journal = testing::journal_path(dir / "ZONE.MAP");
  const std::string region = testing::mapping_bytes("OFFSET INDEX: 4000\nNOUVEAU\n", kN, "");
  // The journal is whole and belongs to this file, so the injected fault is the only thing that
  // keeps it from being read.
  testing::write_file(journal, testing::journal_bytes(testing::identity_of(dir / "ZONE.MAP"), mapping, region));
  // For the row "read" the variable reads "read@NAME:1:fail:EIO", with NAME the journal's file
  // name without its directory. Tying the fault to that name leaves the reads of ZONE.MAP alone.
  // EIO is the error worded "Input/output error" in the expected line.
  testing::Outcome outcome = testing::run_tilmor(
      {.args = {"--print", "ZONE.MAP"},
       .cwd = dir.path(),
       .env = {{"TILMOR_FAULT", std::string(c.function) + "@" + journal.filename().string() + ":1:fail:EIO"}},
       .preload = testing::kFaultLibrary});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "tilmor: " + journal.string() + ": " + c.said + "\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), mapping);
  // The journal must survive the failed look, since a later run still needs it to recover the
  // file.
  EXPECT_TRUE(testing::is_present(journal));
}

TILMOR_TABLE(PrintJournalFault, std::vector<JournalFaultCase>({
                                    {"its read fails", "read",
                                     "cannot read the journal (a file, owned by " + testing::me() +
                                         "): Input/output error; nothing printed"},
                                    {"the look at its name fails", "lstat",
                                     "cannot look at the journal: Input/output error; nothing "
                                     "printed"},
                                }));

// Without the journal's name there is no telling whether a write-back of
// the file was interrupted.
TEST(PrintJournalFault, AJournalNameThatCannotBeWorkedOutStopsIt) {
  // No journal is created here. The print is refused all the same, and the message names ZONE.MAP,
  // as there is no journal name to give.
  ScratchDir dir;
  const std::string mapping = testing::mapping_bytes(kHeader, kN, "IDX");
  write_mapping(dir, mapping);
  testing::Outcome outcome = testing::run_tilmor({.args = {"--print", "ZONE.MAP"},
                                                  .cwd = dir.path(),
                                                  .env = {{"TILMOR_FAULT", "realpath:1:fail:EIO"}},
                                                  .preload = testing::kFaultLibrary});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "tilmor: ZONE.MAP: cannot look for the journal of an interrupted write-back: Input/output error\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), mapping);
}

// The reverse of the held test above: here --print has the file, an edit is turned away, and a
// second --print is let in.
TEST(PrintHeld, ARunIsRefusedWhilePrintHoldsTheFile) {
  // The interposer stops --print at its write of the header, the file held.
  ScratchDir dir;
  const std::string mapping = testing::mapping_bytes(kHeader, kN, "IDX");
  write_mapping(dir, mapping);
  testing::Running print({.args = {"--print", "ZONE.MAP"},
                          .cwd = dir.path(),
                          .env = {{"TILMOR_FAULT", "write:1:pause"}, {"TILMOR_FAULT_MARK", (dir / "PAUSED").string()}},
                          .preload = testing::kFaultLibrary});
  // Once PAUSED exists, the first --print has reached its write and is known to hold the file;
  // starting the edit earlier would be a race.
  ASSERT_TRUE(testing::wait_for_file(dir / "PAUSED"));
  fs::remove(dir / "PAUSED");
  // Refused with status 1, not the 3 of a declined edit.
  testing::Outcome refused = testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "o\n"});
  EXPECT_EQ(refused.err, "tilmor: ZONE.MAP: locked by another process, as another tilmor run locks it\n");
  EXPECT_EQ(refused.status, 1);
  // Another --print shares the file.
  testing::Outcome second = testing::run_tilmor({.args = {"--print", "ZONE.MAP"}, .cwd = dir.path()});
  // This run has no fault set, so it writes its header at once while the first one is still
  // stopped.
  EXPECT_EQ(second.out, kHeader);
  EXPECT_EQ(second.status, 0);
  // The paused process is not left to finish. It is killed, then waited for, and its outcome is
  // not checked.
  print.kill(SIGKILL);
  print.wait();
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), mapping);
}

}  // namespace
}  // namespace tilmor
