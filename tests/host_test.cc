// SPDX-License-Identifier: MIT
// The host services where the real system's behaviour is the point.
#include "support/host.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "harness.h"

namespace tilmor {
namespace {

using testing::ScratchDir;

TEST(Host, AClearedOwnerWriteBitProtectsTheFileEvenFromRoot) {
  for (mode_t mode : {mode_t{0644}, mode_t{0444}, mode_t{0555}}) {
    ScratchDir dir;
    std::string path = (dir / "ZONE.MAP").string();
    testing::write_file(path, "contenu");
    chmod(path.c_str(), mode);
    bool writable = (mode & S_IWUSR) != 0;
    EXPECT_EQ(static_cast<bool>(host::open_read_write(path.c_str())), writable) << std::oct << mode;
    EXPECT_TRUE(host::exists(path.c_str()));
    EXPECT_EQ(host::remove_file(path.c_str()), writable) << std::oct << mode;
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

TEST(Host, WriteProtectionIsTheFilesOwnNotALinksTarget) {
  ScratchDir dir;
  testing::write_file(dir / "PROTEGE", "ancien");
  chmod((dir / "PROTEGE").c_str(), 0444);
  testing::write_file(dir / "LIBRE", "ancien");
  std::filesystem::create_symlink(dir / "PROTEGE", dir / "LIEN");
  EXPECT_TRUE(host::is_write_protected((dir / "PROTEGE").c_str()));
  EXPECT_FALSE(host::is_write_protected((dir / "LIBRE").c_str()));
  EXPECT_FALSE(host::is_write_protected((dir / "LIEN").c_str()));
  EXPECT_FALSE(host::is_write_protected((dir / "ABSENT").c_str()));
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
