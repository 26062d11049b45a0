// SPDX-License-Identifier: MIT
#include "support/replace_all.h"

#include <cstring>

namespace tilmor {
namespace {

// The loop itself, for `find` of f bytes (at least one) and `repl` of r.
[[gnu::always_inline]] inline char* replace_in_place(char* text, const char* find, std::size_t f, const char* repl,
                                                     std::size_t r) {
  // The text is the result so far, [text, out), followed by what is still to
  // be searched, [in, end) and its NUL. The search goes on from the start of
  // each replacement, so the part of a replacement that could begin a match
  // goes at the front of what is still to be searched, and a match is always
  // compared with bytes that lie side by side. The replacement's bytes before
  // the first that could begin one go straight to the result.
  const char first = find[0];
  std::size_t lead = 0;
  while (lead < r && repl[lead] != first) ++lead;

  char* out = text;
  char* in = text;
  char* end = text + std::strlen(text);
  while (in != end) {
    if (*in != first) {
      // Up to the next byte that could begin a match, the text moves as it is.
      char* next = static_cast<char*>(std::memchr(in, first, static_cast<std::size_t>(end - in)));
      if (next == nullptr) next = end;
      if (out != in) std::memmove(out, in, static_cast<std::size_t>(next - in));
      out += next - in;
      in = next;
      continue;
    }
    // `find` holds no NUL, so the text's end is a mismatch, never an overrun.
    std::size_t k = 1;
    while (k < f && in[k] == find[k]) ++k;
    if (k < f) {
      *out++ = *in++;
      continue;
    }
    in += f;
    if (static_cast<std::size_t>(in - out) < r) {
      // Only a growing `repl` gets here: the rest of the text moves up to
      // make room, into the space the caller provides.
      std::size_t room = r - static_cast<std::size_t>(in - out);
      std::memmove(in + room, in, static_cast<std::size_t>(end - in) + 1);
      in += room;
      end += room;
    }
    for (std::size_t i = 0; i < lead; ++i) *out++ = repl[i];
    in -= r - lead;
    if (lead < r) std::memcpy(in, repl + lead, r - lead);
  }
  // Everything from the new end up to the old NUL becomes NUL.
  std::memset(out, 0, static_cast<std::size_t>(end - out) + 1);
  return text;
}

}  // namespace

char* replace_all(char* text, const char* find, const char* repl) {
  const std::size_t f = std::strlen(find);
  const std::size_t r = std::strlen(repl);
  if (f == 0) return text;
  // The write-back's CR LF to LF, the pass every edit pays for, gets the
  // loop compiled for its lengths, which is much faster (bench/README.md).
  if (f == 2 && r == 1) return replace_in_place(text, find, 2, repl, 1);
  return replace_in_place(text, find, f, repl, r);
}

}  // namespace tilmor
