#!/usr/bin/env bash
# Patch benchmark: the same update (release 1: 200 files of 2 MiB and one of
# 64 MiB; release 2: a few hundred bytes changed in each small file and 1 % of
# the large one) once from a pool without patches and once from a pool with
# the patches loom-publish writes from release 1, both with loom-sync from a
# local nginx into a copy of the installed release 1. Prints the bytes
# transferred and the time of each, side by side (median of the runs), and
# checks that both folders end byte for byte as release 2.
#
#   bash bench/bench_delta.sh [build-dir] [work-dir] [runs]
#
# build-dir defaults to ./build; work-dir to a fresh temporary folder (about
# 4 GiB) removed at the end; runs to 3. Goals: patches at most 10 % of the
# bytes and no slower than the full files. The exit code is 2 when one is missed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin="$build/bin"
runs=${3:-3}
for tool in loom-publish loom-sync; do
    [ -x "$bin/$tool" ] || { echo "bench_delta: $bin/$tool not built" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "bench_delta: /usr/bin/time not installed (scripts/setup.sh)" >&2; exit 2; }
command -v curl >/dev/null || { echo "bench_delta: curl not installed" >&2; exit 2; }

if [ -n "${2:-}" ]; then
    work=$(mkdir -p "$2" && cd "$2" && pwd)
    keep=1
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/bench_delta.XXXXXX")
    keep=0
fi
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" TANDREL_REGISTRY_DIR="$work/registry"
mkdir -p "$HOME" "$TANDREL_REGISTRY_DIR"

. "$root/bench/bench-common.sh"
start_loopback_nginx "$work" || exit 2

# --- the two releases -----------------------------------------------------------
echo "preparing the releases in $work ..."
r1="$work/release-1"
r2="$work/release-2"
rm -rf "$r1" "$r2"
mkdir -p "$r1/modules"
for i in $(seq -w 0 199); do
    head -c $((2 * 1024 * 1024)) /dev/urandom >"$r1/modules/module_$i.bin"
done
head -c $((64 * 1024 * 1024)) /dev/urandom >"$r1/big.bin"
cp -a "$r1" "$r2"
python3 - "$r2" <<'EOF'
import os, sys
root = sys.argv[1]
# 300 new bytes somewhere in each small file.
for i in range(200):
    path = os.path.join(root, "modules", "module_%03d.bin" % i)
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek((i * 7919 * 97) % (size - 300))
        f.write(os.urandom(300))
# 1 % of the large file, in 16 places.
path = os.path.join(root, "big.bin")
size = os.path.getsize(path)
block = size // 100 // 16
with open(path, "r+b") as f:
    for k in range(16):
        f.seek(k * (size // 16) + 4099)
        f.write(os.urandom(block))
EOF

"$bin/loom-publish" --release "$r1" --out "$work/www/r1" --pool-url "$base/r1/files/" \
    --release-id 1 --version 1.0 >/dev/null
"$bin/loom-publish" --release "$r2" --out "$work/www/full" --pool-url "$base/full/files/" \
    --release-id 2 --version 2.0 >/dev/null
t0=$(now)
"$bin/loom-publish" --release "$r2" --out "$work/www/patch" --pool-url "$base/patch/files/" \
    --release-id 2 --version 2.0 --previous-manifest "$work/www/r1/update-manifest.json" --previous-pool "$r1" \
    --jobs "${LOOM_JOBS:-4}" >"$work/publish-patch.txt"
t1=$(now)
publish_time=$(seconds "$t0" "$t1")

# --- release 1 installed once; every run starts from a copy of it ------------------
"$bin/loom-sync" --manifest "$base/r1/update-manifest.json" --install "$work/installed-1" --quiet >/dev/null

declare -A times cpu bytes patched rss
for mode in full patch; do times[$mode]=""; cpu[$mode]=""; done
run_update() {
    local mode=$1 run=$2 install="$work/install-$1" t0 t1
    rm -rf "$install"
    cp -a "$work/installed-1" "$install"
    sync
    t0=$(now)
    /usr/bin/time -v -o "$work/time-$mode-$run.txt" \
        "$bin/loom-sync" --manifest "$base/$mode/update-manifest.json" --install "$install" --verbose \
        >"$work/sync-$mode-$run.txt" 2>"$work/log-$mode-$run.txt"
    t1=$(now)
    times[$mode]+="$(seconds "$t0" "$t1") "
    # What came over the wire: the byte count of every staged file, whole or as its patch.
    bytes[$mode]=$(awk '/\[下载并校验完成\]/ { for (i = 1; i <= NF; ++i) if ($i == "bytes=") s += $(i + 1) } END { print s + 0 }' \
        "$work/log-$mode-$run.txt")
    patched[$mode]=$(grep -c 'transfer= patch' "$work/log-$mode-$run.txt" || true)
    rss[$mode]=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time-$mode-$run.txt")
    # loom-sync's own processor time (user + system), steadier than the wall
    # clock on a shared machine; nginx's share of the full-file path is not in it.
    cpu[$mode]+="$(awk -F: '/(User|System) time \(seconds\)/ { s += $2 } END { printf "%.2f", s }' \
        "$work/time-$mode-$run.txt") "
    diff -r --exclude=.update "$install" "$r2" >/dev/null \
        || { echo "bench_delta: the $mode update did not end as release 2" >&2; exit 1; }
}
for run in $(seq "$runs"); do
    # Alternate which goes first, so neither always meets the warmer cache.
    if [ $((run % 2)) = 1 ]; then order="full patch"; else order="patch full"; fi
    for mode in $order; do run_update "$mode" "$run"; done
done
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
full_time=$(median "${times[full]}")
patch_time=$(median "${times[patch]}")
full_cpu=$(median "${cpu[full]}")
patch_cpu=$(median "${cpu[patch]}")
mib() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1048576 }'; }

byte_ratio=$(ratio "${bytes[patch]}" "${bytes[full]}")
time_ratio=$(ratio "$patch_time" "$full_time")
echo
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); nginx on $base; $runs runs each"
echo "publishing release 2 with patches (level 19, ${LOOM_JOBS:-4} jobs): $publish_time s; $(tail -n 1 "$work/publish-patch.txt")"
printf '%-14s %16s %14s %18s %16s %14s\n' "update from" "bytes" "files patched" "time (median)" "CPU (median)" "peak RSS"
printf '%-14s %12s MiB %14s %16s s %14s s %10s MiB\n' "full files" "$(mib "${bytes[full]}")" "${patched[full]}" \
    "$full_time" "$full_cpu" "$((rss[full] / 1024))"
printf '%-14s %12s MiB %14s %16s s %14s s %10s MiB\n' "patches" "$(mib "${bytes[patch]}")" "${patched[patch]}" \
    "$patch_time" "$patch_cpu" "$((rss[patch] / 1024))"
echo "times of every run: full ${times[full]}/ patches ${times[patch]}"
echo "CPU of every run: full ${cpu[full]}/ patches ${cpu[patch]}"
echo "patches / full: bytes $byte_ratio (goal <= 0.10), time $time_ratio (goal <= 1.00)"
awk -v b="$byte_ratio" -v t="$time_ratio" 'BEGIN { exit !(b <= 0.10 && t <= 1.00) }' || exit 2
