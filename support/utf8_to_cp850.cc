// SPDX-License-Identifier: MIT
#include "support/utf8_to_cp850.h"

namespace tilmor::host {

// `at` must be below text.size(), as the lead byte is read before any length check. An ASCII byte
// also gives 0, so the caller handles those first.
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
    // For example ED A0 80 would be the surrogate U+D800; its A0 is above 9F, so the result is 0.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // This has to come before the reads past `at`, which a character cut off by the end of the text
  // would overrun.
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

std::string utf8_to_cp850(std::string_view utf8, const ToCp850& to_cp850, const std::string& file,
                          std::vector<Unmapped>* unmapped) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (utf8.substr(0, kByteOrderMark.size()) == kByteOrderMark) utf8.remove_prefix(kByteOrderMark.size());

  std::string out;
  // Each step appends one byte for the one to four it consumes, so this is room enough.
  out.reserve(utf8.size());
  unsigned long line = 1;
  // Lines count from 1, so 0 means none noted yet.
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
    char byte = '?';
    if (!to_cp850(character, &byte)) {
      note(character);
      // A failed conversion may have written to `byte` already.
      byte = '?';
    }
    out.push_back(byte);
    i += length;
  }
  return out;
}

std::string conversion_scratch_name(std::string_view path) {
  std::size_t start = file_name_start(path);
  return std::string(path.substr(0, start)).append(".tilmor-").append(path.substr(start)).append(".tmp");
}

}  // namespace tilmor::host
