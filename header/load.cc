// SPDX-License-Identifier: MIT
#include "header/load.h"

#include <cstring>
#include <string>

#include "app/messages.h"

namespace tilmor {
namespace {

constexpr std::string_view kMarker = "OFFSET INDEX: ";

}  // namespace

std::optional<std::int64_t> find_index_offset(std::string_view text) {
  std::size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kMarker.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Past the largest number worth quoting the exact value no longer
  // matters, so it stops growing there and a number of any length cannot
  // overflow.
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value <= kLargestReadOffset) value = value * 10 + (text[i] - '0');
  }
  if (value > kLargestReadOffset) value = kLargestReadOffset + 1;
  return negative ? -value : value;
}

std::string offset_text(std::int64_t offset) {
  if (offset > kLargestReadOffset) return "more than " + grouped(kLargestReadOffset);
  if (offset < -kLargestReadOffset) return "less than -" + grouped(kLargestReadOffset);
  std::string text = offset < 0 ? "-" : "";
  return text.append(grouped(static_cast<std::uint64_t>(offset < 0 ? -offset : offset)));
}

bool load_header(RunContext& context) {
  char* buffer = context.buffer.data();
  std::optional<std::uint64_t> length = context.mapping.length();
  if (!length) {
    print_message(MSG_READ_ERROR);
    report(context.file_name, "cannot get its length: " + host::last_error());
    return false;
  }
  // A file that fills the buffer, or more, is loaded short of its end by two
  // bytes, which leaves room for the closing NUL.
  std::size_t count = *length < kHeaderBufferSize ? static_cast<std::size_t>(*length) : kLongFileLoad;
  std::size_t got = context.mapping.read(buffer, count);
  if (got != count) {
    std::string why = host::last_error();
    print_message(MSG_READ_ERROR);
    // A file cut short meanwhile ends early with no error of the system's.
    std::optional<std::uint64_t> now = context.mapping.length();
    if (now && *now < count) why = "it is now " + grouped(*now) + " bytes long";
    report(context.file_name, "cannot read its first " + grouped(count) + " bytes: " + why);
    return false;
  }
  buffer[count] = '\0';

  std::size_t text_length = std::strlen(buffer);
  std::optional<std::int64_t> offset = find_index_offset(std::string_view(buffer, text_length));
  if (!offset) {
    print_message(MSG_NO_INDEX_OFFSET);
    std::string marker = "no \"" + std::string(kMarker) + "\" marker";
    if (count == 0) {
      marker = "is empty: " + marker;
    } else if (text_length < count) {
      marker += " before the NUL byte at offset " + grouped(text_length);
    } else {
      marker += (count < *length ? " in its first " : " in its ") + grouped(count) + (count == 1 ? " byte" : " bytes");
    }
    report(context.file_name, marker);
    return false;
  }
  if (*offset < kSmallestIndexOffset || *offset > kLargestIndexOffset) {
    print_message(MSG_BAD_INDEX_OFFSET);
    report(context.file_name, "the index offset is " + offset_text(*offset) + "; it must be " +
                                  grouped(kSmallestIndexOffset) + " to " + grouped(kLargestIndexOffset));
    return false;
  }
  context.index_offset = static_cast<unsigned>(*offset);
  // What the file held, kept so that the write-back can tell whether anyone
  // changed it in the meantime.
  context.loaded = host::Block(context.index_offset);
  if (!context.loaded) {
    print_message(MSG_NO_MEMORY);
    return false;
  }
  context.loaded_length = *length;
  std::memcpy(context.loaded.data(), buffer, count < context.index_offset ? count : context.index_offset);
  buffer[context.index_offset] = '\0';
  return true;
}

}  // namespace tilmor
