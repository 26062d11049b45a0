// SPDX-License-Identifier: MIT
#ifndef TILMOR_APP_RUN_H
#define TILMOR_APP_RUN_H

namespace tilmor {

// How a run ended, as the process exit status.
enum ExitStatus {
  EXIT_WRITTEN = 0,   // the header was written back
  EXIT_ANSWERED = 0,  // --help or --version said what was asked
  EXIT_PRINTED = 0,   // --print showed the header
  EXIT_STOPPED = 1,   // a failure stopped the run, with its message or none
  EXIT_USAGE = 2,     // no file was named
  EXIT_DECLINED = 3,  // the user said no, or the input ended before an answer
};

// The whole run for one command line: checks the file, then loads, exports,
// edits and writes back its header, stopping at the first stage that says no.
// A first argument "--help" or "--version" only says what is asked;
// "--print" shows the header and "--restore" puts its backup back, for the
// file named next; "--" makes the next argument the file's name, whatever it
// looks like.
int run(int argc, char** argv);

}  // namespace tilmor

#endif
