# SPDX-License-Identifier: MIT
# Run by CPack in the staging directory, before the Debian package is made:
# what Debian wants beside the program. /usr/share/doc/tilmor gets the
# machine-readable copyright file and changelog.gz, made here from NEWS.md in
# Debian's changelog format; the binaries lose the .comment and .note
# sections that only say which compiler built them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(doc "${root}/usr/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_TILMOR_COPYRIGHT}" "${doc}/copyright")

# NEWS.md has a "## VERSION (YYYY-MM-DD HH:MM UTC)" heading per release and
# "- " items under it, continued on lines indented by two spaces. Each release
# up to the package's version becomes a changelog entry: the version line,
# "  * " items, the maintainer trailer.
file(STRINGS "${CPACK_TILMOR_NEWS}" lines ENCODING UTF-8)
set(changelog "")
set(release "")
set(trailer "")
set(in_item OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9][^ ]*) \\(([0-9-]+ [0-9:]+) UTC\\)$")
    string(APPEND changelog "${trailer}")
    set(trailer "")
    set(version "${CMAKE_MATCH_1}")
    # NEWS.md may tell of the coming release before the version is raised.
    if(version VERSION_GREATER CPACK_PACKAGE_VERSION)
      set(release "")
      continue()
    endif()
    execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2} UTC"
                    OUTPUT_VARIABLE when OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR when STREQUAL "")
      message(FATAL_ERROR "NEWS.md: cannot read the date of ${version}: ${CMAKE_MATCH_2}")
    endif()
    string(APPEND changelog "${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${CPACK_PACKAGE_CONTACT}  ${when}\n\n")
    set(release "${version}")
    set(in_item OFF)
  elseif(release STREQUAL "" OR line MATCHES "^#")
    continue()
  elseif(line MATCHES "^- (.*)$")
    string(APPEND changelog "  * ${CMAKE_MATCH_1}\n")
    set(in_item ON)
  elseif(in_item AND line MATCHES "^  ([^ ].*)$")
    string(APPEND changelog "    ${CMAKE_MATCH_1}\n")
  elseif(line STREQUAL "")
    set(in_item OFF)
  else()
    message(FATAL_ERROR "NEWS.md: not an item of release ${release}: ${line}")
  endif()
endforeach()
string(APPEND changelog "${trailer}")
if(NOT changelog MATCHES "^${CPACK_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "NEWS.md: the newest release is not ${CPACK_PACKAGE_VERSION}")
endif()
string(REPLACE "`" "" changelog "${changelog}")
string(REGEX REPLACE "\n\n$" "\n" changelog "${changelog}")
file(WRITE "${doc}/changelog" "${changelog}")
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on ${doc}/changelog")
endif()

file(GLOB_RECURSE programs "${root}/*/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_TILMOR_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip failed on ${program}")
  endif()
endforeach()
