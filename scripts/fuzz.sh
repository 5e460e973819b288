#!/usr/bin/env bash
# Fuzzes the archive validation pass of loom-resource-stage for a bounded time
# (seconds, default 60) in a clang build of its own; not part of the test run.
# Seeds are the test archives. An input that crashes or leaks is copied to
# tests/data/resource-archive-fuzz/, where the test suite replays it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LOOM_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
kept="$root/tests/data/resource-archive-fuzz"

"$root/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLOOM_BUILD_FUZZERS=ON -DLOOM_BUILD_TESTS=OFF -DLOOM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j 8 --target fuzz_archivevalidation

corpus="$build/fuzz-corpus"
seeds="$build/fuzz-seeds"
artifacts="$build/fuzz-artifacts"
rm -rf "$seeds" "$artifacts"
mkdir -p "$corpus" "$artifacts"
python3 "$root/tests/device/make_archives.py" "$seeds"
# Small seeds only: the fuzzer mutates them, and a large one slows every run.
find "$seeds" -type f -size -64k -exec cp {} "$corpus/" \;
[ -d "$kept" ] && cp "$kept"/* "$corpus/" 2>/dev/null || true

status=0
"$build/bin/fuzz_archivevalidation" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -artifact_prefix="$artifacts/" "$corpus" || status=$?

found=$(find "$artifacts" -type f | wc -l)
if [ "$found" -gt 0 ]; then
    mkdir -p "$kept"
    cp "$artifacts"/* "$kept/"
    echo "fuzz: $found failing input(s) kept in tests/data/resource-archive-fuzz/" >&2
fi
exit "$status"
