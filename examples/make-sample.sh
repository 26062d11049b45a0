#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the sample mapping file ZONE.MAP: an invented French header in code
# page 850 (\202 is é, \212 is è, \210 is ê), NUL padding up to the index
# offset 4000, the closing CR LF and end-of-file mark, then index bytes.
set -euo pipefail
out=${1:-ZONE.MAP}
n=4000
{
  printf 'KESTRAVIN - CARTOUCHE DE LA CARTE\n'
  printf 'Zone : Vall\202e de la Sem\212ne, secteur nord\n'
  printf 'Lev\202 : relev\202 de 1994, r\202vision 2003\n'
  printf 'OFFSET INDEX: %d\n' "$n"
  printf 'Remarque : t\210te de r\202seau pr\212s du ch\203teau d'"'"'eau\n'
  printf 'Op\202rateur : service des cartes\n'
} > "$out"
size=$(stat -c %s "$out")
head -c $((n - 3 - size)) /dev/zero >> "$out"
printf '\r\n\032' >> "$out"
# The index: records of an offset and a tile number, then every byte value.
# (%b reads \0NNN as the byte of octal NNN.)
for i in $(seq 0 15); do printf '%b' "\\0$(printf %03o $((i * 16)))\\0000\\0001\\0$(printf %03o "$i")" >> "$out"; done
for i in $(seq 0 255); do printf '%b' "\\0$(printf %03o "$i")" >> "$out"; done
