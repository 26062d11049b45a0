#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every C and C++ file is laid out as .clang-format says, with the
# clang-format of Debian 12 (version 14: another version lays out some lines
# differently). With --fix, reformats them in place instead.
#
#   tools/check-format.sh [--fix]
#
# Exits 77 (skipped) when clang-format 14 is missing, except under CI=true.
set -euo pipefail
# shellcheck source=tools/files.sh
source "$(dirname "$0")/files.sh"

format=clang-format-14
if ! command -v "$format" >/dev/null && clang-format --version 2>/dev/null | grep -q 'version 14\.'; then
  format=clang-format
fi
need "$format"

mapfile -t files < <(project_files '*.c' '*.cc' '*.h')
cd "$src"
if [ "${1:-}" = --fix ]; then
  "$format" -i --style=file "${files[@]}"
  exit 0
fi
if ! "$format" --dry-run --Werror --style=file "${files[@]}"; then
  echo "FAIL: not formatted; tools/check-format.sh --fix reformats (clang-format 14)" >&2
  exit 1
fi
echo "ok: ${#files[@]} files formatted as .clang-format says"
