#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the three folders of the program include one another only
# the way its layers build on one another:
#
#   support/  the host layer and the text routines: nothing of header/ or
#             app/.
#   header/   support/, and of app/ only the run context
#             (app/run_context.h) and the catalogue (app/messages.h).
#   app/      header/ and support/; but the run context and the catalogue
#             (app/run_context.h, app/messages.h and app/messages.cc),
#             which header/ builds on, nothing of header/.
#
# Any other folder of the tree is out of bounds for all three. An include is
# taken as the compiler finds it: beside the file for "name", else from the
# top of the tree; one that names no file of the tree (<vector>,
# <windows.h>) is the system's and is not looked at.
#
#   tools/check-includes.sh
#
# Names each file, line and include that breaks these rules, and fails.
set -euo pipefail
# shellcheck source=tools/files.sh
source "$(dirname "$0")/files.sh"
cd "$src"

# refusal FROM TO: why the file FROM may not include the file TO (both
# relative to the top of the tree), or nothing when it may.
refusal() {
  local from=$1 to=$2
  local from_dir=${from%%/*} to_dir=${to%%/*}
  [ "$from_dir" != "$to_dir" ] || return 0
  case $from_dir:$to_dir in
    support:app | support:header) echo "support/ includes nothing of header/ or app/" ;;
    header:support | app:support) ;;
    header:app)
      [ "$to" = app/run_context.h ] || [ "$to" = app/messages.h ] ||
        echo "header/ takes of app/ only app/run_context.h and app/messages.h"
      ;;
    app:header)
      case $from in
        app/run_context.h | app/messages.h | app/messages.cc)
          echo "the run context and the catalogue, which header/ builds on, include nothing of header/"
          ;;
      esac
      ;;
    *) echo "app/, header/ and support/ include nothing of other folders" ;;
  esac
}

# resolved FILE INCLUDE QUOTED: the tree's file that INCLUDE names, relative
# to the top, or nothing when it names none.
resolved() {
  local file=$1 name=$2 quoted=$3 candidate
  local candidates=("$name")
  [ "$quoted" = false ] || candidates=("$(dirname "$file")/$name" "$name")
  for candidate in "${candidates[@]}"; do
    if [ -f "$candidate" ]; then
      realpath -m --relative-to=. "$candidate"
      return
    fi
  done
}

files=0
includes=0
broken=0
while IFS= read -r file; do
  files=$((files + 1))
  while IFS= read -r line; do
    number=${line%%:*}
    text=${line#*:}
    name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*)[">].*/\1/' <<<"$text")
    quoted=false
    [[ $text =~ include[[:space:]]*\" ]] && quoted=true
    target=$(resolved "$file" "$name" "$quoted")
    [ -n "$target" ] || continue
    includes=$((includes + 1))
    why=$(refusal "$file" "$target")
    if [ -n "$why" ]; then
      echo "$file:$number: includes $target: $why" >&2
      broken=$((broken + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]+[">]' "$file" || true)
done < <(project_files 'app/*.h' 'app/*.cc' 'header/*.h' 'header/*.cc' 'support/*.h' 'support/*.cc')

# A tree in which nothing was read would pass anything.
if [ "$files" = 0 ] || [ "$includes" = 0 ]; then
  echo "FAIL: no source files or no includes found under app/, header/ and support/" >&2
  exit 1
fi
if [ "$broken" != 0 ]; then
  echo "FAIL: $broken includes break the layout (the rules are at the top of tools/check-includes.sh)" >&2
  exit 1
fi
echo "ok: $includes includes of the tree's own files in $files files, each as the layout allows"
