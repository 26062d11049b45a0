// SPDX-License-Identifier: MIT
#include "app/dialogue.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "app/editor.h"
#include "app/messages.h"
#include "header/disk_names.h"
#include "support/cp850.h"
#include "support/host.h"

namespace tilmor {
namespace {

// Lines about characters written as '?', so that a user who did not mean
// that can still answer no; past these, one line counts the rest.
constexpr std::size_t kUnmappedLinesShown = 10;

// Says, before the question, how the editor that ran `command_line` ended
// when that was not plainly well, and what did not survive the way back to
// code page 850. True when it ended well: an editor that failed, or that the
// user left with an error (vim's :cq), abandons the edit, and so does a
// hangup or a termination that tilmor got meanwhile.
bool report_edit(const CommandOutcome& edit, const std::string& command_line) {
  using End = CommandOutcome::End;
  // An interpreter's status is its own, whatever ran in it: it is named.
  const bool interpreted = !edit.interpreter.empty();
  const std::string editor = interpreted
                                 ? "the command interpreter " + edit.interpreter + " (" + edit.interpreter_from + ")"
                                 : "the editor \"" + edit.program + "\"";
  const std::string running = interpreted ? " running " + command_line : "";
  const std::string abandoned = "; nothing was written";
  bool ended_well = false;
  if (!edit.interruption.empty()) {
    report({}, edit.interruption + " came while the editor ran" + abandoned);
  } else {
    switch (edit.end) {
      case End::kNoEditor:
        report({}, "no editor found; set VISUAL or EDITOR" + abandoned);
        break;
      case End::kNotStarted:
        report({}, editor + (interpreted ? " could not be started to run " + command_line : " could not be started") +
                       abandoned);
        break;
      case End::kExited:
        ended_well = edit.code == 0;
        if (!ended_well) {
          report({}, editor + " exited with status " + std::to_string(edit.code) + running + abandoned);
        }
        break;
      case End::kSignalled:
        report({}, editor + " was ended by signal " + std::to_string(edit.code) + running + abandoned);
        break;
    }
  }
  for (const FileProblem& problem : edit.conversion_failures) report(problem.file, problem.reason);

  const std::size_t shown = std::min(edit.unmapped.size(), kUnmappedLinesShown);
  for (std::size_t i = 0; i < shown; ++i) {
    const Unmapped& u = edit.unmapped[i];
    std::string what =
        u.character.empty() ? "bytes that are not UTF-8" : "\"" + u.character + "\" has no code page 850 form";
    report(u.file + " line " + std::to_string(u.line), what + ", written as ?");
  }
  if (edit.unmapped.size() > shown) {
    std::size_t rest = edit.unmapped.size() - shown;
    report(edit.unmapped[shown].file,
           std::to_string(rest) + (rest == 1 ? " more line" : " more lines") + " with characters written as ?");
  }
  // Where no editor ran, TILMOR.TMP holds the export, no edit.
  const bool ran = edit.end == End::kExited || edit.end == End::kSignalled;
  if (!ended_well && ran) {
    report(kTemporaryHeaderFile,
           "the edit stays here until the next run replaces it; to write it anyway, copy it aside, then run tilmor "
           "on the file again with copying it back as the editor (tilmor(1), EXAMPLES)");
  }
  return ended_well;
}

}  // namespace

bool run_editor(const RunContext& context, bool* converted) {
  const std::string command_line = std::string("EDIT ") + kTemporaryHeaderFile;
  const CommandOutcome edit = run_command(command_line.c_str(), context.index_offset, context.temporary_made);
  *converted = edit.converted;
  return report_edit(edit, command_line);
}

// The header's own bytes decide: code page 850 letters never form UTF-8,
// so one that held UTF-8 before (a header once written so) says nothing.
void report_utf8_edit(const RunContext& context) {
  if (context.edit != EditRead::kBuilt) return;
  std::size_t length = 0;
  const char* loaded = context.loaded.data();
  const std::size_t loaded_bytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(context.loaded_length, context.index_offset));
  std::string_view exported(loaded, loaded_bytes);
  exported = exported.substr(0, exported.find('\0'));
  if (find_utf8_character(exported, &length) != std::string_view::npos) return;
  const std::string_view edited(context.buffer.data(), std::strlen(context.buffer.data()));
  const std::size_t at = find_utf8_character(edited, &length);
  if (at == std::string_view::npos) return;
  const std::string_view character = edited.substr(at, length);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(edited.begin(), edited.begin() + at, '\n'));
  report(std::string(kTemporaryHeaderFile) + " line " + std::to_string(line),
         "UTF-8 bytes will be written as they are, which code page 850 shows as other letters (\"" +
             cp850_to_utf8(character) + "\" for \"" + std::string(character) +
             "\"); to edit letters, use a UTF-8 locale");
}

bool ask_to_confirm() {
  const std::string question = std::string(message_text(MSG_CONFIRM)).append(message_text(MSG_YES_NO));
  while (true) {
    // One write, so that the question reaches the console whole.
    host::print(question, nullptr);
    switch (host::read_char()) {
      case 'O':
      case 'o':
        return true;
      case 'N':
      case 'n':
      case -1:  // asking again could never be answered
        return false;
      default:
        break;
    }
  }
}

}  // namespace tilmor
