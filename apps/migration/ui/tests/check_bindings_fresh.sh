#!/usr/bin/env bash
# The page is built from the committed bindings (the program embeds the page, so the build
# cannot export first); they must equal what the program exports now.
# Usage: check_bindings_fresh.sh PROGRAM COMMITTED FRESH
set -euo pipefail
"$1" --export-bindings "$3"
if ! diff -u "$2" "$3"; then
  echo "the committed bindings differ from a fresh export; copy $3 to $2" >&2
  exit 1
fi
echo "the committed bindings match the program's export"
