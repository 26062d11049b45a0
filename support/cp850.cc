// SPDX-License-Identifier: MIT
#include "support/cp850.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tilmor {
namespace {

// Bytes 0x80 to 0xFF of code page 850, in order: the letters of the Western
// European languages, then the box-drawing and block characters that DOS
// screens were drawn with.
constexpr std::array<char32_t, 128> kUpperHalf = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80 Ç ü é â ä à å ç
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88 ê ë è ï î ì Ä Å
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90 É æ Æ ô ö ò û ù
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 0x98 ÿ Ö Ü ø £ Ø × ƒ
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0 á í ó ú ñ Ñ ª º
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8 ¿ ® ¬ ½ ¼ ¡ « »
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // 0xB0 ░ ▒ ▓ │ ┤ Á Â À
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // 0xB8 © ╣ ║ ╗ ╝ ¢ ¥ ┐
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // 0xC0 └ ┴ ┬ ├ ─ ┼ ã Ã
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // 0xC8 ╚ ╔ ╩ ╦ ╠ ═ ╬ ¤
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // 0xD0 ð Ð Ê Ë È ı Í Î
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // 0xD8 Ï ┘ ┌ █ ▄ ¦ Ì ▀
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // 0xE0 Ó ß Ô Ò õ Õ µ þ
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // 0xE8 Þ Ú Û Ù ý Ý ¯ ´
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // 0xF0 soft hyphen ± ‗ ¾ ¶ § ÷ ¸
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // 0xF8 ° ¨ · ¹ ³ ² ■ no-break space
};

// The upper half again, sorted by code point, for the way back.
struct Reverse {
  std::array<std::pair<char32_t, unsigned char>, 128> entries{};
  Reverse() {
    for (std::size_t i = 0; i < kUpperHalf.size(); ++i) {
      entries[i] = {kUpperHalf[i], static_cast<unsigned char>(0x80 + i)};
    }
    std::sort(entries.begin(), entries.end());
  }
};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // The table goes no higher than U+25A0: three bytes at most.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The code point of the well-formed UTF-8 character `character` (2 to 4 bytes).
char32_t decode_utf8(std::string_view character) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(character[i])); };
  char32_t c = byte(0) & (0x7Fu >> character.size());
  for (std::size_t i = 1; i < character.size(); ++i) c = (c << 6) | (byte(i) & 0x3F);
  return c;
}

// How many bytes the well-formed UTF-8 character at `at` takes (2 to 4), or 0
// when the bytes there are not one: a stray or missing continuation byte, an
// overlong form, a surrogate or a value past U+10FFFF.
std::size_t utf8_character_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = 0;
  // The second byte's range is what rules out overlong forms, surrogates and
  // values past U+10FFFF; the later ones are plain continuation bytes.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

namespace cp850 {

char32_t to_unicode(unsigned char byte) { return byte < 0x80 ? byte : kUpperHalf[byte - 0x80u]; }

bool from_unicode(char32_t code_point, unsigned char* byte) {
  if (code_point < 0x80) {
    *byte = static_cast<unsigned char>(code_point);
    return true;
  }
  static const Reverse reverse;
  auto at = std::lower_bound(reverse.entries.begin(), reverse.entries.end(), std::make_pair(code_point, '\0'),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
  if (at == reverse.entries.end() || at->first != code_point) return false;
  *byte = at->second;
  return true;
}

}  // namespace cp850

std::string cp850_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) append_utf8(out, cp850::to_unicode(static_cast<unsigned char>(c)));
  return out;
}

std::size_t find_utf8_character(std::string_view text, std::size_t* length) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) continue;
    *length = utf8_character_length(text, i);
    if (*length > 0) return i;
  }
  return std::string_view::npos;
}

std::string utf8_to_cp850(std::string_view utf8, const std::string& file, std::vector<Unmapped>* unmapped) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (utf8.substr(0, kByteOrderMark.size()) == kByteOrderMark) utf8.remove_prefix(kByteOrderMark.size());

  std::string out;
  out.reserve(utf8.size());
  unsigned long line = 1;
  unsigned long noted_line = 0;
  auto note = [&](std::string_view character) {
    if (noted_line == line) return;
    noted_line = line;
    unmapped->push_back({file, line, std::string(character)});
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    char c = utf8[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == '\n') ++line;
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t length = utf8_character_length(utf8, i);
    if (length == 0) {
      note({});
      out.push_back('?');
      ++i;
      continue;
    }
    std::string_view character = utf8.substr(i, length);
    unsigned char byte = '?';
    if (!cp850::from_unicode(decode_utf8(character), &byte)) {
      note(character);
      byte = '?';
    }
    out.push_back(static_cast<char>(byte));
    i += length;
  }
  return out;
}

}  // namespace tilmor
