#!/usr/bin/env bash
# Bundles the unit tests and runs them with node's test runner, in UTC so dates are fixed.
# Usage: run_unit.sh NODE NODE_MODULES OUT_DIR
set -euo pipefail
node=$1
modules=$2
out=$3
here=$(cd "$(dirname "$0")/.." && pwd)
"$node" "$here/build.mjs" --tests --modules "$modules" "$out"
cd "$out"
TZ=UTC exec "$node" --test ./*.test.mjs
