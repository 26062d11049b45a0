#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures, builds and tests one preset of the source tree in its own build
# directory, as the README's test command does for `check`.
#
#   tools/run-preset.sh PRESET
#
# The build uses CMAKE_BUILD_PARALLEL_LEVEL jobs, 4 when it is not set.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:?usage: tools/run-preset.sh PRESET}
cd "$src"
# Flags meant for the build that runs this (sanitizers, say) are not for it.
unset CXXFLAGS CPPFLAGS LDFLAGS
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" >"build/$preset/build.log" 2>&1 || {
  cat "build/$preset/build.log"
  echo "FAIL: building the $preset preset (log: build/$preset/build.log)" >&2
  exit 1
}
ctest --preset "$preset"
