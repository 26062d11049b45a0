// SPDX-License-Identifier: MIT
// The harness itself: a run that hangs is cut short and reported, with what
// it had printed, instead of holding the whole test run until CTest's limit.
#include <cstdlib>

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

}  // namespace
}  // namespace tilmor
