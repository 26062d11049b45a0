#include "support/replace_all.h"

#include <cstring>

namespace tilmor {
namespace {

// True when `find` starts at `at`, reading the result's bytes up to `out`
// and then the unread text from `in`. Only matches that reach into the unread
// text count: one lying wholly inside a replacement cannot occur, since the
// replacement does not contain `find`.
bool matches_at(const char* at, const char* out, const char* in, const char* find, std::size_t f) {
  std::size_t held = static_cast<std::size_t>(out - at);
  if (held >= f) return false;
  if (std::memcmp(at, find, held) != 0) return false;
  for (std::size_t k = held; k < f; ++k) {
    // `find` holds no NUL, so the text's end is a mismatch, never overrun.
    if (in[k - held] != find[k]) return false;
  }
  return true;
}

// Growth is never asked of the tool itself; the plain method does: move the
// tail for each replacement.
char* replace_all_growing(char* text, const char* find, std::size_t f, const char* repl, std::size_t r) {
  char* cursor = text;
  while (char* q = std::strstr(cursor, find)) {
    std::memmove(q + r, q + f, std::strlen(q + f) + 1);
    std::memcpy(q, repl, r);
    cursor = q;
  }
  return text;
}

}  // namespace

char* replace_all(char* text, const char* find, const char* repl) {
  std::size_t f = std::strlen(find);
  std::size_t r = std::strlen(repl);
  if (f == 0) return text;
  if (r > f) return replace_all_growing(text, find, f, repl, r);

  // One forward pass. The result is built in place behind the unread text:
  // `out` is where its next byte goes, `in` the next unread byte, and since
  // nothing grows `out` never passes `in`. The unread text is never written,
  // so its end stays where it was. The result's bytes from `searched` to
  // `out` (the latest replacement) may still begin a match, because each
  // search goes on from the start of the replacement.
  char* out = text;
  char* in = text;
  char* searched = text;
  char* const end = text + std::strlen(text);
  while (true) {
    while (searched < out) {
      if (matches_at(searched, out, in, find, f)) {
        in += f - static_cast<std::size_t>(out - searched);
        std::memcpy(searched, repl, r);
        out = searched + r;
      } else {
        ++searched;
      }
    }
    // Up to the next byte that could begin a match, the text moves as it is.
    char* next = in;
    if (in != end && *in != find[0]) {
      next = static_cast<char*>(std::memchr(in, find[0], static_cast<std::size_t>(end - in)));
      if (next == nullptr) next = end;
    }
    if (next != in) {
      if (out != in) std::memmove(out, in, static_cast<std::size_t>(next - in));
      out += next - in;
      in = next;
    }
    if (in == end) break;
    if (matches_at(in, in, in, find, f)) {
      std::memcpy(out, repl, r);
      searched = out;
      out += r;
      in += f;
    } else {
      *out++ = *in++;
      searched = out;
    }
  }
  // Everything from the new end up to the old NUL becomes NUL.
  std::memset(out, 0, static_cast<std::size_t>(in - out) + 1);
  return text;
}

}  // namespace tilmor
