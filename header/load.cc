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

HeaderRead read_header(RunContext& context) {
  HeaderRead read;
  char* buffer = context.buffer.data();
  std::optional<std::uint64_t> length = context.mapping.length();
  if (!length) {
    read.reason = "cannot get its length: " + host::last_error();
    return read;
  }
  // A file that fills the buffer, or more, is loaded short of its end by two
  // bytes, which leaves room for the closing NUL.
  std::size_t count = *length < kHeaderBufferSize ? static_cast<std::size_t>(*length) : kLongFileLoad;
  std::size_t got = context.mapping.read(buffer, count);
  if (got != count) {
    std::string why = host::last_error();
    // A file cut short meanwhile ends early with no error of the system's.
    std::optional<std::uint64_t> now = context.mapping.length();
    if (now && *now < count) why = "it is now " + grouped(*now) + " bytes long";
    read.reason = "cannot read its first " + grouped(count) + " bytes: " + why;
    return read;
  }
  buffer[count] = '\0';
  context.loaded_length = *length;

  std::size_t text_length = std::strlen(buffer);
  std::optional<std::int64_t> offset = find_index_offset(std::string_view(buffer, text_length));
  if (!offset) {
    read.result = HeaderResult::kNoMarker;
    read.reason = "no \"" + std::string(kMarker) + "\" marker";
    if (count == 0) {
      read.reason = "is empty: " + read.reason;
    } else if (text_length < count) {
      read.reason += " before the NUL byte at offset " + grouped(text_length);
    } else {
      read.reason +=
          (count < *length ? " in its first " : " in its ") + grouped(count) + (count == 1 ? " byte" : " bytes");
    }
    return read;
  }
  if (*offset < kSmallestIndexOffset || *offset > kLargestIndexOffset) {
    read.result = HeaderResult::kBadOffset;
    read.reason = "the index offset is " + offset_text(*offset) + "; it must be " + grouped(kSmallestIndexOffset) +
                  " to " + grouped(kLargestIndexOffset);
    return read;
  }
  read.result = HeaderResult::kLoaded;
  read.n = static_cast<unsigned>(*offset);
  return read;
}

void print_load_failure(const RunContext& context, const HeaderRead& read) {
  switch (read.result) {
    case HeaderResult::kLoaded:
      return;
    case HeaderResult::kReadError:
      print_message(MSG_READ_ERROR);
      break;
    case HeaderResult::kNoMarker:
      print_message(MSG_NO_INDEX_OFFSET);
      break;
    case HeaderResult::kBadOffset:
      print_message(MSG_BAD_INDEX_OFFSET);
      break;
  }
  report(context.file_name, read.reason);
}

bool keep_header(RunContext& context, unsigned n) {
  char* buffer = context.buffer.data();
  context.index_offset = n;
  // What the file held, kept so that the write-back can tell whether anyone
  // changed it in the meantime. The load read all of it: n is below the
  // load count of any file that long.
  const std::uint64_t length = context.loaded_length;
  context.loaded = host::Block(n);
  context.reread = host::Block(n);
  if (!context.loaded || !context.reread) {
    print_message(MSG_NO_MEMORY);
    return false;
  }
  std::memcpy(context.loaded.data(), buffer, length < n ? static_cast<std::size_t>(length) : n);
  buffer[n] = '\0';
  return true;
}

bool load_header(RunContext& context) {
  HeaderRead read = read_header(context);
  if (read.result != HeaderResult::kLoaded) {
    print_load_failure(context, read);
    return false;
  }
  return keep_header(context, read.n);
}

}  // namespace tilmor
