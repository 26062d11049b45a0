#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times whole tilmor runs beside the honest floor, bench/floor.c (only the
# work a confirmed edit cannot leave out: the same reads, writes, syncs and
# editor start; the locks on the file and on the current directory, which
# keep a second run off both; the look for an interrupted run's journal,
# which every run must make before it loads; and the check, just before the
# write, that no other program changed the file meanwhile), paired run by
# run, and prints each ratio.
#
#   bench/whole_run.sh [--runs R] [--dir DIR]... [--journal] [--baseline TILMOR]
#                      [--bench-dir DIR] [TILMOR]
#
# TILMOR defaults to build/release/tilmor; the floor, its editor and the
# timer (tilmor_floor, tilmor_alternate_editor, tilmor_pair_timer) are taken
# from --bench-dir, by default build/release/bench.
# Cases, each a confirmed edit (answer "o") of a file whose header region is
# 60,000 bytes, by an editor started directly (no shell metacharacter):
#   64 KiB      one line changed, alternating between two texts, so that
#               every run writes the region back
#   1 GiB       the same in a sparse file of 1 GiB, made once
#   CR LF       an edit of 60,000 bytes, 29,990 of them CR LF pairs (T = N),
#               alternating between two texts
#   no change   the editor changes nothing
# tilmor, the floor and a baseline work on files of their own. The timer runs
# every program on every case in turn, R rounds (default 100) after two of
# warm-up, each started without a shell; a time is the median of a
# program's runs, a ratio the median over the rounds of the two times of
# one round, so that a drift of a shared machine counts for both. Every case runs in a fresh directory under each
# DIR (default: $TMPDIR or /tmp, and /dev/shm), removed afterwards; the
# writes end in fsync, so DIR's file system is part of what is measured and
# its type is printed. A run that fails, or a tilmor whose files end up other
# than the floor's, stops the script.
#   --journal   the floor does the rollback journal's work too: a journal
#               written, synced, renamed and its directory synced before the
#               region is written, and removed after the region's sync. Use
#               it: tilmor keeps a journal, so only with it is the floor honest.
#   --baseline  another tilmor (a build from before a change) timed in the
#               same rounds; its ratio to TILMOR is printed.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
runs=100
dirs=()
journal=()
tilmor="$src/build/release/tilmor"
bench=
baseline=
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --dir) dirs+=("$2"); shift 2 ;;
    --journal) journal=(--journal); shift ;;
    --baseline) baseline="$2"; shift 2 ;;
    --bench-dir) bench="$2"; shift 2 ;;
    -h|--help) sed -n '2,38p' "$0"; exit 0 ;;
    *) tilmor="$1"; shift ;;
  esac
done
[ ${#dirs[@]} -gt 0 ] || dirs=("${TMPDIR:-/tmp}" /dev/shm)
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
tilmor="$(absolute "$tilmor")"
bench="$(cd "${bench:-$(dirname "$tilmor")/bench}" && pwd)"
floor="$bench/tilmor_floor"
editor="$bench/tilmor_alternate_editor"
timer="$bench/tilmor_pair_timer"
[ -z "$baseline" ] || baseline="$(absolute "$baseline")"
for program in "$tilmor" "$floor" "$editor" "$timer" ${baseline:+"$baseline"}; do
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
    for file in 64 CR NO 1G; do cp small.map "$who$file.MAP"; done
    truncate -s 1G "${who}1G.MAP"
  done
  printf 'o\n' >answer
}

names=("64 KiB, one line" "1 GiB sparse, one line" "64 KiB, 29,990 CR LF" "64 KiB, no change")
files=(64 1G CR NO)
edit_a=(plain-a.txt plain-a.txt crlf-A.txt "")
edit_b=(plain-b.txt plain-b.txt crlf-B.txt "")

# The timer's command line: every program on every case, so that all of
# them run side by side in each round. Column c * ${#who_all[@]} + w + 1 of
# its output is program who_all[w] on case c.
timer_commands() {
  local case who
  for case in "${!names[@]}"; do
    for who in "${who_all[@]}"; do
      printf '%s\0' --
      [ -z "${edit_a[case]}" ] ||
        printf '%s\0' "TILMOR_BENCH_EDIT_A=${edit_a[case]}" "TILMOR_BENCH_EDIT_B=${edit_b[case]}"
      case "$who" in
        T) printf '%s\0' "$tilmor" ;;
        F) printf '%s\0' "$floor" "${journal[@]}" ;;
        B) printf '%s\0' "$baseline" ;;
      esac
      printf '%s\0' "$who${files[case]}.MAP"
    done
  done
}

# The column of program $1 (a letter) on case $2 in the timer's output.
column() {
  local w
  for w in "${!who_all[@]}"; do [ "${who_all[w]}" != "$1" ] || echo $(($2 * ${#who_all[@]} + w + 1)); done
}

# The median of the values on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.9g", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'; }
# The median time of program $1 on case $2, in milliseconds.
time_of() { awk -v i="$(column "$1" "$2")" '{ print $i / 1e6 }' timings | median; }
# The median over the rounds of (program $1 on case $2) / (program $3 on case $4).
ratio_of() {
  awk -v i="$(column "$1" "$2")" -v j="$(column "$3" "$4")" '{ print $i / $j }' timings | median
}
two() { printf '%.2f' "$1"; }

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
  echo "Whole runs in $base (file system: $type${mounted:+, mounted as $mounted});" \
    "$runs paired rounds${journal[*]:+; floor with journal}"
  echo
  if [ -z "$baseline" ]; then
    echo "| Case | tilmor | floor | tilmor / floor |"
    echo "|---|---:|---:|---:|"
  else
    echo "| Case | tilmor | floor | tilmor / floor | baseline | baseline / tilmor |"
    echo "|---|---:|---:|---:|---:|---:|"
  fi
  mapfile -d '' commands < <(timer_commands)
  "$timer" "$runs" answer "${commands[@]}" >timings || { echo "whole_run: a run failed" >&2; exit 1; }
  for case in "${!names[@]}"; do
    # After as many runs as the floor, tilmor's files must be the floor's.
    for who in "${who_all[@]}"; do
      for made in MAP TEP; do
        cmp -s "F${files[case]}.$made" "$who${files[case]}.$made" ||
          { echo "whole_run: $who${files[case]}.$made differs from the floor's on '${names[case]}'" >&2; exit 1; }
      done
    done
    line="| ${names[case]} | $(two "$(time_of T "$case")") ms | $(two "$(time_of F "$case")") ms"
    line+=" | $(two "$(ratio_of T "$case" F "$case")") |"
    [ -z "$baseline" ] || line+=" $(two "$(time_of B "$case")") ms | $(two "$(ratio_of B "$case" T "$case")") |"
    echo "$line"
  done
  echo
  echo "tilmor, 1 GiB sparse / 64 KiB: $(two "$(ratio_of T 1 T 0)");" \
    "29,990 CR LF / one line: $(two "$(ratio_of T 2 T 0)")"
  echo
  cd /
  rm -rf "$work"
  trap - EXIT
done
