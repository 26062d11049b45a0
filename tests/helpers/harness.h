// SPDX-License-Identifier: MIT
// Runs the real tilmor binary in a scratch directory and records what it did:
// the native build, or tilmor.exe under Wine.
#ifndef TILMOR_TESTS_HELPERS_HARNESS_H
#define TILMOR_TESTS_HELPERS_HARNESS_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tilmor::testing {

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Which build runs: the native one, or the Windows one (tilmor.exe under
// Wine, with the build tree's own Wine prefix).
enum class Platform { kPosix, kWindows };

const char* platform_name(Platform platform);  // "posix" or "windows"

// The name Windows programs under Wine know a file by: Z:\ and backslashes.
std::string windows_path(const std::filesystem::path& path);

// Whether the Windows build and Wine are there to run it. When not, the reason.
std::optional<std::string> windows_missing();

struct Invocation {
  std::vector<std::string> args{};                 // after the program's name
  std::filesystem::path cwd{};                     // where it runs
  std::map<std::string, std::string> env{};        // added to PATH, LC_ALL=C and EDITOR=true (see below)
  std::vector<std::string> unset{};                // names of those defaults to leave out
  std::string input{};                             // all of standard input
  std::optional<unsigned long> file_size_limit{};  // RLIMIT_FSIZE in bytes, SIGXFSZ ignored
  // The program. On Windows the native tilmor stands for tilmor.exe; any
  // other name is a Windows program run under Wine (cmd, say).
  std::string program = TILMOR_BINARY;
  Platform platform = Platform::kPosix;
  // Orders for the stand-in editor, made with the edit:: functions below.
  // On POSIX it is then the EDITOR, and an empty string leaves EDITOR=true.
  // On Windows the defaults are PATH, LC_ALL=C, HOME, the Wine settings and
  // WINEPATH, which puts the stand-in EDIT.EXE on the PATH, so that cmd.exe
  // starts it for "EDIT" (leave WINEPATH out for a run with no EDIT).
  std::string edit{};
  std::string preload{};  // a library for LD_PRELOAD, e.g. kFaultLibrary (POSIX)
  // Runs as this user ID, and the group of the same number, with no other
  // groups: another user, for a test run as root (POSIX). The program and the
  // stand-in editor are then copies in a directory every user can reach; the
  // run's own directory is the test's to open to that user.
  std::optional<unsigned> user{};
  std::vector<int> closed{};        // standard descriptors closed before the start (0<&-, >&-, 2>&-) (POSIX)
  std::string output_to{};          // a file standard output goes to instead of being recorded (> /dev/full)
  std::optional<unsigned> umask{};  // the run's umask, else the test's own (POSIX)
};

// User IDs that no test machine gives anyone, for files and runs of other
// users: the tests change ownership and switch users by number alone, never
// the system's user database.
inline constexpr unsigned kStranger = 61017;
inline constexpr unsigned kOtherUser = 61018;

// Why files cannot be given to other users here (only root can), or nothing.
std::optional<std::string> other_users_missing();

// The user the tests run as, as tilmor's lines name a user: "user bob (uid 1001)".
std::string me();

// True under CI (CI=true), where a test that cannot run is a failure.
bool in_ci();

// The user the tests run as, as tilmor.exe under Wine names the owner of the
// tests' files: "DOMAIN\name", as cmd.exe's USERDOMAIN and USERNAME say.
std::string windows_me();

// The owner Wine gives a file of any other user ID (S-1-5-7), as tilmor.exe
// names it.
inline const std::string kWineStranger = "NT AUTHORITY\\ANONYMOUS LOGON";

// A line of tilmor's as each platform says it: "{me}" becomes the tests' user
// and "{stranger}" the user kStranger, as the platform names them ("user root
// (uid 0)", "uid 61017"; under Wine windows_me() and kWineStranger), and
// "{mode 0646}" what lets others write a file of that mode ("mode 0646";
// Windows: "its access list"), and "{could not write ZONE.MAP}" what is said
// of the owner of a file that may not rewrite ZONE.MAP ("who could not write
// ZONE.MAP"; Windows, which does not look into groups: "who is not you,
// SYSTEM, Administrators or the owner of ZONE.MAP").
std::string as_said(Platform platform, std::string text);

// A file's owner and the entries of its access list that apply to it, as
// Windows hands them back under Wine (the tests' SECPROBE.EXE show).
struct AccessEntry {
  bool allow = false;  // an allow entry; else a deny entry
  std::uint32_t mask = 0;
  std::string sid;
};
struct Security {
  std::string owner;    // the owner's SID
  bool listed = false;  // the file has an access list: false for a NULL one
  std::vector<AccessEntry> entries;
};
std::optional<Security> windows_security(const std::filesystem::path& path);

// The tests' SECPROBE.EXE (tests/windows/security_probe.cc), the Windows
// host's own source built into a program, as a program to run under Wine.
std::string security_probe();

// The tests' fault interposer (tests/fault/fault.c): set it as `preload`, and
// TILMOR_FAULT and its friends in `env`.
inline const std::string kFaultLibrary = TILMOR_FAULT_LIBRARY;

// The calls of each wrapped function that the interposer counted in a run,
// read from the file its TILMOR_FAULT_COUNTS named.
std::map<std::string, unsigned long> fault_counts(const std::filesystem::path& path);

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
  bool timed_out = false;
};

// Every run has a time limit of its own: 30 s native, 60 s under Wine, or
// the seconds in TILMOR_TEST_TIMEOUT for both. A run that reaches it is
// killed (its whole process group) and is a test failure that shows what it
// had printed so far.
Outcome run_tilmor(const Invocation& invocation);

// A run started in the background, for tests where two runs meet or a run is
// killed; wait() collects it, within the same time limit as run_tilmor (the
// destructor kills and collects one left running).
class Running {
 public:
  explicit Running(const Invocation& invocation);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  void kill(int signal);      // the whole group: the run and the editor it started
  void kill_run(int signal);  // the run alone, as kill(1) a process: not the editor it started
  // True once nothing of the group is left, the editor included, after `seconds` at most (the run collected).
  bool group_ends_within(double seconds);
  // False when the run is still going after `seconds`; wait() then collects it.
  bool ends_within(double seconds);
  Outcome wait();

 private:
  class OrdersFile;
  std::unique_ptr<OrdersFile> orders_;
  std::string described_;
  std::filesystem::path cwd_;
  int limit_ = 0;
  int pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

// Waits until `path` exists (an editor's or the interposer's marker); false
// after `seconds`, so a test that would hang fails instead.
bool wait_for_file(const std::filesystem::path& path, double seconds = 30);

// What the stand-in editor (tests/editor/stand_in_editor.cc) does with the
// file it is given, one order after another. Paths are absolute POSIX paths;
// under Wine they name the same file (its Z: drive is the root).
namespace edit {
std::string write(const std::string& bytes);             // the file becomes these bytes
std::string remove();                                    // the file is deleted
std::string huge(std::uint64_t size);                    // the file is grown (or cut) to `size` bytes
std::string snapshot(const std::filesystem::path& to);   // a copy of the file as it is now
std::string args(const std::filesystem::path& to);       // the editor's arguments, each as [ARGUMENT]
std::string touch(const std::filesystem::path& marker);  // a marker file: "the editor got here"
std::string wait_for(const std::filesystem::path& marker);
std::string sleep_ms(unsigned milliseconds);
std::string exit_with(int status);
}  // namespace edit

// The stand-in editor as the user's own editor, for EDITOR: on POSIX the
// program itself; on Windows a copy of it as "my tools\MYED.EXE" in `dir`,
// named as EDITOR would name it (quoted). Leave WINEPATH out of such a
// Windows run, so that cmd.exe finds no EDIT and tilmor runs this one, with
// the conversion it gives the user's own editor.
std::string bound_editor(Platform platform, const std::filesystem::path& dir);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
bool is_present(const std::filesystem::path& path);  // without following a link

// Gives `path` the modification time `local`, a local date and time as
// tilmor's lines give one: "2026-01-14 15:09:26".
void set_modified(const std::filesystem::path& path, const std::string& local);

// Write protection as each platform has it: the owner's write bit cleared on
// POSIX (0444), the read-only attribute (attrib +R) on Windows.
void make_read_only(Platform platform, const std::filesystem::path& path);

// A mapping file: `header` text, NUL bytes up to N - 3, then CR LF 0x1A, then
// `index` bytes from offset N on.
std::string mapping_bytes(const std::string& header, unsigned n, const std::string& index);

// A header text that states the index offset `n`, `lines` lines long.
std::string header_text(unsigned n, int lines = 4);

// The code page 850 form of a UTF-8 text that uses only ASCII and é, è, ê.
std::string cp850(const std::string& utf8);

// Each line feed as carriage return, line feed: redirected Windows output.
std::string crlf(const std::string& text);

// Lines as the platform writes them to a redirected text stream (standard
// error, say): CR LF line ends on Windows, the bytes as they are otherwise.
std::string lines(Platform platform, const std::string& text);

// The bytes a UTF-8 message comes out as on standard output redirected to a
// file: code page 850 (POSIX in a locale that is not UTF-8, and Windows),
// with CR LF line ends on Windows.
std::string printed(Platform platform, const std::string& utf8);

}  // namespace tilmor::testing

// Skips the test where other users cannot be had, but fails it under CI.
#define TILMOR_NEED_OTHER_USERS()                                                         \
  do {                                                                                    \
    if (std::optional<std::string> missing_ = ::tilmor::testing::other_users_missing()) { \
      if (::tilmor::testing::in_ci()) FAIL() << *missing_;                                \
      GTEST_SKIP() << *missing_;                                                          \
    }                                                                                     \
  } while (0)

#endif
