#!/usr/bin/env bash
# Fuzzes every parser of outside input in a clang build of its own; not part
# of the test run.
# Usage: scripts/fuzz.sh [--runs N] [--cores LIST] [--corpus DIR] [--max-len N] [seconds] [target ...]
#        scripts/fuzz.sh --merge [--cores LIST] [--corpus DIR] [target ...]
#   seconds      time per target (default 60); ignored with --runs
#   --runs N     run each target until N executions instead
#   --max-len N  longest input the fuzzer makes (default 65536)
#   --merge      fuzz nothing: add to the kept inputs the fewest, smallest
#                inputs of the working corpus that reach code they do not
#   --cores LIST pin to these cores (taskset list, e.g. 12,13,14), one target
#                per core at a time; without it the targets run one by one
#   --corpus DIR working corpora (DIR/<name>), default build-fuzz/corpus
#   targets      fuzz_<name>; default: all
# Each target starts from its kept inputs in tests/data/fuzz/<name>/ (the
# archive validation from the test archives and tests/data/resource-archive-fuzz/)
# plus what earlier runs found in its working corpus. An input that crashes,
# leaks or hangs is copied next to the kept inputs, where the test suite
# replays it. The executions of each target are printed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LOOM_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds=60
runs=""
cores=""
corpora="$build/corpus"
maxlen=65536
merge=""
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --cores) cores="$2"; shift 2 ;;
        --corpus) corpora="$2"; shift 2 ;;
        --max-len) maxlen="$2"; shift 2 ;;
        --merge) merge=1; shift ;;
        --*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
    seconds="$1"
    shift
fi
for number in "$runs" "$maxlen"; do
    if [ -n "$number" ] && ! [[ "$number" =~ ^[1-9][0-9]*$ ]]; then
        echo "fuzz: --runs and --max-len need a positive number" >&2
        exit 2
    fi
done
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    targets=(fuzz_archivevalidation)
    for source in "$root"/tests/fuzz/fuzz_*.cpp; do
        targets+=("$(basename "$source" .cpp)")
    done
fi
if [ -n "$runs" ]; then
    limit=(-runs="$runs")
    budget="$runs runs"
else
    limit=(-max_total_time="$seconds")
    budget="$seconds s"
fi

"$root/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLOOM_BUILD_FUZZERS=ON -DLOOM_BUILD_TESTS=OFF -DLOOM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${LOOM_JOBS:-8}" --target "${targets[@]}"

# Two targets write each input to a file; on a disk file system rewriting a
# file flushes it at close, which makes them many times slower than in memory.
scratch=""
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    scratch="$(mktemp -d /dev/shm/loom-fuzz.XXXXXX)"
    export TMPDIR="$scratch"
fi
lanes=()
cleanup() {
    for lane in "${lanes[@]}"; do
        kill -- "-$lane" 2>/dev/null || true
    done
    [ -z "$scratch" ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Known leaks that are not ours (scripts/sanitizer/lsan.supp). Qt is built
# without frame pointers, so only the slow unwinder sees the Qt frames the
# suppressions name; it is too slow to take on every allocation, so the
# fuzzing runs without leak checks and a second pass checks every input of
# the corpus for leaks with it. While fuzzing, no allocation stacks are kept:
# the fast unwinder gives a new junk stack for nearly every allocation made
# in Qt, and storing them all grows memory and slows the run several-fold.
# Memory errors are still caught; replaying the input shows their stacks.
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizer/lsan.supp:print_suppressions=0"
fuzz_asan="fast_unwind_on_malloc=1:detect_leaks=0:malloc_context_size=0"
leak_asan="fast_unwind_on_malloc=0:detect_leaks=1"

# Adds the working corpus's inputs that reach new code to the kept inputs.
# Edges only, without hit counts, so the set the suite replays stays small.
merge_one() {
    local target="$1" pin=("${@:2}")
    local name="${target#fuzz_}" kept fresh result=0 added=0 input
    kept="$(kept_inputs "$target")"
    fresh="$build/merge/$name"
    rm -rf "$fresh" "$build/$name.result"
    mkdir -p "$fresh"
    cp "$kept"/* "$fresh/" 2>/dev/null || true
    [ "$target" != fuzz_archivevalidation ] || archive_seeds "$fresh"
    ASAN_OPTIONS="$fuzz_asan" "${pin[@]}" "$build/bin/$target" -merge=1 -use_counters=0 -max_len="$maxlen" \
        -timeout=30 "$fresh" "$corpora/$name" >"$build/$name.merge.log" 2>&1 || result=$?
    if [ "$result" -eq 0 ]; then
        for input in "$fresh"/*; do
            [ ! -e "$kept/${input##*/}" ] || continue
            if [ "$target" = fuzz_archivevalidation ] && [ -e "$build/archive-seeds/${input##*/}" ]; then
                continue
            fi
            cp "$input" "$kept/"
            added=$((added + 1))
        done
    else
        echo "fuzz: merging $target failed; see $build/$name.merge.log" >&2
    fi
    echo "$result $target: $added input(s) added to ${kept#"$root"/}/" >"$build/$name.result"
}

kept_inputs() {
    if [ "$1" = fuzz_archivevalidation ]; then
        echo "$root/tests/data/resource-archive-fuzz"
    else
        echo "$root/tests/data/fuzz/${1#fuzz_}"
    fi
}

# The test archives below 64 KiB: the fuzzer mutates them, and a large one
# slows every run.
archive_seeds() {
    local seeds="$build/archive-seeds"
    rm -rf "$seeds"
    python3 "$root/tests/device/make_archives.py" "$seeds" >/dev/null
    find "$seeds" -type f -size -64k -exec cp {} "$1/" \;
}

# Fuzzes one target and writes its summary line to $build/<name>.result.
fuzz_one() {
    local target="$1" pin=("${@:2}")
    local name="${target#fuzz_}" kept corpus artifacts log result=0 executions found
    kept="$(kept_inputs "$target")"
    corpus="$corpora/$name"
    artifacts="$build/artifacts/$name"
    log="$build/$name.log"
    rm -rf "$artifacts" "$build/$name.result"
    mkdir -p "$corpus" "$artifacts" "$kept"
    [ "$target" != fuzz_archivevalidation ] || archive_seeds "$corpus"
    cp "$kept"/* "$corpus/" 2>/dev/null || true
    # Where the parsing happens in Qt, which the fuzzer cannot see into, a
    # dictionary of the input's tokens stands in for the coverage it lacks.
    local dictionary=()
    [ ! -f "$root/tests/fuzz/$name.dict" ] || dictionary=(-dict="$root/tests/fuzz/$name.dict")
    ASAN_OPTIONS="$fuzz_asan" "${pin[@]}" "$build/bin/$target" "${limit[@]}" "${dictionary[@]}" -max_len="$maxlen" \
        -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || result=$?
    executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    local rate
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    if [ "$result" -eq 0 ]; then
        ASAN_OPTIONS="$leak_asan" "${pin[@]}" "$build/bin/$target" -runs=0 -max_len="$maxlen" -timeout=30 \
            -artifact_prefix="$artifacts/" "$corpus" >"$build/$name.leaks.log" 2>&1 || result=$?
        [ "$result" -eq 0 ] || log="$build/$name.leaks.log"
    fi
    found=$(find "$artifacts" -type f | wc -l)
    if [ "$found" -gt 0 ]; then
        cp "$artifacts"/* "$kept/"
        echo "fuzz: $target: $found failing input(s) kept in ${kept#"$root"/}/" >&2
    fi
    [ "$result" -eq 0 ] || echo "fuzz: $target failed; see $log" >&2
    echo "$result $target: $executions executions ($rate/s) in $budget, $found failing input(s)" \
        >"$build/$name.result"
}

step=fuzz_one
[ -z "$merge" ] || step=merge_one
if [ -z "$cores" ]; then
    for target in "${targets[@]}"; do
        "$step" "$target"
    done
else
    IFS=, read -r -a slots <<<"$cores"
    # One lane per core, each running its share of the targets in turn, in
    # a process group of its own so an interrupt stops every fuzzer.
    for i in "${!slots[@]}"; do
        share=()
        for j in "${!targets[@]}"; do
            [ $((j % ${#slots[@]})) -ne "$i" ] || share+=("${targets[$j]}")
        done
        [ "${#share[@]}" -gt 0 ] || continue
        set -m
        (for target in "${share[@]}"; do "$step" "$target" taskset -c "${slots[$i]}"; done) &
        set +m
        lanes+=("$!")
    done
    wait
    lanes=()
fi

status=0
for target in "${targets[@]}"; do
    if ! read -r result line 2>/dev/null <"$build/${target#fuzz_}.result"; then
        result=1
        line="$target: did not finish"
    fi
    [ "$result" -eq 0 ] || status=1
    echo "$line"
done
exit "$status"
