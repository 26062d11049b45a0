// SPDX-License-Identifier: MIT
// The host services where the real system's behaviour is the point.
#include "support/host.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "header/protection.h"
#include "tests/helpers/harness.h"

namespace tilmor {
namespace {

using testing::ScratchDir;

std::size_t entries(const std::filesystem::path& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

// The copy's source, opened as the export's own file would be.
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

TEST(Host, CopyReplacesTheDestinationWhole) {
  struct Case {
    const char* what;
    const char* destination;
    std::function<void(const ScratchDir&)> prepare;
    bool copied;
    std::string destination_after;
  };
  const std::string source(70000, 's');  // more than one piece of the copy loop
  auto nothing = [](const ScratchDir&) {};
  const Case cases[] = {
      {"new file", "ZONE.TEP", nothing, true, source},
      {"longer file replaced", "ZONE.TEP",
       [](const ScratchDir& d) { testing::write_file(d / "ZONE.TEP", std::string(90000, 'o')); }, true, source},
      // Keeping it is the caller's rule (write_protected()), not the host's.
      {"read-only file replaced", "ZONE.TEP",
       [](const ScratchDir& d) {
         testing::write_file(d / "ZONE.TEP", "ancien");
         chmod((d / "ZONE.TEP").c_str(), 0444);
       },
       true, source},
      {"shell metacharacters are just a name", "Z $(touch PIEGE); `touch PIEGE` 'q\"*.TEP", nothing, true, source},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::write_file(dir / "SOURCE", source);
    c.prepare(dir);
    std::size_t before = entries(dir.path());
    bool existed = testing::is_present(dir / c.destination);
    host::File from = open_source(dir / "SOURCE");
    bool copied = host::copy_file(from, (dir / c.destination).c_str(), (dir / ".scratch").c_str(), host::Access());
    EXPECT_EQ(copied, c.copied) << c.what;
    EXPECT_EQ(testing::read_file(dir / c.destination), c.destination_after) << c.what;
    EXPECT_FALSE(testing::is_present(dir / "PIEGE")) << c.what;
    // No temporary copy is left beside it.
    EXPECT_EQ(entries(dir.path()), before + (existed ? 0 : 1)) << c.what;
  }
}

TEST(Host, CopyReplacesALinkInsteadOfWritingThroughIt) {
  ScratchDir dir;
  testing::write_file(dir / "SOURCE", "nouveau");
  testing::write_file(dir / "VICTIME", "intact");
  std::filesystem::create_symlink(dir / "VICTIME", dir / "ZONE.TEP");
  host::File source = open_source(dir / "SOURCE");
  EXPECT_TRUE(host::copy_file(source, (dir / "ZONE.TEP").c_str(), (dir / ".scratch").c_str(), host::Access()));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "ZONE.TEP"));
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), "nouveau");
  EXPECT_EQ(testing::read_file(dir / "VICTIME"), "intact");
}

TEST(Host, ACopyThatFailsHalfwayLeavesTheOldBackup) {
  ScratchDir dir;
  testing::write_file(dir / "SOURCE", std::string(200000, 'n'));
  testing::write_file(dir / "ZONE.TEP", "ancien");
  // The disk "fills up" after 4 KiB: a file-size limit in a child process.
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    host::File source = open_source(dir / "SOURCE");
    _exit(host::copy_file(source, (dir / "ZONE.TEP").c_str(), (dir / ".scratch").c_str(), host::Access()) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the copy must report its failure";
  EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), "ancien");
  EXPECT_EQ(entries(dir.path()), 2u);
}

}  // namespace
}  // namespace tilmor
