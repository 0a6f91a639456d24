#!/usr/bin/env bash
# Where a build's time goes. Reads a finished build directory (default build/test):
#   - the slowest steps from .ninja_log (compile and link, wall seconds),
#   - the largest preprocessed translation units (lines after -E),
#   - GCC's -ftime-report phase totals for the slowest few compile steps.
# Usage: scripts/build-profile.sh [BUILD_DIR] [TOP_N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/test}
top=${2:-15}
log=$build/.ninja_log
[ -f "$log" ] || { echo "no $log: build first" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] || { echo "no compile_commands.json in $build" >&2; exit 1; }

echo "== slowest steps (wall s, from .ninja_log; only the last run of each output counts)"
awk -F'\t' 'NR > 1 { t[$4] = ($2 - $1) / 1000.0 } END { for (o in t) printf "%8.1f  %s\n", t[o], o }' "$log" |
  sort -rn | head -n "$top"

echo
echo "== totals (wall s summed over steps)"
awk -F'\t' 'NR > 1 { t[$4] = ($2 - $1) / 1000.0 }
  END { for (o in t) { if (o ~ /\.o$/) c += t[o]; else l += t[o] }
        printf "compile %.0f s, link and other %.0f s\n", c, l }' "$log"

# The compile command of an object file, from compile_commands.json.
command_of() {
  python3 - "$build/compile_commands.json" "$1" <<'EOF'
import json, sys
db, out = sys.argv[1], sys.argv[2]
for e in json.load(open(db)):
    if e.get("output", "").endswith(out) or out in e["command"]:
        print(e["directory"]); print(e["command"]); break
EOF
}

slowest=$(awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { t[$4] = $2 - $1 } END { for (o in t) print t[o], o }' "$log" |
  sort -rn | head -n 5 | awk '{ print $2 }')

echo
echo "== preprocessed size of the slowest compile steps (lines)"
for o in $slowest; do
  mapfile -t cc < <(command_of "$o")
  [ ${#cc[@]} -eq 2 ] || continue
  cmd=$(sed -e 's/ -o [^ ]*/ /' -e 's/ -c / /' -e 's/ -M[DT]* [^ ]*//g' -e 's/ -MD / /' <<<"${cc[1]}")
  cmd=${cmd/\/usr\/bin\/ccache /}
  lines=$(cd "${cc[0]}" && eval "$cmd -E -o -" 2>/dev/null | wc -l)
  printf "%10s  %s\n" "$lines" "$o"
done

echo
echo "== -ftime-report of the two slowest compile steps (phases over 5% of the unit)"
for o in $(head -n 2 <<<"$slowest"); do
  mapfile -t cc < <(command_of "$o")
  [ ${#cc[@]} -eq 2 ] || continue
  cmd=$(sed -e 's/ -o [^ ]*/ -o \/dev\/null/' <<<"${cc[1]}")
  cmd=${cmd/\/usr\/bin\/ccache /}
  echo "-- $o"
  (cd "${cc[0]}" && eval "$cmd -ftime-report" 2>&1 >/dev/null) |
    awk '/^ *[a-zA-Z].*:.*\([ 0-9]+%\)/ { for (i = 1; i <= NF; i++) if ($i ~ /%\)$/) { p = $i; gsub(/[()%]/, "", p); if (p + 0 >= 5) { print; break } } }' |
    head -n 12
done
