#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs tilmor on a scratch copy of the sample mapping file, in your editor,
# so the sample in the repository never changes.
#   examples/demo.sh [path/to/tilmor]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tilmor=$(realpath "${1:-$here/../build/release/tilmor}")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tilmor-demo-XXXXXX")
cp "$here/ZONE.MAP" "$scratch/ZONE.MAP"
cd "$scratch"
status=0
"$tilmor" ZONE.MAP || status=$?
echo "tilmor exited with status $status; the scratch copy and its files are in $scratch:"
ls -l "$scratch"
