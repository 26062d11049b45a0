// SPDX-License-Identifier: MIT
#include "header/load.h"

#include <cstring>

#include "app/messages.h"

namespace tilmor {
namespace {

constexpr std::string_view kMarker = "OFFSET INDEX: ";

}  // namespace

std::optional<unsigned long> find_index_offset(std::string_view text) {
  std::size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kMarker.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Past the largest offset the exact value no longer matters, so it stops
  // growing there and a number of any length cannot overflow.
  unsigned long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value <= kLargestIndexOffset) value = value * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  if (value > kLargestIndexOffset) value = kLargestIndexOffset + 1;
  // Any negative number is below the smallest offset; "-0" is just 0.
  if (negative && value != 0) return 0;
  return value;
}

HeaderRead read_header(RunContext& context, unsigned* n) {
  char* buffer = context.buffer.data();
  std::optional<std::uint64_t> length = context.mapping.length();
  if (!length) return HeaderRead::kReadError;
  // A file that fills the buffer, or more, is loaded short of its end by two
  // bytes, which leaves room for the closing NUL.
  std::size_t count = *length < kHeaderBufferSize ? static_cast<std::size_t>(*length) : kLongFileLoad;
  if (context.mapping.read(buffer, count) != count) return HeaderRead::kReadError;
  buffer[count] = '\0';
  context.loaded_length = *length;

  std::optional<unsigned long> offset = find_index_offset(std::string_view(buffer, std::strlen(buffer)));
  if (!offset) return HeaderRead::kNoMarker;
  if (*offset < kSmallestIndexOffset || *offset > kLargestIndexOffset) return HeaderRead::kBadOffset;
  *n = static_cast<unsigned>(*offset);
  return HeaderRead::kLoaded;
}

void print_load_failure(HeaderRead result) {
  switch (result) {
    case HeaderRead::kLoaded:
      break;
    case HeaderRead::kReadError:
      print_message(MSG_READ_ERROR);
      break;
    case HeaderRead::kNoMarker:
      print_message(MSG_NO_INDEX_OFFSET);
      break;
    case HeaderRead::kBadOffset:
      print_message(MSG_BAD_INDEX_OFFSET);
      break;
  }
}

bool keep_header(RunContext& context, unsigned n) {
  char* buffer = context.buffer.data();
  context.index_offset = n;
  // What the file held, kept so that the write-back can tell whether anyone
  // changed it in the meantime. The load read all of it: n is below the
  // load count of any file that long.
  const std::uint64_t length = context.loaded_length;
  context.loaded = host::Block(n);
  if (!context.loaded) {
    print_message(MSG_NO_MEMORY);
    return false;
  }
  std::memcpy(context.loaded.data(), buffer, length < n ? static_cast<std::size_t>(length) : n);
  buffer[n] = '\0';
  return true;
}

bool load_header(RunContext& context) {
  unsigned n = 0;
  HeaderRead result = read_header(context, &n);
  if (result != HeaderRead::kLoaded) {
    print_load_failure(result);
    return false;
  }
  return keep_header(context, n);
}

}  // namespace tilmor
