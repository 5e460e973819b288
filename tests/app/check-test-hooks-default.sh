#!/usr/bin/env bash
# A build configured without options must not honour the test-only
# environment settings (a fake USB tree, injected file faults), tests or not;
# only the test scripts turn them on. Configures the project in a scratch tree.
#   check-test-hooks-default.sh SOURCE_ROOT CMAKE
set -uo pipefail
root="$1"
cmake="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
status=0
for tests in ON OFF; do
    dir="$tmp/tests-$tests"
    "$cmake" -S "$root" -B "$dir" -DLOOM_BUILD_TESTS=$tests -DLOOM_BUILD_BENCH=OFF >"$dir.log" 2>&1 \
        || { echo "configure failed:" >&2; cat "$dir.log" >&2; exit 1; }
    hooks="$(sed -n 's/^LOOM_TEST_HOOKS:BOOL=//p' "$dir/CMakeCache.txt")"
    if [[ "$hooks" != "OFF" ]]; then
        echo "FAIL: tests $tests: LOOM_TEST_HOOKS is '$hooks', expected OFF" >&2
        status=1
    else
        echo "ok: tests $tests: hooks off"
    fi
done
exit $status
