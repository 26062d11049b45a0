#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs clang-tidy, with the checks of .clang-tidy, in parallel over the
# program's, the tests' and the benchmarks' sources in a build's compile
# database (CMAKE_EXPORT_COMPILE_COMMANDS, on in every preset), then over
# host_win32.cc in a MinGW-w64 database made in BUILD_DIR/tidy-windows.
# Every finding fails.
#
#   tools/check-tidy.sh [--jobs N] BUILD_DIR
#
# The fuzz targets are in the fuzz build's database only. Exits 77 (skipped)
# when clang-tidy or run-clang-tidy is missing, except under CI=true; without
# MinGW-w64, host_win32.cc is left out, except under CI=true.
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
build=$(cd "$build" && pwd)
need clang-tidy run-clang-tidy

log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=0
# found STATUS: the run's status and its log together say whether it found anything.
found() {
  if [ "$1" != 0 ] || grep -qE '(warning|error): ' "$log"; then
    sed 's/\x1b\[[0-9;]*m//g' "$log" |
      grep -vE '^(clang-tidy|[0-9]+ (warning|error)s? generated|Suppressed|Use -header-filter|Enabled checks)' >&2 || true
    failed=1
  fi
}

# Our own directories only: CMake's own probes are in the database too.
status=0
run-clang-tidy -quiet -j "$jobs" -p "$build" "^$src/(app|header|support|tests|bench)/" >"$log" 2>&1 || status=$?
found "$status"

# The Windows host file, as the cross-compiler sees it: clang takes the
# MinGW-w64 target, its C++ and Windows headers, and its own intrinsics.
mingw=x86_64-w64-mingw32-g++
if command -v "$mingw" >/dev/null; then
  windows=$build/tidy-windows
  env -u CXXFLAGS -u CPPFLAGS -u LDFLAGS cmake -S "$src" -B "$windows" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  extra=(--extra-arg=--target=x86_64-w64-mingw32)
  while IFS= read -r dir; do
    case $dir in
      */include/c++*|*/x86_64-w64-mingw32/include) extra+=("--extra-arg=-isystem$dir") ;;
    esac
  done < <(echo | "$mingw" -std=c++20 -E -x c++ - -v 2>&1 | sed -n 's/^ \(\/.*\)/\1/p')
  status=0
  clang-tidy -quiet -p "$windows" "${extra[@]}" "$src/support/host_win32.cc" >"$log" 2>&1 || status=$?
  found "$status"
elif [ "${CI:-}" = true ]; then
  echo "FAIL: $mingw is not installed (.ci/run installs mingw-w64)" >&2
  exit 1
else
  echo "note: no $mingw, so host_win32.cc is not checked"
fi

if [ "$failed" != 0 ]; then
  echo "FAIL: clang-tidy found the problems above" >&2
  exit 1
fi
echo "ok: clang-tidy finds nothing"
