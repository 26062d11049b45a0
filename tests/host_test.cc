// SPDX-License-Identifier: MIT
// The host services where the real system's behaviour is the point.
#include "support/host.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "header/protection.h"
#include "tests/helpers/harness.h"

namespace tilmor {
namespace {

using testing::ScratchDir;

// A file opened as the run opens what it looks at.
host::File open_source(const std::filesystem::path& path) {
  bool link = false;
  return host::open_unfollowed(path.c_str(), &link);
}

// The host says what the file is, by its name and as the open file; the
// refusal is tilmor's own, above it.
TEST(Host, AClearedOwnerWriteBitProtectsTheFileEvenFromRoot) {
  for (mode_t mode : {mode_t{0644}, mode_t{0444}, mode_t{0555}}) {
    ScratchDir dir;
    std::string path = (dir / "ZONE.MAP").string();
    testing::write_file(path, "contenu");
    chmod(path.c_str(), mode);
    bool writable = (mode & S_IWUSR) != 0;
    std::optional<host::Status> named = host::status_of(path.c_str());
    ASSERT_TRUE(named) << std::oct << mode;
    EXPECT_EQ(named->write_protected, !writable) << std::oct << mode;
    std::optional<host::Status> opened = open_source(path).status();
    ASSERT_TRUE(opened) << std::oct << mode;
    EXPECT_EQ(opened->write_protected, !writable) << std::oct << mode;
    EXPECT_EQ(write_protected(path.c_str()), !writable) << std::oct << mode;
    EXPECT_TRUE(host::exists(path.c_str()));
    EXPECT_EQ(remove_unprotected(path.c_str()), writable) << std::oct << mode;
    EXPECT_EQ(testing::is_present(path), !writable) << std::oct << mode;
  }
}

// The backup is put in place by replace_name: over a file, over a link
// (never through it), and never over a directory, which is no backup.
TEST(Host, ReplaceNameReplacesAFileOrALinkButNeverWritesThroughIt) {
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> prepare;
    bool replaced;
  };
  const Case cases[] = {
      {"nothing there", [](const ScratchDir&) {}, true},
      {"a file", [](const ScratchDir& d) { testing::write_file(d / "ZONE.TEP", "ancien"); }, true},
      {"a symbolic link", [](const ScratchDir& d) { std::filesystem::create_symlink(d / "VICTIME", d / "ZONE.TEP"); },
       true},
      {"a second name", [](const ScratchDir& d) { std::filesystem::create_hard_link(d / "VICTIME", d / "ZONE.TEP"); },
       true},
      {"a directory", [](const ScratchDir& d) { std::filesystem::create_directory(d / "ZONE.TEP"); }, false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::write_file(dir / "NEW", "nouveau");
    testing::write_file(dir / "VICTIME", "intact");
    c.prepare(dir);
    EXPECT_EQ(host::replace_name((dir / "NEW").c_str(), (dir / "ZONE.TEP").c_str()), c.replaced) << c.what;
    EXPECT_EQ(testing::read_file(dir / "VICTIME"), "intact") << c.what;
    if (c.replaced) {
      EXPECT_FALSE(std::filesystem::is_symlink(dir / "ZONE.TEP")) << c.what;
      EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), "nouveau") << c.what;
      EXPECT_FALSE(testing::is_present(dir / "NEW")) << c.what;
    } else {
      EXPECT_EQ(testing::read_file(dir / "NEW"), "nouveau") << c.what;
    }
  }
}

// Names drawn from it must not repeat: 64 bits, many times over.
TEST(Host, RandomBytesDoNotRepeat) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t value = 0;
    ASSERT_TRUE(host::random_bytes(&value, sizeof value));
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The restore shows a backup's time to the second, rounded down whichever
// side of 1970 it lies: a time half a second before is the second before.
TEST(Host, LocalTimeRoundsDownOnBothSidesOf1970) {
  const char* zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  setenv("TZ", "UTC", 1);
  tzset();
  constexpr std::int64_t kSecond = 1000000000;
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00"},        {kSecond + kSecond / 2, "1970-01-01 00:00:01"},
      {-1, "1969-12-31 23:59:59"},       {-kSecond / 2, "1969-12-31 23:59:59"},
      {-kSecond, "1969-12-31 23:59:59"}, {-kSecond - 1, "1969-12-31 23:59:58"},
  };
  for (const auto& [modified, shown] : cases) EXPECT_EQ(host::local_time_text(modified), shown) << modified;
  if (zone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace tilmor
