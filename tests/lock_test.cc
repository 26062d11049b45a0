// Runs that meet: one run at a time on a mapping file, whatever name it is
// reached by, and one run at a time in a directory. The first run's editor
// waits on a marker file while the second run is made.
#include <csignal>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "harness.h"
#include "said.h"

namespace tilmor {
namespace {

using testing::cp850;
using testing::ScratchDir;
namespace fs = std::filesystem;

const std::string kEdited =
    "OFFSET INDEX: 4000\r\nEdition de la premiere execution\r\n" + std::string(120, '-') + "\r\n";

std::string mapping(const std::string& title) {
  return testing::mapping_bytes(title + "\n" + testing::header_text(4000), 4000, "INDEX " + title);
}

std::string written(const std::string& index_of) {
  std::string text = kEdited;
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
  return testing::mapping_bytes(text, 4000, "INDEX " + index_of);
}

std::string exported(const std::string& title) {
  std::string text = title + "\n" + testing::header_text(4000);
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\r\n");
  return text;
}

// An editor that says it has started (STARTED), waits for GO, then puts NEW
// in place of the file it edits; its files lie in `tools`.
std::string waiting_editor(const fs::path& tools) {
  fs::create_directories(tools);
  testing::write_file(tools / "NEW", kEdited);
  testing::write_file(tools / "edit.sh",
                      "d=$(dirname \"$0\")\ntouch \"$d/STARTED\"\n"
                      "while [ ! -e \"$d/GO\" ]; do sleep 0.01; done\ncp \"$d/NEW\" \"$1\"\n");
  return "sh " + (tools / "edit.sh").string();
}

// The first run, on `name` in `cwd`, with its editor open.
struct FirstRun {
  fs::path tools;
  testing::Running run;
  FirstRun(const fs::path& cwd, const std::string& name, const fs::path& tools_dir)
      : tools(tools_dir),
        run({.args = {name}, .cwd = cwd, .env = {{"EDITOR", waiting_editor(tools_dir)}}, .input = "o\n"}) {}
  testing::Outcome finish() {
    testing::write_file(tools / "GO", "");
    return run.wait();
  }
};

testing::Outcome second_run(const fs::path& cwd, const std::string& name) {
  return testing::run_tilmor({.args = {name}, .cwd = cwd, .input = "o\n"});
}

TEST(Lock, ASecondRunInTheDirectoryIsRefusedBeforeItTouchesAnything) {
  // Both orders: the first run may hold either file.
  for (bool a_first : {true, false}) {
    ScratchDir dir;
    testing::write_file(dir / "A.MAP", mapping("A"));
    testing::write_file(dir / "B.MAP", mapping("B"));
    testing::write_file(dir / "B.TEP", "ancienne sauvegarde de B");
    const std::string first = a_first ? "A" : "B";
    const std::string second = a_first ? "B" : "A";
    const std::string second_backup = testing::read_file(dir / (second + ".TEP"));

    FirstRun one(dir.path(), first + ".MAP", dir / "tools");
    ASSERT_TRUE(testing::wait_for_file(dir / "tools" / "STARTED"));
    testing::Outcome refused = second_run(dir.path(), second + ".MAP");
    EXPECT_EQ(refused.out, "") << first;
    EXPECT_EQ(refused.err, "tilmor: TILMOR.TMP: in use by another tilmor run in this directory\n") << first;
    EXPECT_EQ(refused.status, 1) << first;
    EXPECT_EQ(testing::read_file(dir / (second + ".MAP")), mapping(second)) << first;
    EXPECT_EQ(testing::read_file(dir / (second + ".TEP")), second_backup) << first;
    EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), exported(first)) << first;
    EXPECT_EQ(testing::read_file(dir / (first + ".TEP")), exported(first)) << first;

    testing::Outcome done = one.finish();
    EXPECT_EQ(done.out, cp850(said::kQuestion + said::naming(said::kModified, first + ".MAP"))) << first;
    EXPECT_EQ(done.status, 0) << first;
    EXPECT_EQ(testing::read_file(dir / (first + ".MAP")), written(first)) << first;
    EXPECT_EQ(testing::read_file(dir / (second + ".MAP")), mapping(second)) << first;
  }
}

TEST(Lock, ASecondRunOnTheFileIsRefusedWhateverNameItUses) {
  struct Case {
    const char* what;
    std::string name;  // as the second run, in OTHER/, types it
    std::function<void(const ScratchDir&)> make;
  };
  const Case cases[] = {
      {"the same file from another directory", "../FIRST/ZONE.MAP", [](const ScratchDir&) {}},
      {"a hard link", "LIEN.MAP",
       [](const ScratchDir& d) { fs::create_hard_link(d / "FIRST" / "ZONE.MAP", d / "OTHER" / "LIEN.MAP"); }},
      {"a symbolic link", "SYM.MAP",
       [](const ScratchDir& d) { fs::create_symlink("../FIRST/ZONE.MAP", d / "OTHER" / "SYM.MAP"); }},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    fs::create_directories(dir / "FIRST");
    fs::create_directories(dir / "OTHER");
    testing::write_file(dir / "FIRST" / "ZONE.MAP", mapping("Z"));
    c.make(dir);

    FirstRun one(dir / "FIRST", "ZONE.MAP", dir / "tools");
    ASSERT_TRUE(testing::wait_for_file(dir / "tools" / "STARTED")) << c.what;
    testing::Outcome refused = second_run(dir / "OTHER", c.name);
    EXPECT_EQ(refused.out, cp850(said::naming(said::kNotFoundOrProtected, c.name))) << c.what;
    EXPECT_EQ(refused.err, "tilmor: " + c.name + ": in use by another tilmor run\n") << c.what;
    EXPECT_EQ(refused.status, 1) << c.what;
    EXPECT_FALSE(testing::is_present(dir / "OTHER" / "TILMOR.TMP")) << c.what;

    testing::Outcome done = one.finish();
    EXPECT_EQ(done.status, 0) << c.what;
    EXPECT_EQ(testing::read_file(dir / "FIRST" / "ZONE.MAP"), written("Z")) << c.what;
  }
}

TEST(Lock, AKilledRunHoldsNothingAndLeavesNothing) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", mapping("Z"));
  {
    FirstRun one(dir.path(), "ZONE.MAP", dir / "tools");
    ASSERT_TRUE(testing::wait_for_file(dir / "tools" / "STARTED"));
    one.run.kill(SIGKILL);
    EXPECT_EQ(one.run.wait().status, 128 + SIGKILL);
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"TILMOR.TMP", "ZONE.MAP", "ZONE.TEP", "tools"}));

  testing::write_file(dir / "EDITED", kEdited);
  testing::Outcome next =
      testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .env = {{"EDITOR", "cp EDITED"}}, .input = "o\n"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), written("Z"));
}

TEST(Lock, AnEditorLeftRunningKeepsNoLock) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", mapping("Z"));
  // The editor leaves a process behind that lives on after the run, with
  // every descriptor it inherited.
  testing::write_file(dir / "edit.sh",
                      "d=$(dirname \"$0\")\n"
                      "(touch \"$d/LINGERS\"; while [ ! -e \"$d/GO\" ]; do sleep 0.01; done) &\n");
  testing::Outcome first = testing::run_tilmor({.args = {"ZONE.MAP"},
                                               .cwd = dir.path(),
                                               .env = {{"EDITOR", "sh " + (dir / "edit.sh").string()}},
                                               .input = "n\n"});
  EXPECT_EQ(first.status, 3);
  ASSERT_TRUE(testing::wait_for_file(dir / "LINGERS"));

  testing::write_file(dir / "EDITED", kEdited);
  testing::Outcome second =
      testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .env = {{"EDITOR", "cp EDITED"}}, .input = "o\n"});
  testing::write_file(dir / "GO", "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), written("Z"));
}

}  // namespace
}  // namespace tilmor
