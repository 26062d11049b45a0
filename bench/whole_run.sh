#!/usr/bin/env bash
# Times whole tilmor runs beside the honest floor, bench/floor.c (only the
# work a confirmed edit cannot leave out: the same reads, writes, syncs and
# editor start), paired in one run, and prints each ratio.
#
#   bench/whole_run.sh [--runs R] [--dir DIR]... [--journal] [--baseline TILMOR]
#                      [--floor FLOOR] [--editor EDITOR] [TILMOR]
#
# TILMOR defaults to build/release/tilmor, FLOOR and EDITOR to
# tilmor_floor and tilmor_alternate_editor beside it in build/release/bench.
# Cases, each a confirmed edit (answer "o") of a file whose header region is
# 60,000 bytes, by an editor started directly (no shell metacharacter):
#   64 KiB      one line changed, alternating between two texts, so that
#               every run writes the region back
#   1 GiB       the same in a sparse file of 1 GiB, made once
#   CR LF       an edit of 60,000 bytes, 29,990 of them CR LF pairs (T = N),
#               alternating between two texts
#   no change   the editor changes nothing
# tilmor, the floor and a baseline work on files of their own. Each case is
# timed with hyperfine, which takes off the shell's start-up, in rounds of
# ten runs of each program, the order of the programs turned round from one
# round to the next, so that a drift of the machine counts for all; each
# time is the median of the rounds' medians, R runs in all (default 100).
# Without hyperfine the script alternates the programs run by run, timing
# each with date, the shell included. Every case runs in a fresh directory under
# each DIR (default: $TMPDIR or /tmp, and /dev/shm), removed afterwards; the
# writes end in fsync, so DIR's file system is part of what is measured and
# its type is printed. Runs that fail, and a tilmor whose files end up other
# than the floor's, stop the script.
#   --journal   the floor does the rollback journal's work too: a journal
#               written, synced, renamed and its directory synced before the
#               region is written, and removed after the region's sync. Use
#               it once tilmor keeps a journal.
#   --baseline  another tilmor (a build from before a change) timed in the
#               same runs; its ratio to TILMOR is printed.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
runs=100
dirs=()
journal=
tilmor="$src/build/release/tilmor"
floor=
editor=
baseline=
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --dir) dirs+=("$2"); shift 2 ;;
    --journal) journal=--journal; shift ;;
    --baseline) baseline="$2"; shift 2 ;;
    --floor) floor="$2"; shift 2 ;;
    --editor) editor="$2"; shift 2 ;;
    -h|--help) sed -n '2,34p' "$0"; exit 0 ;;
    *) tilmor="$1"; shift ;;
  esac
done
[ ${#dirs[@]} -gt 0 ] || dirs=("${TMPDIR:-/tmp}" /dev/shm)
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
tilmor="$(absolute "$tilmor")"
floor="$(absolute "${floor:-$(dirname "$tilmor")/bench/tilmor_floor}")"
editor="$(absolute "${editor:-$(dirname "$tilmor")/bench/tilmor_alternate_editor}")"
[ -z "$baseline" ] || baseline="$(absolute "$baseline")"
for program in "$tilmor" "$floor" "$editor" ${baseline:+"$baseline"}; do
  [ -x "$program" ] || { echo "whole_run: no program at $program (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
done
# The characters for which tilmor hands the editor's command to the shell.
metacharacters=$'|&;<>()$`\\"\' \t\n*?[#~=%'
if [[ "$editor" == *["$metacharacters"]* ]]; then
  echo "whole_run: $editor would go through the shell; build it under a plainer path" >&2
  exit 1
fi

export LC_ALL=C EDITOR="$editor"
unset VISUAL COMSPEC TILMOR_BENCH_EDIT_A TILMOR_BENCH_EDIT_B

# Makes the files of every case in the current directory: for each program
# (T tilmor, F floor, B baseline) a mapping file per case, and the edits.
# The header region is N = 60000 bytes: the header text, NUL padding, then
# CR LF and the end-of-file mark.
make_files() {
  {
    printf 'CARTE DE MESURE\nOFFSET INDEX: 60000\n'
    for i in $(seq 1 40); do printf 'Ligne %d du cartouche de mesure.\n' "$i"; done
  } >header.txt
  { cat header.txt; head -c $((60000 - 3 - $(stat -c %s header.txt))) /dev/zero; printf '\r\n\032'; } >region
  { cat region; head -c $((65536 - 60000)) /dev/zero | tr '\0' 'I'; } >small.map
  # The header as the editor sees it (CR LF line ends), and with one line changed.
  sed 's/$/\r/' header.txt >plain-a.txt
  sed 's/^CARTE DE MESURE/CARTE DE MESURES/' plain-a.txt >plain-b.txt
  # The marker line, one letter, then CR LF pairs up to 60,000 bytes.
  for letter in A B; do
    { printf 'OFFSET INDEX: 60000\r\n%s' "$letter"; head -c 29989 /dev/zero | tr '\0' '\n' | sed 's/$/\r/'; } \
      >"crlf-$letter.txt"
    [ "$(stat -c %s "crlf-$letter.txt")" = 60000 ] || { echo "whole_run: bad CR LF edit" >&2; exit 1; }
  done
  for who in T F B; do
    for case in 64 CR NO 1G; do cp small.map "$who$case.MAP"; done
    truncate -s 1G "${who}1G.MAP"
  done
  printf 'o\n' >answer
}

names=("64 KiB, one line" "1 GiB sparse, one line" "64 KiB, 29,990 CR LF" "64 KiB, no change")
files=(64 1G CR NO)
edits=("TILMOR_BENCH_EDIT_A=plain-a.txt TILMOR_BENCH_EDIT_B=plain-b.txt"
       "TILMOR_BENCH_EDIT_A=plain-a.txt TILMOR_BENCH_EDIT_B=plain-b.txt"
       "TILMOR_BENCH_EDIT_A=crlf-A.txt TILMOR_BENCH_EDIT_B=crlf-B.txt"
       "")

# The command line of program $1 (T, F or B) for case $2.
command_for() {
  local program
  case "$1" in
    T) program="'$tilmor'" ;;
    F) program="'$floor'${journal:+ $journal}" ;;
    B) program="'$baseline'" ;;
  esac
  echo "${edits[$2]:+${edits[$2]} }$program ${1}${files[$2]}.MAP <answer >/dev/null"
}

# The median, in seconds, of the times in nanoseconds on standard input.
median_ns() { sort -n | awk '{ t[NR] = $1 } END { printf "%.9f", (t[int((NR + 1) / 2)] + t[int(NR / 2) + 1]) / 2e9 }'; }

# Times the programs named by their letters for case $case; sets
# seconds[letter].
time_case() {
  local who round left take named=() reversed=()
  if command -v hyperfine >/dev/null; then
    for who in "$@"; do named+=(-n "$who" "$(command_for "$who" "$case")"); done
    for ((i = ${#named[@]} - 3; i >= 0; i -= 3)); do reversed+=("${named[@]:i:3}"); done
    for who in "$@"; do : >"$who.medians"; done
    # Rounds of at most ten runs, in turn in one order and the other.
    for ((round = 0, left = runs; left > 0; round++, left -= take)); do
      take=$((left < 10 ? left : 10))
      if ((round % 2 == 0)); then set -- "${named[@]}"; else set -- "${reversed[@]}"; fi
      hyperfine --warmup 1 --runs "$take" --style basic --export-csv round.csv "$@" >hyperfine.log 2>&1 ||
        { cat hyperfine.log >&2; exit 1; }
      while IFS=, read -r who _ _ median _; do
        [ "$who" = command ] || echo "$median" >>"$who.medians"
      done <round.csv
    done
    for ((i = 1; i < ${#named[@]}; i += 3)); do
      who="${named[i]}"
      seconds[$who]="$(awk '{ printf "%.0f\n", $1 * 1e9 }' "$who.medians" | median_ns)"
    done
  else
    for who in "$@"; do : >"$who.ns"; done
    for ((round = 0; round < runs; round++)); do
      for who in "$@"; do
        start=$(date +%s%N)
        sh -c "$(command_for "$who" "$case")"
        echo $(($(date +%s%N) - start)) >>"$who.ns"
      done
    done
    for who in "$@"; do seconds[$who]="$(median_ns <"$who.ns")"; done
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v t="$1" 'BEGIN { printf "%.2f ms", t * 1000 }'; }

if command -v hyperfine >/dev/null; then
  how="hyperfine, $runs runs each in alternating rounds of 10, median of the round medians, shell start-up taken off"
else
  how="$runs runs each, alternating, timed with date, shell start-up included"
fi
who_all=(T F)
[ -z "$baseline" ] || who_all+=(B)

for base in "${dirs[@]}"; do
  base="$(cd "$base" && pwd)"
  work="$(mktemp -d "$base/tilmor-bench-XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  make_files
  type="$(stat -f -c %T "$work")"
  mounted="$(findmnt -n -o FSTYPE -T "$work" 2>/dev/null | head -n 1 || true)"
  echo "Whole runs in $base (file system: $type${mounted:+, mounted as $mounted}); $how${journal:+; floor with journal}"
  echo
  if [ -z "$baseline" ]; then
    echo "| Case | tilmor | floor | tilmor / floor |"
    echo "|---|---:|---:|---:|"
  else
    echo "| Case | tilmor | floor | tilmor / floor | baseline | baseline / tilmor |"
    echo "|---|---:|---:|---:|---:|---:|"
  fi
  declare -A seconds=()
  tilmor_seconds=()
  for case in "${!names[@]}"; do
    # Each program must do its whole job before it is timed: a run that
    # stopped early would only look fast.
    for who in "${who_all[@]}"; do
      sh -c "$(command_for "$who" "$case")" ||
        { echo "whole_run: $who on '${names[$case]}' failed: $(command_for "$who" "$case")" >&2; exit 1; }
    done
    time_case "${who_all[@]}"
    # After as many runs as the floor, tilmor's files must be the floor's.
    for who in "${who_all[@]}"; do
      for made in MAP TEP; do
        cmp -s "F${files[$case]}.$made" "$who${files[$case]}.$made" ||
          { echo "whole_run: $who${files[$case]}.$made differs from the floor's on '${names[$case]}'" >&2; exit 1; }
      done
    done
    line="| ${names[$case]} | $(ms "${seconds[T]}") | $(ms "${seconds[F]}") | $(ratio "${seconds[T]}" "${seconds[F]}") |"
    [ -z "$baseline" ] || line+=" $(ms "${seconds[B]}") | $(ratio "${seconds[B]}" "${seconds[T]}") |"
    echo "$line"
    tilmor_seconds[case]="${seconds[T]}"
  done
  echo
  echo "tilmor, 1 GiB sparse / 64 KiB: $(ratio "${tilmor_seconds[1]}" "${tilmor_seconds[0]}");" \
    "29,990 CR LF / one line: $(ratio "${tilmor_seconds[2]}" "${tilmor_seconds[0]}")"
  echo
  cd /
  rm -rf "$work"
  trap - EXIT
done
