// SPDX-License-Identifier: MIT
// The host services where the real system's behaviour is the point.
#include "support/host.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "header/protection.h"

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

// A program that writes the arguments it was given to "<its path>.args".
void make_recorder(const std::filesystem::path& path) {
  testing::write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.args\"\n");
  chmod(path.c_str(), 0755);
}

TEST(Host, TheCommandInterpreterIsChosenLikeDosAndEditLikeUnix) {
  struct Case {
    const char* what;
    std::vector<std::string> programs;  // recorders made in the scratch directory's bin/
    std::map<std::string, std::string> env;
    std::string ran;   // the recorder that must have run
    std::string args;  // what it recorded
  };
  const std::string bin = "@BIN@";
  const Case cases[] = {
      {"COMSPEC",
       {"shell", "command.com"},
       {{"COMSPEC", bin + "/shell"}, {"PATH", bin + ":/usr/bin:/bin"}},
       "shell",
       "[/C][EDIT TILMOR.TMP]"},
      {"command.com on PATH when COMSPEC names no program",
       {"command.com"},
       {{"COMSPEC", bin + "/absent"}, {"PATH", bin + ":/usr/bin:/bin"}},
       "command.com",
       "[/C][EDIT TILMOR.TMP]"},
      {"VISUAL before EDITOR, with its arguments",
       {"visual", "editor"},
       {{"VISUAL", bin + "/visual --wait -n"}, {"EDITOR", bin + "/editor"}},
       "visual",
       "[--wait][-n][TILMOR.TMP]"},
      {"an empty VISUAL gives way to EDITOR",
       {"visual", "editor"},
       {{"VISUAL", ""}, {"EDITOR", bin + "/editor 'two words'"}},
       "editor",
       "[two words][TILMOR.TMP]"},
      {"editor on PATH", {"editor", "nano", "vi"}, {{"PATH", bin}}, "editor", "[TILMOR.TMP]"},
      {"vi on PATH as the last resort", {"vi"}, {{"PATH", bin}}, "vi", "[TILMOR.TMP]"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "bin");
    for (const std::string& program : c.programs) make_recorder(dir / "bin" / program);
    testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
    testing::Invocation run{.args = {"ZONE.MAP"}, .cwd = dir.path(), .unset = {"EDITOR"}, .input = "n\n"};
    for (auto [name, value] : c.env) {
      for (std::size_t at; (at = value.find(bin)) != std::string::npos;)
        value.replace(at, bin.size(), (dir / "bin").string());
      run.env[name] = value;
    }
    testing::Outcome outcome = testing::run_tilmor(run);
    EXPECT_EQ(outcome.status, 3) << c.what;
    EXPECT_EQ(testing::read_file(dir / "bin" / (c.ran + ".args")), c.args) << c.what;
    for (const std::string& program : c.programs) {
      if (program != c.ran) {
        EXPECT_FALSE(testing::is_present(dir / "bin" / (program + ".args"))) << c.what;
      }
    }
  }
}

TEST(Host, CommandDotComInTheCurrentDirectoryIsNeverRun) {
  // Only PATH says where programs come from, as in a Unix shell; an empty
  // entry in it is the current directory, and then that one is run.
  struct Case {
    const char* what;
    std::string path_before;  // put before the usual PATH
    std::string ran;          // the recorder that must have run, if any
  };
  const Case cases[] = {
      {"one on PATH", "@BIN@:", "bin/command.com"},
      {"none on PATH: the user's editor", "", ""},
      {"PATH names the current directory", ":", "command.com"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "bin");
    make_recorder(dir / "command.com");
    make_recorder(dir / "bin" / "command.com");
    testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
    std::string path = c.path_before;
    if (std::size_t at = path.find("@BIN@"); at != std::string::npos) path.replace(at, 5, (dir / "bin").string());
    testing::Outcome outcome = testing::run_tilmor(
        {.args = {"ZONE.MAP"}, .cwd = dir.path(), .env = {{"PATH", path + "/usr/bin:/bin"}}, .input = "n\n"});
    EXPECT_EQ(outcome.status, 3) << c.what;
    for (const char* recorder : {"command.com", "bin/command.com"}) {
      std::string args = testing::read_file(dir / (std::string(recorder) + ".args"));
      EXPECT_EQ(args, recorder == c.ran ? "[/C][EDIT TILMOR.TMP]" : "") << c.what << ": " << recorder;
    }
  }
}

TEST(Host, NoEditorIsReportedAndTheRunStopsBeforeTheQuestion) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
  testing::Outcome outcome = testing::run_tilmor({.args = {"ZONE.MAP"},
                                                  .cwd = dir.path(),
                                                  .env = {{"PATH", "/nonexistent"}},
                                                  .unset = {"EDITOR"},
                                                  .input = "o\n"});
  EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n') + 1),
            "tilmor: no editor found; set VISUAL or EDITOR; nothing was written\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 1);
}

TEST(Host, AnInterruptMeantForTheEditorDoesNotStopTilmor) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(testing::header_text(4000), 4000, "IDX"));
  // The editor sends an interrupt to its whole process group, as the
  // terminal does on Ctrl-C, and survives it itself.
  testing::Outcome outcome =
      testing::run_tilmor({.args = {"ZONE.MAP"},
                           .cwd = dir.path(),
                           .env = {{"EDITOR", "trap '' INT QUIT; kill -INT 0; kill -QUIT 0; true"}},
                           .input = "n\n"});
  EXPECT_EQ(outcome.status, 3);
}

}  // namespace
}  // namespace tilmor
