// SPDX-License-Identifier: MIT
#include "app/run.h"

// Passes the command line on unchanged; the ExitStatus that comes back becomes the process's own.
int main(int argc, char** argv) { return tilmor::run(argc, argv); }
