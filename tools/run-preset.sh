#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures, builds and tests one preset of the source tree in its own build
# directory, as the README's test command does for `check`.
#
#   tools/run-preset.sh PRESET
#
# The build runs as many jobs as the preset's generator (Ninja) chooses, one
# per CPU and a few more, or CMAKE_BUILD_PARALLEL_LEVEL when that is set.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:?usage: tools/run-preset.sh PRESET}
cd "$src"
# Flags meant for the build that runs this (sanitizers, say) are not for it.
unset CXXFLAGS CPPFLAGS LDFLAGS
# A directory configured by another generator than the presets' (Ninja) is
# configured afresh: CMake would refuse it.
cache="build/$preset/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
  rm -rf "$cache" "build/$preset/CMakeFiles"
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" >"build/$preset/build.log" 2>&1 || {
  cat "build/$preset/build.log"
  echo "FAIL: building the $preset preset (log: build/$preset/build.log)" >&2
  exit 1
}
ctest --preset "$preset"
