# SPDX-License-Identifier: MIT
# Makes one text file of the Windows package, at build time:
#
#   cmake -DINPUT=FILE -DOUTPUT=FILE [-DGROFF=PROGRAM] -P windows-text.cmake
#
# The text of INPUT, or with GROFF the manual page INPUT rendered as plain
# text, written to OUTPUT with CR LF line ends: Notepad before Windows 10
# showed a file with bare line feeds as one long line.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DINPUT=FILE -DOUTPUT=FILE [-DGROFF=PROGRAM] -P windows-text.cmake")
endif()
if(DEFINED GROFF)
  # No escape sequences (-c), and no bold or underlining by overstriking
  # either (-b, -u): a text file has neither.
  execute_process(COMMAND "${GROFF}" -Tascii -P-c -P-b -P-u -man "${INPUT}"
                  OUTPUT_VARIABLE text ERROR_VARIABLE problems RESULT_VARIABLE failed)
  if(failed OR NOT problems STREQUAL "")
    message(FATAL_ERROR "${GROFF} could not render ${INPUT} (${failed}):\n${problems}")
  endif()
  # grotty still draws a few signs by overstriking, "+ backspace o" for a
  # bullet: the last of them stays, as on a printer.
  string(ASCII 8 backspace)
  string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
else()
  file(READ "${INPUT}" text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}.new" "${text}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
