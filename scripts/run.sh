#!/usr/bin/env bash
# Builds the program and starts it: the migration service on the user's profile. Until the
# desktop window exists the program serves the commands as JSON lines on standard input and
# output (see the README); end it with Ctrl-D or Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup-deps.sh
source scripts/ccache-env.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target tarvexo-migration
exec build/release/apps/migration/tarvexo-migration "$@"
