#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, in parallel over the
# program's and the tests' sources in a build's compile database
# (CMAKE_EXPORT_COMPILE_COMMANDS, on in every preset). Every finding fails.
#
#   tools/check-tidy.sh [--jobs N] BUILD_DIR
#
# The Windows host file is not in a POSIX build's database; the fuzz targets
# are in the fuzz build's only. Exits 77 (skipped) when clang-tidy or
# run-clang-tidy is missing, except under CI=true.
set -euo pipefail
# shellcheck source=tools/files.sh
source "$(dirname "$0")/files.sh"

jobs=4
build=
while [ $# -gt 0 ]; do
  case $1 in
    --jobs) jobs=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
if [ -z "$build" ] || [ ! -f "$build/compile_commands.json" ]; then
  echo "usage: tools/check-tidy.sh [--jobs N] BUILD_DIR (a build with compile_commands.json)" >&2
  exit 2
fi
need clang-tidy run-clang-tidy

# Our own directories only: CMake's own probes are in the database too.
only="^$src/(app|header|support|tests|bench)/"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy -quiet -j "$jobs" -p "$build" "$only" >"$log" 2>&1 || status=$?
if [ "$status" != 0 ] || grep -qE '(warning|error): ' "$log"; then
  grep -vE '^(clang-tidy|[0-9]+ (warning|error)s? generated|Suppressed|Use -header-filter|Enabled checks)' "$log" >&2 || true
  echo "FAIL: clang-tidy found the problems above" >&2
  exit 1
fi
echo "ok: clang-tidy finds nothing"
