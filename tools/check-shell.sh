#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs shellcheck over every shell script of the project.
#
#   tools/check-shell.sh
#
# Exits 77 (skipped) when shellcheck is missing, except under CI=true.
set -euo pipefail
# shellcheck source=tools/files.sh
source "$(dirname "$0")/files.sh"
need shellcheck

mapfile -t scripts < <(shell_scripts)
cd "$src"
# -x follows the files a script sources, so that their functions are known.
if ! shellcheck -x "${scripts[@]}"; then
  echo "FAIL: shellcheck found the problems above" >&2
  exit 1
fi
echo "ok: ${#scripts[@]} scripts pass shellcheck"
