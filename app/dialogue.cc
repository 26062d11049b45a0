// SPDX-License-Identifier: MIT
#include "app/dialogue.h"

#include <algorithm>
#include <string>

#include "app/editor.h"
#include "app/messages.h"
#include "header/disk_names.h"
#include "support/host.h"

namespace tilmor {
namespace {

// Lines about characters written as '?', so that a user who did not mean
// that can still answer no; past these, one line counts the rest.
constexpr std::size_t kUnmappedLinesShown = 10;

// Says, before the question, how the editor ended when that was not plainly
// well, and what did not survive the way back to code page 850. True when it
// ended well: an editor that failed, or that the user left with an error
// (vim's :cq), abandons the edit.
bool report_edit(const CommandOutcome& edit) {
  using End = CommandOutcome::End;
  const std::string editor = "the editor \"" + edit.program + "\"";
  const std::string abandoned = "; nothing was written";
  bool ended_well = false;
  switch (edit.end) {
    case End::kNoEditor:
      report({}, "no editor found; set VISUAL or EDITOR" + abandoned);
      break;
    case End::kNotStarted:
      report({}, editor + " could not be started" + abandoned);
      break;
    case End::kExited:
      ended_well = edit.code == 0;
      if (!ended_well) report({}, editor + " exited with status " + std::to_string(edit.code) + abandoned);
      break;
    case End::kSignalled:
      report({}, editor + " was ended by signal " + std::to_string(edit.code) + abandoned);
      break;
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
  if (!ended_well) {
    report(kTemporaryHeaderFile,
           "the edit stays here until the next run replaces it; to write it anyway, copy it aside, then run tilmor "
           "on the file again with copying it back as the editor (tilmor(1), EXAMPLES)");
  }
  return ended_well;
}

}  // namespace

bool run_editor(const RunContext& context) {
  return report_edit(run_command((std::string("EDIT ") + kTemporaryHeaderFile).c_str(), context.index_offset,
                                 context.temporary_owner));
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
