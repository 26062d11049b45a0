// SPDX-License-Identifier: MIT
// The straightforward replace-all: for every occurrence, move the whole tail
// of the text and copy the replacement in. Kept as the yardstick for
// replace_all (support/replace_all.cc): the benchmark times both, and
// the replace_all fuzzer checks that they leave the same bytes.
#ifndef TILMOR_BENCH_TAIL_MOVING_REPLACE_ALL_H
#define TILMOR_BENCH_TAIL_MOVING_REPLACE_ALL_H

#include <cstring>

namespace tilmor::bench {

inline char* tail_moving_replace_all(char* text, const char* find, const char* repl) {
  std::size_t f = std::strlen(find);
  std::size_t r = std::strlen(repl);
  char* cursor = text;
  while (char* q = std::strstr(cursor, find)) {
    if (f != r) std::memmove(q + r, q + f, std::strlen(q + f) + 1);
    std::memcpy(q, repl, r);
    // The search goes on from the replacement itself, not from its end.
    cursor = q;
  }
  return text;
}

}  // namespace tilmor::bench

#endif
