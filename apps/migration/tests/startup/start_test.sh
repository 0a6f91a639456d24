#!/usr/bin/env bash
# The program and the command driver as processes: the bindings export, a start without a
# display, a second start on the same profile, and a short driver session.
# Usage: start_test.sh PROGRAM DRIVER
set -euo pipefail
program=$1
driver=$2
tmp=$(mktemp -d)
first=
cleanup() {
    exec 3>&- 2>/dev/null || true
    if [ -n "$first" ]; then kill "$first" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export XDG_DATA_HOME=$tmp/data
unset DISPLAY WAYLAND_DISPLAY
profile=$tmp/data/com.tarvexo.workspace.migration/profile-default
already="Failed to setup app: error encountered during setup hook: Tarvexo Vadudozid Migration is already running for this profile"

# The export writes the file and touches no profile.
"$program" --export-bindings "$tmp/bindings.ts" || fail "export exit $?"
test -s "$tmp/bindings.ts" || fail "no bindings written"
test ! -e "$profile" || fail "the export created a profile"
set +e
"$program" --export-bindings "$tmp/missing/bindings.ts" 2>"$tmp/export.err"
rc=$?
set -e
[ "$rc" -eq 101 ] || fail "unwritable export exit $rc"
grep -q '^Export migration bindings: ' "$tmp/export.err" || fail "export stop text: $(cat "$tmp/export.err")"

# Anything but the exact option with a path starts the program, which without a display stops
# before it touches the profile.
for args in "" "--export-bindings" "--EXPORT-BINDINGS $tmp/x.ts" "--export-bindings=$tmp/x.ts" "other --export-bindings $tmp/x.ts"; do
    set +e
    # shellcheck disable=SC2086
    "$program" $args </dev/null >/dev/null 2>"$tmp/plain.err"
    rc=$?
    set -e
    [ "$rc" -eq 101 ] || fail "start with '$args' without a display exit $rc"
    grep -q '^Tarvexo Vadudozid Migration could not start' "$tmp/plain.err" \
        || fail "no start stop text for '$args': $(cat "$tmp/plain.err")"
    test ! -e "$tmp/x.ts" || fail "'$args' exported bindings"
done
test ! -e "$profile" || fail "a start without a display made a profile"

# A first driver holds the profile while its standard input is open; a second one ends.
mkfifo "$tmp/in"
"$driver" --profile "$profile" <"$tmp/in" >"$tmp/first.out" 2>"$tmp/first.err" &
first=$!
exec 3>"$tmp/in"
echo '{"id":"r1","command":"migration_runs","args":{}}' >&3
for _ in $(seq 1 1200); do
    [ -s "$tmp/first.out" ] && break
    kill -0 "$first" 2>/dev/null || fail "first instance ended: $(cat "$tmp/first.err")"
    sleep 0.05
done
[ "$(cat "$tmp/first.out")" = '{"id":"r1","ok":[]}' ] || fail "first instance answered: $(cat "$tmp/first.out")"
test -e "$profile/migration.lock" || fail "the start made no profile lock"

set +e
"$driver" --profile "$profile" </dev/null >/dev/null 2>"$tmp/second.err"
rc=$?
set -e
[ "$rc" -eq 101 ] || fail "second start exit $rc"
[ "$(cat "$tmp/second.err")" = "$already" ] || fail "second start text: $(cat "$tmp/second.err")"

# The first instance still answers, then ends with its input.
echo '{"id":"r2","command":"migration_runs","args":{}}' >&3
exec 3>&-
wait "$first" || fail "first instance exit $?"
first=
[ "$(tail -n 1 "$tmp/first.out")" = '{"id":"r2","ok":[]}' ] || fail "first instance answered: $(cat "$tmp/first.out")"

# A driver session on a profile of its own (an Exchange server under a name that never resolves);
# the password arrives on standard input only and never comes back.
secret=driver-secret-5531
"$driver" --profile "$tmp/driver-profile" >"$tmp/driver.out" 2>"$tmp/driver.err" <<EOF_REQUESTS
{"id":1,"command":"accounts_list","args":{}}
{"id":2,"command":"account_add","args":{"settings":{"kind":"ExchangeEws","email":"a@example.test","display_name":"a","colour":"#0865b9","sync_window":"All","endpoints":{"ews_url":"https://ews.example.test/EWS/Exchange.asmx"}},"credentials":{"Password":{"username":"a","password":"$secret"}},"destination":false}}
{"id":3,"command":"export_report","args":{"id":"1"}}
{"id":4,"command":"nope","args":{}}
EOF_REQUESTS
grep -qx '{"id":1,"ok":\[\]}' "$tmp/driver.out" || fail "driver accounts_list: $(cat "$tmp/driver.out")"
grep -q '^{"id":2,"error":{"code":"Network","message":"Network unavailable: Exchange could not resolve the server' "$tmp/driver.out" \
    || fail "driver account_add: $(cat "$tmp/driver.out")"
grep -q '^{"id":3,"error":{"code":"Protocol"' "$tmp/driver.out" || fail "driver export: $(cat "$tmp/driver.out")"
grep -qx '{"id":4,"error":"Command nope not found"}' "$tmp/driver.out" || fail "driver unknown: $(cat "$tmp/driver.out")"
if grep -q "$secret" "$tmp/driver.out" "$tmp/driver.err"; then fail "the password came back"; fi
[ "$(wc -l <"$tmp/driver.out")" -eq 4 ] || fail "driver answered $(wc -l <"$tmp/driver.out") lines"
echo "start, second start and driver session behave"
