/*
 * Starts a program in a child process with a chosen environment, input and working directory, and
 * returns its exit status and output as an Outcome. run_tilmor() does this in one step, while a
 * Running lets a test signal or poll the child before wait() collects it. Standard input, output
 * and error are unnamed temporary files shared with the child, and wait() reads the last two back
 * once it has ended. A directory or program that cannot be used shows as exit status 126 or 127.
 * The remaining functions prepare and inspect the files a run works on.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tilmor::testing {
namespace {

// The child wrote through a duplicate of this descriptor and moved the offset they share; without
// the rewind, reading would start at the end.
std::string slurp(std::FILE* file) {
  std::string bytes;
  std::rewind(file);
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, n);
  return bytes;
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp() fills in the X's in place, so
  // the pattern must be a mutable string.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tilmor-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Outcome run_tilmor(const Invocation& invocation) { return Running(invocation).wait(); }

Running::Running(const Invocation& invocation) {
  std::map<std::string, std::string> env = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"LC_ALL", "C"},
      {"EDITOR", "true"},
  };
  // Names are dropped before the invocation's own values go in, so a name listed in both ends up
  // set.
  for (const std::string& name : invocation.unset) env.erase(name);
  for (const auto& [name, value] : invocation.env) env[name] = value;
  if (!invocation.preload.empty()) {
    env["LD_PRELOAD"] = invocation.preload;
    // Under AddressSanitizer its runtime must otherwise be loaded first.
    std::string& asan = env["ASAN_OPTIONS"];
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);

  std::vector<std::string> arg_strings = {invocation.program};
  arg_strings.insert(arg_strings.end(), invocation.args.begin(), invocation.args.end());
  std::vector<char*> argv;
  for (std::string& arg : arg_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // With files instead of pipes, a child that prints a lot cannot block on a full pipe, and
  // nothing has to drain it while it runs.
  in_ = std::tmpfile();
  out_ = std::tmpfile();
  err_ = std::tmpfile();
  if (in_ == nullptr || out_ == nullptr || err_ == nullptr) throw std::runtime_error("tmpfile failed");
  std::fwrite(invocation.input.data(), 1, invocation.input.size(), in_);
  // Flushed and rewound before the fork, because the child reads through the descriptor and shares
  // its offset.
  std::fflush(in_);
  std::rewind(in_);

  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own, so that a signal sent to "the whole group" by an
    // editor under test never reaches the test runner.
    setpgid(0, 0);
    dup2(fileno(in_), 0);
    dup2(fileno(out_), 1);
    dup2(fileno(err_), 2);
    if (!invocation.cwd.empty() && chdir(invocation.cwd.c_str()) != 0) _exit(126);
    if (invocation.file_size_limit) {
      // execve() keeps the signal ignored, so a write past the limit fails with EFBIG instead of
      // ending the program.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {*invocation.file_size_limit, *invocation.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Here too, so that the group exists before kill() can be called.
  if (pid > 0) setpgid(pid, pid);
  pid_ = pid;
}

Running::~Running() {
  if (pid_ > 0) {
    kill(SIGKILL);
    wait();
  }
  for (std::FILE* file : {in_, out_, err_}) {
    if (file != nullptr) std::fclose(file);
  }
}

void Running::kill(int signal) {
  // The whole group: the run and the editor it started.
  if (pid_ > 0) ::kill(-pid_, signal);
}

bool Running::ends_within(double seconds) {
  for (double waited = 0; !ended_ && pid_ > 0; waited += 0.01) {
    // WNOHANG makes this return 0 while the child runs. Once the child is reaped, ended_ keeps
    // wait() from asking for the same pid again.
    ended_ = waitpid(pid_, &status_, WNOHANG) == pid_;
    if (ended_ || waited >= seconds) break;
    usleep(10000);
  }
  return ended_;
}

Outcome Running::wait() {
  Outcome outcome;
  if (pid_ <= 0) return outcome;
  if (!ended_) waitpid(pid_, &status_, 0);
  int status = status_;
  // Marks the run as collected: the destructor then leaves it alone, and a second wait() returns a
  // default Outcome with status -1.
  pid_ = -1;
  outcome.out = slurp(out_);
  outcome.err = slurp(err_);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

bool wait_for_file(const std::filesystem::path& path, double seconds) {
  for (double waited = 0; waited < seconds; waited += 0.01) {
    if (is_present(path)) return true;
    usleep(10000);
  }
  return false;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

bool is_present(const std::filesystem::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string mapping_bytes(const std::string& header, unsigned n, const std::string& index) {
  std::string bytes = header;
  // Needs n of at least 3. A header longer than n is cut here, and the last three bytes are
  // overwritten below.
  bytes.resize(n, '\0');
  bytes[n - 3] = '\x0D';
  bytes[n - 2] = '\x0A';
  bytes[n - 1] = '\x1A';
  return bytes + index;
}

std::string header_text(unsigned n, int lines) {
  std::string text = "CARTE DE TEST\nOFFSET INDEX: " + std::to_string(n) + "\n";
  // `lines` counts only these lines, so 4 gives six lines in all with the two above.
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
    ++i;
  }
  return out;
}

}  // namespace tilmor::testing
