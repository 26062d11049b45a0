// SPDX-License-Identifier: MIT
// tilmor as a user gets it: installed under a prefix with its manual page, or
// unpacked from its Debian package. Every test installs or packages the build
// afresh into its own scratch directory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"

namespace tilmor {
namespace {

namespace fs = std::filesystem;
using testing::Invocation;
using testing::Outcome;
using testing::ScratchDir;

const fs::path kBuildDir = TILMOR_BUILD_DIR;
const fs::path kSourcePage = fs::path(TILMOR_SOURCE_DIR) / "docs" / "tilmor.1";

// The program called `name` on PATH, or empty.
std::string find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Finds a tool the test needs. Where one is missing the test is skipped,
// except in CI, which installs them all. `variable` is the name declared.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define REQUIRE_TOOL(variable, name)                                     \
  const std::string variable = find_tool(name);                          \
  if (variable.empty()) {                                                \
    if (::tilmor::testing::in_ci()) FAIL() << name << " is not on PATH"; \
    GTEST_SKIP() << name << " is not on PATH";                           \
  }
// NOLINTEND(bugprone-macro-parentheses)

Outcome run_program(const std::string& program, std::vector<std::string> args,
                    std::map<std::string, std::string> env = {}) {
  return testing::run_tilmor({.args = std::move(args), .env = std::move(env), .program = program});
}

void install_into(const fs::path& prefix) {
  Outcome outcome = run_program(TILMOR_CMAKE, {"--install", kBuildDir, "--prefix", prefix});
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
}

bool is_executable_file(const fs::path& path) { return fs::is_regular_file(path) && access(path.c_str(), X_OK) == 0; }

// A header with `zone` on one of its lines, before and after an edit.
std::string zone_header(const std::string& zone) {
  return "KESTRAVIN - CARTOUCHE DE LA CARTE\nZone : secteur " + zone +
         ", relev\x82 de 1994\nOFFSET INDEX: 4000\nOp\x82rateur : service des cartes\n";
}

std::string every_byte() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

std::string dos_text(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// The scripted edit and the restore from the backup, as the manual page
// shows them, with the installed binary.
TEST(Install, InstalledToolEditsAHeaderAndRestoresItFromTheBackup) {
  ScratchDir dir;
  const fs::path prefix = dir / "prefix";
  ASSERT_NO_FATAL_FAILURE(install_into(prefix));
  const fs::path installed = prefix / "bin" / "tilmor";
  ASSERT_TRUE(is_executable_file(installed));
  EXPECT_EQ(testing::read_file(prefix / "share" / "man" / "man1" / "tilmor.1"), testing::read_file(kSourcePage));

  const fs::path work = dir / "work";
  fs::create_directory(work);
  const std::string original = testing::mapping_bytes(zone_header("nord"), 4000, every_byte());
  testing::write_file(work / "ZONE.MAP", original);

  Invocation edit{.args = {"ZONE.MAP"},
                  .cwd = work,
                  .env = {{"LC_ALL", "C.UTF-8"}, {"EDITOR", "sed -i s/nord/sud/"}},
                  .input = "o\n",
                  .program = installed};
  Outcome edited = testing::run_tilmor(edit);
  EXPECT_EQ(edited.status, 0) << edited.out << edited.err;
  EXPECT_EQ(edited.out, said::kQuestion + said::naming(said::kModified, "ZONE.MAP"));
  EXPECT_EQ(testing::read_file(work / "ZONE.MAP"), testing::mapping_bytes(zone_header("sud"), 4000, every_byte()));
  EXPECT_EQ(testing::read_file(work / "ZONE.TEP"), dos_text(zone_header("nord")));

  // Each run replaces ZONE.TEP, so the backup is copied aside first. It is
  // code page 850, so the editor must get the raw bytes too: LC_ALL=C.
  fs::copy_file(work / "ZONE.TEP", work / "ZONE.SAV");
  Invocation restore = edit;
  restore.env["LC_ALL"] = "C";
  restore.env["EDITOR"] = "cp ZONE.SAV";
  Outcome restored = testing::run_tilmor(restore);
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(restored.err, "");
  EXPECT_EQ(testing::read_file(work / "ZONE.MAP"), original);
}

TEST(ManualPage, RendersWithoutWarnings) {
  REQUIRE_TOOL(groff, "groff");
  REQUIRE_TOOL(man, "man");
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(install_into(dir.path()));
  const std::string page = dir / "share" / "man" / "man1" / "tilmor.1";

  struct Rendering {
    const char* what;
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Rendering> renderings = {
      {"groff, UTF-8 terminal", groff, {"-man", "-ww", "-z", "-Tutf8", page}},
      {"groff, Latin-1 terminal", groff, {"-man", "-ww", "-z", "-Tlatin1", page}},
      {"groff, ASCII terminal", groff, {"-man", "-ww", "-z", "-Tascii", page}},
      {"groff, PostScript", groff, {"-man", "-ww", "-z", page}},
      {"man -l", man, {"--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page}},
  };
  for (const Rendering& r : renderings) {
    Outcome outcome = run_program(r.program, r.args, {{"LC_ALL", "C.UTF-8"}, {"MANWIDTH", "80"}});
    EXPECT_EQ(outcome.status, 0) << r.what;
    EXPECT_EQ(outcome.err, "") << r.what;
  }
}

// The page quotes every message as a UTF-8 reader sees it printed, with
// "file" where the file name goes.
TEST(ManualPage, QuotesEveryMessageAsPrinted) {
  REQUIRE_TOOL(groff, "groff");
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(install_into(dir.path()));
  Outcome rendered = run_program(groff, {"-man", "-Tutf8", "-P-cbou", dir / "share" / "man" / "man1" / "tilmor.1"},
                                 {{"LC_ALL", "C.UTF-8"}});
  ASSERT_EQ(rendered.status, 0) << rendered.err;

  for (const std::string& message : said::kCatalogue) {
    std::string text = message;
    if (std::size_t slot = text.find("%s"); slot != std::string::npos) text.replace(slot, 2, "file");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_NE(rendered.out.find(line + "\n"), std::string::npos) << line;
    }
  }
}

std::map<std::string, std::string> control_fields(const std::string& control) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(control);
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == ' ') {
      fields[last] += "\n" + line;
    } else if (std::size_t colon = line.find(": "); colon != std::string::npos) {
      last = line.substr(0, colon);
      fields[last] = line.substr(colon + 2);
    }
  }
  return fields;
}

TEST(DebianPackage, UnpacksToTheBinaryAndThePageWithItsMetadata) {
  REQUIRE_TOOL(dpkg, "dpkg");
  REQUIRE_TOOL(dpkg_deb, "dpkg-deb");
  REQUIRE_TOOL(gzip, "gzip");
  ScratchDir dir;
  Outcome packed =
      run_program(TILMOR_CPACK, {"--config", kBuildDir / "CPackConfig.cmake", "-G", "DEB", "-B", dir.path()});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;

  Outcome arch = run_program(dpkg, {"--print-architecture"});
  ASSERT_EQ(arch.status, 0);
  const std::string architecture = arch.out.substr(0, arch.out.find('\n'));
  const fs::path deb = dir / ("tilmor_" TILMOR_VERSION "_" + architecture + ".deb");
  ASSERT_TRUE(fs::is_regular_file(deb)) << packed.out;

  Outcome control = run_program(dpkg_deb, {"--field", deb});
  ASSERT_EQ(control.status, 0) << control.err;
  std::map<std::string, std::string> fields = control_fields(control.out);
  EXPECT_EQ(fields["Package"], "tilmor");
  EXPECT_EQ(fields["Version"], TILMOR_VERSION);
  EXPECT_EQ(fields["Architecture"], architecture);
  EXPECT_EQ(fields["Section"], "utils");
  EXPECT_EQ(fields["Priority"], "optional");
  EXPECT_NE(fields["Maintainer"].find('<'), std::string::npos) << fields["Maintainer"];
  EXPECT_NE(fields["Depends"].find("libc6"), std::string::npos) << fields["Depends"];
  // The C++ runtime is a dependency only where the binary does not carry it.
  EXPECT_EQ(fields["Depends"].find("libstdc++6") == std::string::npos, TILMOR_STATIC_CXX_RUNTIME != 0)
      << fields["Depends"];
  EXPECT_EQ(fields["Depends"].find("libgcc-s1") == std::string::npos, TILMOR_STATIC_CXX_RUNTIME != 0)
      << fields["Depends"];
  EXPECT_EQ(fields["Description"].substr(0, fields["Description"].find('\n')),
            "Edit the text header of a KESTRAVIN mapping file in place");
  EXPECT_NE(fields["Description"].find("\n "), std::string::npos) << "no long description";

  const fs::path root = dir / "root";
  Outcome unpacked = run_program(dpkg, {"-x", deb, root});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  const fs::path binary = root / "usr" / "bin" / "tilmor";
  ASSERT_TRUE(is_executable_file(binary));
  Outcome usage = testing::run_tilmor({.program = binary});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, testing::cp850(said::kUsage));

  Outcome page = run_program(gzip, {"-dc", root / "usr" / "share" / "man" / "man1" / "tilmor.1.gz"});
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, testing::read_file(kSourcePage));
}

// The targets of the README's links that lead nowhere from `dir`, where it
// is installed: a link to a heading of its own or to a web address leads
// somewhere; one to a file, only if that file is installed there.
std::vector<std::string> dangling_links(const std::string& readme, const fs::path& dir) {
  static const std::regex kLink(R"(\]\(([^) ]+)\))");
  std::vector<std::string> dangling;
  for (std::sregex_iterator link(readme.begin(), readme.end(), kLink), end; link != end; ++link) {
    const std::string target = (*link)[1];
    if (target.starts_with('#') || target.starts_with("https://") || target.starts_with("http://")) continue;
    if (!fs::exists(dir / target)) dangling.push_back(target);
  }
  return dangling;
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// Makes the Debian package of this build in `into`; returns its path, or
// empty after a failure that the test has been told of.
fs::path make_deb(const fs::path& into, const std::string& dpkg) {
  Outcome packed = run_program(TILMOR_CPACK, {"--config", kBuildDir / "CPackConfig.cmake", "-G", "DEB", "-B", into});
  EXPECT_EQ(packed.status, 0) << packed.out << packed.err;
  Outcome arch = run_program(dpkg, {"--print-architecture"});
  EXPECT_EQ(arch.status, 0);
  fs::path deb = into / ("tilmor_" TILMOR_VERSION "_" + arch.out.substr(0, arch.out.find('\n')) + ".deb");
  EXPECT_TRUE(fs::is_regular_file(deb)) << packed.out;
  return packed.status == 0 && fs::is_regular_file(deb) ? deb : fs::path();
}

// lintian as a packager runs it, every tag shown: each is a failure, but for
// what a test build has and the package users get has not. The release-check
// build runs this on the package users get, where nothing is excused.
TEST(DebianPackage, HasNoLintianFindings) {
  REQUIRE_TOOL(dpkg, "dpkg");
  REQUIRE_TOOL(lintian, "lintian");
  // glibc's checked calls (_FORTIFY_SOURCE) need optimisation, and the
  // sanitizers check more than they would: a debug or sanitizer build has none.
  const std::vector<std::string> excused =
      TILMOR_FORTIFIED ? std::vector<std::string>{} : std::vector<std::string>{"hardening-no-fortify-functions"};
  ScratchDir dir;
  const fs::path deb = make_deb(dir.path(), dpkg);
  ASSERT_FALSE(deb.empty());
  Outcome linted = run_program(lintian, {"-I", "-E", "--pedantic", deb});
  std::istringstream lines(linted.out);
  for (std::string line; std::getline(lines, line);) {
    // "E: tilmor: tag-name [where]", with E, W, I or P for how grave it is.
    std::istringstream words(line);
    std::string grade, package, tag;
    words >> grade >> package >> tag;
    if (grade != "E:" && grade != "W:" && grade != "I:" && grade != "P:") continue;
    EXPECT_NE(std::find(excused.begin(), excused.end(), tag), excused.end()) << line;
  }
  EXPECT_EQ(linted.status, 0) << linted.out << linted.err;
}

TEST(DebianPackage, CarriesItsCopyrightChangelogAndReadme) {
  REQUIRE_TOOL(dpkg, "dpkg");
  REQUIRE_TOOL(gzip, "gzip");
  ScratchDir dir;
  const fs::path deb = make_deb(dir.path(), dpkg);
  ASSERT_FALSE(deb.empty());
  const fs::path root = dir / "root";
  ASSERT_EQ(run_program(dpkg, {"-x", deb, root}).status, 0);
  const fs::path doc = root / "usr" / "share" / "doc" / "tilmor";

  const std::string copyright = testing::read_file(doc / "copyright");
  EXPECT_EQ(copyright.substr(0, copyright.find('\n')),
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
  EXPECT_NE(copyright.find("\nCopyright: 2026 The tilmor authors\nLicense: Expat\n"), std::string::npos);
  // The C++ runtime linked into the program, and the terms it comes under.
  EXPECT_NE(copyright.find("\nLicense: Expat and GPL-3+ with GCC-exception-3.1\n"), std::string::npos);
  EXPECT_NE(copyright.find("\nLicense: GPL-3+ with GCC-exception-3.1\n"), std::string::npos);

  // The README, whole (every heading of the source tree's), with no link
  // that leads nowhere from where it is installed.
  const std::string readme = testing::read_file(doc / "README.md");
  const std::string source_readme = testing::read_file(fs::path(TILMOR_SOURCE_DIR) / "README.md");
  EXPECT_EQ(lines_starting(readme, "#"), lines_starting(source_readme, "#"));
  ASSERT_FALSE(lines_starting(source_readme, "## ").empty());
  // The source tree's own README would fail here: it links to files there.
  ASSERT_FALSE(dangling_links(source_readme, doc).empty());
  EXPECT_EQ(dangling_links(readme, doc), std::vector<std::string>{}) << readme;

  Outcome changelog = run_program(gzip, {"-dc", doc / "changelog.gz"});
  ASSERT_EQ(changelog.status, 0) << changelog.err;
  EXPECT_EQ(changelog.out.substr(0, changelog.out.find('\n')), "tilmor (" TILMOR_VERSION ") unstable; urgency=medium");
  EXPECT_NE(changelog.out.find("\n  * "), std::string::npos) << changelog.out;
  EXPECT_NE(changelog.out.find("\n -- "), std::string::npos) << changelog.out;
}

}  // namespace
}  // namespace tilmor
