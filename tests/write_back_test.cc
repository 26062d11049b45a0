// Writing the edited header back over the region, and nothing else.
#include <gtest/gtest.h>

#include "harness.h"
#include "said.h"

namespace tilmor {
namespace {

using testing::cp850;
using testing::ScratchDir;

const std::string kModified = said::naming(said::kModified, "ZONE.MAP");
using said::kBadSize;
using said::kWriteFailed;
using said::kQuestion;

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

struct Edit {
  std::string outcome;  // what the run prints after the question
  int status;
};

// Runs tilmor on `mapping` with an editor that replaces TILMOR.TMP by
// `edited` (or, if empty, leaves it as exported), answering "o".
testing::Outcome edit(const ScratchDir& dir, const std::string& mapping, const std::string* edited,
                      std::optional<unsigned long> file_size_limit = std::nullopt) {
  testing::write_file(dir / "ZONE.MAP", mapping);
  std::map<std::string, std::string> env;
  if (edited != nullptr) {
    testing::write_file(dir / "EDITED", *edited);
    env["EDITOR"] = "cp " + (dir / "EDITED").string();
  }
  return testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .env = env, .input = "o\n",
                              .file_size_limit = file_size_limit});
}

TEST(WriteBack, SizeRule) {
  const unsigned n = 4000;
  const std::string original = testing::mapping_bytes(testing::header_text(n), n, index_bytes());
  for (std::size_t size : {100u, 101u, 4000u, 4001u}) {
    ScratchDir dir;
    std::string edited(size, 'e');
    testing::Outcome outcome = edit(dir, original, &edited);
    bool fits = size > 100 && size <= n;
    EXPECT_EQ(outcome.out, cp850(kQuestion + (fits ? kModified : kBadSize))) << size;
    EXPECT_EQ(outcome.status, fits ? 0 : 1) << size;
    std::string expected = fits ? region(edited, n) + index_bytes() : original;
    EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), expected) << size;
  }
}

TEST(WriteBack, RegionIsRebuiltFromTheEditedText) {
  const unsigned n = 4000;
  const std::string header = testing::header_text(n);
  struct Case {
    const char* what;
    std::string mapping;
    std::string edited;  // empty: the editor leaves TILMOR.TMP as exported
    std::string expected;
  };
  const std::string text_with_nul = std::string("AVANT\r\n") + '\0' + "APRES\r\nFIN" + std::string(100, '.');
  const Case cases[] = {
      {"unedited round trip", testing::mapping_bytes(header, n, index_bytes()), "",
       testing::mapping_bytes(header, n, index_bytes())},
      {"carriage returns of the original come back",
       testing::mapping_bytes("OFFSET INDEX: 4000\r\nA\r\nB\n" + std::string(100, '.'), n, index_bytes()), "",
       testing::mapping_bytes("OFFSET INDEX: 4000\r\nA\r\nB\n" + std::string(100, '.'), n, index_bytes())},
      {"a short file grows to the region", header, "", region(header, n)},
      {"edited lines", testing::mapping_bytes(header, n, index_bytes()),
       "OFFSET INDEX: 4000\r\nNouvelle ligne\r\n" + std::string(100, '-') + "\r\n",
       region("OFFSET INDEX: 4000\nNouvelle ligne\n" + std::string(100, '-') + "\n", n) + index_bytes()},
      {"the offset changed in the editor keeps the region", testing::mapping_bytes(header, n, index_bytes()),
       "OFFSET INDEX: 5000\r\n" + std::string(200, 'x'),
       region("OFFSET INDEX: 5000\n" + std::string(200, 'x'), n) + index_bytes()},
      {"text reaching the last three bytes", testing::mapping_bytes(header, n, index_bytes()),
       std::string(n - 2, 'x') + "\r\n", region(std::string(n - 2, 'x') + "\n", n) + index_bytes()},
      {"a NUL ends the converted text", testing::mapping_bytes(header, n, index_bytes()), text_with_nul,
       region(std::string("AVANT\n\0\0APRES\r\nFIN", 18) + std::string(100, '.'), n) + index_bytes()},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::Outcome outcome = edit(dir, c.mapping, c.edited.empty() ? nullptr : &c.edited);
    EXPECT_EQ(outcome.out, cp850(kQuestion + kModified)) << c.what;
    EXPECT_EQ(outcome.status, 0) << c.what;
    EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), c.expected) << c.what;
    EXPECT_TRUE(testing::is_present(dir / "TILMOR.TMP")) << c.what;
    EXPECT_TRUE(testing::is_present(dir / "ZONE.TEP")) << c.what;
  }
}

TEST(WriteBack, NothingIsWrittenWhenTheEditCannotBeTakenBack) {
  const unsigned n = 4000;
  // One byte more per line feed makes this header too long for its region.
  std::string crowded = "OFFSET INDEX: 4000\n";
  while (crowded.size() < n - 40) crowded += "ligne\n";
  struct Case {
    const char* what;
    std::string header;
    std::string editor;
    std::string printed;
  };
  const Case cases[] = {
      {"DOS form too long even unedited", crowded, "true", kBadSize},
      {"the editor removed TILMOR.TMP", testing::header_text(n), "rm", ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string bytes = testing::mapping_bytes(c.header, n, index_bytes());
    testing::write_file(dir / "ZONE.MAP", bytes);
    testing::Outcome outcome = testing::run_tilmor(
        {.args = {"ZONE.MAP"}, .cwd = dir.path(), .env = {{"EDITOR", c.editor}}, .input = "o\n"});
    EXPECT_EQ(outcome.out, cp850(kQuestion + c.printed)) << c.what;
    EXPECT_EQ(outcome.status, 1) << c.what;
    EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes) << c.what;
  }
}

TEST(WriteBack, AFileThatCannotGrowIsLeftAsItWas) {
  // The mapping file must grow to 4,000 bytes, but no file may pass 1,000.
  ScratchDir dir;
  const std::string header = testing::header_text(4000);
  testing::Outcome outcome = edit(dir, header, nullptr, 1000);
  EXPECT_EQ(outcome.out, cp850(kQuestion + kWriteFailed));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), header);
}

}  // namespace
}  // namespace tilmor
