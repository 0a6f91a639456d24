#!/usr/bin/env bash
# The real program with its window: no display, the window as it opens (size, minimum and a
# screenshot kept as an artifact), a second instance on the same profile, closing the window,
# and a run left running that goes on at the next start.
# Usage: program_test.sh PROGRAM PROBE WITH_KEYRING ARTIFACT_DIR
set -euo pipefail
program=$1
probe=$2
keyring=$3
artifacts=$4
title="Tarvexo Vadudozid Migration"
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -z "${QUILLMERE_SHELL_INNER:-}" ]; then
    # Without a display the program stops before it touches anything.
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    set +e
    env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$tmp/data" "$program" 2>"$tmp/err" </dev/null
    rc=$?
    set -e
    [ "$rc" -eq 101 ] || fail "without a display exit $rc"
    grep -q '^Tarvexo Vadudozid Migration could not start' "$tmp/err" || fail "stop text: $(cat "$tmp/err")"
    test ! -e "$tmp/data" || fail "a start without a display made a profile"
    export QUILLMERE_SHELL_INNER=1
    bash "$keyring" xvfb-run -a -s "-screen 0 1280x900x24" bash "$0" "$@"
    exit $?
fi

# Inside the private D-Bus session and the display, on a data folder of this test's own.
tmp=$(mktemp -d)
export XDG_DATA_HOME=$tmp/data
first=
cleanup() {
    if [ -n "$first" ]; then kill "$first" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$artifacts"
profile=$XDG_DATA_HOME/com.tarvexo.workspace.migration/profile-default
already="Failed to setup app: error encountered during setup hook: Tarvexo Vadudozid Migration is already running for this profile"

"$program" >"$tmp/first.out" 2>"$tmp/first.err" &
first=$!
geometry=$("$probe" wait "$title" 30) || fail "no window: $(cat "$tmp/first.err")"
[ "$geometry" = "1060x790 min 760x620" ] || fail "window geometry $geometry"
for _ in $(seq 1 200); do
    [ -e "$profile/migration.db" ] && break
    sleep 0.05
done
test -e "$profile/migration.db" || fail "the set-up opened no journal: $(cat "$tmp/first.err")"
# Time for the page to draw, then the screen as a person sees it.
sleep 2
"$probe" screenshot "$artifacts/program-window.png" || fail "no screenshot"
test -s "$artifacts/program-window.png" || fail "empty screenshot"

# A second instance on the same profile ends during its set-up; the first one stays.
set +e
timeout 60 "$program" >/dev/null 2>"$tmp/second.err"
rc=$?
set -e
[ "$rc" -eq 101 ] || fail "second instance exit $rc: $(cat "$tmp/second.err")"
grep -qxF "$already" "$tmp/second.err" || fail "second instance text: $(cat "$tmp/second.err")"
kill -0 "$first" 2>/dev/null || fail "the first instance ended with the second"
"$probe" wait "$title" 5 >/dev/null || fail "the first window went away"

# Closing the window ends the process.
"$probe" close "$title"
for _ in $(seq 1 200); do
    kill -0 "$first" 2>/dev/null || break
    sleep 0.05
done
if kill -0 "$first" 2>/dev/null; then fail "the process outlived its window"; fi
set +e
wait "$first"
rc=$?
set -e
first=
[ "$rc" -eq 0 ] || fail "exit after closing $rc: $(cat "$tmp/first.err")"

# A run the last process left `running` goes on at the next start: its accounts are gone, so
# the new run task moves it out of its untouched state.
plan='{"source":"41","target":"42","source_email":"old@example.test","target_email":"new@example.test","collections":[]}'
sqlite3 "$profile/migration.db" \
    "INSERT INTO runs(plan,state,phase,created_at) VALUES('$plan','running','inventory',strftime('%s','now'));"
untouched() {
    [ "$(sqlite3 "$profile/migration.db" "SELECT state||'/'||phase||'/'||IFNULL(detail,'') FROM runs")" = "running/inventory/" ]
}
untouched || fail "the run was not left as written"
"$program" >"$tmp/again.out" 2>"$tmp/again.err" &
first=$!
"$probe" wait "$title" 30 >/dev/null || fail "no window at the next start: $(cat "$tmp/again.err")"
for _ in $(seq 1 300); do
    untouched || break
    sleep 0.1
done
if untouched; then fail "the running run did not go on"; fi
echo "the run went on: $(sqlite3 "$profile/migration.db" "SELECT state||' '||IFNULL(detail,'') FROM runs")"
"$probe" close "$title"
set +e
wait "$first"
rc=$?
set -e
first=
[ "$rc" -eq 0 ] || fail "exit after the next start $rc: $(cat "$tmp/again.err")"
echo "no display, window, screenshot, second instance, close and the next start behave"
