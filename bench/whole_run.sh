#!/usr/bin/env bash
# Times complete tilmor runs and prints a table of medians, each beside the
# floor: the same process started with nothing to do (no argument, so it
# prints the usage text and ends). Every run goes through the whole job with
# a no-op editor and the answer "o" on standard input.
#
#   bench/whole_run.sh [--runs R] [--dir DIR] [path/to/tilmor]
#
# The binary defaults to build/release/tilmor. The mapping files are made in
# a fresh directory under DIR (default: $TMPDIR or /tmp), which is removed
# afterwards; the write-back ends in fsync, so the file system under DIR is
# part of what is measured. Each case runs R times (default 50), timed by
# hyperfine when it is installed and by the script itself otherwise.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
runs=50
base="${TMPDIR:-/tmp}"
tilmor="$src/build/release/tilmor"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --dir) base="$2"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) tilmor="$1"; shift ;;
  esac
done
tilmor="$(cd "$(dirname "$tilmor")" && pwd)/$(basename "$tilmor")"
[ -x "$tilmor" ] || { echo "whole_run: no tilmor at $tilmor (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }

work="$(mktemp -d "$base/tilmor-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

# One header region of N = 60000 bytes, the largest there is: the header
# text, NUL padding, then CR LF and the end-of-file mark.
make_region() {
  {
    printf 'CARTE DE MESURE\nOFFSET INDEX: 60000\n'
    for i in $(seq 1 40); do printf 'Ligne %d du cartouche de mesure.\n' "$i"; done
  } >header.txt
  head -c $((60000 - 3 - $(stat -c %s header.txt))) /dev/zero >padding
  cat header.txt padding
  printf '\r\n\032'
  rm -f header.txt padding
}
make_region >region
# 64 KiB, and 1 GiB of which all but the first 64 KiB is a hole.
{ cat region; head -c $((65536 - 60000)) /dev/zero | tr '\0' 'I'; } >SMALL.MAP
cp SMALL.MAP HUGE.MAP
truncate -s 1G HUGE.MAP
# The edit for the CR LF case: the whole region as 30,000 CR LF pairs
# (60,000 bytes, as large as an edit may be), which the write-back turns
# into 30,000 line feeds. Its run starts each time from a fresh copy of the
# 64 KiB file, since the edit leaves no index offset for the next run.
head -c 30000 /dev/zero | tr '\0' '\n' | sed 's/$/\r/' | head -c 60000 >crlf-edit.txt
[ "$(stat -c %s crlf-edit.txt)" = 60000 ] || { echo "whole_run: bad CR LF edit" >&2; exit 1; }
cp SMALL.MAP BASE.MAP
printf 'o\n' >answer

# An editor that is a program of its own, as the cp of the CR LF case is,
# and not the shell's built-in true.
EDITOR="$(type -P true)"
export LC_ALL=C EDITOR
unset VISUAL COMSPEC
names=("floor: no argument" "64 KiB, no-op edit" "1 GiB sparse, no-op edit" "64 KiB, edit leaving 30,000 CR LF")
commands=(
  "'$tilmor'"
  "'$tilmor' SMALL.MAP <answer"
  "'$tilmor' HUGE.MAP <answer"
  "EDITOR='cp $work/crlf-edit.txt' '$tilmor' CRLF.MAP <answer"
)
prepares=(true true true "cp BASE.MAP CRLF.MAP")
statuses=(2 0 0 0)

# Each case must do its whole job before it is timed: a run that stopped
# early would only look fast.
for i in "${!commands[@]}"; do
  sh -c "${prepares[$i]}"
  set +e
  sh -c "${commands[$i]}" >/dev/null 2>&1
  status=$?
  set -e
  if [ "$status" != "${statuses[$i]}" ]; then
    echo "whole_run: '${names[$i]}' ended with status $status, not ${statuses[$i]}" >&2
    exit 1
  fi
done

medians=()
if command -v hyperfine >/dev/null; then
  args=()
  for i in "${!commands[@]}"; do args+=(--prepare "${prepares[$i]}" "${commands[$i]}"); done
  # The floor ends with status 2 on purpose; the others were checked above.
  hyperfine --ignore-failure --warmup 3 --runs "$runs" --style basic --export-csv times.csv \
    "${args[@]}" >hyperfine.log 2>&1 || { cat hyperfine.log >&2; exit 1; }
  while IFS=, read -r _ _ _ median _; do medians+=("$median"); done < <(tail -n +2 times.csv)
  how="hyperfine, $runs runs each, shell start-up subtracted"
else
  for i in "${!commands[@]}"; do
    times=()
    for _ in $(seq 1 "$runs"); do
      sh -c "${prepares[$i]}"
      start=$(date +%s%N)
      sh -c "${commands[$i]}" >/dev/null 2>&1 || true
      end=$(date +%s%N)
      times+=($((end - start)))
    done
    median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
    medians+=("$(awk -v ns="$median" 'BEGIN { printf "%.9f", ns / 1e9 }')")
  done
  how="$runs runs each, timed with date, shell start-up included"
fi

echo "Whole runs of $(basename "$tilmor") ($how)"
echo
echo "| Case | Median | Ratio to floor |"
echo "|---|---:|---:|"
for i in "${!names[@]}"; do
  awk -v name="${names[$i]}" -v t="${medians[$i]}" -v floor="${medians[0]}" \
    'BEGIN { printf "| %s | %.2f ms | %.1f |\n", name, t * 1000, t / floor }'
done
