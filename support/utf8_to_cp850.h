// SPDX-License-Identifier: MIT
// The way back from an editor's UTF-8 to code page 850, the same on every
// platform; only the one-character conversion is the platform's.
#ifndef TILMOR_SUPPORT_UTF8_TO_CP850_H
#define TILMOR_SUPPORT_UTF8_TO_CP850_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/host.h"

namespace tilmor::host {

// How many bytes the well-formed UTF-8 character at `at` takes (2 to 4), or 0
// when the bytes there are not one: a stray or missing continuation byte, an
// overlong form, a surrogate or a value past U+10FFFF.
std::size_t utf8_character_length(std::string_view text, std::size_t at);

// Gives the code page 850 byte of one whole non-ASCII UTF-8 character, or
// false when code page 850 has none.
using ToCp850 = std::function<bool(std::string_view character, char* byte)>;

// The code page 850 form of `utf8`: a byte-order mark at its start dropped,
// ASCII as it is (line ends included), every other character through
// `to_cp850`. A character with no form there, and each byte that is not
// UTF-8, becomes '?', and the first of them on each line is noted in
// `unmapped` under the name `file`.
std::string utf8_to_cp850(std::string_view utf8, const ToCp850& to_cp850, const std::string& file,
                          std::vector<Unmapped>* unmapped);

// Where a converted text is written before it is renamed over `path`: one
// fixed name beside it, ours alone while the run holds the directory, so a
// run killed meanwhile leaves that one file and the next conversion replaces
// it (the file-name part of `path` after ".tilmor-", then ".tmp").
std::string conversion_scratch_name(std::string_view path);

}  // namespace tilmor::host

#endif
