// SPDX-License-Identifier: MIT
// The fault interposer can only fault what it wraps. Every function that
// this build's tilmor imports (the sanitized binary in the check build, the
// optimised and fortified one in release-check) and that opens, creates,
// writes, truncates, allocates, syncs, renames, links or removes a file must
// be one of its wrappers, or the fault matrix and the power cuts would miss
// that call without a word.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"

namespace tilmor {
namespace {

// The C library's calls that change files, each variant by its own name.
const std::set<std::string> kChangingFiles = {
    // open and create
    "open", "open64", "__open_2", "__open64_2", "openat", "openat64", "__openat_2", "__openat64_2", "creat", "creat64",
    "fopen", "fopen64", "freopen", "freopen64", "tmpfile", "tmpfile64", "mkstemp", "mkstemp64", "mkostemp",
    "mkostemp64", "mkstemps", "mkstemps64", "mkostemps", "mkostemps64", "mknod", "mknodat", "mkfifo", "mkfifoat",
    // write
    "write", "pwrite", "pwrite64", "writev", "pwritev", "pwritev64", "pwritev2", "pwritev64v2", "sendfile",
    "sendfile64", "copy_file_range", "splice",
    // truncate and allocate
    "truncate", "truncate64", "ftruncate", "ftruncate64", "fallocate", "fallocate64", "posix_fallocate",
    "posix_fallocate64",
    // sync (fcntl for F_FULLFSYNC)
    "fsync", "fdatasync", "sync", "syncfs", "sync_file_range", "msync", "fcntl", "fcntl64",
    // rename, link and remove
    "rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat", "unlink", "unlinkat", "remove",
    "rmdir"};

// std::filesystem's calls that change files: the C library calls they make
// are not all of those above (copy_file uses sendfile or copy_file_range).
const char* const kFilesystemChanges[] = {"copy", "rename", "remove", "create", "resize_file", "link"};

// The symbol names `nm -D` lists with `only` for `file`, versions cut off.
std::set<std::string> symbols(const std::string& only, const std::string& file, std::string* failure) {
  testing::Outcome outcome = testing::run_tilmor({.args = {"-D", only, file}, .program = TILMOR_NM});
  if (outcome.status != 0) *failure = std::string(TILMOR_NM) + " -D " + only + " " + file + ": " + outcome.err;
  std::set<std::string> names;
  std::istringstream lines(outcome.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(line.find_last_of(' ') + 1);
    name = name.substr(0, name.find('@'));
    if (!name.empty()) names.insert(name);
  }
  return names;
}

TEST(Imports, EveryCallThatChangesAFileIsWrappedByTheFaultInterposer) {
  std::string failure;
  std::set<std::string> imported = symbols("--undefined-only", TILMOR_BINARY, &failure);
  ASSERT_EQ(failure, "");
  std::set<std::string> wrapped = symbols("--defined-only", testing::kFaultLibrary, &failure);
  ASSERT_EQ(failure, "");

  std::set<std::string> changing;
  for (const std::string& name : imported) {
    bool filesystem = name.find("10filesystem") != std::string::npos;
    for (const char* change : kFilesystemChanges) {
      if (filesystem && name.find(change) != std::string::npos) changing.insert(name);
    }
    if (kChangingFiles.count(name) != 0) changing.insert(name);
  }
  // The write-back writes and syncs: a list without them would mean the
  // look found nothing at all.
  EXPECT_TRUE(changing.count("write") != 0 && changing.count("fsync") != 0)
      << "no write and fsync among the imports of " << TILMOR_BINARY;
  for (const std::string& name : changing) {
    EXPECT_TRUE(wrapped.count(name) != 0)
        << TILMOR_BINARY << " imports " << name
        << ", which changes files, and the fault interposer (tests/fault/fault.c) does not wrap it";
  }
}

}  // namespace
}  // namespace tilmor
