#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build, tilmor.exe, under Wine: what only Windows tooling can do.
#
#   tests/windows/wine_test.sh --setup   [--source DIR] [--work DIR]
#   tests/windows/wine_test.sh --cleanup [--work DIR]
#   tests/windows/wine_test.sh [--shared] [--source DIR] [--work DIR] [--exe tilmor.exe]
#
# --setup cross-builds tilmor.exe with MinGW-w64 in WORK/build
# (cmake/mingw-w64-x86_64.cmake), the tests' stand-in editor as
# WORK/bin/EDIT.EXE and their access-list probe as WORK/bin/SECPROBE.EXE,
# makes the Wine prefix WORK/wineprefix (the first time only, which takes a
# while) and leaves one wineserver running for it, which --cleanup stops. CTest runs these two around the Windows rows of the test
# tables (tests/helpers/table.h), which run tilmor.exe through the same prefix.
#
# Without a mode the script runs its own cases, those only a console can show
# or that need a GUI program: after a setup of its own (with --exe, no build)
# and with a server it stops at the end, or, with --shared, on what --setup
# left. Each case runs in a scratch directory under WORK/cases with an editor
# stand-in (EDIT.CMD, or VISUAL/EDITOR) and its answer on standard input.
#
# Exit status: 0 all passed, 1 a failure, 77 skipped because MinGW-w64 or
# Wine is missing (only outside CI: with CI=true a missing tool is a failure).
set -uo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work_dir=
exe=
mode=cases
shared=false
while [ $# -gt 0 ]; do
  case $1 in
    --source) source_dir=$2; shift 2 ;;
    --work) work_dir=$2; shift 2 ;;
    --exe) exe=$2; shift 2 ;;
    --setup) mode=setup; shift ;;
    --cleanup) mode=cleanup; shift ;;
    --shared) shared=true; shift ;;
    *) echo "usage: $0 [--setup | --cleanup | --shared] [--source DIR] [--work DIR] [--exe tilmor.exe]" >&2; exit 2 ;;
  esac
done
work_dir=${work_dir:-$source_dir/build/wine-test}
mkdir -p "$work_dir"
work_dir=$(cd "$work_dir" && pwd)

WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-$(dirname "$WINE")/wineserver}
CXX_WIN=x86_64-w64-mingw32-g++

export WINEPREFIX=$work_dir/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY WAYLAND_DISPLAY VISUAL EDITOR

if [ "$mode" = cleanup ]; then
  if [ -x "$WINESERVER" ]; then "$WINESERVER" -k >/dev/null 2>&1; fi
  exit 0
fi

missing=()
[ -x "$WINE" ] || missing+=("wine64 ($WINE)")
command -v "$CXX_WIN" >/dev/null || missing+=("mingw-w64 ($CXX_WIN)")
if [ -z "$exe" ] && [ "$shared" = false ]; then command -v cmake >/dev/null || missing+=(cmake); fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: missing ${missing[*]}; .ci/run installs mingw-w64 and wine64" >&2
    exit 1
  fi
  echo "SKIP: missing ${missing[*]} (apt-get install mingw-w64 wine64)"
  exit 77
fi

# ---------------------------------------------------------------- build
if [ "$shared" = true ]; then
  exe=${exe:-$work_dir/build/tilmor.exe}
elif [ -z "$exe" ]; then
  echo "== cross-building tilmor.exe in $work_dir/build"
  # Flags meant for the host compiler (sanitizers, say) are not for this one.
  if ! env -u CXXFLAGS -u CPPFLAGS -u LDFLAGS cmake -S "$source_dir" -B "$work_dir/build" \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTILMOR_WERROR=ON >"$work_dir/configure.log" 2>&1 ||
     ! cmake --build "$work_dir/build" >"$work_dir/build.log" 2>&1; then
    cat "$work_dir/configure.log" "$work_dir/build.log" 2>/dev/null
    echo "FAIL: cross-build"
    exit 1
  fi
  exe=$work_dir/build/tilmor.exe
fi
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
[ -f "$exe" ] || { echo "FAIL: no $exe"; exit 1; }

# cross_build SOURCE OUTPUT [FLAGS...]: a program of the tests' own, built
# again only when its source is newer.
cross_build() {
  local source=$1 output=$2
  shift 2
  [ "$output" -nt "$source" ] && return 0
  mkdir -p "$(dirname "$output")"
  if ! "$CXX_WIN" -std=c++20 -O2 -static "$@" "$source" -o "$output.new" 2>"$output.log" ||
     ! mv "$output.new" "$output"; then
    cat "$output.log"
    echo "FAIL: cross-building $(basename "$output")"
    exit 1
  fi
}

# The stand-in editor of the test tables, found by cmd.exe as EDIT.
cross_build "$source_dir/tests/editor/stand_in_editor.cc" "$work_dir/bin/EDIT.EXE"

# What the host makes of access lists (tests/access_list_test.cc), built
# from the host's own source: again whenever that is newer too.
for source in "$source_dir/support/host_win32.cc" "$source_dir/support/host.h"; do
  [ "$source" -nt "$work_dir/bin/SECPROBE.EXE" ] && rm -f "$work_dir/bin/SECPROBE.EXE"
done
cross_build "$source_dir/tests/windows/security_probe.cc" "$work_dir/bin/SECPROBE.EXE" -I"$source_dir"

# A GUI-subsystem editor stand-in that takes its time: the write-back must
# not start before it has ended.
gui_editor=$work_dir/slowedit.exe
cat >"$work_dir/slowedit.cc.new" <<'EOF'
#include <windows.h>
// slowedit FILE: waits 1.5 s, then puts NEW.BIN in place of FILE.
int main(int argc, char** argv) {
  Sleep(1500);
  return argc > 1 && CopyFileA("NEW.BIN", argv[argc - 1], FALSE) ? 0 : 1;
}
EOF
if cmp -s "$work_dir/slowedit.cc.new" "$work_dir/slowedit.cc"; then
  rm "$work_dir/slowedit.cc.new"
else
  mv "$work_dir/slowedit.cc.new" "$work_dir/slowedit.cc"
fi
cross_build "$work_dir/slowedit.cc" "$gui_editor" -mwindows

# ---------------------------------------------------------------- wine
if [ ! -d "$WINEPREFIX/drive_c" ]; then
  echo "== creating the Wine prefix $WINEPREFIX (first run only)"
fi
# One server for all the runs, so that each start is quick. A setup leaves
# it running for the test tables; a run of its own stops it at exit.
# Once the cases have begun, the exit status is theirs: a case appended after
# the summary at the end still counts.
counting=false
stop_server=false
on_exit() {
  local status=$?
  if [ "$counting" = true ]; then
    status=0
    [ "$failures" = 0 ] || status=1
  fi
  [ "$stop_server" = false ] || "$WINESERVER" -k >/dev/null 2>&1
  exit "$status"
}
trap on_exit EXIT
if [ "$shared" = false ]; then
  "$WINESERVER" -p >/dev/null 2>&1
  [ "$mode" = setup ] || stop_server=true
fi
started=$SECONDS
if ! "$WINE" cmd /c exit >"$work_dir/prefix.log" 2>&1; then
  cat "$work_dir/prefix.log"
  echo "FAIL: wine cannot run cmd.exe"
  exit 1
fi
echo "== wine ready in $((SECONDS - started)) s"
[ "$mode" = setup ] && exit 0

# ---------------------------------------------------------------- helpers
failures=0
failed_cases=0
case_name=
case_dir=
passes=0

fail() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

new_case() {
  case_name=$1
  case_dir=$work_dir/cases/$1
  rm -rf "$case_dir"
  mkdir -p "$case_dir"
}

# tilmor ARGS... in the case directory: standard input from ANSWER (a file
# name in the case directory, empty for none), output in OUT and ERR, exit
# status in STATUS. Extra environment through the RUN_ENV array.
RUN_ENV=()
run_tilmor() {
  local answer=$1
  shift
  local input=/dev/null
  [ -n "$answer" ] && input=$case_dir/$answer
  # A run that waits for ever (an editor that never ends) is cut short; the
  # server's stop at the end takes its children with it.
  (cd "$case_dir" && env "${RUN_ENV[@]}" timeout 60 "$WINE" "$exe" "$@" <"$input" >"$case_dir/OUT" 2>"$case_dir/ERR")
  STATUS=$?
  [ "$STATUS" != 124 ] || fail "tilmor.exe $* did not end within 60 s"
  RUN_ENV=()
}

# expect_bytes FILE EXPECTED_FILE WHAT
expect_same() {
  if ! cmp -s "$1" "$2"; then
    fail "$3 differs"
    echo "  expected:"; od -c "$2" | head -20 | sed 's/^/    /'
    echo "  got:"; od -c "$1" 2>/dev/null | head -20 | sed 's/^/    /'
  fi
}

expect_out() {  # printf-format args...
  # shellcheck disable=SC2059
  printf "$@" >"$case_dir/EXPECTED_OUT"
  expect_same "$case_dir/OUT" "$case_dir/EXPECTED_OUT" "standard output"
}

finish_case() {  # FAILURES_BEFORE
  if [ "$failures" = "$1" ]; then
    echo "ok   $case_name"
    passes=$((passes + 1))
  else
    failed_cases=$((failed_cases + 1))
  fi
}

# said kName: a message of tests/helpers/said.h, the tests' one copy of the
# catalogue, as a printf format of the bytes tilmor.exe writes to a file or
# pipe: code page 850 (0x82 é, 0x8A è, 0x88 ê), each line feed as carriage
# return, line feed, like any redirected Windows text stream.
said() {
  awk -v name="$1" '
    $0 ~ "inline const std::string " name " =" { on = 1 }
    on {
      line = $0
      while (match(line, /"([^"\\]|\\.)*"/)) {
        text = text substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, RSTART + RLENGTH)
      }
      if ($0 ~ /;[ \t]*$/) { printf "%s", text; exit }
    }' "$source_dir/tests/helpers/said.h" | iconv -f UTF-8 -t CP850 | sed 's/\\n/\\r\\n/g'
}
MSG_USAGE=$(said kUsage)
MSG_ASK=$(said kConfirm)$(said kYesNo)
MSG_MODIFIED=$(said kModified)
if [ -z "$MSG_USAGE" ] || [ -z "$MSG_ASK" ]; then echo "FAIL: no messages read from tests/helpers/said.h"; exit 1; fi

N=4000
# The header as it stands in the mapping file (line feeds, 8-bit text).
HEADER=$'KESTRAVIN - CARTOUCHE DE LA CARTE\nZone : Vall\x82e de la Sem\x8Ane\nOFFSET INDEX: 4000\nRemarque : t\x88te de r\x82seau\n'
# What the editor leaves: another header, in DOS form.
EDITED=$'KESTRAVIN - CARTOUCHE MODIFIE\r\nZone : Vall\x82e de la Sem\x8Ane, secteur sud\r\nOFFSET INDEX: 4000\r\nRemarque : relev\x82 de 2024\r\n'
index_bytes() { printf 'INDEX\x00\x01\x02\xff\x1a\r\nfin'; }  # what lies behind the region

# region TEXT N: TEXT, NUL bytes up to N - 3, then CR LF 0x1A.
region() {
  printf '%s' "$1"
  head -c $(($2 - 3 - ${#1})) /dev/zero
  printf '\r\n\x1a'
}

dos_form() { printf '%s' "${1//$'\n'/$'\r\n'}"; }

# EDIT.CMD: keeps what it was given (SEEN.TMP) and how it was called
# (ARGS.TXT), then puts NEW.BIN, if there is one, in place of TILMOR.TMP.
write_edit_cmd() {
  printf '@echo off\r\ncopy /B /Y TILMOR.TMP SEEN.TMP >NUL\r\n>ARGS.TXT echo [%%*]\r\nif exist NEW.BIN copy /B /Y NEW.BIN TILMOR.TMP >NUL\r\n' >"$1/EDIT.CMD"
}

standard_case() {  # NAME: a case directory with ZONE.MAP, EDIT.CMD and NEW.BIN
  new_case "$1"
  { region "$HEADER" $N; index_bytes; } >"$case_dir/ZONE.MAP"
  cp "$case_dir/ZONE.MAP" "$case_dir/ORIGINAL.MAP"
  write_edit_cmd "$case_dir"
  printf '%s' "$EDITED" >"$case_dir/NEW.BIN"
  dos_form "$HEADER" >"$case_dir/EXPORTED"
  { region "${EDITED//$'\r\n'/$'\n'}" $N; index_bytes; } >"$case_dir/WRITTEN.MAP"
}

# shellcheck disable=SC2059
answer() { printf "$2" >"$case_dir/$1"; }  # answer FILE printf-format

# to_utf8 FILE: FILE's code page 850 text in UTF-8, as the user's own editor
# is given it and saves it.
to_utf8() { iconv -f CP850 -t UTF-8 "$1" >"$1.utf8" && mv "$1.utf8" "$1"; }

# ---------------------------------------------------------------- cases
echo "== cases"
counting=true

# Everything else tilmor.exe does is checked by the Windows rows of the test
# tables (tests/*_test.cc). What is left here needs a GUI program or a console.

f=$failures; standard_case editor-from-visual
rm "$case_dir/EDIT.CMD"
to_utf8 "$case_dir/NEW.BIN"  # the user's own editor works in UTF-8
mkdir "$case_dir/my tools"
printf '@echo off\r\necho WRONG EDITOR>%%1\r\n' >"$case_dir/my tools/BAD.CMD"
cp "$gui_editor" "$case_dir/my tools/slowedit.exe"
answer ANSWER 'o\r\n'
# No EDIT program anywhere: VISUAL (before EDITOR) is run and waited for.
RUN_ENV=(VISUAL='"my tools\slowedit.exe"' EDITOR='"my tools\BAD.CMD"')
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_ASK$MSG_MODIFIED" ZONE.MAP
expect_same "$case_dir/ZONE.MAP" "$case_dir/WRITTEN.MAP" "ZONE.MAP after a GUI editor"
finish_case $f

# On a console (Wine gives one to a terminal) the letters are shown as
# letters whatever the console's code page, here 1252, where the code page 850
# bytes would read as other signs; the terminal gets them as UTF-8. The code
# page is the same after the run.
if command -v script >/dev/null; then
  f=$failures; new_case console
  win_exe="Z:${exe//\//\\}"
  (cd "$case_dir" && LC_ALL=C.UTF-8 SHELL=/bin/sh \
    script -qc "'$WINE' cmd /c 'chcp 1252 >NUL & $win_exe & chcp'" /dev/null </dev/null >"$case_dir/TTY" 2>&1)
  tr -d '\r' <"$case_dir/TTY" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' >"$case_dir/SHOWN"
  printf "Utilisation:\n tilmor nomfichier\nPermet d'\xc3\xa9diter et modifier l'ent\xc3\xaate d'un fichier de cartographie KESTRAVIN.\n" \
    >"$case_dir/EXPECTED_SHOWN"
  head -n 3 "$case_dir/SHOWN" >"$case_dir/SHOWN_USAGE"
  expect_same "$case_dir/SHOWN_USAGE" "$case_dir/EXPECTED_SHOWN" "the usage text on a console"
  sed -n 4p "$case_dir/SHOWN" | grep -q 1252 || fail "the console's code page after the run: $(sed -n 4p "$case_dir/SHOWN")"
  finish_case $f
else
  echo "skip console (no script(1) to give Wine a terminal)"
fi

echo "== $passes cases passed, $failed_cases failed, in $SECONDS s"
[ "$failures" = 0 ]
