// SPDX-License-Identifier: MIT
#ifndef TILMOR_SUPPORT_REPLACE_ALL_H
#define TILMOR_SUPPORT_REPLACE_ALL_H

namespace tilmor {

// Replaces every occurrence of `find` (not empty) in the NUL-terminated
// `text` by `repl` (which must not contain `find`), in place, and returns
// `text`. Each search goes on from the start of the replacement just made,
// so "\r\r\n" with "\r\n" -> "\n" gives "\r\n". When the text shrinks, every
// byte from its new terminating NUL up to the old one becomes NUL. When it
// grows, the caller provides the room.
char* replace_all(char* text, const char* find, const char* repl);

}  // namespace tilmor

#endif
