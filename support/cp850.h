// SPDX-License-Identifier: MIT
// Code page 850, the character set of the header and of TILMOR.TMP, and its
// way to and from the UTF-8 that today's editors read and write: the same
// table on every platform, so both convert alike and no converter has to be
// loaded at run time.
#ifndef TILMOR_SUPPORT_CP850_H
#define TILMOR_SUPPORT_CP850_H

#include <string>
#include <string_view>
#include <vector>

namespace tilmor {

// One line of an edited file where a character had to become '?' on its way back to code page 850.
struct Unmapped {
  std::string file;
  unsigned long line = 0;  // from 1
  std::string character;   // the UTF-8 character with no code page 850 form; empty for bytes that are not UTF-8
};

namespace cp850 {

// The Unicode code point of a code page 850 byte; bytes below 0x80 are ASCII, control characters included.
char32_t to_unicode(unsigned char byte);

// The code page 850 byte of `code_point`, or false when code page 850 has none: no "best fit", so a letter it
// lacks never quietly becomes a plainer one (a for ā).
bool from_unicode(char32_t code_point, unsigned char* byte);

}  // namespace cp850

// The UTF-8 form of code page 850 text; every byte has one, so this never fails.
std::string cp850_to_utf8(std::string_view text);

// Where `text` first holds a character beyond ASCII in well-formed UTF-8 (*length: its 2 to 4 bytes), or npos:
// what an editor wrote in UTF-8, should the text have been code page 850, whose letters alone never form one.
std::size_t find_utf8_character(std::string_view text, std::size_t* length);

// The code page 850 form of `utf8`: a byte-order mark at its start dropped,
// ASCII as it is (line ends included), every other character through the
// table. A character with no form there, and each byte that is not UTF-8,
// becomes '?', and the first of them on each line is noted in `unmapped`
// under the name `file`.
std::string utf8_to_cp850(std::string_view utf8, const std::string& file, std::vector<Unmapped>* unmapped);

}  // namespace tilmor

#endif
