#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Edits a header the way a user does: tilmor runs in a UTF-8 terminal (a
# detached tmux pane), opens real vim or nano on TILMOR.TMP, and keys are
# typed into it. The editor must show the header's accents as letters with
# no setting of ours. One run changes a word to one with accents typed in,
# saves and answers o; the mapping file must then hold exactly the new
# header in code page 850, padded and closed, with the index untouched. A
# second run makes the same change and answers n; nothing may change.
#   vim_tmux_test.sh path/to/tilmor path/to/ZONE.MAP [vim|nano]
# Exits 77 (skipped) when tmux or the editor is not installed, outside CI.
set -euo pipefail

tilmor=$(realpath "$1")
sample=$(realpath "$2")
editor_name=${3:-vim}
n=4000        # the sample's OFFSET INDEX
timeout=30    # seconds for any one thing to show up on the screen
case $editor_name in
  vim | nano) ;;
  *) echo "usage: $0 TILMOR SAMPLE [vim|nano]" >&2; exit 2 ;;
esac

# CI installs them all, so there a missing one is a failure, not a skip.
for tool in tmux "$editor_name"; do
  command -v "$tool" >/dev/null && continue
  [ -n "${CI:-}" ] && { echo "FAIL: $tool is not installed"; exit 1; }
  echo "SKIP: $tool is not installed"; exit 77
done
# The pane runs in UTF-8, as on most users' terminals: tilmor gives the
# editor TILMOR.TMP in UTF-8 and shows its messages in UTF-8.
utf8=$(locale -a 2>/dev/null | grep -i -m1 -E '^C\.utf-?8$' || locale -a 2>/dev/null | grep -i -m1 -E 'utf-?8$' || true)
[ -n "$utf8" ] || { echo "FAIL: no UTF-8 locale is installed (locale -a)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tilmor-$editor_name-XXXXXX")
# Our own server on our own socket: a user's tmux is never touched.
sock=$work/tmux.sock
tmx() { tmux -u -S "$sock" -f "$work/tmux.conf" "$@"; }
failed=1
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null || true
  if [ "$failed" = 0 ]; then rm -rf "$work"; else echo "files left in $work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# A dead pane stays, so its last words can still be read; "screen" is a
# terminal description every system has.
cat > "$work/tmux.conf" <<'EOF'
set -g remain-on-exit on
set -g default-terminal screen
set -g status off
EOF

# Each editor as it comes (no plugins, no user files), with nothing about
# character sets: its own defaults read UTF-8 and find the CR LF line ends
# and keep them. Vim's settings only keep files of its own out of the way.
cat > "$work/vimrc" <<'EOF'
set nocompatible
set noswapfile nobackup nowritebackup noundofile
set shortmess+=I
EOF
if [ "$editor_name" = vim ]; then
  editor="vim -u $(printf %q "$work/vimrc") -i NONE --noplugin"
else
  editor="nano --ignorercfiles"
fi

session=""
last_screen=""
screen() { last_screen=$(tmx capture-pane -p -t "$session" 2>&1 || true); }

fail() {
  echo "FAIL: $*"
  echo "---- last screen of session $session ----"
  printf '%s\n' "$last_screen"
  echo "-----------------------------------------"
  exit 1
}

# Polls the screen until the extended regular expression matches a line.
wait_for() {
  local what=$1 pattern=$2 deadline=$((SECONDS + timeout))
  while screen; ! grep -q -E -- "$pattern" <<<"$last_screen"; do
    ((SECONDS < deadline)) || fail "timed out after ${timeout}s waiting for $what"
    sleep 0.1
  done
}

wait_gone() {
  local what=$1 pattern=$2 deadline=$((SECONDS + timeout))
  while screen; grep -q -E -- "$pattern" <<<"$last_screen"; do
    ((SECONDS < deadline)) || fail "timed out after ${timeout}s waiting for $what"
    sleep 0.1
  done
}

type_text() { tmx send-keys -t "$session" -l -- "$1"; }
press() { tmx send-keys -t "$session" "$@"; }

# The header text with LF line ends, written here from what the sample is
# meant to hold rather than read from it; $1 is the first line's middle word.
header() {
  printf 'KESTRAVIN - %s DE LA CARTE\n' "$1"
  printf 'Zone : Vall\202e de la Sem\212ne, secteur nord\n'
  printf 'Lev\202 : relev\202 de 1994, r\202vision 2003\n'
  printf 'OFFSET INDEX: %d\n' "$n"
  printf 'Remarque : t\210te de r\202seau pr\212s du ch\203teau d'"'"'eau\n'
  printf 'Op\202rateur : service des cartes\n'
}

# The whole mapping file with that header: NUL padding, CR LF and the
# end-of-file mark in the region's last three bytes, then the sample's
# bytes from the index offset on.
mapping_with() {
  local text
  text=$(header "$1"; printf x)
  text=${text%x}
  printf '%s' "$text"
  head -c $((n - 3 - ${#text})) /dev/zero
  printf '\r\n\032'
  tail -c +$((n + 1)) "$sample"
}

expect_same() {  # what, expected file, actual file
  cmp -s "$2" "$3" && return 0
  echo "FAIL: $1 differs from what was expected; differing bytes (offset from 1, octal expected, actual):"
  cmp -l "$2" "$3" 2>&1 | head -20 || true
  ls -l "$2" "$3"
  exit 1
}

export LC_ALL=C
# Sure of the builder before anything depends on it: it must give the
# sample itself for the header as it is.
mapping_with CARTOUCHE > "$work/original.expected"
expect_same "the sample" "$work/original.expected" "$sample"
[ "$(stat -c %s "$sample")" -gt "$n" ] || fail "the sample has no index bytes after offset $n"
# The new word as typed in UTF-8, and as it must land: code page 850.
typed='FEUILLE été'
landed=$'FEUILLE \202t\202'
header "$landed" | sed 's/$/\r/' > "$work/TILMOR.TMP.expected"
mapping_with "$landed" > "$work/ZONE.MAP.expected"

# In vim: find CARTOUCHE, change the word, save and quit.
edit_in_vim() {
  # vim's file message: DOS line ends, and nothing "[converted]".
  wait_for "vim to open TILMOR.TMP with DOS line ends" '^"TILMOR\.TMP" \[dos\]'
  grep -q -x 'Zone : Vallée de la Semène, secteur nord' <<<"$last_screen" ||
    fail "vim does not show the accented Zone line as letters"
  type_text '/CARTOUCHE'
  press Enter
  type_text 'cw'
  wait_for "vim's insert mode" '^-- INSERT --'
  type_text "$typed"
  press Escape
  wait_gone "vim to leave insert mode" '^-- INSERT --'
  grep -q -x "KESTRAVIN - $typed DE LA CARTE" <<<"$last_screen" || fail "the edit did not show in vim"
  type_text ':wq'
  press Enter
}

# In nano: replace CARTOUCHE, write out in the DOS format it found, exit.
edit_in_nano() {
  wait_for "nano to open TILMOR.TMP with DOS line ends" 'Converted from DOS format'
  grep -q -x 'Zone : Vallée de la Semène, secteur nord' <<<"$last_screen" ||
    fail "nano does not show the accented Zone line as letters"
  press "C-\\"
  wait_for "nano's search prompt" '^Search \(to replace\):'
  type_text 'CARTOUCHE'
  press Enter
  wait_for "nano's replace prompt" '^Replace with:'
  type_text "$typed"
  press Enter
  wait_for "nano's question" '^Replace this instance\?'
  type_text 'y'
  wait_for "nano's replacement" 'Replaced 1 occurrence'
  grep -q -x "KESTRAVIN - $typed DE LA CARTE" <<<"$last_screen" || fail "the edit did not show in nano"
  press C-o
  wait_for "nano's file name prompt" '^File Name to Write \[DOS Format\]: TILMOR\.TMP'
  press Enter
  wait_for "nano to write" 'Wrote [0-9]+ lines'
  press C-x
}

# Runs tilmor in a fresh directory and pane, changes CARTOUCHE to the typed
# word in the editor, saves, and answers $2. Leaves the exit status in
# $dir/status.
edit_and_answer() {
  session=$1
  local answer=$2
  dir=$work/$session
  mkdir "$dir"
  cp "$sample" "$dir/ZONE.MAP"
  cat > "$dir/run.sh" <<EOF
cd $(printf %q "$dir")
unset COMSPEC EDITOR
export LC_ALL=$utf8 VISUAL=$(printf %q "$editor")
$(printf %q "$tilmor") ZONE.MAP
echo \$? > status.part && mv status.part status
EOF
  tmx new-session -d -s "$session" -x 80 -y 24 "bash $(printf %q "$dir/run.sh")"

  "edit_in_$editor_name"

  wait_for "tilmor's question after $editor_name" '^O/N$'
  grep -q 'Désirez vous confirmer vos modifications' <<<"$last_screen" ||
    fail "the question is not shown in UTF-8"
  type_text "$answer"
  press Enter

  local deadline=$((SECONDS + timeout))
  until [ -f "$dir/status" ]; do
    screen
    ((SECONDS < deadline)) || fail "timed out after ${timeout}s waiting for tilmor to end"
    sleep 0.1
  done
  screen
  ! grep -q '^tilmor:' <<<"$last_screen" || fail "tilmor reported a problem"
  expect_same "TILMOR.TMP as $editor_name saved it, back in code page 850" "$work/TILMOR.TMP.expected" "$dir/TILMOR.TMP"
}

edit_and_answer yes o
[ "$(cat "$dir/status")" = 0 ] || fail "answering o: exit status $(cat "$dir/status"), expected 0"
grep -q -F 'Fichier "ZONE.MAP" correctement modifié.' <<<"$last_screen" ||
  fail "answering o: no message that the file was changed"
expect_same "answering o: ZONE.MAP" "$work/ZONE.MAP.expected" "$dir/ZONE.MAP"

edit_and_answer no n
[ "$(cat "$dir/status")" = 3 ] || fail "answering n: exit status $(cat "$dir/status"), expected 3"
expect_same "answering n: ZONE.MAP" "$sample" "$dir/ZONE.MAP"

failed=0
echo "PASS: $editor_name in tmux edited the header in letters; o wrote it back in code page 850, n left the file alone"
