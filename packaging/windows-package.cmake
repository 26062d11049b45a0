# SPDX-License-Identifier: MIT
# The Windows package, tilmor-VERSION-win64.zip: cpack -G ZIP in the build
# directory of the windows preset. One folder, tilmor-VERSION-win64, holds
# everything flat, so that it can go on PATH as it is: tilmor.exe, and as
# text files with CR LF line ends the README, the licence, the release notes
# and the manual page. Nothing on Windows shows a roff source, so the page is
# rendered with groff while building; without groff the package holds the
# source, tilmor.1, instead, and the configure says so. Included by the
# top-level CMakeLists.txt for Windows builds only, before
# installed-readme.cmake, whose README it takes and whose note names
# TILMOR_MANUAL_FILE.
find_program(TILMOR_GROFF groff)
if(TILMOR_GROFF)
  set(TILMOR_MANUAL_FILE tilmor.txt)
  set(manual_options -DGROFF=${TILMOR_GROFF})
else()
  set(TILMOR_MANUAL_FILE tilmor.1)
  set(manual_options "")
  message(WARNING "groff not found: the Windows package will hold the manual page's roff source, tilmor.1, "
                  "in place of the plain text tilmor.txt (apt-get install groff-base, then configure again)")
endif()

set(script ${CMAKE_CURRENT_LIST_DIR}/windows-text.cmake)
set(folder ${PROJECT_BINARY_DIR}/package)
set(texts "")
foreach(text IN ITEMS
        "${PROJECT_BINARY_DIR}/README.installed.md|README.txt"
        "${PROJECT_SOURCE_DIR}/LICENSE|LICENSE.txt"
        "${PROJECT_SOURCE_DIR}/NEWS.md|NEWS.txt"
        "${PROJECT_SOURCE_DIR}/docs/tilmor.1|${TILMOR_MANUAL_FILE}")
  string(REPLACE "|" ";" text "${text}")
  list(GET text 0 input)
  list(GET text 1 output)
  set(options "")
  if(output STREQUAL "tilmor.txt")
    set(options ${manual_options})
  endif()
  add_custom_command(OUTPUT ${folder}/${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${folder}/${output} ${options} -P ${script}
    DEPENDS ${input} ${script}
    COMMENT "Making ${output} for the Windows package"
    VERBATIM)
  list(APPEND texts ${folder}/${output})
endforeach()
add_custom_target(tilmor_windows_texts ALL DEPENDS ${texts})

install(TARGETS tilmor RUNTIME DESTINATION .)
install(FILES ${texts} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
else()
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)
endif()
