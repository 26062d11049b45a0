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

bool load_header(RunContext& context) {
  char* buffer = context.buffer.data();
  std::optional<std::uint64_t> length = context.mapping.length();
  if (!length) {
    print_message(MSG_READ_ERROR);
    return false;
  }
  // A file that fills the buffer, or more, is loaded short of its end by two
  // bytes, which leaves room for the closing NUL.
  std::size_t count = *length < kHeaderBufferSize ? static_cast<std::size_t>(*length) : kLongFileLoad;
  if (context.mapping.read(buffer, count) != count) {
    print_message(MSG_READ_ERROR);
    return false;
  }
  buffer[count] = '\0';

  std::optional<unsigned long> offset = find_index_offset(std::string_view(buffer, std::strlen(buffer)));
  if (!offset) {
    print_message(MSG_NO_INDEX_OFFSET);
    return false;
  }
  if (*offset < kSmallestIndexOffset || *offset > kLargestIndexOffset) {
    print_message(MSG_BAD_INDEX_OFFSET);
    return false;
  }
  context.index_offset = static_cast<unsigned>(*offset);
  // What the file held, kept so that the write-back can tell whether anyone
  // changed it in the meantime.
  context.loaded = host::Block(context.index_offset);
  context.reread = host::Block(context.index_offset);
  if (!context.loaded || !context.reread) {
    print_message(MSG_NO_MEMORY);
    return false;
  }
  context.loaded_length = *length;
  std::memcpy(context.loaded.data(), buffer, count < context.index_offset ? count : context.index_offset);
  buffer[context.index_offset] = '\0';
  return true;
}

}  // namespace tilmor
