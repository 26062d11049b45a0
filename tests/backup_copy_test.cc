// SPDX-License-Identifier: MIT
// The header backup when things go wrong around it, and a TILMOR.TMP that
// is no longer a regular file when it is read back.
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "harness.h"
#include "said.h"
#include "table.h"

namespace tilmor {
namespace {

using testing::cp850;
using testing::Only;
using testing::ScratchDir;
namespace fs = std::filesystem;

// Runs the tilmor program in a scratch directory with faults forced on it, then checks its exit
// status and which files are left with which bytes. The first three tests share the header
// constants and answer the question with "n"; two of them use faulty() to break or pause the
// backup copy at a chosen call. The last test swaps TILMOR.TMP for something else while the editor
// waits, and checks that the run refuses it without blocking.
const std::string kHeader = "TITRE\nOFFSET INDEX: 4000\n" + std::string(200, 'h') + "\n";
// kHeader with CR LF for each LF: three lines, so 226 bytes become 229. Both TILMOR.TMP and a new
// backup are compared with this.
const std::string kExported = "TITRE\r\nOFFSET INDEX: 4000\r\n" + std::string(200, 'h') + "\r\n";
const std::string kOldBackup = "ancienne sauvegarde\r\n";

// A set, since directory iteration has no fixed order; comparing all the names also exposes a
// stray scratch file.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// PAUSED appears only with a pause fault, so the other cases must not find it in their listings.
testing::Invocation faulty(const ScratchDir& dir, const std::string& fault) {
  return {.args = {"ZONE.MAP"},
          .cwd = dir.path(),
          .env = {{"TILMOR_FAULT", fault}, {"TILMOR_FAULT_MARK", (dir / "PAUSED").string()}},
          .input = "n\n",
          .preload = testing::kFaultLibrary};
}

TEST(BackupCopy, AReadErrorKeepsTheOldBackup) {
  // The copy's first read of TILMOR.TMP; a short read there is no end of
  // the file.
  struct Case {
    const char* fault;
    std::string backup;
  };
  // A failed read must leave the old backup whole, while a short one must be read on from until
  // all 229 bytes are copied.
  const Case cases[] = {{"read@TILMOR.TMP:1:fail:EIO", kOldBackup}, {"read@TILMOR.TMP:1:short", kExported}};
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
    testing::write_file(dir / "ZONE.MAP", bytes);
    testing::write_file(dir / "ZONE.TEP", kOldBackup);
    testing::Outcome outcome = testing::run_tilmor(faulty(dir, c.fault));
    EXPECT_EQ(outcome.status, 3) << c.fault << outcome.err;
    EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), c.backup) << c.fault;
    EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), kExported) << c.fault;
    EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes) << c.fault;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"TILMOR.TMP", "ZONE.MAP", "ZONE.TEP"})) << c.fault;
  }
}

TEST(BackupCopy, ALongestNameStillGetsItsBackup) {
  ScratchDir dir;
  // 251 + 4 = 255, so a scratch name made by adding to this one would be too long.
  const std::string name = std::string(251, 'Z') + ".MAP";  // 255 bytes, the most a name may have
  testing::write_file(dir / name, testing::mapping_bytes(kHeader, 4000, "IDX"));
  testing::Outcome outcome = testing::run_tilmor({.args = {name}, .cwd = dir.path(), .input = "n\n"});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(testing::read_file(dir / (std::string(251, 'Z') + ".TEP")), kExported);
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

TEST(BackupCopy, ARunKilledInTheCopyLeavesOneFileThatTheNextRunRemoves) {
  ScratchDir dir;
  const std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(dir / "ZONE.MAP", bytes);
  testing::write_file(dir / "ZONE.TEP", kOldBackup);
  {
    // The copy's first write, to its scratch file (.tilmor-*.tmp).
    testing::Running run(faulty(dir, "write@.tmp:1:pause"));
    // Without this wait the kill could land before the copy has begun.
    ASSERT_TRUE(testing::wait_for_file(dir / "PAUSED"));
    // SIGKILL cannot be caught, so the run gets no chance to clean up its scratch file.
    run.kill(SIGKILL);
    EXPECT_EQ(run.wait().status, 128 + SIGKILL);
  }
  // The mark is the test's own; once it is gone, the four names are TILMOR.TMP, the mapping file,
  // the old backup and the scratch file.
  fs::remove(dir / "PAUSED");
  std::set<std::string> left = names_in(dir.path());
  ASSERT_EQ(left.size(), 4u);
  std::string scratch;
  for (const std::string& name : left) {
    if (name.rfind(".tilmor-", 0) == 0) scratch = name;
  }
  EXPECT_EQ(scratch.substr(scratch.size() - 4), ".tmp");
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), kOldBackup);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);

  // No fault this time: even with "n" the backup is expected to be replaced, and the scratch file
  // to be gone.
  testing::Outcome next = testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "n\n"});
  EXPECT_EQ(next.status, 3);
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), kExported);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"TILMOR.TMP", "ZONE.MAP", "ZONE.TEP"}));
}

struct ReadBackCase {
  const char* what;
  std::function<void(const fs::path& temporary)> make;  // what stands at TILMOR.TMP when the editor ends
  Only only = Only::kBoth;
};

class ReadBack : public testing::Table<ReadBackCase> {};

// STARTED and GO order the steps: the editor has begun, the swap is made, and only then may the
// editor end and the read-back follow.
TEST_P(ReadBack, ATemporaryFileThatIsNoLongerAFileIsNeverRead) {
  ScratchDir dir;
  const std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(dir / "ZONE.MAP", bytes);
  fs::create_directory(dir / "marks");
  // The editor waits while the test puts the thing in place of TILMOR.TMP.
  testing::Running run(
      {.args = {"ZONE.MAP"},
       .cwd = dir.path(),
       .input = "o\n",
       .platform = platform(),
       .edit = testing::edit::touch(dir / "marks" / "STARTED") + testing::edit::wait_for(dir / "marks" / "GO")});
  ASSERT_TRUE(testing::wait_for_file(dir / "marks" / "STARTED", 60));
  // The name must be free first, as mkfifo and the calls that make a directory or a link fail on
  // an existing file.
  fs::remove(dir / "TILMOR.TMP");
  row().make(dir / "TILMOR.TMP");
  testing::write_file(dir / "marks" / "GO", "");
  // Opening a FIFO that has no writer can block, and /dev/zero never reaches an end, so the wait
  // is bounded.
  ASSERT_TRUE(run.ends_within(60)) << "the run blocked";
  testing::Outcome outcome = run.wait();
  // The answer is "o", yet the result is the bad-size message and status 1, with the mapping file
  // unchanged.
  EXPECT_EQ(outcome.out, testing::printed(platform(), said::kQuestion + said::kBadSize));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);
}

TILMOR_TABLE(ReadBack,
             std::vector<ReadBackCase>({
                 {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, Only::kPosix},
                 {"a directory", [](const fs::path& at) { fs::create_directory(at); }},
                 {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, Only::kPosix},
             }));

}  // namespace
}  // namespace tilmor
