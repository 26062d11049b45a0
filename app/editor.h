// SPDX-License-Identifier: MIT
// The editor run: "EDIT TILMOR.TMP" as the DOS prompt took it, on a system
// that has no DOS editor. Which program runs and how is decided here, once
// for every platform; the host layer only finds and starts programs, and
// tells where its platform differs (its own interpreter, its default editor).
#ifndef TILMOR_APP_EDITOR_H
#define TILMOR_APP_EDITOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/cp850.h"
#include "support/host.h"

namespace tilmor {

// A file that could not be taken through a step, and why.
struct FileProblem {
  std::string file;
  std::string reason;
};

// How the command that run_command started ended, and what it took to give its editor letters.
struct CommandOutcome {
  // kNoEditor: EDIT found no editor to run. kNotStarted: the program, or the command a shell was given for it,
  // could not be started. kSignalled: a signal ended it, or the shell it ran in.
  enum class End { kNoEditor, kNotStarted, kExited, kSignalled };
  End end = End::kNoEditor;
  unsigned long code = 0;  // the exit status (kExited) or the signal's number (kSignalled)
  std::string program;     // the editor as the user named it, or the command's first word ("EDIT") for an interpreter
  // The command interpreter that was given the command line, when one was, and where it was found: "COMSPEC",
  // "command.com on PATH", "the system's".
  std::string interpreter;
  std::string interpreter_from;
  bool converted = false;                        // its files were handed to it in UTF-8, and converted back on return
  std::vector<FileProblem> conversion_failures;  // files not converted to the editor's character set or back
  std::vector<Unmapped> unmapped;                // one per line, in order
  // What asked tilmor to end while the command ran ("SIGHUP"), caught so that its files were converted back
  // all the same once it ended; empty for nothing.
  std::string interruption;
};

// Runs a command line ("EDIT file" edits it) with our standard streams and directory; returns, saying how it
// ended, when it has.
//
// The command interpreter is the one COMSPEC names, else (with a line that
// says so, when COMSPEC is set) a command.com found where programs are looked
// for, else the system's own. It gets the line, unless the line is EDIT and it would find
// no EDIT program: then EDIT is the user's own editor, VISUAL, else EDITOR,
// else the system's default, else the first of editor, nano and vi found.
// When that editor works in UTF-8, its files are handed to it in UTF-8 and
// are code page 850 again on return, except one no longer a regular file, or
// left bigger than 4 * `text_limit` + 3 bytes, which is left as it is. A file is converted, either way, only while it
// is a regular file with one name with the owner of `made` (the TILMOR.TMP the export made), never through a link.
CommandOutcome run_command(const char* command_line, std::uint64_t text_limit, const host::Status& made);

}  // namespace tilmor

#endif
