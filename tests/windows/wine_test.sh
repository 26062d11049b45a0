#!/usr/bin/env bash
# End-to-end tests of the native Windows build, tilmor.exe, under Wine.
#
#   tests/windows/wine_test.sh [--source DIR] [--work DIR] [--exe tilmor.exe]
#
# Without --exe, tilmor.exe is cross-built first with MinGW-w64 in WORK/build
# (cmake/mingw-w64-x86_64.cmake). Wine runs with WINEDEBUG=-all and its prefix
# in WORK/wineprefix; the first run creates that prefix, which takes a while.
# Each case runs in a scratch directory under WORK/cases with an editor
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
while [ $# -gt 0 ]; do
  case $1 in
    --source) source_dir=$2; shift 2 ;;
    --work) work_dir=$2; shift 2 ;;
    --exe) exe=$2; shift 2 ;;
    *) echo "usage: $0 [--source DIR] [--work DIR] [--exe tilmor.exe]" >&2; exit 2 ;;
  esac
done
work_dir=${work_dir:-$source_dir/build/wine-test}
mkdir -p "$work_dir"
work_dir=$(cd "$work_dir" && pwd)

WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-$(dirname "$WINE")/wineserver}
CXX_WIN=x86_64-w64-mingw32-g++

missing=()
[ -x "$WINE" ] || missing+=("wine64 ($WINE)")
command -v "$CXX_WIN" >/dev/null || missing+=("mingw-w64 ($CXX_WIN)")
if [ -z "$exe" ]; then command -v cmake >/dev/null || missing+=(cmake); fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: missing ${missing[*]}; .ci/run installs mingw-w64 and wine64" >&2
    exit 1
  fi
  echo "SKIP: missing ${missing[*]} (apt-get install mingw-w64 wine64)"
  exit 77
fi

# ---------------------------------------------------------------- build
if [ -z "$exe" ]; then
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

# A GUI-subsystem editor stand-in that takes its time: the write-back must
# not start before it has ended.
gui_editor=$work_dir/slowedit.exe
cat >"$work_dir/slowedit.cc" <<'EOF'
#include <windows.h>
// slowedit FILE: waits 1.5 s, then puts NEW.BIN in place of FILE.
int main(int argc, char** argv) {
  Sleep(1500);
  return argc > 1 && CopyFileA("NEW.BIN", argv[argc - 1], FALSE) ? 0 : 1;
}
EOF
if ! "$CXX_WIN" -O2 -static -mwindows "$work_dir/slowedit.cc" -o "$gui_editor" 2>"$work_dir/slowedit.log"; then
  cat "$work_dir/slowedit.log"
  echo "FAIL: building the editor stand-in"
  exit 1
fi

# ---------------------------------------------------------------- wine
export WINEPREFIX=$work_dir/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY WAYLAND_DISPLAY VISUAL EDITOR
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== creating the Wine prefix $WINEPREFIX (first run only)"
fi
# One server for all the cases, so that each start is quick; stopped at exit.
"$WINESERVER" -p >/dev/null 2>&1
trap '"$WINESERVER" -k >/dev/null 2>&1' EXIT
started=$SECONDS
if ! "$WINE" cmd /c exit >"$work_dir/prefix.log" 2>&1; then
  cat "$work_dir/prefix.log"
  echo "FAIL: wine cannot run cmd.exe"
  exit 1
fi
echo "== wine ready in $((SECONDS - started)) s"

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

expect_status() {
  [ "$STATUS" = "$1" ] || fail "exit status $STATUS, expected $1"
}

expect_absent() {
  [ ! -e "$case_dir/$1" ] || fail "$1 should not exist"
}

finish_case() {  # FAILURES_BEFORE
  if [ "$failures" = "$1" ]; then
    echo "ok   $case_name"
    passes=$((passes + 1))
  else
    failed_cases=$((failed_cases + 1))
  fi
}

# The catalogue's code page 850 bytes (0x82 é, 0x8A è, 0x88 ê), each line feed
# as carriage return, line feed: a redirected Windows text stream.
MSG_USAGE='Utilisation:\r\n tilmor nomfichier\r\nPermet d'"'"'\x82diter et modifier l'"'"'ent\x88te d'"'"'un fichier de cartographie KESTRAVIN.\r\n'
MSG_NOT_FOUND='Fichier "%s" non trouv\x82.\r\n'
MSG_PROTECTED='Fichier "%s" non trouv\x82 ou prot\x82g\x82 en \x82criture.\r\n'
MSG_ASK='D\x82sirez vous confirmer vos modifications / sauvegarde dans fichier ".TE?" ?.\r\nO/N\r\n'
MSG_BAD_SIZE='R\x82\x82criture impossible, fichier de taille incoh\x82rente.\r\n'
MSG_MODIFIED='Fichier "%s" correctement modifi\x82.\r\n'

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

answer() { printf "$2" >"$case_dir/$1"; }  # answer FILE printf-format

# ---------------------------------------------------------------- cases
echo "== cases"

f=$failures; new_case usage
run_tilmor ""
expect_out "$MSG_USAGE"
expect_status 2
finish_case $f

f=$failures; new_case not-found
touch "$case_dir/A.MAP"
run_tilmor "" ABSENT.MAP
expect_out "$MSG_NOT_FOUND" ABSENT.MAP
expect_status 1
run_tilmor "" '*.MAP'  # no wildcard expansion: the name as typed
expect_out "$MSG_NOT_FOUND" '*.MAP'
mkdir "$case_dir/CARTES"  # a directory exists but cannot be opened
run_tilmor "" CARTES
expect_out "$MSG_PROTECTED" CARTES
expect_status 1
finish_case $f

f=$failures; standard_case full-edit
answer ANSWER 'o\r\n'
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_ASK$MSG_MODIFIED" ZONE.MAP
expect_status 0
expect_same "$case_dir/SEEN.TMP" "$case_dir/EXPORTED" "TILMOR.TMP as exported (text mode, CR LF)"
expect_same "$case_dir/ZONE.TEP" "$case_dir/EXPORTED" "backup ZONE.TEP"
printf '[TILMOR.TMP]\r\n' >"$case_dir/EXPECTED_ARGS"
expect_same "$case_dir/ARGS.TXT" "$case_dir/EXPECTED_ARGS" "EDIT's arguments"
expect_same "$case_dir/ZONE.MAP" "$case_dir/WRITTEN.MAP" "ZONE.MAP after the write-back"
finish_case $f

f=$failures; standard_case unedited-short-file-grows
region "$HEADER" $N | head -c 300 >"$case_dir/ZONE.MAP"
rm "$case_dir/NEW.BIN"
answer ANSWER 'O\n'
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_ASK$MSG_MODIFIED" ZONE.MAP
region "$HEADER" $N >"$case_dir/EXPECTED.MAP"
expect_same "$case_dir/ZONE.MAP" "$case_dir/EXPECTED.MAP" "ZONE.MAP grown to N bytes"
finish_case $f

f=$failures; standard_case decline
answer ANSWER 'n\r\n'
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_ASK"
expect_status 3
expect_same "$case_dir/ZONE.MAP" "$case_dir/ORIGINAL.MAP" "ZONE.MAP"
# Any other answer asks again; CR LF is one line end, as in a text stream.
answer ANSWER2 'x\r\nN\r\n'
run_tilmor ANSWER2 ZONE.MAP
expect_out "$MSG_ASK$MSG_ASK$MSG_ASK"
expect_status 3
# 0x1A ends the input: what follows it is never read.
answer ANSWER3 '\x1ao\r\n'
run_tilmor ANSWER3 ZONE.MAP
expect_out "$MSG_ASK"
expect_status 3
# So does the end of the input.
run_tilmor "" ZONE.MAP
expect_out "$MSG_ASK"
expect_status 3
expect_same "$case_dir/ZONE.MAP" "$case_dir/ORIGINAL.MAP" "ZONE.MAP"
finish_case $f

f=$failures; standard_case bad-size
head -c 100 "$case_dir/NEW.BIN" >"$case_dir/NEW100" && mv "$case_dir/NEW100" "$case_dir/NEW.BIN"
answer ANSWER 'o\r\n'
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_ASK$MSG_BAD_SIZE"
expect_status 1
expect_same "$case_dir/ZONE.MAP" "$case_dir/ORIGINAL.MAP" "ZONE.MAP"
# 101 bytes is enough.
printf '%s' "$EDITED" | head -c 101 >"$case_dir/NEW.BIN"
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_ASK$MSG_MODIFIED" ZONE.MAP
cut=${EDITED:0:101}
{ region "${cut//$'\r\n'/$'\n'}" $N; index_bytes; } >"$case_dir/EXPECTED.MAP"
expect_same "$case_dir/ZONE.MAP" "$case_dir/EXPECTED.MAP" "ZONE.MAP from 101 bytes"
finish_case $f

f=$failures; standard_case backslash-paths
mkdir "$case_dir/CARTES.V2" "$case_dir/CARTES"
cp "$case_dir/ZONE.MAP" "$case_dir/CARTES.V2/ZONE.MAP"
mv "$case_dir/ZONE.MAP" "$case_dir/CARTES/ZONE.ABC"
answer ANSWER 'n\r\n'
run_tilmor ANSWER 'CARTES.V2\ZONE.MAP'
expect_out "$MSG_ASK"
expect_same "$case_dir/CARTES.V2/ZONE.TEP" "$case_dir/EXPORTED" 'backup CARTES.V2\ZONE.TEP'
# A full path with its drive letter (Wine's Z: is the Unix root).
win_dir="Z:${case_dir//\//\\}"
run_tilmor ANSWER "$win_dir\\CARTES\\ZONE.ABC"
expect_out "$MSG_ASK"
expect_same "$case_dir/CARTES/ZONE.TEC" "$case_dir/EXPORTED" 'backup D:\...\CARTES\ZONE.TEC'
# Forward slashes work too; a drive-relative name keeps its drive.
rm -f "$case_dir/CARTES.V2/ZONE.TEP"
run_tilmor ANSWER 'CARTES.V2/ZONE.MAP'
expect_same "$case_dir/CARTES.V2/ZONE.TEP" "$case_dir/EXPORTED" 'backup CARTES.V2/ZONE.TEP'
mv "$case_dir/CARTES/ZONE.ABC" "$case_dir/ZONE.MAP"
run_tilmor ANSWER 'Z:ZONE.MAP'
expect_out "$MSG_ASK"
expect_same "$case_dir/ZONE.TEP" "$case_dir/EXPORTED" 'backup Z:ZONE.TEP'
finish_case $f

f=$failures; standard_case read-only-mapping-file
(cd "$case_dir" && "$WINE" cmd /c attrib +R ZONE.MAP >/dev/null 2>&1)
answer ANSWER 'o\r\n'
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_PROTECTED" ZONE.MAP
expect_status 1
expect_same "$case_dir/ZONE.MAP" "$case_dir/ORIGINAL.MAP" "ZONE.MAP"
expect_absent TILMOR.TMP
expect_absent SEEN.TMP
finish_case $f

f=$failures; standard_case temporary-file-as-mapping-file
mv "$case_dir/ZONE.MAP" "$case_dir/TILMOR.TMP"
answer ANSWER 'o\r\n'
run_tilmor ANSWER tilmor.tmp  # stops, silently, before touching it
expect_out ''
expect_status 1
expect_same "$case_dir/TILMOR.TMP" "$case_dir/ORIGINAL.MAP" "TILMOR.TMP, the mapping file"
expect_absent SEEN.TMP
finish_case $f

f=$failures; standard_case read-only-backup-kept
printf 'OLD BACKUP\r\n' >"$case_dir/ZONE.TEP"
cp "$case_dir/ZONE.TEP" "$case_dir/OLD.TEP"
(cd "$case_dir" && "$WINE" cmd /c attrib +R ZONE.TEP >/dev/null 2>&1)
answer ANSWER 'n\r\n'
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_ASK"
expect_same "$case_dir/ZONE.TEP" "$case_dir/OLD.TEP" "read-only ZONE.TEP"
expect_same "$case_dir/SEEN.TMP" "$case_dir/EXPORTED" "TILMOR.TMP"
for leftover in "$case_dir"/ZONE.TEP.~*; do
  [ ! -e "$leftover" ] || fail "a temporary copy was left beside ZONE.TEP: $leftover"
done
finish_case $f

f=$failures; standard_case editor-from-visual
rm "$case_dir/EDIT.CMD"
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

f=$failures; standard_case editor-from-editor
rm "$case_dir/EDIT.CMD"
mkdir "$case_dir/my tools"
write_edit_cmd "$case_dir/my tools"
mv "$case_dir/my tools/EDIT.CMD" "$case_dir/my tools/MYED.CMD"
answer ANSWER 'o\r\n'
RUN_ENV=(EDITOR='"my tools\MYED.CMD" --wait')
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_ASK$MSG_MODIFIED" ZONE.MAP
printf '[--wait TILMOR.TMP]\r\n' >"$case_dir/EXPECTED_ARGS"
expect_same "$case_dir/ARGS.TXT" "$case_dir/EXPECTED_ARGS" "the editor's arguments"
expect_same "$case_dir/ZONE.MAP" "$case_dir/WRITTEN.MAP" "ZONE.MAP after a .CMD editor"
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

# ---------------------------------------------------------------- runs that meet
# One run at a time on a mapping file and in a directory, a mapping file
# that no other program may change during the edit, and a TILMOR.TMP that is
# no longer a file. The first run's editor, holdedit.exe, says it has started
# (STARTED) and waits for GO in its current directory before it puts NEW.BIN
# in place of the file and says it has ended (ENDED); the first run goes in
# the background meanwhile.
hold_editor=$work_dir/holdedit.exe
cat >"$work_dir/holdedit.cc" <<'EOF'
#include <windows.h>
int main(int argc, char** argv) {
  CloseHandle(CreateFileA("STARTED", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  while (GetFileAttributesA("GO") == INVALID_FILE_ATTRIBUTES) Sleep(10);
  bool copied = argc > 1 && CopyFileA("NEW.BIN", argv[argc - 1], FALSE);
  CloseHandle(CreateFileA("ENDED", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  return copied ? 0 : 1;
}
EOF
if ! "$CXX_WIN" -O2 -static "$work_dir/holdedit.cc" -o "$hold_editor" 2>"$work_dir/holdedit.log"; then
  cat "$work_dir/holdedit.log"
  echo "FAIL: building the waiting editor"
  exit 1
fi

# start_first DIR ARGS...: tilmor.exe in DIR with holdedit.exe as its editor,
# answering o; its pid in FIRST, its output in DIR/OUT1. Returns once the
# editor has started.
start_first() {
  local dir=$1
  shift
  cp "$hold_editor" "$dir/holdedit.exe"
  printf 'o\r\n' >"$dir/ANSWER1"
  (cd "$dir" && exec env VISUAL=holdedit.exe "$WINE" "$exe" "$@" <ANSWER1 >OUT1 2>ERR1) &
  FIRST=$!
  local waited=0
  while [ ! -e "$dir/STARTED" ] && [ $waited -lt 600 ]; do sleep 0.1; waited=$((waited + 1)); done
  [ -e "$dir/STARTED" ] || fail "the first run's editor never started"
}
finish_first() {  # DIR: lets the editor end, then waits for the run
  touch "$1/GO"
  wait "$FIRST"
  STATUS1=$?
}

f=$failures; new_case lock-same-directory
for name in A B; do
  { region "$name${HEADER}" $N; index_bytes; } >"$case_dir/$name.MAP"
done
cp "$case_dir/B.MAP" "$case_dir/B.ORIGINAL"
printf '%s' "$EDITED" >"$case_dir/NEW.BIN"
dos_form "A$HEADER" >"$case_dir/EXPORTED"
start_first "$case_dir" A.MAP
run_tilmor "" B.MAP
expect_out ''
expect_status 1
printf 'tilmor: TILMOR.TMP: in use by another tilmor run in this directory\r\n' >"$case_dir/EXPECTED_ERR"
expect_same "$case_dir/ERR" "$case_dir/EXPECTED_ERR" "standard error"
expect_same "$case_dir/B.MAP" "$case_dir/B.ORIGINAL" "B.MAP"
expect_absent B.TEP
expect_same "$case_dir/TILMOR.TMP" "$case_dir/EXPORTED" "the first run's TILMOR.TMP"
finish_first "$case_dir"
[ "$STATUS1" = 0 ] || fail "the first run ended with $STATUS1"
{ region "${EDITED//$'\r\n'/$'\n'}" $N; index_bytes; } >"$case_dir/WRITTEN.MAP"
expect_same "$case_dir/A.MAP" "$case_dir/WRITTEN.MAP" "A.MAP after the first run"
expect_absent TILMOR.LCK
finish_case $f

f=$failures; new_case lock-same-file
mkdir "$case_dir/FIRST" "$case_dir/OTHER"
{ region "$HEADER" $N; index_bytes; } >"$case_dir/FIRST/ZONE.MAP"
cp "$case_dir/FIRST/ZONE.MAP" "$case_dir/ORIGINAL.MAP"
ln "$case_dir/FIRST/ZONE.MAP" "$case_dir/OTHER/LIEN.MAP"
printf '%s' "$EDITED" >"$case_dir/FIRST/NEW.BIN"
start_first "$case_dir/FIRST" ZONE.MAP
for name in '..\FIRST\ZONE.MAP' LIEN.MAP; do
  (cd "$case_dir/OTHER" && timeout 60 "$WINE" "$exe" "$name" </dev/null >"$case_dir/OUT" 2>"$case_dir/ERR")
  STATUS=$?
  expect_out "$MSG_PROTECTED" "$name"
  expect_status 1
  printf 'tilmor: %s: in use by another tilmor run\r\n' "$name" >"$case_dir/EXPECTED_ERR"
  expect_same "$case_dir/ERR" "$case_dir/EXPECTED_ERR" "standard error for $name"
  [ ! -e "$case_dir/OTHER/TILMOR.TMP" ] || fail "the refused run ($name) exported"
done
expect_same "$case_dir/FIRST/ZONE.MAP" "$case_dir/ORIGINAL.MAP" "ZONE.MAP during the edit"
finish_first "$case_dir/FIRST"
[ "$STATUS1" = 0 ] || fail "the first run ended with $STATUS1"
{ region "${EDITED//$'\r\n'/$'\n'}" $N; index_bytes; } >"$case_dir/WRITTEN.MAP"
expect_same "$case_dir/FIRST/ZONE.MAP" "$case_dir/WRITTEN.MAP" "ZONE.MAP after the first run"
finish_case $f

f=$failures; standard_case no-other-writer-during-the-edit
# The editor tries, as another program would, to replace, rename, delete and
# append to the mapping file: each one is refused while the run holds it.
printf 'OTHER\r\n' >"$case_dir/OTHER.MAP"
printf '@echo off\r\ncopy /B /Y OTHER.MAP ZONE.MAP >NUL 2>NUL\r\nren ZONE.MAP RENAMED.MAP >NUL 2>NUL\r\ndel ZONE.MAP >NUL 2>NUL\r\n>>ZONE.MAP echo APPENDED 2>NUL\r\ncopy /B /Y NEW.BIN TILMOR.TMP >NUL\r\n' >"$case_dir/EDIT.CMD"
answer ANSWER 'o\r\n'
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_ASK$MSG_MODIFIED" ZONE.MAP
expect_status 0
expect_same "$case_dir/ZONE.MAP" "$case_dir/WRITTEN.MAP" "ZONE.MAP"
expect_absent RENAMED.MAP
finish_case $f

f=$failures; new_case killed-run-leaves-nothing
{ region "$HEADER" $N; index_bytes; } >"$case_dir/ZONE.MAP"
printf '%s' "$EDITED" >"$case_dir/NEW.BIN"
start_first "$case_dir" ZONE.MAP
kill -KILL "$FIRST"
wait "$FIRST" 2>/dev/null
waited=0
while [ -e "$case_dir/TILMOR.LCK" ] && [ $waited -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
expect_absent TILMOR.LCK
# The editor outlives the killed run: let it end before the next run.
touch "$case_dir/GO"
waited=0
while [ ! -e "$case_dir/ENDED" ] && [ $waited -lt 300 ]; do sleep 0.1; waited=$((waited + 1)); done
write_edit_cmd "$case_dir"
answer ANSWER 'o\r\n'
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_ASK$MSG_MODIFIED" ZONE.MAP
expect_status 0
finish_case $f

f=$failures; standard_case directory-at-temporary-file
printf '@echo off\r\ndel TILMOR.TMP\r\nmkdir TILMOR.TMP\r\n' >"$case_dir/EDIT.CMD"
answer ANSWER 'o\r\n'
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_ASK$MSG_BAD_SIZE"
expect_status 1
expect_same "$case_dir/ZONE.MAP" "$case_dir/ORIGINAL.MAP" "ZONE.MAP"
finish_case $f

f=$failures; new_case no-scratch-file-left
for leftover in "$work_dir"/cases/*/.tilmor-* "$work_dir"/cases/*/*/.tilmor-*; do
  [ ! -e "$leftover" ] || fail "a scratch copy was left behind: $leftover"
done
finish_case $f

# ---------------------------------------------------------------- journal
# A POSIX run on this file was killed halfway through its write-back, leaving
# its journal (docs/journal.md) and a region half new, half old. Windows sees
# the same file: under Wine its file ID is the inode, so tilmor.exe finds the
# journal; the device number of a POSIX journal means nothing on Windows, so
# the file ID and the bytes decide. The journal is made here byte for byte as
# the POSIX run writes it.

# le VALUE BYTES: VALUE as BYTES little-endian bytes.
le() {
  local i
  for ((i = 0; i < $2; i++)); do
    # shellcheck disable=SC2059
    printf "\\x$(printf %02x $((($1 >> (8 * i)) & 255)))"
  done
}

# fnv1a64 FILE: FNV-1a 64 of FILE, as a (wrapped) shell integer.
fnv1a64() {
  local hash=-3750763034362895579 byte  # 0xcbf29ce484222325
  for byte in $(od -An -v -tu1 "$1"); do hash=$(((hash ^ byte) * 1099511628211)); done
  echo "$hash"
}

# posix_journal MAPPING ORIGINAL REGION OUT: the journal of a POSIX write-back
# of REGION over ORIGINAL, for the file MAPPING as Linux sees it.
posix_journal() {
  local length n
  length=$(stat -c %s "$2")
  n=$(stat -c %s "$3")
  {
    printf 'TILMORJL'
    le 1 4
    le 1 4
    le "$(stat -c %d "$1")" 8
    le "$(stat -c %i "$1")" 8
    le "$length" 8
    le "$n" 4
    head -c "$n" "$2"
    cat "$3"
  } >"$4.body"
  { cat "$4.body"; le "$(fnv1a64 "$4.body")" 8; } >"$4"
  rm "$4.body"
}

journal_case() {  # NAME: ZONE.MAP torn halfway, its POSIX journal beside it
  standard_case "$1"
  region "${EDITED//$'\r\n'/$'\n'}" $N >"$case_dir/NEW_REGION"
  { head -c 60 "$case_dir/NEW_REGION"; tail -c +61 "$case_dir/ORIGINAL.MAP"; } >"$case_dir/ZONE.MAP"
  journal=TILMOR-$(printf %X "$(stat -c %i "$case_dir/ZONE.MAP")").JNL
  posix_journal "$case_dir/ZONE.MAP" "$case_dir/ORIGINAL.MAP" "$case_dir/NEW_REGION" "$case_dir/$journal"
  cp "$case_dir/$journal" "$case_dir/JOURNAL.KEPT"
  printf 'L EDITION INTERROMPUE\r\n' >"$case_dir/TILMOR.TMP"
  cp "$case_dir/TILMOR.TMP" "$case_dir/PENDING.TMP"
  answer ANSWER 'n\r\n'
}

f=$failures; journal_case journal-from-posix-rolled-back
run_tilmor ANSWER ZONE.MAP
expect_out ''
expect_status 1
printf 'tilmor: ZONE.MAP: an interrupted write-back was rolled back; the edit of that run is in its TILMOR.TMP; run tilmor again\r\n' >"$case_dir/EXPECTED_ERR"
expect_same "$case_dir/ERR" "$case_dir/EXPECTED_ERR" "standard error"
expect_same "$case_dir/ZONE.MAP" "$case_dir/ORIGINAL.MAP" "ZONE.MAP rolled back"
expect_same "$case_dir/TILMOR.TMP" "$case_dir/PENDING.TMP" "the interrupted run's TILMOR.TMP"
expect_absent "$journal"
# The next run edits as usual, and leaves no journal behind.
answer ANSWER 'o\r\n'
run_tilmor ANSWER ZONE.MAP
expect_out "$MSG_ASK$MSG_MODIFIED" ZONE.MAP
expect_same "$case_dir/ZONE.MAP" "$case_dir/WRITTEN.MAP" "ZONE.MAP after the next edit"
for left in "$case_dir"/TILMOR-*; do
  [ ! -e "$left" ] || fail "left behind: $left"
done
finish_case $f

f=$failures; journal_case journal-from-posix-changed-since
printf '#' | dd of="$case_dir/ZONE.MAP" bs=1 seek=2000 conv=notrunc 2>/dev/null
cp "$case_dir/ZONE.MAP" "$case_dir/CHANGED.MAP"
run_tilmor ANSWER ZONE.MAP
expect_out ''
expect_status 1
grep -q "$journal: the journal of an interrupted write-back does not match ZONE.MAP" "$case_dir/ERR" ||
  fail "standard error: $(cat "$case_dir/ERR")"
expect_same "$case_dir/ZONE.MAP" "$case_dir/CHANGED.MAP" "ZONE.MAP, changed since"
expect_same "$case_dir/$journal" "$case_dir/JOURNAL.KEPT" "the journal, left for a person"
finish_case $f

echo "== $passes cases passed, $failed_cases failed, in $SECONDS s"
[ "$failures" = 0 ]
