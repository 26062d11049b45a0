// SPDX-License-Identifier: MIT
#include "app/run.h"

#include <cstring>
#include <string>

#include "app/dialogue.h"
#include "app/messages.h"
#include "app/run_context.h"
#include "header/export.h"
#include "header/journal.h"
#include "header/load.h"
#include "header/write_back.h"
#include "support/host.h"

namespace tilmor {
namespace {

// The stages in their order. Whatever was acquired is released by the
// context's destructor when this returns: buffer first, then file.
int run_stages(RunContext& context) {
  host::Refusal refusal = host::Refusal::kSystem;
  context.mapping = host::open_read_write(context.file_name, &refusal);
  if (!context.mapping) {
    // Taken before anything else can change the system's error.
    std::string why = host::last_error();
    if (refusal == host::Refusal::kInUse) why = "in use by another tilmor run";
    if (refusal == host::Refusal::kWriteProtected) why = "write-protected";
    if (refusal == host::Refusal::kDirectory) why = "Is a directory";
    // Only a failed open asks whether the file is there at all. A file held
    // by another run is refused as DOS refused a file open elsewhere.
    bool there = refusal != host::Refusal::kSystem || host::exists(context.file_name);
    print_message(there ? MSG_NOT_FOUND_OR_PROTECTED : MSG_NOT_FOUND, context.file_name);
    report(context.file_name, why);
    return EXIT_STOPPED;
  }
  context.buffer = host::Block(kHeaderBufferSize);
  if (!context.buffer) {
    print_message(MSG_NO_MEMORY);
    return EXIT_STOPPED;
  }

  if (!journal::recover(context)) return EXIT_STOPPED;
  if (!load_header(context)) return EXIT_STOPPED;
  if (!export_header(context)) return EXIT_STOPPED;
  switch (confirm_edit(context)) {
    case Confirmation::kYes:
      break;
    case Confirmation::kNo:
      return EXIT_DECLINED;
    case Confirmation::kAbandoned:
      return EXIT_STOPPED;
  }
  return write_back_header(context) ? EXIT_WRITTEN : EXIT_STOPPED;
}

}  // namespace

int run(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would otherwise
  // be the mapping file, and the question or the answer would go through it.
  if (!host::open_standard_streams()) return EXIT_STOPPED;
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return EXIT_USAGE;
  host::ConsoleSession console;
  // Only these exact words, and only first: any other argument, "-n.map"
  // included, is a file name as it always was.
  const char* name = argc >= 2 ? argv[1] : nullptr;
  if (name != nullptr && std::strcmp(name, "--help") == 0) {
    print_message(MSG_USAGE);
    return EXIT_ANSWERED;
  }
  if (name != nullptr && std::strcmp(name, "--version") == 0) {
    host::print("tilmor %s\n", TILMOR_VERSION_TEXT);
    return EXIT_ANSWERED;
  }
  int at = 1;
  if (name != nullptr && std::strcmp(name, "--") == 0) {
    at = 2;
    name = argc >= 3 ? argv[2] : nullptr;
  }
  if (name == nullptr) {
    print_message(MSG_USAGE);
    return EXIT_USAGE;
  }
  // As on DOS, the rest of the line is not read; but a shell's wildcard
  // gives many names, and the user should know that only one is edited.
  std::string ignored;
  for (int i = at + 1; i < argc; ++i) ignored.append(i > at + 1 ? " " : "").append(argv[i]);
  if (argc > at + 1) report(ignored, "ignored; one run edits one file");
  RunContext context;
  context.file_name = name;
  return run_stages(context);
}

}  // namespace tilmor
