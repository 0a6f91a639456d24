#!/usr/bin/env bash
# Builds everything with the sanitizers and runs every test, the real test servers included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup-deps.sh
source scripts/ccache-env.sh
source scripts/node-env.sh
# The fixtures and peer scripts are Python: keep their byte code out of the checkout.
export PYTHONDONTWRITEBYTECODE=1
# Every library links what it includes.
python3 scripts/check-deps.py

build=${QUILLMERE_TEST_BUILD:-build/test}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUILLMERE_SANITIZE=ON -DQUILLMERE_WERROR="$werror" -DQUILLMERE_TESTS=ON \
  -DQUILLMERE_NODE="$(command -v node)" -DQUILLMERE_NPM="$(command -v npm)" >/dev/null
start=$(date +%s)
cmake --build "$build" -j "$jobs"
echo "build took $(( $(date +%s) - start )) s"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# Secret Service tests need a private session bus with an unlocked keyring.
# Most peer tests wait on their servers, so a small machine still runs four at a time.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
exec bash "$root/scripts/with-keyring.sh" ctest --output-on-failure -j "$test_jobs" "$@"
