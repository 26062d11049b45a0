// SPDX-License-Identifier: MIT
// The fixed French messages, the only text tilmor itself ever shows.
#ifndef TILMOR_APP_MESSAGES_H
#define TILMOR_APP_MESSAGES_H

#include <cstdint>
#include <string>
#include <string_view>

#include "support/host.h"

namespace tilmor {

enum MessageId {
  MSG_USAGE,
  MSG_NOT_FOUND,
  MSG_NOT_FOUND_OR_PROTECTED,
  MSG_NO_MEMORY,
  MSG_READ_ERROR,
  MSG_NO_INDEX_OFFSET,
  MSG_BAD_INDEX_OFFSET,
  MSG_CONFIRM,
  MSG_YES_NO,
  MSG_BAD_SIZE,
  MSG_MODIFIED,
  MSG_WRITE_FAILED,
  MESSAGE_COUNT
};

// The message's bytes in code page 850, with "%s" where the file name goes.
std::string_view message_text(MessageId id);

// Prints one message on standard output in one piece; `file_name` fills the
// "%s" of the messages that name the file.
void print_message(MessageId id, const char* file_name = nullptr);

// Says on standard error, in English and in one line, what stopped us or what
// we noticed: "tilmor: SUBJECT: REASON", or "tilmor: REASON" for no subject.
// Bytes below 0x20 and 0x7F in either (of a file name, an editor command) are
// written escaped (\n, \t, \r, \x1b), so that no name can begin a line.
// Standard output stays the catalogue's alone.
void report(std::string_view subject, std::string_view reason);

// A number as those lines give it, in groups of three digits: "65,278".
std::string grouped(std::uint64_t number);

// A user for such a line: "user bob (uid 1001)", or "uid 1001" for an ID that
// no user has.
std::string user_text(std::uint32_t user);

// The owner of a file for such a line: user_text() of its user ID (POSIX),
// or the account its SID names, "DOMAIN\name", or the SID itself where the
// SID names none (Windows).
std::string owner_text(const host::Status& status);

}  // namespace tilmor

#endif
