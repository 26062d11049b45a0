# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts in tools/: lists the project's own files.
#
#   project_files PATTERN...   files under the source tree matching any
#                              glob (git's pathspec globs), one a line
#   shell_scripts              every shell script: *.sh, and files whose
#                              first line runs sh or bash
#   need TOOL...               exits 77 (skipped) when a tool is missing,
#                              1 under CI=true, where nothing may be missing
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

project_files() {
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" ls-files --cached --others --exclude-standard -- "$@"
  else
    # A tree without git (an unpacked archive): everything but the builds.
    local args=() p
    for p in "$@"; do args+=(-o -path "./$p"); done
    (cd "$src" && find . -path ./build -prune -o -type f \( -false "${args[@]}" \) -print | sed 's|^\./||' | sort)
  fi
}

shell_scripts() {
  local f
  project_files '*' | while IFS= read -r f; do
    [ -f "$src/$f" ] || continue
    case $f in
      *.sh) echo "$f" ;;
      *) head -n 1 "$src/$f" 2>/dev/null | grep -qE '^#!.*[/ ](ba)?sh( |$)' && echo "$f" ;;
    esac
  done
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    if [ "${CI:-}" = true ]; then
      echo "FAIL: $tool is not installed (.ci/run installs it)" >&2
      exit 1
    fi
    echo "SKIP: $tool is not installed"
    exit 77
  done
}
