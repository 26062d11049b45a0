#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the licence tag at the top of every source file that lacks it: the C
# and C++ files, the shell scripts (after the #! line), the CMake files and
# the manual page. A file that has it already is left as it is, so running this
# twice changes nothing. With --check, changes nothing and fails if a file
# lacks the tag.
#
#   tools/add-spdx.sh [--check]
set -euo pipefail
# shellcheck source=tools/files.sh
source "$(dirname "$0")/files.sh"
tag='SPDX-License-Identifier: MIT'
check=false
[ "${1:-}" != --check ] || check=true

# tagged FILE COMMENT-LEADER: puts "LEADER tag" first, or second after a #!.
tagged() {
  local file=$src/$1 line="$2 $tag"
  head -n 3 "$file" | grep -qF "$tag" && return 0
  if $check; then
    echo "no licence tag: $1" >&2
    return 1
  fi
  if head -n 1 "$file" | grep -q '^#!'; then
    { head -n 1 "$file"; echo "$line"; tail -n +2 "$file"; } >"$file.spdx"
  else
    { echo "$line"; cat "$file"; } >"$file.spdx"
  fi
  # Keeps the file's mode (a script stays executable).
  cat "$file.spdx" >"$file" && rm "$file.spdx"
  echo "tagged: $1"
}

# In a function, read whole before it runs: this script tags itself too.
main() {
  local missing=0 f
  while IFS= read -r f; do tagged "$f" '//' || missing=1; done < <(project_files '*.c' '*.cc' '*.h')
  while IFS= read -r f; do tagged "$f" '#' || missing=1; done < <(
    { shell_scripts; project_files 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake'; } | sort -u)
  while IFS= read -r f; do tagged "$f" '.\"' || missing=1; done < <(project_files 'docs/*.[1-9]')
  if $check && [ "$missing" = 0 ]; then echo "ok: every source file has its licence tag"; fi
  return "$missing"
}
main "$@"; exit
