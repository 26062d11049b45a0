// SPDX-License-Identifier: MIT
#include "app/editor.h"

#include <string_view>

#include "app/messages.h"
#include "header/own_file.h"
#include "support/command_line.h"
#include "support/host.h"

namespace tilmor {
namespace {

using End = CommandOutcome::End;

// The largest TILMOR.TMP handed to the editor in UTF-8: far above any header
// (at most twice the largest index offset in its DOS text form), so only a
// file that is not ours is ever refused.
constexpr std::uint64_t kLargestExported = std::uint64_t{1} << 20;

CommandOutcome outcome_of(const host::ProgramEnd& ended) {
  CommandOutcome outcome;
  outcome.interruption = ended.interruption;
  switch (ended.how) {
    case host::ProgramEnd::How::kNotStarted:
      outcome.end = End::kNotStarted;
      break;
    case host::ProgramEnd::How::kExited:
      outcome.end = End::kExited;
      break;
    case host::ProgramEnd::How::kSignalled:
      outcome.end = End::kSignalled;
      break;
  }
  outcome.code = ended.code;
  return outcome;
}

bool is_edit(const std::string& word) {
  if (word.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != "EDIT"[i]) return false;
  }
  return true;
}

// The command interpreter, and where it was found.
struct Interpreter {
  std::string path;  // empty for none
  std::string from;
};

// A command interpreter of the user's own choosing comes first, as on DOS;
// but unlike DOS, a COMSPEC that names no program is passed over rather than
// failing every command, and the user is told, since the editor that runs
// instead is not the one that COMSPEC would have started.
Interpreter choose_interpreter() {
  std::string comspec = host::environment("COMSPEC");
  if (!comspec.empty() && host::is_program(comspec.c_str())) return {comspec, "COMSPEC"};
  if (!comspec.empty()) report("COMSPEC", comspec + " is not a program that can be started; passed over");
  std::string found = host::find_program("command.com");
  if (!found.empty()) return {found, "command.com on PATH"};
  std::string system = host::system_interpreter();
  return {system, system.empty() ? "" : "the system's"};
}

// Reads `path` for a conversion, up to `limit` bytes and one more to show
// that there are more, only while it is still the file this run made: a
// regular file with one name, of the owner of `made`, opened without following a
// link; someone who can write the directory may have put anything there.
// With `opened`, the file is left open there for writing as well. Returns
// why not, or nothing.
std::string read_own_file(const char* path, const host::Status& made, std::uint64_t limit, std::string* bytes,
                          host::File* opened = nullptr) {
  using Refused = OwnFile::Refused;
  OwnFile own = open_own_file(path, made, opened != nullptr);
  switch (own.refused) {
    case Refused::kNo:
      break;
    case Refused::kCannotOpen:
      return host::last_error();
    case Refused::kNotRegular:
      return "not a regular file";
    case Refused::kLink:
    case Refused::kLinks:
    case Refused::kOwner:
      return what_stands_there(own) + ", not the file this run wrote";
  }
  // Room for the file as long as it is, and one byte more to see its end:
  // a megabyte made ready for every header would cost more than the
  // conversion itself (bench/README.md). A file that grew since goes on up
  // to the limit.
  const std::uint64_t length = own.status.length;
  std::uint64_t room = (length < limit ? length : limit) + 1;
  bytes->assign(static_cast<std::size_t>(room), '\0');
  std::size_t got = own.file.read(bytes->data(), bytes->size());
  if (got == bytes->size() && got <= limit) {
    bytes->resize(static_cast<std::size_t>(limit) + 1);
    got += own.file.read(bytes->data() + got, bytes->size() - got);
  }
  bytes->resize(got);
  if (opened != nullptr) *opened = std::move(own.file);
  return {};
}

// Writes `now` over `file`, which holds `old`, from its first byte, and cuts
// off what `old` had beyond it. If that fails, `old` goes back over the same
// bytes, and *put_back says whether it did. Returns why it failed, or
// nothing once the file is closed with `now` in it.
std::string write_over(host::File& file, std::string_view old, std::string_view now, bool* put_back) {
  if (file.write_at(0, now.data(), now.size()) == now.size() &&
      (now.size() >= old.size() || file.truncate(now.size()))) {
    return file.close() ? std::string() : host::last_error();
  }
  std::string why = host::last_error();
  *put_back =
      file.write_at(0, old.data(), old.size()) == old.size() && (now.size() <= old.size() || file.truncate(old.size()));
  return why;
}

// Hands the code page 850 file `path` to the editor in UTF-8, line ends
// untouched. Returns why not, or nothing.
//
// Written over the file in place, through the descriptor that was checked:
// no edit exists yet (the backup holds the header already), and a run killed
// half way leaves a half-converted TILMOR.TMP that the next run replaces with
// a fresh export. UTF-8 is never shorter than the code page 850 text, so
// every old byte is written over and nothing needs cutting. A rename over the
// file instead would make some file systems (ext4) start writing the new
// file's blocks at once.
std::string to_editor_text(const char* path, const host::Status& made) {
  std::string cp850;
  host::File file;
  std::string why = read_own_file(path, made, kLargestExported, &cp850, &file);
  if (!why.empty()) return why;
  if (cp850.size() > kLargestExported) return "larger than any exported header";
  std::string utf8 = cp850_to_utf8(cp850);
  // Plain ASCII reads the same either way.
  if (utf8 == cp850) return {};
  // Half a conversion would show the editor a garbled header, and come back
  // garbled: the code page 850 text goes back over the room it had, or, if
  // even that fails, nothing is left for the read-back to take.
  bool put_back = false;
  why = write_over(file, cp850, utf8, &put_back);
  if (why.empty() || put_back) return why;
  file.truncate(0);
  return why + "; it is left empty";
}

// Turns the editor's UTF-8 file `path` back into code page 850, noting each
// line where a character had to become '?'. A file that is gone, or too big
// for its text to fit `text_limit` bytes even then, is left to the read-back.
// Returns why it was not converted, or nothing.
//
// Written over the file in place, like the way to the editor, though this
// file holds the user's edit: code page 850 is never longer than the UTF-8
// it comes from, so the converted text, written from the first byte, always
// reaches at least as far into the edit as the UTF-8 it has covered. A run
// killed part way, even inside the write, leaves every character of the edit
// in the file, the seam repeating a few of them, and nothing is cut until
// the whole text is there. A rename of a scratch file over it would keep the
// file whole at every moment, but makes ext4 let go of the editor's file,
// which costs more than the rest of the conversion together
// (bench/README.md).
std::string from_editor_text(const char* path, const host::Status& made, std::uint64_t text_limit,
                             std::vector<Unmapped>* unmapped) {
  if (host::path_kind(path) == host::PathKind::kAbsent) return {};
  // Each code page 850 byte is at most four bytes of UTF-8, after a
  // byte-order mark of three.
  const std::uint64_t largest = 4 * text_limit + 3;
  std::string utf8;
  host::File file;
  std::string why = read_own_file(path, made, largest, &utf8, &file);
  if (!why.empty()) return why;
  if (utf8.size() > largest) return {};
  std::string cp850 = utf8_to_cp850(utf8, path, unmapped);
  if (cp850 == utf8) return {};
  // Failing that, the edit as the editor wrote it; and failing that too,
  // the edit is still all there, as after a kill.
  bool put_back = false;
  why = write_over(file, utf8, cp850, &put_back);
  if (why.empty() || put_back) return why;
  return why + "; the converted text is followed by part of the UTF-8 one";
}

// Runs the editor setting `chosen` on `files`. A setting with nothing a shell
// would read in it is a program's name, started directly: no shell in
// between. Anything else goes to the shell as written, so "code --wait"
// works, while the file names follow as words of their own; so does a
// program the system cannot start itself, a script with no "#!" line or a
// .cmd file, as it always did.
CommandOutcome run_chosen_editor(const std::string& chosen, const std::vector<std::string>& files,
                                 const std::string& interpreter) {
  if (chosen.find_first_of(host::shell_metacharacters()) == std::string::npos) {
    std::vector<std::string> words = {chosen};
    words.insert(words.end(), files.begin(), files.end());
    host::ProgramEnd ended = host::run_program(words, true);
    if (ended.how != host::ProgramEnd::How::kNotStarted || !ended.for_an_interpreter) return outcome_of(ended);
  }
  return outcome_of(host::run_in_shell(interpreter, chosen, files));
}

// What the editor does to the letters under the 8-bit character set `other`.
std::string other_set_warning(const std::string& other) {
  return "the editor will show the header's code page 850 letters as " + other +
         " ones, and letters typed there are stored as other ones; use a UTF-8 locale";
}

// EDIT, the DOS full-screen editor, is the user's own editor here: VISUAL,
// EDITOR, the system's default, or the first of the usual ones found. Where
// it works in UTF-8 it gets its files in UTF-8, as it shows and saves them.
CommandOutcome run_edit(const std::vector<std::string>& files, const std::string& interpreter, std::uint64_t text_limit,
                        const host::Status& made) {
  std::vector<FileProblem> failures;
  std::vector<std::string> converted;
  // An 8-bit character set other than code page 850 cannot take the header
  // there and back byte for byte, so nothing is converted; but the user is
  // told before the letters go wrong.
  const std::string other = host::editor_other_character_set();
  if (!host::editor_reads_utf8() && !other.empty()) {
    for (const std::string& file : files) report(file, other_set_warning(other));
  }
  if (host::editor_reads_utf8()) {
    for (const std::string& file : files) {
      std::string why = to_editor_text(file.c_str(), made);
      if (why.empty()) {
        converted.push_back(file);
      } else {
        failures.push_back({file, "not converted to UTF-8 for the editor: " + why});
      }
    }
  }

  CommandOutcome outcome;
  std::string chosen = host::environment("VISUAL");
  if (chosen.empty()) chosen = host::environment("EDITOR");
  if (chosen.empty()) chosen = host::default_editor();
  if (!chosen.empty()) {
    outcome = run_chosen_editor(chosen, files, interpreter);
    outcome.program = chosen;
  } else {
    for (const char* name : {"editor", "nano", "vi"}) {
      std::string found = host::find_program(name);
      if (found.empty()) continue;
      std::vector<std::string> words = {found};
      words.insert(words.end(), files.begin(), files.end());
      outcome = outcome_of(host::run_program(words, false));
      outcome.program = name;
      break;
    }
  }

  // Said again once the editor is gone, for a full-screen one hid it.
  if (!host::editor_reads_utf8() && !other.empty() && (outcome.end == End::kExited || outcome.end == End::kSignalled)) {
    for (const std::string& file : files) report(file, other_set_warning(other));
  }
  for (const std::string& file : converted) {
    std::string why = from_editor_text(file.c_str(), made, text_limit, &outcome.unmapped);
    if (!why.empty()) failures.push_back({file, "not converted back to code page 850: " + why});
  }
  outcome.converted = !converted.empty();
  outcome.conversion_failures = std::move(failures);
  return outcome;
}

}  // namespace

CommandOutcome run_command(const char* command_line, std::uint64_t text_limit, const host::Status& made) {
  std::vector<std::string> words = split_words(command_line);
  if (words.empty()) return {};
  const Interpreter interpreter = choose_interpreter();
  if (is_edit(words[0]) && !host::interpreter_finds(interpreter.path, "EDIT")) {
    return run_edit(std::vector<std::string>(words.begin() + 1, words.end()), interpreter.path, text_limit, made);
  }
  CommandOutcome outcome = interpreter.path.empty()
                               ? outcome_of(host::run_program(words, true))
                               : outcome_of(host::run_in_interpreter(interpreter.path, command_line));
  outcome.program = words[0];
  if (!interpreter.path.empty()) {
    outcome.interpreter = interpreter.path;
    outcome.interpreter_from = interpreter.from;
  }
  return outcome;
}

}  // namespace tilmor
