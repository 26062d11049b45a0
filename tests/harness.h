// Runs the real tilmor binary in a scratch directory and records what it did.
#ifndef TILMOR_TESTS_HARNESS_H
#define TILMOR_TESTS_HARNESS_H

#include <cstdio>
#include <filesystem>
#include <map>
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

struct Invocation {
  std::vector<std::string> args{};                // after the program's name
  std::filesystem::path cwd{};                    // where it runs
  std::map<std::string, std::string> env{};       // added to PATH, LC_ALL=C and EDITOR=true
  std::vector<std::string> unset{};               // names of those three to leave out
  std::string input{};                            // all of standard input
  std::optional<unsigned long> file_size_limit{}; // RLIMIT_FSIZE in bytes, SIGXFSZ ignored
  std::string program = TILMOR_BINARY;
  std::string preload{};                          // a library for LD_PRELOAD, e.g. kFaultLibrary
};

// The tests' fault interposer (tests/fault/fault.c): set it as `preload`, and
// TILMOR_FAULT and its friends in `env`.
inline const std::string kFaultLibrary = TILMOR_FAULT_LIBRARY;

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

Outcome run_tilmor(const Invocation& invocation);

// A run started in the background, for tests where two runs meet or a run is
// killed; wait() collects it (the destructor kills and collects one left).
class Running {
 public:
  explicit Running(const Invocation& invocation);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  void kill(int signal);
  // False when the run is still going after `seconds`; wait() then collects it.
  bool ends_within(double seconds);
  Outcome wait();

 private:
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

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
bool is_present(const std::filesystem::path& path);  // without following a link

// A mapping file: `header` text, NUL bytes up to N - 3, then CR LF 0x1A, then
// `index` bytes from offset N on.
std::string mapping_bytes(const std::string& header, unsigned n, const std::string& index);

// A header text that states the index offset `n`, `lines` lines long.
std::string header_text(unsigned n, int lines = 4);

// The code page 850 form of a UTF-8 text that uses only ASCII and é, è, ê.
std::string cp850(const std::string& utf8);

}  // namespace tilmor::testing

#endif
