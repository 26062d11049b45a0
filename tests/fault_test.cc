// SPDX-License-Identifier: MIT
// The fault interposer itself: it counts, it fails the call it is told to,
// it pauses for a kill, and the editor runs without it.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"

namespace tilmor {
namespace {

using testing::cp850;
using testing::ScratchDir;

testing::Invocation faulty_run(const ScratchDir& dir, const std::string& fault) {
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
  testing::write_file(dir / "editor.sh", "echo \"${LD_PRELOAD-none}\" > \"$(dirname \"$1\")/SEEN\"\n");
  return {.args = {"ZONE.MAP"},
          .cwd = dir.path(),
          .env = {{"EDITOR", "sh " + (dir / "editor.sh").string()},
                  {"TILMOR_FAULT", fault},
                  {"TILMOR_FAULT_COUNTS", (dir / "COUNTS").string()},
                  {"TILMOR_FAULT_MARK", (dir / "PAUSED").string()}},
          .input = "n\n",
          .preload = testing::kFaultLibrary};
}

TEST(FaultInterposer, CountsACleanRunAndLeavesTheEditorAlone) {
  ScratchDir dir;
  testing::Outcome outcome = testing::run_tilmor(faulty_run(dir, ""));
  EXPECT_EQ(outcome.status, 3) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(testing::read_file(dir / "SEEN"), "none\n");
  std::map<std::string, unsigned long> counts = testing::fault_counts(dir / "COUNTS");
  for (const char* name : {"open", "read", "write", "fstat", "close", "mkstemp", "rename"}) {
    EXPECT_TRUE(counts.count(name)) << name;
  }
  EXPECT_GE(counts["read"], 1u);
  EXPECT_GE(counts["write"], 1u);
}

TEST(FaultInterposer, FailsTheCallItIsToldTo) {
  // The header load reads ZONE.MAP first; the backup copy then reads
  // TILMOR.TMP, and a failure there keeps the old backup, which nothing
  // prints.
  struct Case {
    const char* fault;
    std::string out;
    int status;
    unsigned long reads = 0;  // the reads the run made, when the case says
  };
  const Case cases[] = {
      {"read:1:fail:EIO", cp850(said::kReadError), 1, 1},
      {"read@ZONE.MAP:1:fail:EIO", cp850(said::kReadError), 1},
      {"read@TILMOR.TMP:1:fail:EIO", cp850(said::kQuestion), 3},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::Outcome outcome = testing::run_tilmor(faulty_run(dir, c.fault));
    EXPECT_EQ(outcome.out, c.out) << c.fault;
    EXPECT_EQ(outcome.status, c.status) << c.fault;
    if (c.reads != 0) {
      EXPECT_EQ(testing::fault_counts(dir / "COUNTS")["read"], c.reads) << c.fault;
    }
  }
}

TEST(FaultInterposer, PausesUntilKilled) {
  ScratchDir dir;
  // The export's first write to TILMOR.TMP.
  testing::Running run(faulty_run(dir, "write@TILMOR.TMP:1:pause"));
  ASSERT_TRUE(testing::wait_for_file(dir / "PAUSED"));
  run.kill(SIGKILL);
  testing::Outcome outcome = run.wait();
  EXPECT_EQ(outcome.status, 128 + SIGKILL);
  EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), "");
}

TEST(FaultInterposer, AMalformedFaultIsSaid) {
  ScratchDir dir;
  testing::Outcome outcome = testing::run_tilmor(faulty_run(dir, "read:x:fail,nosuch:1:fail,read:1:melt,read@:1:fail"));
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.err,
            "tilmor_fault: ignored fault \"read\"\ntilmor_fault: ignored fault \"nosuch\"\n"
            "tilmor_fault: ignored fault \"read\"\ntilmor_fault: ignored fault \"read\"\n");
}

}  // namespace
}  // namespace tilmor
