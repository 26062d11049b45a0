// SPDX-License-Identifier: MIT
// The power-cut models themselves, on a fixed series of changes
// (tests/fault/cut_probe.c): size changes, a file made with O_TMPFILE and
// linked in, one never linked, a rename, a directory sync, an unlink, a new
// file, a hard link.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/power_cut.h"

namespace tilmor {
namespace {

namespace fs = std::filesystem;
using testing::PowerCut;

std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = testing::read_file(entry.path());
  }
  return files;
}

ino_t inode(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

struct Expected {
  PowerCut cut;
  std::map<std::string, std::string> files;
};

TEST(PowerCutModel, KeepsWhatEachModelOfTheDiskMustHaveKept) {
  const std::string x(1024, 'x');
  const std::string y(100, 'y');
  const std::string t(600, 'T');
  const std::string d = std::string(512, 'd') + std::string(4096 - 512, '\0');
  const Expected expected[] = {
      {PowerCut::kUnsyncedLost, {{"A", x}, {"B2", "old B"}, {"C", "old C"}, {"T", t}}},
      {PowerCut::kUnsyncedTorn, {{"A", y}, {"B2", "old B"}, {"C", "old C"}, {"T", t}}},
      {PowerCut::kNamesKeptDataLost, {{"A", x}, {"A2", x}, {"B2", "old B"}, {"D", ""}, {"T", t}}},
      {PowerCut::kNamesKeptDataTorn, {{"A", y}, {"A2", y}, {"B2", "old B"}, {"D", d}, {"T", t}}},
  };
  for (const Expected& e : expected) {
    testing::ScratchDir scratch;
    fs::path dir = scratch / "dir";
    fs::create_directory(dir);
    for (const char* name : {"A", "B", "C"}) testing::write_file(dir / name, std::string("old ") + name);
    ino_t a = inode(dir / "A");
    testing::DiskModel disk(dir, scratch / "staging");
    testing::Outcome outcome = testing::run_tilmor({.cwd = dir,
                                                    .env = {{"TILMOR_FAULT_LOG", (scratch / "LOG").string()}},
                                                    .program = TILMOR_CUT_PROBE,
                                                    .preload = testing::kFaultLibrary});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(disk.cut(scratch / "LOG", e.cut), "") << power_cut_name(e.cut);
    EXPECT_EQ(contents(dir), e.files) << power_cut_name(e.cut);
    // The file that stays is the same file: a journal names it by inode.
    EXPECT_EQ(inode(dir / "A"), a) << power_cut_name(e.cut);
    EXPECT_FALSE(testing::is_present(scratch / "staging")) << power_cut_name(e.cut);
  }
}

}  // namespace
}  // namespace tilmor
