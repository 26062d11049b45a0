// SPDX-License-Identifier: MIT
#include "app/run.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/dialogue.h"
#include "app/messages.h"
#include "app/run_context.h"
#include "header/backup.h"
#include "header/export.h"
#include "header/journal.h"
#include "header/load.h"
#include "header/restore.h"
#include "header/unseen.h"
#include "header/write_back.h"
#include "support/host.h"

namespace tilmor {
namespace {

// What the command line asks for.
enum class Mode { kEdit, kPrint, kRestore };

// Closes standard output once --help, --version or --print has written all
// it had to (`written`), as the close may be the first to say that the
// bytes did not reach the file; false after the line that says why.
bool output_closed(bool written) {
  // The failed write's reason, before the close can change it.
  std::string why = written ? "" : host::last_error();
  if (!host::close_standard_output() && written) why = host::last_error();
  if (written && why.empty()) return true;
  report("standard output", why);
  return false;
}

// A name as the lines on standard error give it: an empty one as '', so
// that the line still shows that there was one.
std::string_view named(std::string_view name) { return name.empty() ? "''" : name; }

// Opens the mapping file as `mode` needs it (for reading and writing, held
// from every other run; for reading only, held from writing runs) and
// allocates the buffer. False after the message and its reason.
bool open_mapping(RunContext& context, Mode mode) {
  host::Refusal refusal = host::Refusal::kSystem;
  host::Status opened;
  context.mapping = mode == Mode::kPrint ? host::open_read_shared(context.file_name, &refusal)
                                         : host::open_read_write(context.file_name, &refusal, &opened);
  // Taken before anything else can change the system's error.
  std::string why = context.mapping ? std::string() : host::last_error();
  // A FIFO or a device opens to be written, but holds no header to load.
  if (context.mapping && mode != Mode::kPrint && !opened.regular) {
    refusal = host::Refusal::kNotRegular;
    context.mapping = host::File();
  }
  // DOS refused to open a read-only file to change it, whoever asked: so
  // does tilmor, though the system lets root. Asked of the file we hold, or,
  // where the system refused it, of what stands at its name.
  bool write_protected = false;
  if (mode != Mode::kPrint && refusal == host::Refusal::kSystem) {
    std::optional<host::Status> status = context.mapping ? opened : host::status_of(context.file_name);
    write_protected = status && status->write_protected;
  }
  if (write_protected) {
    why = "write-protected";
    context.mapping = host::File();
  }
  if (!context.mapping) {
    if (refusal == host::Refusal::kInUse) why = "locked by another process, as another tilmor run locks it";
    if (refusal == host::Refusal::kDirectory) why = "Is a directory";
    if (refusal == host::Refusal::kNotRegular) why = "not a regular file";
    // A FIFO or a device opened, as on DOS, and then failed the load's
    // first read; here nothing of it is read, but the message is the same.
    if (refusal == host::Refusal::kNotRegular && mode != Mode::kPrint) {
      print_message(MSG_READ_ERROR);
      report(named(context.file_name), why);
      return false;
    }
    // Only a failed open asks whether the file is there at all. A file held
    // by another run is refused as DOS refused a file open elsewhere.
    bool there = refusal != host::Refusal::kSystem || write_protected || host::exists(context.file_name);
    print_message(there ? MSG_NOT_FOUND_OR_PROTECTED : MSG_NOT_FOUND, context.file_name);
    report(named(context.file_name), why);
    return false;
  }
  context.buffer = host::Block(kHeaderBufferSize);
  if (!context.buffer) {
    print_message(MSG_NO_MEMORY);
    return false;
  }
  return true;
}

// An edit's stages in their order. Whatever was acquired is released by the
// context's destructor when this returns: buffer first, then file.
int edit_stages(RunContext& context) {
  if (!open_mapping(context, Mode::kEdit)) return EXIT_STOPPED;
  remove_backup_left_overs(context.file_name, context.mapping);
  if (!journal::recover(context)) return EXIT_STOPPED;
  if (!load_header(context)) return EXIT_STOPPED;
  if (!export_header(context)) return EXIT_STOPPED;
  bool converted = false;
  if (!run_editor(context, &converted)) return EXIT_STOPPED;
  // Whatever the read-back found, the question is asked: what a yes would
  // refuse has been said, and write_back_header refuses it.
  read_edited_header(context);
  // Bytes that no conversion came between are written as the editor left them.
  if (!converted) report_utf8_edit(context);
  say_hidden_bytes(context, "the editor did not show");
  say_shared_backup(context);
  if (!ask_to_confirm()) return EXIT_DECLINED;
  return write_back_header(context) ? EXIT_WRITTEN : EXIT_STOPPED;
}

// The header as the load finds it, on standard output, and nothing touched:
// no temporary file, no backup, no journal, no lock on the directory.
int print_stages(RunContext& context) {
  if (!open_mapping(context, Mode::kPrint)) return EXIT_STOPPED;
  if (!journal::settled_for_reading(context.file_name, context.mapping)) return EXIT_STOPPED;
  if (!load_header(context)) return EXIT_STOPPED;
  const char* text = context.buffer.data();
  std::size_t unmapped = 0;
  if (!host::print_text(std::string_view(text, std::strlen(text)), &unmapped)) {
    report(context.file_name, "its header could not be written to standard output: " + host::last_error());
    return EXIT_STOPPED;
  }
  if (!output_closed(true)) return EXIT_STOPPED;
  if (unmapped > 0) {
    report(context.file_name, grouped(unmapped) + (unmapped == 1 ? " character" : " characters") +
                                  " of the header cannot be shown in this locale's character set, printed as ?");
  }
  return EXIT_PRINTED;
}

// A confirmed edit whose edit is the backup: the same locks, recovery,
// checks before the question, change check and journal.
int restore_stages(RunContext& context) {
  if (!open_mapping(context, Mode::kRestore)) return EXIT_STOPPED;
  remove_backup_left_overs(context.file_name, context.mapping);
  if (!journal::recover(context)) return EXIT_STOPPED;
  Restore restore;
  if (!plan_restore(context, &restore)) return EXIT_STOPPED;
  // Where the editor would have left the edit: the rest is an edit's own.
  if (!put_backup(context, restore)) return EXIT_STOPPED;
  say_what_is_restored(context, restore);
  read_edited_header(context);
  say_hidden_bytes(context, "outside the header text");
  say_shared_backup(context);
  if (!ask_to_confirm()) return EXIT_DECLINED;
  if (!write_back_header(context)) return EXIT_STOPPED;
  replace_backup(context, restore);
  return EXIT_WRITTEN;
}

bool is(const char* argument, const char* word) { return argument != nullptr && std::strcmp(argument, word) == 0; }

// What --help says after the catalogue's usage text: the options, and where
// the manual is (its name is the package's: a page, or the file beside
// tilmor.exe).
constexpr std::string_view kOptionLines =
    "  --print FILE    print the header on standard output; nothing is changed\n"
    "  --restore FILE  put back the header that the backup holds, as a confirmed edit\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "  --              take the next argument as the file name, whatever it looks like\n"
    "See " TILMOR_MANUAL_TEXT ".\n";

// Names the arguments from `first` on, when there are any, as not taken.
void report_ignored(int first, int argc, char** argv, std::string_view why) {
  if (first >= argc) return;
  std::string ignored;
  for (int i = first; i < argc; ++i) ignored.append(i > first ? " " : "").append(argv[i]);
  report(named(ignored), std::string("ignored; ").append(why));
}

}  // namespace

int run(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would otherwise
  // be the mapping file, and the question or the answer would go through it.
  host::OpenedStreams opened;
  if (!host::open_standard_streams(&opened)) return EXIT_STOPPED;
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return EXIT_USAGE;
  host::ConsoleSession console;
  // Only these exact words, and only first: any other argument, "-n.map"
  // included, is a file name as it always was.
  int next = 1;
  auto take = [&]() { return next < argc ? argv[next++] : nullptr; };
  const char* name = take();
  // What these print is all that they do: printed to nobody, they failed.
  auto output_lost = [&]() {
    if (opened.output) report("standard output", "closed; nothing printed");
    return opened.output;
  };
  if (is(name, "--help") || is(name, "--version")) {
    const bool help = is(name, "--help");
    report_ignored(next, argc, argv, help ? "--help takes no arguments" : "--version takes no arguments");
    if (output_lost()) return EXIT_STOPPED;
    bool written = help ? host::print(std::string(message_text(MSG_USAGE)).append(kOptionLines), nullptr)
                        : host::print("tilmor %s\n", TILMOR_VERSION_TEXT);
    return output_closed(written) ? EXIT_ANSWERED : EXIT_STOPPED;
  }
  Mode mode = Mode::kEdit;
  if (is(name, "--print") || is(name, "--restore")) {
    mode = is(name, "--print") ? Mode::kPrint : Mode::kRestore;
    name = take();
  }
  if (is(name, "--")) name = take();
  if (name == nullptr) {
    print_message(MSG_USAGE);
    return EXIT_USAGE;
  }
  // As on DOS, the rest of the line is not read; but a shell's wildcard
  // gives many names, and the user should know that only one is taken.
  report_ignored(next, argc, argv, mode == Mode::kPrint ? "one run prints one file" : "one run edits one file");
  if (mode == Mode::kPrint && output_lost()) return EXIT_STOPPED;
  RunContext context;
  context.file_name = name;
  switch (mode) {
    case Mode::kPrint:
      return print_stages(context);
    case Mode::kRestore:
      return restore_stages(context);
    case Mode::kEdit:
      break;
  }
  return edit_stages(context);
}

}  // namespace tilmor
