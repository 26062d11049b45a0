#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the write-back journal costs a whole confirmed run: the same edit of
# the largest header region (N = 60000, so a journal of about 120 KB),
# timed with and without the journal, side by side in one hyperfine run.
#
#   bench/journal_cost.sh [--rounds K] [--runs R] [--dir DIR] [path/to/tilmor]
#
# The binary defaults to build/release/tilmor. "Without" is the same binary
# in a directory where no journal can be made (a directory stands at the
# journal's temporary name), so it writes back in place as it does when
# the journal's directory is not writable, and says so on standard error.
# In each of K rounds (default 10) both cases run R times (default 20), each
# run on a fresh copy of the mapping file, in a fresh directory under DIR
# (default: $TMPDIR or /tmp), removed afterwards; the syncs make the file
# system under DIR part of what is measured. Prints each round's medians and
# their ratio, then the median of the ratios.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
rounds=10
runs=20
base="${TMPDIR:-/tmp}"
tilmor="$src/build/release/tilmor"
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --dir) base="$2"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) tilmor="$1"; shift ;;
  esac
done
tilmor="$(cd "$(dirname "$tilmor")" && pwd)/$(basename "$tilmor")"
[ -x "$tilmor" ] || { echo "journal_cost: no tilmor at $tilmor (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "journal_cost: hyperfine is not installed" >&2; exit 1; }

work="$(mktemp -d "$base/tilmor-journal-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

# A 64 KiB mapping file whose region is the largest there is, and an edit
# that changes all of that region, so that every run writes it.
{
  printf 'CARTE DE MESURE\nOFFSET INDEX: 60000\n'
  for i in $(seq 1 40); do printf 'Ligne %d du cartouche de mesure.\n' "$i"; done
} >header.txt
{
  cat header.txt
  head -c $((60000 - 3 - $(stat -c %s header.txt))) /dev/zero
  printf '\r\n\032'
  head -c $((65536 - 60000)) /dev/zero | tr '\0' 'I'
} >ORIGINAL.MAP
{
  printf 'CARTE MODIFIEE\r\nOFFSET INDEX: 60000\r\n'
  head -c 59000 /dev/zero | tr '\0' 'm'
} >edit.txt
printf 'o\n' >answer

mkdir with without
cp ORIGINAL.MAP with/ZONE.MAP
cp ORIGINAL.MAP without/ZONE.MAP
# cp onto an existing file keeps its inode, and so the journal's name.
mkdir "without/TILMOR-$(printf %X "$(stat -c %i without/ZONE.MAP)").JNT"

run() {  # DIR: one confirmed edit of DIR/ZONE.MAP
  (cd "$work/$1" && EDITOR="cp $work/edit.txt" "$tilmor" ZONE.MAP <"$work/answer" >/dev/null 2>"$work/$1.err")
}

# Both cases must do the whole job before they are timed.
for dir in with without; do
  run "$dir" || { echo "journal_cost: the run $dir the journal failed" >&2; cat "$dir.err" >&2; exit 1; }
  cmp -s ORIGINAL.MAP "$dir/ZONE.MAP" && { echo "journal_cost: nothing written $dir the journal" >&2; exit 1; }
  cp "$dir/ZONE.MAP" "$dir.expected"
done
cmp -s with.expected without.expected || { echo "journal_cost: the two cases wrote different bytes" >&2; exit 1; }
[ ! -s with.err ] || { echo "journal_cost: the run with the journal said:" >&2; cat with.err >&2; exit 1; }
grep -q 'this write-back has no journal' without.err || { echo "journal_cost: the run without made a journal" >&2; exit 1; }
for left in with/TILMOR-*; do
  [ ! -e "$left" ] || { echo "journal_cost: left behind: $left" >&2; exit 1; }
done

# hyperfine times one command's runs, then the other's; on a busy machine the
# load drifts between the two blocks. So the pair is timed in rounds, and
# what counts is the median of each round's ratio.
ratios=()
for round in $(seq 1 "$rounds"); do
  hyperfine --runs "$runs" --warmup 2 --export-json "$work/round-$round.json" --style basic \
    --prepare "cp $work/ORIGINAL.MAP $work/with/ZONE.MAP && cp $work/ORIGINAL.MAP $work/without/ZONE.MAP" \
    -n 'with the journal' "cd $work/with && EDITOR='cp $work/edit.txt' $tilmor ZONE.MAP <$work/answer >/dev/null 2>&1" \
    -n 'without' "cd $work/without && EDITOR='cp $work/edit.txt' $tilmor ZONE.MAP <$work/answer >/dev/null 2>&1" \
    >"$work/round-$round.txt"
  # The medians, in the order of the commands above.
  medians=$(grep -o '"median": *[0-9.e+-]*' "$work/round-$round.json" | sed 's/.*: *//')
  with=$(echo "$medians" | sed -n 1p)
  without=$(echo "$medians" | sed -n 2p)
  ratio=$(awk -v w="$with" -v wo="$without" 'BEGIN { printf "%.3f", w / wo }')
  ratios+=("$ratio")
  awk -v r="$round" -v w="$with" -v wo="$without" -v q="$ratio" \
    'BEGIN { printf "round %2d: median with the journal %6.2f ms, without %6.2f ms, ratio %s\n", r, w * 1000, wo * 1000, q }'
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "median ratio over %d rounds: %.2f (lowest %.2f, highest %.2f)\n", NR, m, v[1], v[NR]
}'
