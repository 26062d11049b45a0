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
#                      [--n N] [--bench-dir DIR] [TILMOR]
#
# TILMOR defaults to build/release/tilmor; the floor, its editor and the
# timer (tilmor_floor, tilmor_alternate_editor, tilmor_pair_timer) are taken
# from --bench-dir, by default build/release/bench.
# Cases, each a confirmed edit (answer "o") by an editor started directly
# (no shell metacharacter), of a 64 KiB file unless said otherwise:
#   one line    one line of the header changed, alternating between two
#               texts, so that every run writes the region back; at N =
#               60,000 and at N = 4,000 (N the header region's length), each
#               under LC_ALL=C, C.UTF-8 and a French UTF-8 locale (the
#               system's, or one made with localedef in a scratch LOCPATH;
#               the row is left out when neither can be had). Under UTF-8
#               tilmor hands the editor TILMOR.TMP in UTF-8, and the floor
#               (--utf8) converts the same bytes both ways.
#   1 GiB       one line changed in a sparse file of 1 GiB, made once
#   CR LF       an edit of 60,000 bytes, 29,990 of them CR LF pairs (T = N),
#               alternating between two texts
#   no change   the editor changes nothing
# The rows below the first are at N = 60,000 under LC_ALL=C. Each locale row
# also gives tilmor's time over its own under C at the same N, and a control
# times tilmor against itself (two columns of the same binary on the same
# case), which shows how far a ratio of 1 may stray on this machine.
# tilmor, the floor and a baseline work on files of their own. The timer runs
# every program on every case in turn, R rounds (default 100) after two of
# warm-up, each started without a shell; a time is the median of a
# program's runs, a ratio the median over the rounds of the two times of
# one round, so that a drift of a shared machine counts for both. Every case
# runs in a fresh directory under each DIR (default: $TMPDIR or /tmp, and
# /dev/shm), removed afterwards; the writes end in fsync, so DIR's file
# system is part of what is measured and its type is printed. A run that
# fails, or a tilmor whose files end up other than the floor's, stops the
# script.
#   --journal   the floor does the rollback journal's work too: a journal
#               made with no name (O_TMPFILE), written, synced, named by
#               linkat and its directory synced before the region is
#               written, and removed after the region's sync. Use
#               it: tilmor keeps a journal, so only with it is the floor honest.
#   --baseline  another tilmor (a build from before a change) timed in the
#               same rounds; its ratio to TILMOR is printed.
#   --n N       only the one-line rows at N = 60000 or 4000, so that a round
#               is short and a row is timed among fewer neighbours: for a
#               second look at one row of the full table.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
runs=100
dirs=()
journal=()
tilmor="$src/build/release/tilmor"
bench=
baseline=
only_n=
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --dir) dirs+=("$2"); shift 2 ;;
    --journal) journal=(--journal); shift ;;
    --baseline) baseline="$2"; shift 2 ;;
    --n) only_n="$2"; shift 2 ;;
    --bench-dir) bench="$2"; shift 2 ;;
    -h|--help) sed -n '2,54p' "$0"; exit 0 ;;
    *) tilmor="$1"; shift ;;
  esac
done
case "$only_n" in
  "" | 60000 | 4000) ;;
  *) echo "whole_run: --n takes 60000 or 4000" >&2; exit 2 ;;
esac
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

# Every program gets its locale from its own LC_ALL (and LOCPATH) below: the
# timer takes a program's variables out of the environment after its run.
unset LANG LANGUAGE LOCPATH LC_CTYPE LC_MESSAGES LC_COLLATE LC_NUMERIC LC_TIME LC_MONETARY LC_ALL
export EDITOR="$editor"
unset VISUAL COMSPEC TILMOR_BENCH_EDIT_A TILMOR_BENCH_EDIT_B

# A French UTF-8 locale: the system's if it has one, else one made with
# localedef into a scratch LOCPATH (removed at the end). Left empty when
# neither works, and the French rows are left out.
french=
french_path=
locales=$(mktemp -d "${TMPDIR:-/tmp}/tilmor-bench-locales-XXXXXX")
trap 'rm -rf "$locales"' EXIT
french=$(locale -a 2>/dev/null | grep -i -m 1 -E '^fr_FR\.utf-?8$' || true)
if [ -z "$french" ] && command -v localedef >/dev/null &&
   localedef -i fr_FR -f UTF-8 "$locales/fr_FR.UTF-8" >/dev/null 2>&1; then
  french=fr_FR.UTF-8
  french_path=$locales
fi
utf8=$(locale -a 2>/dev/null | grep -i -m 1 -E '^C\.utf-?8$' || true)

# The header text of region length $1, with code page 850 letters in it.
header_text() {
  printf 'CARTE DE MESURE\nOFFSET INDEX: %d\n' "$1"
  for i in $(seq 1 40); do printf 'Ligne %d du cartouche de mesure, relev\202e.\n' "$i"; done
}

# Makes the files of every case in the current directory: for each program
# (T tilmor, F floor, B baseline, S tilmor again for the control) a mapping
# file per case, and the edits. A header region of N bytes is the header
# text, NUL padding, then CR LF and the end-of-file mark.
make_files() {
  local n who file
  for n in 60000 4000; do
    header_text "$n" >"header-$n.txt"
    { cat "header-$n.txt"; head -c $((n - 3 - $(stat -c %s "header-$n.txt"))) /dev/zero; printf '\r\n\032'; } >"region-$n"
    { cat "region-$n"; head -c $((65536 - n)) /dev/zero | tr '\0' 'I'; } >"small-$n.map"
    # The header as the editor sees it (CR LF line ends), with one line
    # changed, in code page 850 and in UTF-8.
    sed 's/$/\r/' "header-$n.txt" >"plain-a-$n.txt"
    sed 's/^CARTE DE MESURE/CARTE DE MESURES/' "plain-a-$n.txt" >"plain-b-$n.txt"
    for edit in a b; do iconv -f CP850 -t UTF-8 "plain-$edit-$n.txt" >"utf8-$edit-$n.txt"; done
  done
  # The marker line, one letter, then CR LF pairs up to 60,000 bytes.
  for letter in A B; do
    { printf 'OFFSET INDEX: 60000\r\n%s' "$letter"; head -c 29989 /dev/zero | tr '\0' '\n' | sed 's/$/\r/'; } \
      >"crlf-$letter.txt"
    [ "$(stat -c %s "crlf-$letter.txt")" = 60000 ] || { echo "whole_run: bad CR LF edit" >&2; exit 1; }
  done
  for who in T F B S; do
    for file in "${files[@]}"; do cp "small-${region_of[$file]}.map" "$who$file.MAP"; done
    [ -n "$only_n" ] || truncate -s 1G "${who}1G.MAP"
  done
  printf 'o\n' >answer
}

# The cases: a name, the file's name, the edits, the locale and its LOCPATH,
# the length of the header region, and the C case of the same N (for the
# locale rows' second ratio).
names=() files=() edit_a=() edit_b=() locale_of=() path_of=() n_of=() c_case=()
declare -A region_of=()
add_case() {
  names+=("$1") files+=("$2") edit_a+=("$3") edit_b+=("$4") locale_of+=("$5") path_of+=("$6") n_of+=("$7")
  region_of[$2]=$7
}
c_of_n=()
for n in 60000 4000; do
  [ -z "$only_n" ] || [ "$n" = "$only_n" ] || continue
  label=$([ "$n" = 60000 ] && echo "60,000" || echo "4,000")
  c_of_n[n]=${#names[@]}
  add_case "one line, N = $label, C" "L$n" "plain-a-$n.txt" "plain-b-$n.txt" C "" "$n"
  if [ -n "$utf8" ]; then
    add_case "one line, N = $label, $utf8" "U$n" "utf8-a-$n.txt" "utf8-b-$n.txt" "$utf8" "" "$n"
  fi
  if [ -n "$french" ]; then
    add_case "one line, N = $label, $french" "R$n" "utf8-a-$n.txt" "utf8-b-$n.txt" "$french" "$french_path" "$n"
  fi
done
if [ -z "$only_n" ]; then
  add_case "1 GiB sparse, one line" 1G plain-a-60000.txt plain-b-60000.txt C "" 60000
  add_case "29,990 CR LF" CR crlf-A.txt crlf-B.txt C "" 60000
  add_case "no change" NO "" "" C "" 60000
fi
for c in "${!names[@]}"; do c_case+=("${c_of_n[${n_of[c]}]}"); done
# The control: the same binary as a second column, on the C cases of each N.
control_cases=("${c_of_n[@]}")

# The timer's command line, every program on every case, so that all of them
# run side by side in each round; column["WHO CASE"] is the column of the
# timer's output that holds program WHO on case CASE.
declare -A column=()
commands=()
add_command() {
  local who=$1 case=$2
  column["$who $case"]=$((${#column[@]} + 1))
  commands+=(-- "LC_ALL=${locale_of[case]}")
  [ -z "${path_of[case]}" ] || commands+=("LOCPATH=${path_of[case]}")
  [ -z "${edit_a[case]}" ] || commands+=("TILMOR_BENCH_EDIT_A=${edit_a[case]}" "TILMOR_BENCH_EDIT_B=${edit_b[case]}")
  case "$who" in
    T | S) commands+=("$tilmor") ;;
    F) commands+=("$floor" "${journal[@]}") ;;
    B) commands+=("$baseline") ;;
  esac
  [ "$who" != F ] || [ "${locale_of[case]}" = C ] || commands+=(--utf8)
  commands+=("$who${files[case]}.MAP")
}
who_all=(T F)
[ -z "$baseline" ] || who_all+=(B)
for case in "${!names[@]}"; do
  for who in "${who_all[@]}"; do add_command "$who" "$case"; done
done
for case in "${control_cases[@]}"; do add_command S "$case"; done

# The index of the case whose file is $1.
index_of() {
  local c
  for c in "${!files[@]}"; do [ "${files[c]}" != "$1" ] || echo "$c"; done
}

# The median of the values on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.9g", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'; }
# The median time of program $1 on case $2, in milliseconds.
time_of() { awk -v i="${column["$1 $2"]}" '{ print $i / 1e6 }' timings | median; }
# The median over the rounds of (program $1 on case $2) / (program $3 on case $4).
ratio_of() {
  awk -v i="${column["$1 $2"]}" -v j="${column["$3 $4"]}" '{ print $i / $j }' timings | median
}
two() { printf '%.2f' "$1"; }

for base in "${dirs[@]}"; do
  base="$(cd "$base" && pwd)"
  work="$(mktemp -d "$base/tilmor-bench-XXXXXX")"
  trap 'rm -rf "$work" "$locales"' EXIT
  cd "$work"
  make_files
  type="$(stat -f -c %T "$work")"
  mounted="$(findmnt -n -o FSTYPE -T "$work" 2>/dev/null | head -n 1 || true)"
  echo "Whole runs in $base (file system: $type${mounted:+, mounted as $mounted});" \
    "$runs paired rounds${journal[*]:+; floor with journal}"
  [ -n "$french" ] || echo "(no French UTF-8 locale, and localedef could not make one: its rows are left out)"
  echo
  if [ -z "$baseline" ]; then
    echo "| Case | tilmor | floor | tilmor / floor | tilmor / tilmor under C |"
    echo "|---|---:|---:|---:|---:|"
  else
    echo "| Case | tilmor | floor | tilmor / floor | tilmor / tilmor under C | baseline | baseline / tilmor |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
  fi
  "$timer" "$runs" answer "${commands[@]}" >timings || { echo "whole_run: a run failed" >&2; exit 1; }
  for case in "${!names[@]}"; do
    # After as many runs as the floor, tilmor's files must be the floor's.
    for who in "${who_all[@]}" S; do
      [ -n "${column["$who $case"]:-}" ] || continue
      for made in MAP TEP; do
        # A run that writes nothing makes no backup: then neither has one. A
        # baseline from before tilmor kept its backup through such runs made
        # one at every run: its backup is not compared.
        [ "$who $made" != "B TEP" ] || continue
        { [ ! -e "F${files[case]}.$made" ] && [ ! -e "$who${files[case]}.$made" ]; } ||
          cmp -s "F${files[case]}.$made" "$who${files[case]}.$made" ||
          { echo "whole_run: $who${files[case]}.$made differs from the floor's on '${names[case]}'" >&2; exit 1; }
      done
    done
    line="| ${names[case]} | $(two "$(time_of T "$case")") ms | $(two "$(time_of F "$case")") ms"
    line+=" | $(two "$(ratio_of T "$case" F "$case")") |"
    if [ "${locale_of[case]}" = C ]; then
      line+=" |"
    else
      line+=" $(two "$(ratio_of T "$case" T "${c_case[case]}")") |"
    fi
    [ -z "$baseline" ] || line+=" $(two "$(time_of B "$case")") ms | $(two "$(ratio_of B "$case" T "$case")") |"
    echo "$line"
  done
  echo
  if [ -z "$only_n" ]; then
    one=${c_of_n[60000]}
    echo "tilmor, 1 GiB sparse / 64 KiB: $(two "$(ratio_of T "$(index_of 1G)" T "$one")");" \
      "29,990 CR LF / one line: $(two "$(ratio_of T "$(index_of CR)" T "$one")");" \
      "N = 60,000 / N = 4,000: $(two "$(ratio_of T "$one" T "${c_of_n[4000]}")")" \
      "(the floor's: $(two "$(ratio_of F "$one" F "${c_of_n[4000]}")"))"
  fi
  control="Control, tilmor / the same tilmor:" separator=" "
  for n in 60000 4000; do
    [ -n "${c_of_n[n]:-}" ] || continue
    control+="$separator$(two "$(ratio_of S "${c_of_n[n]}" T "${c_of_n[n]}")") at N = $([ "$n" = 60000 ] && echo 60,000 || echo 4,000)"
    separator=", "
  done
  echo "$control"
  echo
  cd /
  rm -rf "$work"
  trap 'rm -rf "$locales"' EXIT
done
