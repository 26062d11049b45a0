#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang (the `fuzz` preset) and runs each one
# for a bounded time on a working copy of the seed corpus in fuzz/corpus.
#
#   fuzz/run.sh [--seconds S] [--build-dir DIR] [target...]
#
# S is the time for each target (default 60); the targets are load_fuzzer,
# replace_all_fuzzer, backup_name_fuzzer and journal_fuzzer (default: all). The corpus
# that grows during a run is kept in DIR/corpus, so a later run goes on from
# it; a crashing input is saved in DIR/artifacts and the script fails.
# Exits with 77 when clang or libFuzzer is not there.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
seconds=60
build="$src/build/fuzz"
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(load_fuzzer replace_all_fuzzer backup_name_fuzzer journal_fuzzer)

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found; skipping" >&2
  exit 77
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cc"
if ! clang++ -fsanitize=fuzzer "$probe/p.cc" -o "$probe/p" 2>/dev/null; then
  echo "fuzz: clang++ cannot link libFuzzer (Debian: libclang-rt-14-dev); skipping" >&2
  exit 77
fi

# A directory configured by another generator than the presets' (Ninja) is
# configured afresh, the corpus kept: CMake would refuse it.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake --preset fuzz -S "$src" -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}" >/dev/null

# Seeds for the load at the sizes where its rules change, made here rather
# than kept in the repository: 65,279 bytes (loaded whole), 65,280 (the
# buffer's size) and 65,281 (loaded short), each with the marker near the end.
generated="$build/generated-seeds/load_fuzzer"
mkdir -p "$generated"
for size in 65279 65280 65281; do
  {
    head -c $((size - 40)) /dev/zero | tr '\0' 'x'
    printf 'OFFSET INDEX: 4000\n'
    head -c 21 /dev/zero | tr '\0' 'y'
  } >"$generated/size-$size"
done

status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$src/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
  [ ! -d "$build/generated-seeds/$target" ] || cp -n "$build/generated-seeds/$target/"* "$corpus/"
  max_len=4096
  [ "$target" != load_fuzzer ] || max_len=66000
  [ "$target" != journal_fuzzer ] || max_len=9000
  # The recovery says on standard error what it did with each journal.
  quiet=()
  [ "$target" != journal_fuzzer ] || quiet=(-close_fd_mask=2)
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/fuzz/$target" "${quiet[@]}" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" \
      >"$build/$target.log" 2>&1; then
    echo "fuzz: $target FAILED; input saved in $artifacts; log: $build/$target.log" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
  else
    grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units)' "$build/$target.log" | tail -n 2 || true
  fi
done
exit $status
