// SPDX-License-Identifier: MIT
// Any bytes as a mapping file. The header load must stay inside its buffer
// (the sanitizers watch that), must never write the file, and must either
// refuse or come back with an index offset in range and the header text cut
// where the loading rules say; those rules are worked out here a second
// time, independently, from the raw bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/run_context.h"
#include "header/load.h"
#include "scratch.h"
#include "support/host.h"

namespace {

constexpr const char* kMapping = "FUZZ.MAP";

struct Expected {
  bool loads = false;
  unsigned offset = 0;
  std::string_view text;  // the header text, cut at the offset
};

Expected expected_load(std::string_view file) {
  Expected expected;
  std::size_t count = file.size() < tilmor::kHeaderBufferSize ? file.size() : tilmor::kLongFileLoad;
  std::string_view loaded = file.substr(0, count);
  loaded = loaded.substr(0, loaded.find('\0'));
  std::size_t at = loaded.find("OFFSET INDEX: ");
  if (at == std::string_view::npos) return expected;
  std::size_t i = at + 14;
  while (i < loaded.size() && (loaded[i] == ' ' || loaded[i] == '\t')) ++i;
  bool negative = false;
  if (i < loaded.size() && (loaded[i] == '+' || loaded[i] == '-')) negative = loaded[i++] == '-';
  std::size_t digits = i;
  while (digits < loaded.size() && loaded[digits] >= '0' && loaded[digits] <= '9') ++digits;
  // Leading zeros do not count towards the size of the number.
  while (i < digits && loaded[i] == '0') ++i;
  if (digits - i > 5) return expected;  // at least 100000
  unsigned long value = 0;
  for (; i < digits; ++i) value = value * 10 + static_cast<unsigned long>(loaded[i] - '0');
  if (negative && value != 0) return expected;
  if (value < 4000 || value > 60000) return expected;
  expected.loads = true;
  expected.offset = static_cast<unsigned>(value);
  expected.text = loaded.substr(0, expected.offset);
  return expected;
}

void fail(const char* what) {
  std::fprintf(stderr, "load fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tilmor::fuzz::enter_scratch_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  if (!tilmor::fuzz::write_whole_file(kMapping, data, size)) fail("cannot write the mapping file");

  tilmor::RunContext context;
  context.file_name = kMapping;
  context.mapping = tilmor::host::open_read_write(kMapping);
  context.buffer = tilmor::host::Block(tilmor::kHeaderBufferSize);
  if (!context.mapping || !context.buffer) fail("cannot open the mapping file");
  // Whatever the bytes, the buffer is not what decides the outcome.
  std::memset(context.buffer.data(), 'x', tilmor::kHeaderBufferSize);

  bool loaded = tilmor::load_header(context);
  Expected expected = expected_load(file);
  if (loaded != expected.loads) fail(loaded ? "loaded a header that should be refused" : "refused a good header");
  if (loaded) {
    if (context.index_offset != expected.offset) fail("wrong index offset");
    const char* text = context.buffer.data();
    std::size_t length = strnlen(text, tilmor::kHeaderBufferSize);
    if (length > context.index_offset) fail("header text runs past the index offset");
    if (std::string_view(text, length) != expected.text) fail("header text differs from the file");
  }
  context.mapping.close();
  if (tilmor::fuzz::read_back(kMapping) != file) fail("the load changed the mapping file");
  return 0;
}
