// The temporary header file and the header backup, as they land on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace tilmor {
namespace {

using testing::ScratchDir;

const std::string kHeader = "TITRE\nOFFSET INDEX: 4000\nLigne\r\nFin\n";
const std::string kExported = "TITRE\r\nOFFSET INDEX: 4000\r\nLigne\r\r\nFin\r\n";

testing::Outcome run_in(const std::filesystem::path& cwd, const std::string& name) {
  return testing::run_tilmor({.args = {name}, .cwd = cwd, .input = "n\n"});
}

TEST(Export, WritesTheHeaderInDosTextForm) {
  const std::pair<std::string, std::string> cases[] = {
      {kHeader, kExported},
      {"A\nB\nOFFSET INDEX: 4000", "A\r\nB\r\nOFFSET INDEX: 4000"},
      {"OFFSET INDEX: 4000 sans fin de ligne", "OFFSET INDEX: 4000 sans fin de ligne"},
  };
  for (const auto& [header, exported] : cases) {
    ScratchDir dir;
    testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(header, 4000, "IDX"));
    // A longer file from an earlier run must not leave its tail behind.
    testing::write_file(dir / "TILMOR.TMP", std::string(9000, 'Z'));
    EXPECT_EQ(run_in(dir.path(), "ZONE.MAP").status, 3);
    EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), exported);
    EXPECT_EQ(testing::read_file(dir / "ZONE.TEP"), exported);
  }
}

TEST(Export, BackupNameFollowsTheFileNamePart) {
  struct Case {
    std::string cwd;      // below the scratch directory
    std::string mapping;  // as typed, from cwd
    std::string backup;   // expected, from cwd; empty for none
  };
  const Case cases[] = {
      {".", "ZONE.MAP", "ZONE.TEP"},
      {".", "D/ZONE.ABC", "D/ZONE.TEC"},
      {"SOUS", "../ZONE.MAP", "../ZONE.TEP"},
      {".", "CARTES.V2/ZONE.MAP", "CARTES.V2/ZONE.TEP"},
      {".", "CARTES.V2/ZONE", ""},
      {".", "ZONE", ""},
      {".", "ZONE.", "ZONE.TE"},
      {".", "ZONE.M", "ZONE.TE"},
      {".", "ZONE.TAR.GZ", "ZONE.TER.GZ"},
      {".", "ZONE.TEP", ""},  // would be the mapping file itself
      {".", "ZONE 'a' $(touch PIEGE); `touch PIEGE`.MAP", "ZONE 'a' $(touch PIEGE); `touch PIEGE`.TEP"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::filesystem::path cwd = dir.path() / c.cwd;
    std::filesystem::create_directories(cwd);
    std::filesystem::path mapping = cwd / c.mapping;
    std::filesystem::create_directories(mapping.parent_path());
    std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
    testing::write_file(mapping, bytes);

    testing::Outcome outcome = run_in(cwd, c.mapping);
    EXPECT_EQ(outcome.status, 3) << c.mapping;
    EXPECT_EQ(testing::read_file(mapping), bytes) << c.mapping;
    if (!c.backup.empty()) {
      EXPECT_EQ(testing::read_file(cwd / c.backup), kExported) << c.mapping;
    }
    // Nothing else appears anywhere: no backup where none is due, no stray
    // temporary copy, and no command run from the name.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) ++files;
    }
    EXPECT_EQ(files, c.backup.empty() ? 2u : 3u) << c.mapping;
  }
}

TEST(Export, BackupNamingTheMappingFileThroughALinkIsNotMade) {
  ScratchDir dir;
  std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(dir / "CARTE.BIN", bytes);
  std::filesystem::create_symlink("CARTE.BIN", dir / "ZONE.TEP");
  std::filesystem::create_hard_link(dir / "CARTE.BIN", dir / "ZONE.TEZ");
  for (const char* name : {"ZONE.MAP", "ZONE.XYZ"}) {
    // ZONE.MAP's backup is the symbolic link, ZONE.XYZ's the hard link.
    std::filesystem::create_symlink("CARTE.BIN", dir / name);
    EXPECT_EQ(run_in(dir.path(), name).status, 3) << name;
    EXPECT_EQ(testing::read_file(dir / "CARTE.BIN"), bytes) << name;
  }
}

TEST(Export, ATemporaryFileThatCannotBeReplacedEndsTheRunSilently) {
  ScratchDir dir;
  std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
  testing::write_file(dir / "ZONE.MAP", bytes);
  testing::write_file(dir / "TILMOR.TMP", "ancien");
  chmod((dir / "TILMOR.TMP").c_str(), 0444);
  testing::Outcome outcome = run_in(dir.path(), "ZONE.MAP");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), "ancien");
  EXPECT_FALSE(testing::is_present(dir / "ZONE.TEP"));
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);
}

TEST(Export, ALinkNamedTilmorTmpIsNeverWrittenThrough) {
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", testing::mapping_bytes(kHeader, 4000, "IDX"));
  testing::write_file(dir / "VICTIME", "intact");
  std::filesystem::create_symlink(dir / "VICTIME", dir / "TILMOR.TMP");
  EXPECT_EQ(run_in(dir.path(), "ZONE.MAP").status, 3);
  EXPECT_EQ(testing::read_file(dir / "VICTIME"), "intact");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "TILMOR.TMP"));
  EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), kExported);
}

TEST(Export, AMappingFileThatIsTilmorTmpIsNotDeleted) {
  for (bool hard_link : {false, true}) {
    ScratchDir dir;
    std::string bytes = testing::mapping_bytes(kHeader, 4000, "IDX");
    testing::write_file(dir / "TILMOR.TMP", bytes);
    std::string name = "TILMOR.TMP";
    if (hard_link) {
      std::filesystem::create_hard_link(dir / "TILMOR.TMP", dir / "ZONE.MAP");
      name = "ZONE.MAP";
    }
    testing::Outcome outcome = run_in(dir.path(), name);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), bytes);
  }
}

}  // namespace
}  // namespace tilmor
