// SPDX-License-Identifier: MIT
// One table of cases for both builds. Each row becomes a test of its own,
// once as Posix/Suite.Test/row against the native binary and once as
// Windows/Suite.Test/row against tilmor.exe under Wine, so CTest can run the
// rows in parallel and pick them by name or by label (posix, windows).
//
//   struct Case { const char* what; ...; Only only = Only::kBoth; };
//   std::vector<Case> cases() { return {{"empty file", ...}, ...}; }
//   class Load : public testing::Table<Case> {};
//   TEST_P(Load, FindsTheOffset) { const Case& c = row(); ... platform() ... }
//   TILMOR_TABLE(Load, cases());
//
// A case that only one platform can have (a file-size limit, a drive letter)
// says so in `only`; one that Windows has but Wine cannot show (a reparse
// point, group bits) says why in a `wine_cannot` field, and its Windows row
// is a skip that says so; where the bytes differ by rule between the platforms
// (CR LF on redirected Windows output), the case holds both expectations or
// takes them from printed().
#ifndef TILMOR_TESTS_HELPERS_TABLE_H
#define TILMOR_TESTS_HELPERS_TABLE_H

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"

namespace tilmor::testing {

enum class Only { kBoth, kPosix, kWindows };

// Why Wine cannot show a row that Windows has, for a case's `wine_cannot`.
inline constexpr const char* kWineShowsLinksAsTheirTargets =
    "Wine shows a POSIX symbolic link as the file it leads to, never as a reparse point";
inline constexpr const char* kWineHasNoGroupBits = "Wine shows no group bits: mode 0664 gives Everyone read only";
inline constexpr const char* kWineHasOneStranger =
    "under Wine every other user ID is S-1-5-7, so the mapping file's owner is no one else's to tell apart";

template <typename Case>
struct Row {
  Case c;
  Platform platform;
};

template <typename Case>
std::vector<Row<Case>> rows(const std::vector<Case>& cases, Platform platform) {
  const Only mine = platform == Platform::kPosix ? Only::kPosix : Only::kWindows;
  std::vector<Row<Case>> out;
  for (const Case& c : cases) {
    if (c.only == Only::kBoth || c.only == mine) out.push_back({c, platform});
  }
  return out;
}

// How gtest shows a row when it fails: by its description.
template <typename Case>
void PrintTo(const Row<Case>& row, std::ostream* out) {
  *out << '"' << row.c.what << "\" on " << platform_name(row.platform);
}

// A test name from a case's description: letters and digits, the rest '_'.
inline std::string row_name(const std::string& what) {
  std::string name;
  for (char c : what) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return name;
}

struct RowName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Row<Case>>& info) const {
    return row_name(info.param.c.what);
  }
};

template <typename Case>
class Table : public ::testing::TestWithParam<Row<Case>> {
 protected:
  // Windows rows need the cross-built tilmor.exe and Wine: without them they
  // are skipped, except in CI (CI=true), where that is a failure.
  void SetUp() override {
    if (platform() != Platform::kWindows) return;
    if constexpr (requires(const Case& c) { c.wine_cannot; }) {
      const std::string why = row().wine_cannot;
      if (!why.empty()) GTEST_SKIP() << "Wine cannot show this row: " << why;
    }
    if (std::optional<std::string> missing = windows_missing()) {
      if (in_ci()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
  }
  const Case& row() const { return this->GetParam().c; }
  Platform platform() const { return this->GetParam().platform; }
  bool on_windows() const { return platform() == Platform::kWindows; }
};

// Mapping files are long and mostly NUL bytes: a failure says where two
// of them differ rather than print them.
inline ::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, first difference at " << at;
}

}  // namespace tilmor::testing

#define TILMOR_TABLE(Suite, cases)                                                                                     \
  INSTANTIATE_TEST_SUITE_P(Posix, Suite,                                                                               \
                           ::testing::ValuesIn(::tilmor::testing::rows(cases, ::tilmor::testing::Platform::kPosix)),   \
                           ::tilmor::testing::RowName{});                                                              \
  INSTANTIATE_TEST_SUITE_P(Windows, Suite,                                                                             \
                           ::testing::ValuesIn(::tilmor::testing::rows(cases, ::tilmor::testing::Platform::kWindows)), \
                           ::tilmor::testing::RowName{})

#endif
