#!/usr/bin/env bash
# Builds the program and starts it: its window, and the migration service on the user's
# profile behind it. Closing the window ends it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup-deps.sh
source scripts/ccache-env.sh
source scripts/node-env.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF \
  -DQUILLMERE_NODE="$(command -v node)" -DQUILLMERE_NPM="$(command -v npm)" >/dev/null
cmake --build build/release -j "$(nproc)" --target tarvexo-migration
exec build/release/apps/migration/tarvexo-migration "$@"
