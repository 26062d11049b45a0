// SPDX-License-Identifier: MIT
#include "tests/helpers/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

namespace tilmor::testing {
namespace {

// Defaults, used by time_limit() when TILMOR_TEST_TIMEOUT gives no usable value.
constexpr int kNativeLimit = 30;  // seconds
constexpr int kWineLimit = 60;

// Rewinds first because the run wrote through a duplicate of this descriptor, which shares its
// offset. Nothing is consumed, so a second call returns the same bytes.
std::string slurp(std::FILE* file) {
  std::string bytes;
  std::rewind(file);
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, n);
  return bytes;
}

// An empty variable counts as unset. Otherwise an empty TMPDIR would put the scratch directories
// straight under the root.
std::string from_env(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

// Accepts a whole decimal number of seconds from 1 to 86400, which is one day. "90" gives 90;
// "90s" stops strtol() before the end and "0" is out of range, so both leave the platform's
// default.
int time_limit(Platform platform) {
  const char* value = std::getenv("TILMOR_TEST_TIMEOUT");
  if (value != nullptr && *value != '\0') {
    char* end = nullptr;
    long seconds = std::strtol(value, &end, 10);
    if (*end == '\0' && seconds > 0 && seconds <= 86400L) return static_cast<int>(seconds);
  }
  return platform == Platform::kWindows ? kWineLimit : kNativeLimit;
}

// Copies of tilmor and the stand-in editor in a directory any user can
// reach, made once per test program, for runs as another user.
struct Reachable {
  std::filesystem::path tilmor;
  std::filesystem::path editor;
};

const Reachable& reachable_copies() {
  // Made at the first call and shared by later ones. The directory goes when the program exits,
  // outside any test, where ~ScratchDir() can only report to standard error.
  static ScratchDir dir;
  static Reachable copies = [] {
    // mkdtemp() creates the directory with mode 0700, which would keep other users out.
    chmod(dir.path().c_str(), 0755);
    Reachable made{dir / "tilmor", dir / "stand_in_editor"};
    std::filesystem::copy_file(TILMOR_BINARY, made.tilmor);
    std::filesystem::copy_file(TILMOR_STAND_IN, made.editor);
    return made;
  }();
  return copies;
}

// Builds the whole environment of a run; nothing else is inherited from the test program. Later
// steps win: the platform's defaults, then `unset`, the orders file, `env`, and `preload` last. A
// name in both `unset` and `env` is therefore set, and `preload` replaces an LD_PRELOAD given in
// `env`.
std::map<std::string, std::string> environment(const Invocation& invocation, const std::string& orders) {
  std::map<std::string, std::string> env;
  if (invocation.platform == Platform::kPosix) {
    env = {{"PATH", from_env("PATH", "/usr/bin:/bin")}, {"LC_ALL", "C"}, {"EDITOR", "true"}};
    if (!invocation.edit.empty()) {
      // Another user may have no way into the build directory, so such a run gets the copy in the
      // reachable one.
      env["EDITOR"] = invocation.user ? reachable_copies().editor.string() : std::string(TILMOR_STAND_IN);
    }
  } else {
    // Wine keeps its own PATH; WINEPATH puts the stand-in EDIT.EXE on it.
    // No DISPLAY: nothing may open a window.
    env = {{"PATH", from_env("PATH", "/usr/bin:/bin")},
           {"LC_ALL", "C"},
           {"HOME", from_env("HOME", "/root")},
           {"WINEPREFIX", TILMOR_WINE_PREFIX},
           {"WINEDEBUG", "-all"},
           {"WINEDLLOVERRIDES", "mscoree,mshtml="},
           {"WINEPATH", windows_path(TILMOR_WINDOWS_TOOLS)}};
  }
  for (const std::string& name : invocation.unset) env.erase(name);
  if (!orders.empty()) env["STAND_IN_ORDERS"] = orders;
  for (const auto& [name, value] : invocation.env) env[name] = value;
  if (!invocation.preload.empty()) {
    env["LD_PRELOAD"] = invocation.preload;
    // Under AddressSanitizer its runtime must otherwise be loaded first.
    std::string& asan = env["ASAN_OPTIONS"];
    // Appended after a colon, so that options the invocation put in ASAN_OPTIONS are kept.
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  }
  return env;
}

// Quotes each argument so that empty ones and ones with spaces can be told apart in a failure
// message. Quotes inside an argument are not escaped: the text is for reading, not for a shell.
std::string describe(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + ("\"" + arg + "\"");
  return text;
}

// The value goes straight into tv_nsec, so it must stay below one second (1'000'000'000). A signal
// can end the pause early, which does no harm in loops that check their condition again.
void pause_briefly(long nanoseconds) {
  struct timespec pause = {0, nanoseconds};
  nanosleep(&pause, nullptr);
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = from_env("TMPDIR", "/tmp") + "/tilmor-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

// The processes, other than this one, whose working directory is `dir` or
// inside it: what a test started and left running there. A process not ours
// to look at (another user's, without root) has no readable cwd and is not
// counted; neither is a zombie, which has ended.
std::vector<std::pair<pid_t, std::string>> processes_inside(const std::filesystem::path& dir) {
  std::vector<std::pair<pid_t, std::string>> found;
  // With the slash, /tmp/tilmor-test-abc does not claim a process that runs in
  // /tmp/tilmor-test-abcdef.
  const std::string inside = dir.string() + "/";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Processes have all-digit names here. Passing over entries such as /proc/self also keeps
    // stol() from throwing on them.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The test program may itself be inside the directory, and ~ScratchDir() kills what this
    // function returns.
    if (pid == getpid()) continue;
    std::error_code gone;
    const std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", gone).string();
    // A process can end between the listing and this read; the error then skips it.
    if (gone || (cwd != dir.string() && cwd.rfind(inside, 0) != 0)) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    found.emplace_back(pid, command);
  }
  return found;
}

}  // namespace

ScratchDir::~ScratchDir() {
  // Every process a test starts must have ended before its directory goes:
  // one still running there fails the test, and is killed so that nothing
  // lingers. A process already on its way out (killed with the run's group,
  // or let go by a marker file just written) is given two seconds, so that
  // a loaded machine does not turn its exit into a failure.
  auto left = processes_inside(path_);
  // At most 100 pauses of 20 ms, which makes the two seconds. When the first look finds nothing
  // there is no pause at all.
  for (int tries = 0; !left.empty() && tries < 100; ++tries) {
    pause_briefly(20'000'000);
    left = processes_inside(path_);
  }
  if (!left.empty()) {
    std::string named;
    for (const auto& [pid, command] : left) {
      named += (named.empty() ? "" : ", ") + std::to_string(pid) + " (" + command + ")";
      kill(pid, SIGKILL);
    }
    const std::string problem = "processes still running in " + path_.string() + ": " + named;
    // A directory can outlive the tests, as the static one in reachable_copies() does, and then
    // there is no test to fail.
    if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
      ADD_FAILURE() << problem;
    } else {
      std::fprintf(stderr, "%s\n", problem.c_str());
    }
  }
  // The error_code form is used because an exception must not leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string windows_path(const std::filesystem::path& path) {
  // Wine's Z: drive is the root.
  std::string name = "Z:" + std::filesystem::absolute(path).string();
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

const char* platform_name(Platform platform) { return platform == Platform::kWindows ? "windows" : "posix"; }

// Returns the reason why Windows runs cannot be made, naming the first thing found absent, or
// nullopt when everything checked is there.
std::optional<std::string> windows_missing() {
  for (const char* needed :
       {TILMOR_WINE, TILMOR_WINDOWS_BINARY, TILMOR_WINDOWS_TOOLS "/EDIT.EXE", TILMOR_WINDOWS_TOOLS "/SECPROBE.EXE"}) {
    if (access(needed, F_OK) != 0) return std::string(needed) + " is missing (the windows.setup test makes it)";
  }
  // Not system.reg: a server that stays up writes the registry out only when it stops.
  if (access(TILMOR_WINE_PREFIX "/drive_c", F_OK) != 0) return std::string("no Wine prefix in ") + TILMOR_WINE_PREFIX;
  return std::nullopt;
}

Outcome run_tilmor(const Invocation& invocation) { return Running(invocation).wait(); }

// Only the exact value "true" counts; CI=1 does not.
bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The static keeps the answer, so Wine is started for it once. A failure is kept as well, as a
// text in parentheses that carries the error output into whatever comparison uses it.
std::string windows_me() {
  static const std::string name = [] {
    ScratchDir dir;
    Outcome outcome = run_tilmor({.args = {"/c", "echo %USERDOMAIN%\\%USERNAME%"},
                                  .cwd = dir.path(),
                                  .program = "cmd",
                                  .platform = Platform::kWindows});
    std::string line = outcome.out.substr(0, outcome.out.find_first_of("\r\n"));
    return outcome.status == 0 ? line : std::string("(cmd.exe could not say: ") + outcome.err + ")";
  }();
  return name;
}

// Turns an expected text with placeholders into one platform's wording: "{mode 0666}" becomes
// "mode 0666" on POSIX and "its access list" on Windows. The placeholders that carry an argument
// must have their closing brace.
std::string as_said(Platform platform, std::string text) {
  const bool windows = platform == Platform::kWindows;
  auto replace = [&text](const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a value that contained its own placeholder
    // could not loop forever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replace("{me}", windows ? windows_me() : me());
  replace("{stranger}", windows ? kWineStranger : "uid " + std::to_string(kStranger));
  for (std::size_t at = text.find("{mode "); at != std::string::npos; at = text.find("{mode ")) {
    const std::size_t end = text.find('}', at);
    // 6 is the length of "{mode ". For "{mode 0666}" at position 0 the brace is at 10, and 10 - 0
    // - 6 leaves the four characters 0666.
    const std::string mode = text.substr(at + 6, end - at - 6);
    text.replace(at, end + 1 - at, windows ? "its access list" : "mode " + mode);
  }
  const std::string could_not = "{could not write ";
  for (std::size_t at = text.find(could_not); at != std::string::npos; at = text.find(could_not)) {
    const std::size_t end = text.find('}', at);
    const std::string name = text.substr(at + could_not.size(), end - at - could_not.size());
    text.replace(
        at, end + 1 - at,
        windows ? "who is not you, SYSTEM, Administrators or the owner of " + name : "who could not write " + name);
  }
  return text;
}

std::string security_probe() { return TILMOR_WINDOWS_TOOLS "/SECPROBE.EXE"; }

// Runs the probe on `path` and parses what it prints word by word: "owner" and a SID, "no list",
// or an entry's kind, hexadecimal mask and SID. A probe that fails both fails the test and gives
// nullopt.
std::optional<Security> windows_security(const std::filesystem::path& path) {
  Outcome outcome = run_tilmor({.args = {"show", windows_path(path)},
                                .cwd = path.parent_path(),
                                .program = security_probe(),
                                .platform = Platform::kWindows});
  EXPECT_EQ(outcome.status, 0) << "SECPROBE.EXE show " << path << ": " << outcome.out << outcome.err;
  if (outcome.status != 0) return std::nullopt;
  Security security;
  // Stays true when no entries follow: an empty list is not the same as "no list".
  security.listed = true;
  std::istringstream lines(outcome.out);
  std::string kind;
  while (lines >> kind) {
    if (kind == "owner") {
      lines >> security.owner;
    } else if (kind == "no") {
      lines >> kind;  // "no list"
      security.listed = false;
    } else {
      AccessEntry entry;
      std::string mask;
      lines >> mask >> entry.sid;
      // Any kind other than "allow" is stored as allow = false. Entries keep the order in which
      // they were printed.
      entry.allow = kind == "allow";
      entry.mask = static_cast<std::uint32_t>(std::stoul(mask, nullptr, 16));
      security.entries.push_back(entry);
    }
  }
  return security;
}

// Goes by the effective uid. The result reads like "user root (uid 0)", or just "uid 1234" when
// the user database has no entry for it.
std::string me() {
  struct passwd* entry = getpwuid(geteuid());
  std::string id = "uid " + std::to_string(geteuid());
  return entry != nullptr ? "user " + std::string(entry->pw_name) + " (" + id + ")" : id;
}

std::optional<std::string> other_users_missing() {
  if (geteuid() != 0) return std::string("files of other users and runs as them need root");
  // The scratch directories, and the copies a run as another user starts, are made there.
  const std::string tmp = from_env("TMPDIR", "/tmp");
  struct stat st;
  // The search bit for others lets another user pass through the directory to a path beneath it:
  // mode 1777 has it, 0700 does not.
  if (stat(tmp.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
    return "other users cannot reach " + tmp + " (TMPDIR), where the tests' files are";
  }
  return std::nullopt;
}

// The stand-in editor's orders, in a file of their own outside the run's
// directory, so that the directory holds only what tilmor made.
class Running::OrdersFile {
 public:
  explicit OrdersFile(const std::string& orders) {
    // Without orders no file is made and path() stays empty, which makes environment() leave
    // STAND_IN_ORDERS out.
    if (orders.empty()) return;
    std::string pattern = from_env("TMPDIR", "/tmp") + "/tilmor-orders-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    // Only the unique name is needed from mkstemp(); write_file() opens the path afresh.
    close(fd);
    path_ = pattern;
    write_file(path_, orders);
    chmod(path_.c_str(), 0644);  // for a run as another user
  }
  ~OrdersFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  OrdersFile(const OrdersFile&) = delete;
  OrdersFile& operator=(const OrdersFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Prepares the strings and files in the parent, then forks and replaces the child with the
// program. If the fork fails, the test fails and pid_ stays -1, so wait() returns a default
// Outcome. A child that cannot be set up ends with a status that tells the step: 124 for
// `output_to`, 125 for the user, 126 for the directory, 127 for the program.
Running::Running(const Invocation& invocation)
    : orders_(std::make_unique<OrdersFile>(invocation.edit)),
      cwd_(invocation.cwd),
      limit_(time_limit(invocation.platform)) {
  const bool windows = invocation.platform == Platform::kWindows;
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : environment(invocation, orders_->path())) env_strings.push_back(name + "=" + value);

  std::vector<std::string> arg_strings;
  if (windows) {
    // On Windows the default program stands for the Windows build; another name is handed to Wine
    // as it is.
    arg_strings = {TILMOR_WINE, invocation.program == TILMOR_BINARY ? TILMOR_WINDOWS_BINARY : invocation.program};
  } else if (invocation.user && invocation.program == TILMOR_BINARY) {
    arg_strings = {reachable_copies().tilmor.string()};
  } else {
    arg_strings = {invocation.program};
  }
  arg_strings.insert(arg_strings.end(), invocation.args.begin(), invocation.args.end());
  described_ = describe(arg_strings);
  std::vector<char*> argv;
  // argv and envp point into these strings, so both string vectors must be complete before the
  // first pointer is taken and stay unchanged until execve().
  for (std::string& arg : arg_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Files instead of pipes: a run that prints a lot cannot block on a full pipe, and its output
  // can still be read after it was killed.
  in_ = std::tmpfile();
  out_ = std::tmpfile();
  err_ = std::tmpfile();
  if (in_ == nullptr || out_ == nullptr || err_ == nullptr) throw std::runtime_error("tmpfile failed");
  std::fwrite(invocation.input.data(), 1, invocation.input.size(), in_);
  // The child reads through the descriptor, not this stream, so the bytes must be in the file and
  // the shared offset back at 0 before the fork.
  std::fflush(in_);
  std::rewind(in_);

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno) << ", for " << described_;
    return;
  }
  if (pid == 0) {
    // A group of its own, so that a signal sent to "the whole group" by an
    // editor under test never reaches the test runner, and so that a run
    // that overstays is killed with everything it started.
    setpgid(0, 0);
    dup2(fileno(in_), 0);
    dup2(fileno(out_), 1);
    dup2(fileno(err_), 2);
    // Done before the change of user and directory, so the test program's own rights apply and a
    // relative path starts from its directory.
    if (!invocation.output_to.empty()) {
      int fd = open(invocation.output_to.c_str(), O_WRONLY);
      if (fd < 0 || dup2(fd, 1) != 1) _exit(124);
      close(fd);
    }
    if (invocation.umask) ::umask(static_cast<mode_t>(*invocation.umask));
    // Comes after the dup2() calls, so that 0, 1 or 2 can be listed and the program starts without
    // it.
    for (int fd : invocation.closed) close(fd);
    if (invocation.user) {
      const uid_t user = *invocation.user;
      // The uid must go last: without root the groups could no longer be changed. Setting the
      // saved ids too keeps the program from switching back.
      if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) {
        _exit(125);
      }
    }
    // Entered as the run's user, who therefore needs access to the directory.
    if (!invocation.cwd.empty() && chdir(invocation.cwd.c_str()) != 0) _exit(126);
    if (invocation.file_size_limit) {
      // execve() keeps the signal ignored, so a write past the limit fails with EFBIG. The limit
      // also covers captured output and errors, since those are files.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {*invocation.file_size_limit, *invocation.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(argv[0], argv.data(), envp.data());
    // Unlike exit(), this skips the exit handlers and the buffered output copied from the test
    // program.
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so that the group exists before any kill
  pid_ = pid;
}

Running::~Running() {
  // Once ended_ is set the pid has been reaped and may belong to another process, so it is neither
  // signalled nor waited for.
  if (pid_ > 0 && !ended_) {
    kill(SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  for (std::FILE* file : {in_, out_, err_}) {
    if (file != nullptr) std::fclose(file);
  }
}

void Running::kill(int signal) {
  // A negative pid addresses the whole group, so the editor gets the signal as well.
  if (pid_ > 0 && !ended_) ::kill(-pid_, signal);
}

// Signals only the group's leader. What it started keeps running, and group_ends_within() can wait
// for that once the leader is collected.
void Running::kill_run(int signal) {
  if (pid_ > 0 && !ended_) ::kill(pid_, signal);
}

// Needs a run that ends_within() or wait() has already collected; otherwise the loop is skipped
// and the answer is false. Signal 0 delivers nothing and only tests whether the group still has
// members.
bool Running::group_ends_within(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The group outlives its leader while the editor is in it.
  while (pid_ > 0 && ended_ && ::kill(-pid_, 0) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pause_briefly(10'000'000);
  }
  return ended_;
}

bool Running::ends_within(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long pause = 200'000;  // ns, doubled up to 20 ms: quick runs are not slowed
  while (pid_ > 0 && !ended_) {
    // Asked before the deadline is looked at, so even a limit of 0 collects a run that has already
    // ended.
    pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      ended_ = true;
    } else if (done < 0) {
      ADD_FAILURE() << "waitpid failed: " << std::strerror(errno) << ", for " << described_;
      // Keeps later calls from using a pid that cannot be waited for. A wait() in progress then
      // leaves the status at its default but still returns the output.
      pid_ = -1;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      pause_briefly(pause);
      // The pauses go 0.2, 0.4, 0.8 and so on up to 12.8 ms; the next doubling, 25.6, is cut to
      // 20.
      pause = std::min(pause * 2, 20'000'000L);
    }
  }
  return ended_;
}

// Collects the run, and kills its whole group if the time limit passes. A timeout fails the test
// but still returns the Outcome with the output so far. pid_ is kept, so a second call gives the
// same status and group_ends_within() still knows the group.
Outcome Running::wait() {
  Outcome outcome;
  if (pid_ <= 0) return outcome;
  if (!ends_within(limit_) && pid_ > 0) {
    kill(SIGKILL);
    waitpid(pid_, &status_, 0);
    ended_ = true;
    outcome.timed_out = true;
  }
  // An exit with 3 gives 3; an end by SIGKILL gives 128 + 9 = 137.
  if (ended_) outcome.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  outcome.out = slurp(out_);
  outcome.err = slurp(err_);
  if (outcome.timed_out) {
    ADD_FAILURE() << described_ << " in " << cwd_ << " timed out after " << limit_
                  << " s (TILMOR_TEST_TIMEOUT changes that).\nStandard output so far:\n"
                  << outcome.out << "\nStandard error so far:\n"
                  << outcome.err;
  }
  return outcome;
}

bool wait_for_file(const std::filesystem::path& path, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The file is looked for before the deadline is checked, so one that is already there is found
  // even when `seconds` is 0.
  while (!is_present(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pause_briefly(10'000'000);
  }
  return true;
}

namespace edit {
// Each order ends with a newline, so orders can be joined by plain concatenation. The byte count
// lets the content hold newlines of its own: for "a\nb" the order is "write 3", those three bytes
// and a closing newline.
std::string write(const std::string& bytes) { return "write " + std::to_string(bytes.size()) + "\n" + bytes + "\n"; }
std::string remove() { return "delete\n"; }
std::string huge(std::uint64_t size) { return "huge " + std::to_string(size) + "\n"; }
std::string snapshot(const std::filesystem::path& to) { return "snapshot " + to.string() + "\n"; }
std::string args(const std::filesystem::path& to) { return "args " + to.string() + "\n"; }
std::string touch(const std::filesystem::path& marker) { return "touch " + marker.string() + "\n"; }
std::string wait_for(const std::filesystem::path& marker) { return "wait " + marker.string() + "\n"; }
std::string sleep_ms(unsigned milliseconds) { return "sleep " + std::to_string(milliseconds) + "\n"; }
std::string exit_with(int status) { return "exit " + std::to_string(status) + "\n"; }
}  // namespace edit

// On Windows the editor is copied under another name into a directory with a space, and the result
// is a quoted relative path, which holds only for a run whose working directory is `dir`. Calling
// it again for the same `dir` overwrites the copy.
std::string bound_editor(Platform platform, const std::filesystem::path& dir) {
  if (platform == Platform::kPosix) return TILMOR_STAND_IN;
  std::filesystem::create_directories(dir / "my tools");
  std::filesystem::copy_file(TILMOR_WINDOWS_TOOLS "/EDIT.EXE", dir / "my tools" / "MYED.EXE",
                             std::filesystem::copy_options::overwrite_existing);
  return "\"my tools\\MYED.EXE\"";
}

// Reads pairs of a name and a number until one does not parse. A file that cannot be opened gives
// an empty map, and a repeated name keeps its last count.
std::map<std::string, unsigned long> fault_counts(const std::filesystem::path& path) {
  std::map<std::string, unsigned long> counts;
  std::ifstream file(path);
  std::string name;
  unsigned long count = 0;
  while (file >> name >> count) counts[name] = count;
  return counts;
}

// A file that cannot be opened also reads as an empty string; is_present() tells the two cases
// apart.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Replaces any former content, and throws when the file cannot be opened.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

void set_modified(const std::filesystem::path& path, const std::string& local) {
  struct tm when {};
  if (strptime(local.c_str(), "%Y-%m-%d %H:%M:%S", &when) == nullptr) throw std::runtime_error("bad time " + local);
  // Lets mktime() work out whether daylight saving time applies at that local time.
  when.tm_isdst = -1;
  // utimensat() takes the access time first, then the modification time; both get the same whole
  // second.
  const struct timespec times[2] = {{mktime(&when), 0}, {mktime(&when), 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + path.string());
}

bool is_present(const std::filesystem::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void make_read_only(Platform platform, const std::filesystem::path& path) {
  if (platform == Platform::kPosix) {
    // Root is not held back by these bits, so a run as root can still write the file.
    chmod(path.c_str(), 0444);
    return;
  }
  // The bare file name is enough because cmd runs in the file's own directory, so no path has to
  // be translated.
  Outcome outcome = run_tilmor({.args = {"/c", "attrib", "+R", path.filename().string()},
                                .cwd = path.parent_path(),
                                .program = "cmd",
                                .platform = Platform::kWindows});
  EXPECT_EQ(outcome.status, 0) << "attrib +R " << path << ": " << outcome.out << outcome.err;
}

// Needs n of at least 3. With n = 4000 the three closing bytes land at 3997 to 3999 and `index`
// starts at 4000. A header longer than n is cut to fit.
std::string mapping_bytes(const std::string& header, unsigned n, const std::string& index) {
  std::string bytes = header;
  bytes.resize(n, '\0');
  bytes[n - 3] = '\x0D';
  bytes[n - 2] = '\x0A';
  bytes[n - 1] = '\x1A';
  return bytes + index;
}

// `n` is only printed here, so the same value must go to mapping_bytes() for the stated offset to
// be true. `lines` leaves out the two opening lines: 4 gives six in all.
std::string header_text(unsigned n, int lines) {
  std::string text = "CARTE DE TEST\nOFFSET INDEX: " + std::to_string(n) + "\n";
  for (int i = 0; i < lines; ++i) text += "Ligne " + std::to_string(i) + " du cartouche, sans accent.\n";
  return text;
}

std::string cp850(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (utf8.compare(i, 2, "\xC3\xA9") == 0) {
      out += '\x82';
    } else if (utf8.compare(i, 2, "\xC3\xA8") == 0) {
      out += '\x8A';
    } else if (utf8.compare(i, 2, "\xC3\xAA") == 0) {
      out += '\x88';
    } else {
      out += utf8[i];
      continue;
    }
    // Steps over the second byte of a matched pair, so C3 A9 21 becomes 82 21. Bytes outside the
    // three pairs are copied unchanged.
    ++i;
  }
  return out;
}

// Expects bare newlines: "a\r\n" would come out with two carriage returns.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// For text whose bytes are already right and only the line ends depend on the platform; printed()
// also converts to code page 850.
std::string lines(Platform platform, const std::string& text) {
  return platform == Platform::kWindows ? crlf(text) : text;
}

std::string printed(Platform platform, const std::string& utf8) {
  return platform == Platform::kWindows ? crlf(cp850(utf8)) : cp850(utf8);
}

}  // namespace tilmor::testing
