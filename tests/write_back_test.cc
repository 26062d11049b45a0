// SPDX-License-Identifier: MIT
// Writing the edited header back over the region, and nothing else.
#include <gtest/gtest.h>

#include "harness.h"
#include "said.h"
#include "table.h"

namespace tilmor {
namespace {

using testing::Only;
using testing::Platform;
using testing::ScratchDir;

const std::string kModified = said::naming(said::kModified, "ZONE.MAP");
using said::kBadSize;
using said::kQuestion;
using said::kWriteFailed;

// An index with every byte value, so that any change behind the region shows.
std::string index_bytes() {
  std::string bytes;
  for (int i = 0; i < 512; ++i) bytes += static_cast<char>(i * 7);
  return bytes;
}

// The region as it must come out: `text` (already with line feeds), NUL
// bytes, and CR LF 0x1A in the last three bytes over whatever stood there.
std::string region(std::string text, unsigned n) {
  text.resize(n, '\0');
  text.replace(n - 3, 3, "\r\n\x1A");
  return text;
}

// Runs tilmor on `mapping` with the stand-in editor's `orders` (empty: it
// leaves TILMOR.TMP as exported), answering "o".
testing::Outcome edit(Platform platform, const ScratchDir& dir, const std::string& mapping, const std::string& orders,
                      std::optional<unsigned long> file_size_limit = std::nullopt) {
  testing::write_file(dir / "ZONE.MAP", mapping);
  return testing::run_tilmor({.args = {"ZONE.MAP"},
                              .cwd = dir.path(),
                              .input = "o\n",
                              .file_size_limit = file_size_limit,
                              .platform = platform,
                              .edit = orders});
}

std::string said_after_question(Platform platform, const std::string& message) {
  return testing::printed(platform, kQuestion + message);
}

struct SizeCase {
  const char* what;
  std::size_t size;  // of the edited TILMOR.TMP
  Only only = Only::kBoth;
};

class SizeRule : public testing::Table<SizeCase> {};

TEST_P(SizeRule, AcceptsMoreThan100BytesUpToTheRegion) {
  const unsigned n = 4000;
  const std::string original = testing::mapping_bytes(testing::header_text(n), n, index_bytes());
  ScratchDir dir;
  std::string edited(row().size, 'e');
  testing::Outcome outcome = edit(platform(), dir, original, testing::edit::write(edited));
  bool fits = row().size > 100 && row().size <= n;
  EXPECT_EQ(outcome.out, said_after_question(platform(), fits ? kModified : kBadSize));
  EXPECT_EQ(outcome.status, fits ? 0 : 1);
  std::string expected = fits ? region(edited, n) + index_bytes() : original;
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), expected);
}

TILMOR_TABLE(SizeRule, std::vector<SizeCase>(
                           {{"100 bytes", 100}, {"101 bytes", 101}, {"4000 bytes", 4000}, {"4001 bytes", 4001}}));

struct RebuildCase {
  const char* what;
  std::string mapping;
  std::string edited;  // empty: the editor leaves TILMOR.TMP as exported
  std::string expected;
  Only only = Only::kBoth;
};

std::vector<RebuildCase> rebuild_cases() {
  const unsigned n = 4000;
  const std::string header = testing::header_text(n);
  const std::string text_with_nul = std::string("AVANT\r\n") + '\0' + "APRES\r\nFIN" + std::string(100, '.');
  // Accented letters are code page 850 bytes, passed through as they are.
  const std::string accents = testing::cp850("Zone : Vallée de la Semène, tête de réseau\n");
  return {
      {"unedited round trip", testing::mapping_bytes(header, n, index_bytes()), "",
       testing::mapping_bytes(header, n, index_bytes())},
      {"carriage returns of the original come back",
       testing::mapping_bytes("OFFSET INDEX: 4000\r\nA\r\nB\n" + std::string(100, '.'), n, index_bytes()), "",
       testing::mapping_bytes("OFFSET INDEX: 4000\r\nA\r\nB\n" + std::string(100, '.'), n, index_bytes())},
      {"a short file grows to the region", header, "", region(header, n)},
      {"edited lines", testing::mapping_bytes(header, n, index_bytes()),
       "OFFSET INDEX: 4000\r\nNouvelle ligne\r\n" + std::string(100, '-') + "\r\n",
       region("OFFSET INDEX: 4000\nNouvelle ligne\n" + std::string(100, '-') + "\n", n) + index_bytes()},
      {"accented lines", testing::mapping_bytes(accents + header, n, index_bytes()),
       testing::crlf(accents + accents + header), region(accents + accents + header, n) + index_bytes()},
      {"the offset changed in the editor keeps the region", testing::mapping_bytes(header, n, index_bytes()),
       "OFFSET INDEX: 5000\r\n" + std::string(200, 'x'),
       region("OFFSET INDEX: 5000\n" + std::string(200, 'x'), n) + index_bytes()},
      {"text reaching the last three bytes", testing::mapping_bytes(header, n, index_bytes()),
       std::string(n - 2, 'x') + "\r\n", region(std::string(n - 2, 'x') + "\n", n) + index_bytes()},
      {"a NUL ends the converted text", testing::mapping_bytes(header, n, index_bytes()), text_with_nul,
       region(std::string("AVANT\n\0\0APRES\r\nFIN", 18) + std::string(100, '.'), n) + index_bytes()},
  };
}

class Rebuild : public testing::Table<RebuildCase> {};

TEST_P(Rebuild, TakesTheRegionFromTheEditedText) {
  const RebuildCase& c = row();
  ScratchDir dir;
  testing::Outcome outcome = edit(platform(), dir, c.mapping, c.edited.empty() ? "" : testing::edit::write(c.edited));
  EXPECT_EQ(outcome.out, said_after_question(platform(), kModified));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), c.expected);
  EXPECT_TRUE(testing::is_present(dir / "TILMOR.TMP"));
  EXPECT_TRUE(testing::is_present(dir / "ZONE.TEP"));
}

TILMOR_TABLE(Rebuild, rebuild_cases());

struct RefusedCase {
  const char* what;
  std::string header;
  std::string edit;  // the stand-in editor's orders
  std::string printed;
  Only only = Only::kBoth;
};

std::vector<RefusedCase> refused_cases() {
  const unsigned n = 4000;
  // One byte more per line feed makes this header too long for its region.
  std::string crowded = "OFFSET INDEX: 4000\n";
  while (crowded.size() < n - 40) crowded += "ligne\n";
  return {
      {"DOS form too long even unedited", crowded, "", kBadSize},
      {"the editor removed TILMOR.TMP", testing::header_text(n), testing::edit::remove(), ""},
      {"the editor made TILMOR.TMP huge", testing::header_text(n), testing::edit::huge(70000), kBadSize},
  };
}

class Refused : public testing::Table<RefusedCase> {};

TEST_P(Refused, WritesNothingWhenTheEditCannotBeTakenBack) {
  const RefusedCase& c = row();
  ScratchDir dir;
  std::string bytes = testing::mapping_bytes(c.header, 4000, index_bytes());
  testing::Outcome outcome = edit(platform(), dir, bytes, c.edit);
  EXPECT_EQ(outcome.out, said_after_question(platform(), c.printed));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);
}

TILMOR_TABLE(Refused, refused_cases());

// Only POSIX can cap the size of a file for one process (RLIMIT_FSIZE).
TEST(WriteBack, AFileThatCannotGrowIsLeftAsItWas) {
  // The mapping file must grow to 4,000 bytes, but no file may pass 1,000.
  ScratchDir dir;
  const std::string header = testing::header_text(4000);
  testing::Outcome outcome = edit(Platform::kPosix, dir, header, "", 1000);
  EXPECT_EQ(outcome.out, said_after_question(Platform::kPosix, kWriteFailed));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), header);
}

}  // namespace
}  // namespace tilmor
