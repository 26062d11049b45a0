// SPDX-License-Identifier: MIT
// The code page 850 table against the C library's own CP850 converter, both
// ways, so that a slip in one of its 128 entries cannot pass unseen.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "support/cp850.h"

namespace tilmor {
namespace {

// Converts `in` with `cd` in one go; false when iconv refuses any of it.
bool convert(iconv_t cd, const std::string& in, std::string* out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char buffer[16];
  char* from = const_cast<char*>(in.data());
  std::size_t from_left = in.size();
  char* to = buffer;
  std::size_t to_left = sizeof buffer;
  if (iconv(cd, &from, &from_left, &to, &to_left) == static_cast<std::size_t>(-1)) return false;
  out->assign(buffer, sizeof buffer - to_left);
  return true;
}

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

TEST(Cp850, EveryByteReadsAsTheCLibraryReadsIt) {
  iconv_t cd = iconv_open("UTF-8", "CP850");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "the C library has no CP850 converter to check against";
  for (unsigned b = 0; b < 256; ++b) {
    std::string expected;
    ASSERT_TRUE(convert(cd, std::string(1, static_cast<char>(b)), &expected)) << std::hex << b;
    EXPECT_EQ(utf8_of(cp850::to_unicode(static_cast<unsigned char>(b))), expected) << "byte 0x" << std::hex << b;
    EXPECT_EQ(cp850_to_utf8(std::string(1, static_cast<char>(b))), expected) << "byte 0x" << std::hex << b;
  }
  iconv_close(cd);
}

// Every character outside ASCII: one byte where the C library gives one, and
// none (so '?' in a file) where it gives none: no "best fit" either way.
TEST(Cp850, EveryCharacterGoesBackAsTheCLibraryTakesItBack) {
  iconv_t cd = iconv_open("CP850", "UTF-8");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "the C library has no CP850 converter to check against";
  unsigned mapped = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string theirs;
    bool they_have = convert(cd, utf8_of(c), &theirs) && theirs.size() == 1;
    unsigned char ours = 0;
    bool we_have = cp850::from_unicode(c, &ours);
    ASSERT_EQ(we_have, they_have) << "U+" << std::hex << static_cast<unsigned long>(c);
    if (we_have) {
      EXPECT_EQ(ours, static_cast<unsigned char>(theirs[0])) << "U+" << std::hex << static_cast<unsigned long>(c);
      ++mapped;
    }
  }
  EXPECT_EQ(mapped, 128u) << "each byte of the upper half is the form of exactly one character";
  iconv_close(cd);
}

// Where UTF-8 ends: every lead byte with every second byte (and plain
// continuation bytes after them, as many as the lead asks for) is one
// character exactly where the C library reads one, so that overlong forms,
// surrogates and values past U+10FFFF are bytes that are not UTF-8.
TEST(Cp850, TakesAsUtf8WhatTheCLibraryTakesAsUtf8) {
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "the C library has no UTF-8 converter to check against";
  unsigned valid = 0;
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    for (unsigned second = 0; second <= 0xFF; ++second) {
      std::string bytes = {static_cast<char>(lead), static_cast<char>(second)};
      bytes.append(length - 2, '\x80');
      std::string theirs;
      const bool they_read_one = convert(cd, bytes, &theirs) && theirs.size() == 4;
      std::vector<Unmapped> unmapped;
      const std::string ours = utf8_to_cp850(bytes, "F", &unmapped);
      // One character: its byte, or '?' said as a character with no form.
      const bool we_read_one = ours.size() == 1 && (unmapped.empty() || !unmapped[0].character.empty());
      EXPECT_EQ(we_read_one, they_read_one) << std::hex << "bytes 0x" << lead << " 0x" << second;
      valid += they_read_one ? 1 : 0;
    }
  }
  EXPECT_GT(valid, 0u);
  iconv_close(cd);
}

}  // namespace
}  // namespace tilmor
