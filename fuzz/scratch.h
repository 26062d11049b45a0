// SPDX-License-Identifier: MIT
// What the fuzz targets that touch the file system share: a private
// directory to work in, and a standard output that swallows the messages.
#ifndef TILMOR_FUZZ_SCRATCH_H
#define TILMOR_FUZZ_SCRATCH_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace tilmor::fuzz {

// Makes a fresh directory under TMPDIR and moves into it, and points
// standard output at /dev/null so that the messages printed on every
// refusal do not drown libFuzzer's own report (which goes to the error
// stream). The directory goes at a normal exit; after a crash it stays, with
// whatever the failing input left in it.
inline std::string enter_scratch_directory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tilmor-fuzz-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr || ::chdir(dir.c_str()) != 0) {
    std::perror("tilmor fuzz: scratch directory");
    std::abort();
  }
  int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, 1) < 0) {
    std::perror("tilmor fuzz: /dev/null");
    std::abort();
  }
  ::close(null);
  static std::string made = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return dir;
}

// The whole file, or a text no file of ours holds when it cannot be read.
inline std::string read_back(const char* path) {
  std::string bytes;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return "(unreadable)";
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, n);
  std::fclose(file);
  return bytes;
}

inline bool write_whole_file(const char* path, const void* data, std::size_t size) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

}  // namespace tilmor::fuzz

#endif
