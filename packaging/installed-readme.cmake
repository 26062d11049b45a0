# SPDX-License-Identifier: MIT
# The README as it is installed, beside the program and not in the source
# tree: a link to another file of the tree would lead nowhere there, so each
# becomes the file's path, said to be in the source tree, and a note under
# the title says what is installed beside it. Links within the README stay.
# Included by the top-level CMakeLists.txt, which installs the result; it is
# made again whenever README.md changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(REGEX MATCHALL "\\[[^]\n]*\\]\\([^)#: \n][^): \n]*\\)" links "${readme}")
list(REMOVE_DUPLICATES links)
foreach(link IN LISTS links)
  string(REGEX REPLACE "^\\[([^]]*)\\]\\(([^)]*)\\)$" "\\1" text "${link}")
  string(REGEX REPLACE "^\\[([^]]*)\\]\\(([^)]*)\\)$" "\\2" path "${link}")
  if(text STREQUAL path)
    set(plain "`${path}` in the source tree")
  else()
    set(plain "${text} (`${path}` in the source tree)")
  endif()
  string(REPLACE "${link}" "${plain}" readme "${readme}")
endforeach()
if(WIN32)
  # The Windows package's folder (packaging/windows-package.cmake).
  if(TILMOR_MANUAL_FILE STREQUAL "tilmor.txt")
    set(manual "`tilmor.txt`, the manual page as plain text")
  else()
    set(manual "`${TILMOR_MANUAL_FILE}`, the manual page's roff source (this package was made without groff)")
  endif()
  set(note "This README comes with tilmor ${PROJECT_VERSION} for Windows. Beside it, in the
same folder:

- `tilmor.exe`, the program;
- ${manual};
- `LICENSE.txt`, the licence;
- `NEWS.txt`, what each release changed.

The other files it names are in tilmor's source tree, which is not in the
package.")
else()
  set(note "This README comes with tilmor ${PROJECT_VERSION} as installed. The manual page
is installed beside it (`man tilmor`); in the Debian package the licence is
`copyright` and the release notes `changelog.gz`, in this directory. The other
files it names are in tilmor's source tree, which is not installed.")
endif()
string(REGEX REPLACE "^(# [^\n]*\n)" "\\1\n${note}\n" readme "${readme}")
file(WRITE ${PROJECT_BINARY_DIR}/README.installed.md "${readme}")
