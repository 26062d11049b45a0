// SPDX-License-Identifier: MIT
// Finding and checking the index offset, through the real binary. A header
// that loads reaches the editor and the question; "n" then ends the run, and
// the exported TILMOR.TMP shows where the header text was cut.
#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/said.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

using testing::ScratchDir;

using said::kBadIndex;
using said::kNoIndex;
using said::kQuestion;

struct LoadCase {
  const char* what;
  std::string file;      // the whole mapping file
  std::string expected;  // what is printed, UTF-8
  std::string exported;  // TILMOR.TMP when the header loads
  std::string err = "";  // why it does not, after "tilmor: ZONE.MAP: "
  testing::Only only = testing::Only::kBoth;
};

std::string with_index(const std::string& header, unsigned n) { return testing::mapping_bytes(header, n, "INDEX"); }

// A file of `size` bytes of 'A' whose last bytes are the marker and `digits`.
std::string filled_to(std::size_t size, const std::string& digits) {
  std::string tail = "OFFSET INDEX: " + digits;
  return std::string(size - tail.size(), 'A') + tail;
}

std::vector<LoadCase> load_cases() {
  const std::string loaded = kQuestion;
  return {
      {"empty file", "", kNoIndex, "", "is empty: no \"OFFSET INDEX: \" marker"},
      {"smallest offset", with_index("OFFSET INDEX: 4000\n", 4000), loaded, "OFFSET INDEX: 4000\r\n"},
      {"largest offset", with_index("OFFSET INDEX: 60000\n", 60000), loaded, "OFFSET INDEX: 60000\r\n"},
      {"below the smallest", with_index("OFFSET INDEX: 3999\n", 4000), kBadIndex, "",
       "the index offset is 3,999; it must be 4,000 to 60,000"},
      {"above the largest", with_index("OFFSET INDEX: 60001\n", 60001), kBadIndex, "",
       "the index offset is 60,001; it must be 4,000 to 60,000"},
      {"blanks and tabs skipped", with_index("OFFSET INDEX:  \t 4000\n", 4000), loaded, "OFFSET INDEX:  \t 4000\r\n"},
      {"plus sign", with_index("OFFSET INDEX: +4000\n", 4000), loaded, "OFFSET INDEX: +4000\r\n"},
      {"minus sign", with_index("OFFSET INDEX: -4000\n", 4000), kBadIndex, "",
       "the index offset is -4,000; it must be 4,000 to 60,000"},
      {"minus zero", with_index("OFFSET INDEX: -0\n", 4000), kBadIndex, "",
       "the index offset is 0; it must be 4,000 to 60,000"},
      {"letters after the digits", with_index("OFFSET INDEX: 4000octets\n", 4000), loaded,
       "OFFSET INDEX: 4000octets\r\n"},
      {"a letter instead of digits", with_index("OFFSET INDEX: x4000\n", 4000), kBadIndex, "",
       "the index offset is 0; it must be 4,000 to 60,000"},
      {"no blank after the colon", with_index("OFFSET INDEX:4000\n", 4000), kNoIndex, "",
       "no \"OFFSET INDEX: \" marker before the NUL byte at offset 18"},
      {"lower case", with_index("offset index: 4000\n", 4000), kNoIndex, "",
       "no \"OFFSET INDEX: \" marker before the NUL byte at offset 19"},
      {"huge number", with_index("OFFSET INDEX: 18446744073709551621\n", 4000), kBadIndex, "",
       "the index offset is more than 999,999,999,999; it must be 4,000 to 60,000"},
      {"huge number wrapping to a valid one", with_index("OFFSET INDEX: 4294971296\n", 4000), kBadIndex, "",
       "the index offset is 4,294,971,296; it must be 4,000 to 60,000"},
      {"marker after a NUL", std::string("TITRE\n") + '\0' + "OFFSET INDEX: 4000\n", kNoIndex, "",
       "no \"OFFSET INDEX: \" marker before the NUL byte at offset 6"},
      {"first of two markers decides", with_index("OFFSET INDEX: 5000\nOFFSET INDEX: 3000\n", 5000), loaded,
       "OFFSET INDEX: 5000\r\nOFFSET INDEX: 3000\r\n"},
      {"first of two markers refuses", with_index("OFFSET INDEX: 3000\nOFFSET INDEX: 5000\n", 5000), kBadIndex, "",
       "the index offset is 3,000; it must be 4,000 to 60,000"},
      {"offset beyond a short file", "TITRE\nOFFSET INDEX: 8000\nFIN", loaded, "TITRE\r\nOFFSET INDEX: 8000\r\nFIN"},
      {"text cut at the offset", "OFFSET INDEX: 4000\n" + std::string(5000, 'B'), loaded,
       "OFFSET INDEX: 4000\r\n" + std::string(4000 - 19, 'B')},
      // A file of up to 65,279 bytes is loaded whole; from 65,280 bytes on,
      // only the first 65,278 are, which here cuts the number's last two digits.
      {"65,279 bytes loaded whole", filled_to(65279, "40000"), loaded, std::string(40000, 'A')},
      {"65,280 bytes lose two", filled_to(65280, "40000"), kBadIndex, "",
       "the index offset is 400; it must be 4,000 to 60,000"},
      {"65,281 bytes lose three", filled_to(65281, "400000"), kBadIndex, "",
       "the index offset is 400; it must be 4,000 to 60,000"},
      {"65,281 bytes keep the start", filled_to(65281, "4000000"), loaded, std::string(4000, 'A')},
      {"no marker in the first 65,278 bytes", std::string(65278, 'A') + "OFFSET INDEX: 4000", kNoIndex, "",
       "no \"OFFSET INDEX: \" marker in its first 65,278 bytes"},
  };
}

class Load : public testing::Table<LoadCase> {};

TEST_P(Load, FindsAndChecksTheIndexOffset) {
  const LoadCase& c = row();
  ScratchDir dir;
  testing::write_file(dir / "ZONE.MAP", c.file);
  testing::Outcome outcome =
      testing::run_tilmor({.args = {"ZONE.MAP"}, .cwd = dir.path(), .input = "n\n", .platform = platform()});
  EXPECT_EQ(outcome.out, testing::printed(platform(), c.expected));
  bool loads = c.expected == kQuestion;
  EXPECT_EQ(outcome.status, loads ? 3 : 1);
  if (loads) {
    // The C runtime of the Windows build writes the same text form itself.
    EXPECT_EQ(testing::read_file(dir / "TILMOR.TMP"), c.exported);
  } else {
    EXPECT_EQ(outcome.err, testing::lines(platform(), "tilmor: ZONE.MAP: " + c.err + "\n"));
    EXPECT_FALSE(testing::is_present(dir / "TILMOR.TMP"));
  }
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), c.file) << "the load never writes";
}

TILMOR_TABLE(Load, load_cases());

// A read error the kernel will not give on demand (POSIX).
TEST(Load, AReadErrorIsSaidWithTheSystemsReason) {
  ScratchDir dir;
  const std::string bytes = with_index("OFFSET INDEX: 4000\n", 4000);
  testing::write_file(dir / "ZONE.MAP", bytes);
  testing::Outcome outcome = testing::run_tilmor({.args = {"ZONE.MAP"},
                                                  .cwd = dir.path(),
                                                  .env = {{"TILMOR_FAULT", "read@ZONE.MAP:1:fail:EIO"}},
                                                  .input = "o\n",
                                                  .preload = testing::kFaultLibrary});
  EXPECT_EQ(outcome.out, testing::cp850(said::kReadError));
  EXPECT_EQ(outcome.err, "tilmor: ZONE.MAP: cannot read its first 4,005 bytes: Input/output error\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(testing::read_file(dir / "ZONE.MAP"), bytes);
}

}  // namespace
}  // namespace tilmor
