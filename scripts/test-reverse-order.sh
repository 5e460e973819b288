#!/usr/bin/env bash
# Runs every built test program with its test functions in reverse order, to
# show that no function depends on what an earlier one left behind.
#   scripts/test-reverse-order.sh [build-dir]      (default: ./build)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-${LOOM_BUILD_DIR:-$root/build}}/bin"
logs="$(mktemp -d)"
status=0
for program in "$bin"/tst_*; do
    [ -x "$program" ] || continue
    name="$(basename "$program")"
    mapfile -t functions < <(QT_QPA_PLATFORM=offscreen "$program" -functions | tac | sed 's/()$//')
    if QT_QPA_PLATFORM=offscreen "$program" "${functions[@]}" > "$logs/$name.log" 2>&1; then
        echo "reversed: $name passed"
    else
        echo "reversed: $name FAILED (log: $logs/$name.log)"
        status=1
    fi
done
[ $status -eq 0 ] && rm -rf "$logs"
exit $status
