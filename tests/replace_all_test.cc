// SPDX-License-Identifier: MIT
#include "support/replace_all.h"

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "bench/tail_moving_replace_all.h"

namespace tilmor {
namespace {

// Runs replace_all on `text` in a buffer with room to spare; returns the
// whole buffer so that the bytes behind the text are seen too.
std::string replaced(const std::string& text, const char* find, const char* repl, bool reference = false) {
  std::string buffer = text + std::string(text.size() * 2 + 8, '\x7F');
  buffer[text.size()] = '\0';
  if (reference) {
    bench::tail_moving_replace_all(buffer.data(), find, repl);
  } else {
    EXPECT_EQ(replace_all(buffer.data(), find, repl), buffer.data());
  }
  return buffer;
}

TEST(ReplaceAll, KnownCases) {
  struct Case {
    std::string text;
    const char* find;
    const char* repl;
    std::string result;
  };
  const Case cases[] = {
      {"A\r\nB\r\n", "\r\n", "\n", "A\nB\n"},
      {"\r\r\n", "\r\n", "\n", "\r\n"},  // the search goes on from the inserted line feed
      {"\r\r\r\n\r\n", "\r\n", "\n", "\r\r\n\n"},
      {"no pair here", "\r\n", "\n", "no pair here"},
      {"", "\r\n", "\n", ""},
      {"abcabc", "abc", "", ""},
      {"aab", "ab", "a", "aa"},
  };
  for (const Case& c : cases) {
    std::string buffer = replaced(c.text, c.find, c.repl);
    EXPECT_EQ(std::string(buffer.c_str()), c.result) << "text of " << c.text.size() << " bytes";
    // Every byte from the new end up to the old NUL is NUL, and nothing
    // behind the old NUL was touched.
    for (std::size_t i = c.result.size(); i <= c.text.size(); ++i) EXPECT_EQ(buffer[i], '\0') << i;
    EXPECT_EQ(buffer[c.text.size() + 1], '\x7F');
  }
}

// Texts made of the bytes the patterns are made of, so that matches overlap,
// chain through replacements and stand at both ends.
TEST(ReplaceAll, AgreesWithTheTailMovingMethod) {
  struct Pattern {
    const char* find;
    const char* repl;
    const char* alphabet;
  };
  const Pattern patterns[] = {
      {"\r\n", "\n", "\r\na"}, {"ab", "a", "ab"},  {"aab", "ab", "ab"}, {"abc", "", "abc"},
      {"abc", "x", "abcx"},    {"ab", "ba", "ab"}, {"a", "bb", "ab"},   {"aba", "b", "ab"},
  };
  std::mt19937 random(20261221);
  for (const Pattern& p : patterns) {
    std::size_t shrink = std::strlen(p.find) > std::strlen(p.repl) ? std::strlen(p.find) - std::strlen(p.repl) : 0;
    std::uniform_int_distribution<std::size_t> pick(0, std::strlen(p.alphabet) - 1);
    for (int round = 0; round < 3000; ++round) {
      std::string text(random() % 40, ' ');
      for (char& c : text) c = p.alphabet[pick(random)];
      std::string ours = replaced(text, p.find, p.repl);
      std::string theirs = replaced(text, p.find, p.repl, true);
      ASSERT_EQ(std::string(ours.c_str()), std::string(theirs.c_str()))
          << "find " << p.find << " on \"" << text << "\"";
      if (shrink <= 1) {
        // With at most one byte less per replacement the tail-moving method leaves
        // only NUL bytes behind the text, and so do we: buffers agree whole.
        ASSERT_EQ(ours, theirs) << "find " << p.find << " on \"" << text << "\"";
      } else {
        std::size_t end = std::strlen(ours.c_str());
        ASSERT_EQ(ours.substr(end, text.size() + 1 - end), std::string(text.size() + 1 - end, '\0'));
      }
    }
  }
}

}  // namespace
}  // namespace tilmor
