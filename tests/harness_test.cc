// SPDX-License-Identifier: MIT
// The harness itself: a run that hangs is cut short and reported, with what
// it had printed, instead of holding the whole test run until CTest's limit.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/helpers/harness.h"

namespace tilmor {
namespace {

using testing::ScratchDir;

// Sets an environment variable for one test and puts it back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Harness, ARunThatHangsIsKilledAndReportedWithItsOutput) {
  ScopedEnv limit("TILMOR_TEST_TIMEOUT", "1");
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
  // The editor takes a minute.
  testing::Outcome outcome;
  EXPECT_NONFATAL_FAILURE(
      outcome = testing::run_tilmor(
          {.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "n\n", .edit = testing::edit::sleep_ms(60'000)}),
      "timed out after 1 s");
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.status, 128 + 9);
}

TEST(Harness, OutputPrintedBeforeAHangIsKept) {
  ScopedEnv limit("TILMOR_TEST_TIMEOUT", "1");
  // A program that prints, then hangs: what it printed is in the report.
  EXPECT_NONFATAL_FAILURE(testing::run_tilmor({.args = {"-c", "echo avant; exec sleep 60"}, .program = "/bin/sh"}),
                          "avant");
}

// A process a test leaves running in a scratch directory fails the test
// when the directory goes, and is killed.
TEST(Harness, AProcessLeftInAScratchDirFailsTheTestAndEnds) {
  ScratchDir marks;
  auto dir = std::make_unique<ScratchDir>();
  testing::Outcome started =
      testing::run_tilmor({.args = {"-c", "sleep 60 & echo $! >\"$0\"", (marks / "PID").string()},
                           .cwd = dir->path(),
                           .program = "/bin/sh"});
  ASSERT_EQ(started.status, 0);
  const std::string pid = testing::read_file(marks / "PID");
  EXPECT_NONFATAL_FAILURE(dir.reset(), "(sleep)");
  // SIGKILL is delivered at once; the zombie it leaves, if any, has ended.
  std::string state;
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    state.clear();
    std::getline(stat, state);
    if (state.empty() || state.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

}  // namespace
}  // namespace tilmor
