// Runs the real tilmor binary in a scratch directory and records what it did.
#ifndef TILMOR_TESTS_HARNESS_H
#define TILMOR_TESTS_HARNESS_H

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
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

Outcome run_tilmor(const Invocation& invocation);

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
