// SPDX-License-Identifier: MIT
// replace_all against the tail-moving method it stands in for. The input is
// find, NUL, repl, NUL, text (a missing part is empty). Both run on copies
// of one buffer: the text, its NUL, then room for growth filled with a
// pattern. Their texts must be the same bytes; replace_all must
// leave NUL from its new end up to the old one, as the write-back relies
// on, and must not touch anything beyond; where the text shrinks by at most
// one byte per replacement, as in the write-back, and where it grows, the
// two buffers must be the same byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/replace_all.h"
#include "tail_moving_replace_all.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "replace_all fuzzer: %s\n", what);
  std::abort();
}

std::string_view take_part(std::string_view& rest) {
  std::size_t nul = rest.find('\0');
  std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string find(take_part(rest));
  std::string repl(take_part(rest));
  std::string text(take_part(rest));
  // What the routine asks of its callers.
  if (find.empty() || repl.find(find) != std::string::npos) return 0;

  // Every replacement uses up at least one byte of the original text, since
  // a match cannot lie inside the replacement alone; that bounds the growth.
  std::size_t growth = repl.size() > find.size() ? text.size() * (repl.size() - find.size()) : 0;
  if (growth > (1u << 20)) return 0;
  std::vector<char> original(text.size() + 1 + growth + 16);
  std::memcpy(original.data(), text.c_str(), text.size() + 1);
  for (std::size_t i = text.size() + 1; i < original.size(); ++i) original[i] = static_cast<char>(0xA5 ^ i);

  std::vector<char> ours = original;
  std::vector<char> reference = original;
  if (tilmor::replace_all(ours.data(), find.c_str(), repl.c_str()) != ours.data()) fail("returned another pointer");
  tilmor::bench::tail_moving_replace_all(reference.data(), find.c_str(), repl.c_str());

  std::size_t length = std::strlen(reference.data());
  if (std::strlen(ours.data()) != length || std::memcmp(ours.data(), reference.data(), length) != 0) {
    fail("the texts differ");
  }
  if (repl.size() <= find.size()) {
    for (std::size_t i = length; i <= text.size(); ++i) {
      if (ours[i] != '\0') fail("a byte between the new end and the old one is not NUL");
    }
    if (std::memcmp(ours.data() + text.size() + 1, original.data() + text.size() + 1,
                    original.size() - text.size() - 1) != 0) {
      fail("a byte beyond the old end changed");
    }
  }
  if (repl.size() > find.size() || find.size() - repl.size() == 1) {
    if (ours != reference) fail("the buffers differ");
  }
  return 0;
}
