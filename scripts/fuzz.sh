#!/usr/bin/env bash
# Fuzzes every parser of outside input for a bounded time per target
# (seconds, default 60) in a clang build of its own; not part of the test run.
# Usage: scripts/fuzz.sh [seconds] [target ...]   (targets: fuzz_<name>)
# Each target starts from its kept inputs in tests/data/fuzz/<name>/ (the
# archive validation from the test archives and tests/data/resource-archive-fuzz/)
# plus what earlier runs of this script found in build-fuzz/corpus/. An input
# that crashes, leaks or hangs is copied next to the kept inputs, where the
# test suite replays it. The executions of each target are printed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LOOM_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    targets=(fuzz_archivevalidation)
    for source in "$root"/tests/fuzz/fuzz_*.cpp; do
        targets+=("$(basename "$source" .cpp)")
    done
fi

"$root/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLOOM_BUILD_FUZZERS=ON -DLOOM_BUILD_TESTS=OFF -DLOOM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${LOOM_JOBS:-8}" --target "${targets[@]}"

# Known leaks that are not ours (scripts/sanitizer/lsan.supp). Qt is built
# without frame pointers, so only the slow unwinder sees the Qt frames the
# suppressions name.
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizer/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="fast_unwind_on_malloc=0"
status=0
summary=()
for target in "${targets[@]}"; do
    name="${target#fuzz_}"
    if [ "$target" = fuzz_archivevalidation ]; then
        kept="$root/tests/data/resource-archive-fuzz"
    else
        kept="$root/tests/data/fuzz/$name"
    fi
    corpus="$build/corpus/$name"
    artifacts="$build/artifacts/$name"
    rm -rf "$artifacts"
    mkdir -p "$corpus" "$artifacts" "$kept"
    if [ "$target" = fuzz_archivevalidation ]; then
        seeds="$build/archive-seeds"
        rm -rf "$seeds"
        python3 "$root/tests/device/make_archives.py" "$seeds" >/dev/null
        # Small seeds only: the fuzzer mutates them, and a large one slows every run.
        find "$seeds" -type f -size -64k -exec cp {} "$corpus/" \;
    fi
    cp "$kept"/* "$corpus/" 2>/dev/null || true
    log="$build/$name.log"
    result=0
    "$build/bin/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || result=$?
    executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    found=$(find "$artifacts" -type f | wc -l)
    if [ "$found" -gt 0 ]; then
        cp "$artifacts"/* "$kept/"
        echo "fuzz: $target: $found failing input(s) kept in ${kept#"$root"/}/" >&2
    fi
    if [ "$result" -ne 0 ]; then
        status=1
        echo "fuzz: $target failed; see $log" >&2
    fi
    summary+=("$target: ${executions} executions in ${seconds} s, $found failing input(s)")
done
printf '%s\n' "${summary[@]}"
exit "$status"
