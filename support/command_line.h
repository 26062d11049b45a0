// SPDX-License-Identifier: MIT
// The command line that stands for a DOS command, as both platforms read it.
#ifndef TILMOR_SUPPORT_COMMAND_LINE_H
#define TILMOR_SUPPORT_COMMAND_LINE_H

#include <string>
#include <string_view>
#include <vector>

namespace tilmor {

// The words of a command line ("EDIT TILMOR.TMP"), split at blanks and tabs
// as the DOS command interpreter splits them; no quoting, no empty words.
std::vector<std::string> split_words(std::string_view line);

}  // namespace tilmor

#endif
