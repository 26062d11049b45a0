#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows package as a user gets it: made with CPack from the Windows
# build that windows.setup made (wine_test.sh --setup), unpacked, and its
# tilmor.exe run under Wine from the unpacked folder.
#
#   tests/windows/package_test.sh --work DIR --version VERSION [--source DIR] [--cpack PROGRAM]
#
# WORK is wine_test.sh's: WORK/build the Windows build, WORK/bin/EDIT.EXE the
# stand-in editor, WORK/wineprefix the prefix, whose server the setup left
# running. The package and the runs go to WORK/package, made afresh.
#
# Exit status: 0 passed, 1 a failure, 77 skipped because MinGW-w64 or Wine
# is missing (only outside CI: with CI=true a missing tool is a failure).
set -uo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work_dir=
version=
cpack=cpack
while [ $# -gt 0 ]; do
  case $1 in
    --source) source_dir=$2; shift 2 ;;
    --work) work_dir=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --cpack) cpack=$2; shift 2 ;;
    *) echo "usage: $0 --work DIR --version VERSION [--source DIR] [--cpack PROGRAM]" >&2; exit 2 ;;
  esac
done
if [ -z "$work_dir" ] || [ -z "$version" ]; then
  echo "usage: $0 --work DIR --version VERSION [--source DIR] [--cpack PROGRAM]" >&2
  exit 2
fi

WINE=${WINE:-/usr/lib/wine/wine64}
OBJDUMP=x86_64-w64-mingw32-objdump
missing=()
[ -x "$WINE" ] || missing+=("wine64 ($WINE)")
command -v "$OBJDUMP" >/dev/null || missing+=("mingw-w64 ($OBJDUMP)")
command -v "$cpack" >/dev/null || missing+=("cpack ($cpack)")
if [ ${#missing[@]} -gt 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: missing ${missing[*]}; .ci/run installs mingw-w64 and wine64" >&2
    exit 1
  fi
  echo "SKIP: missing ${missing[*]} (apt-get install mingw-w64 wine64)"
  exit 77
fi

build=$work_dir/build
if [ ! -f "$build/tilmor.exe" ] || [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "FAIL: no Windows build in $build (windows.setup makes it)"
  exit 1
fi
[ -f "$work_dir/bin/EDIT.EXE" ] || { echo "FAIL: no $work_dir/bin/EDIT.EXE (windows.setup makes it)"; exit 1; }

export WINEPREFIX=$work_dir/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY VISUAL EDITOR WINEPATH

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
windows_path() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }

scratch=$work_dir/package
rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/unpacked"

# What the folder holds. The page is text where the build had groff, which
# CI installs; elsewhere the build says it carries the roff source instead.
manual=tilmor.txt
if grep -q '^TILMOR_GROFF:FILEPATH=.*-NOTFOUND$' "$build/CMakeCache.txt"; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: the Windows build found no groff; .ci/run installs groff-base"
    exit 1
  fi
  echo "note: the Windows build found no groff, so the package holds tilmor.1 for tilmor.txt"
  manual=tilmor.1
fi
folder=tilmor-$version-win64
texts=(README.txt LICENSE.txt NEWS.txt "$manual")

# ---------------------------------------------------------------- the zip
zip=$scratch/out/$folder.zip
if ! (cd "$scratch" && "$cpack" -G ZIP --config "$build/CPackConfig.cmake" -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack -G ZIP"
  exit 1
fi
[ -f "$zip" ] || { ls "$scratch/out"; echo "FAIL: cpack made no $folder.zip"; exit 1; }

printf '%s\n' "$folder/tilmor.exe" "${texts[@]/#/$folder/}" | sort >"$scratch/EXPECTED_LIST"
cmake -E tar tf "$zip" | sort >"$scratch/LIST"
cmp -s "$scratch/LIST" "$scratch/EXPECTED_LIST" ||
  fail "the zip's files: $(tr '\n' ' ' <"$scratch/LIST")instead of $(tr '\n' ' ' <"$scratch/EXPECTED_LIST")"

(cd "$scratch/unpacked" && cmake -E tar xf "$zip") || { echo "FAIL: unpacking $zip"; exit 1; }
unpacked=$scratch/unpacked/$folder
exe=$unpacked/tilmor.exe
[ -f "$exe" ] || { echo "FAIL: no tilmor.exe in the unpacked $folder"; exit 1; }

# ---------------------------------------------------------------- the text files
# crlf FILE: text whose every line ends in CR LF, with no other CR in it.
crlf() {
  local file=$unpacked/$1
  [ -s "$file" ] || { fail "$1 is missing or empty"; return; }
  [ "$(tail -c 2 "$file" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "$1 does not end with CR LF"
  grep -qv $'\r$' "$file" && fail "$1 has a line that does not end with CR LF: $(grep -nv $'\r$' "$file" | head -n 1)"
  [ "$(tr -cd '\r' <"$file" | wc -c)" = "$(tr -cd '\n' <"$file" | wc -c)" ] ||
    fail "$1 has a CR that ends no line, or a LF without its CR"
}
for text in "${texts[@]}"; do crlf "$text"; done

# Each text with its CR LF made LF, for the comparisons: files, not pipes,
# since a grep -q that stops early would fail the pipe (pipefail).
mkdir "$scratch/lf"
for text in "${texts[@]}"; do tr -d '\r' <"$unpacked/$text" >"$scratch/lf/$text"; done
lf=$scratch/lf
cmp -s "$lf/LICENSE.txt" "$source_dir/LICENSE" || fail "LICENSE.txt is not LICENSE"
cmp -s "$lf/NEWS.txt" "$source_dir/NEWS.md" || fail "NEWS.txt is not NEWS.md"
[ "$(head -n 1 "$lf/README.txt")" = "# tilmor" ] || fail "README.txt does not start as the README"
for name in tilmor.exe "${texts[@]:1}"; do
  grep -qF "\`$name\`" "$lf/README.txt" || fail "README.txt does not name $name, which is beside it"
done
if [ "$manual" = tilmor.txt ]; then
  # Plain text: no escape sequences, no overstriking, no roff requests.
  bad='[\x00-\x09\x0b-\x1f\x7f-\xff]'
  if grep -qP "$bad" "$lf/tilmor.txt"; then
    fail "tilmor.txt has control or 8-bit bytes, first in: $(grep -m 1 -P "$bad" "$lf/tilmor.txt" | od -c | head -n 2)"
  fi
  grep -q '^\.' "$lf/tilmor.txt" && fail "tilmor.txt has roff requests: $(grep -m 1 '^\.' "$lf/tilmor.txt")"
  grep -q '^NAME$' "$lf/tilmor.txt" || fail "tilmor.txt has no NAME section"
  grep -q '^ *tilmor --version$' "$lf/tilmor.txt" || fail "tilmor.txt has no synopsis of --version"
fi

# ---------------------------------------------------------------- tilmor.exe
# Statically linked: it imports no DLL of the MinGW runtime (libstdc++-6,
# libgcc_s_seh-1, libwinpthread-1), which a Windows machine does not have.
"$OBJDUMP" -p "$exe" | awk '/DLL Name:/ { print $3 }' >"$scratch/DLLS"
[ -s "$scratch/DLLS" ] || fail "objdump -p shows no imported DLL at all in tilmor.exe"
grep -i '^lib' "$scratch/DLLS" && fail "tilmor.exe needs the DLLs above beside it"

# run NAME ARGS...: the unpacked tilmor.exe in the case directory NAME, with
# ANSWER as standard input if there is one; OUT, ERR and STATUS.
run() {
  local dir=$scratch/$1 input=/dev/null
  shift
  [ -f "$dir/ANSWER" ] && input=$dir/ANSWER
  (cd "$dir" && env "${RUN_ENV[@]}" timeout 60 "$WINE" "$exe" "$@" <"$input" >"$dir/OUT" 2>"$dir/ERR")
  STATUS=$?
  [ "$STATUS" != 124 ] || fail "tilmor.exe $* did not end within 60 s"
}

RUN_ENV=()
mkdir "$scratch/version"
run version --version
[ "$STATUS" = 0 ] || fail "tilmor.exe --version: status $STATUS"
printf 'tilmor %s\r\n' "$version" >"$scratch/version/EXPECTED"
cmp -s "$scratch/version/OUT" "$scratch/version/EXPECTED" ||
  fail "tilmor.exe --version printed: $(od -c "$scratch/version/OUT" | head -n 3)"

# One whole edit: the stand-in editor (EDIT.EXE on Wine's PATH, which cmd.exe
# starts for EDIT TILMOR.TMP) puts another header in TILMOR.TMP, the answer
# is yes, and the header region, and only it, is rewritten.
n=4000
region() {  # TEXT: TEXT, NUL bytes up to n - 3, then CR LF 0x1A
  printf '%s' "$1"
  head -c $((n - 3 - ${#1})) /dev/zero
  printf '\r\n\x1a'
}
index_bytes() { printf 'INDEX\x00\x01\x02\xff\x1a\r\nfin'; }
header=$'KESTRAVIN - CARTOUCHE DE LA CARTE\nZone : Vall\x82e de la Sem\x8Ane\nOFFSET INDEX: 4000\nRemarque : t\x88te de r\x82seau\n'
edited=$'KESTRAVIN - CARTOUCHE MODIFIE\r\nZone : Vall\x82e de la Sem\x8Ane, secteur sud\r\nOFFSET INDEX: 4000\r\nRemarque : relev\x82 de 2024\r\n'
edit=$scratch/edit
mkdir "$edit"
{ region "$header"; index_bytes; } >"$edit/ZONE.MAP"
{ region "${edited//$'\r\n'/$'\n'}"; index_bytes; } >"$scratch/WRITTEN.MAP"
printf 'write %d\n%s\n' "${#edited}" "$edited" >"$scratch/ORDERS"
printf 'o\r\n' >"$edit/ANSWER"
RUN_ENV=(WINEPATH="$(windows_path "$work_dir/bin")" STAND_IN_ORDERS="$(windows_path "$scratch/ORDERS")")
run edit ZONE.MAP
[ "$STATUS" = 0 ] || fail "the edit: status $STATUS, standard error: $(cat "$edit/ERR")"
[ -s "$edit/ERR" ] && fail "the edit said on standard error: $(cat "$edit/ERR")"
cmp -s "$edit/ZONE.MAP" "$scratch/WRITTEN.MAP" || fail "ZONE.MAP after the edit is not the edited header and the old index"

if [ "$failures" = 0 ]; then
  echo "ok   $folder.zip: $(tr '\n' ' ' <"$scratch/LIST")"
  exit 0
fi
exit 1
