#!/usr/bin/env bash
# Sync benchmark, everything side by side in one run, from a local nginx (and an
# rsync daemon) on loopback:
#   (a) fresh sync of 2000 files of 64 KiB, (b) fresh sync of 4 files of 256 MiB:
#       loom-sync against curl --parallel-max 8 and against curl followed by a
#       sync of the files and folders it wrote (the promise loom-sync makes);
#       then a no-change re-run against sha256sum over the same tree;
#   (c) incremental: release 1 (2000 x 64 KiB + 4 x 64 MiB) to release 2 (100
#       small and 1 large changed) against rsync -a --delete --checksum;
#   (d) no-change sync of one 1 GiB file against openssl dgst -sha256.
# (a) to (c) run over plain HTTP and over HTTPS from the same nginx (a
# certificate authority made for the run in the work folder, which curl and
# loom-sync are told to trust with --cacert and --ca-file; both verify the
# server); rsync's daemon stays as it is.
# Every case runs without and with a background writer (a process rewriting a
# 1 GiB file on the same file system as fast as it can), and loom-sync runs with
# both ways of making the installed files durable (--durability each-file and
# file-system). The machine may be shared: every case runs LOOM_BENCH_ROUNDS times
# (default 3), each round all of them side by side, and the table gives the
# median with the spread (lowest to highest) of the ratios of the rounds, and the
# load average.
#
#   bash bench/bench_sync.sh [build-dir] [work-dir]
#
# LOOM_BENCH_CASES picks cases (default "a b c d"), LOOM_BENCH_WRITER the
# background-writer settings (default "off on"), LOOM_BENCH_TRANSPORTS the
# transports of (a) to (c) (default "http https"). LOOM_BENCH_BASELINE=BUILD-DIR
# runs that build's loom-sync too, in the same rounds, for a before/after table
# (over HTTPS it must know --ca-file; an older build runs LOOM_BENCH_TRANSPORTS=http).
#
# build-dir defaults to ./build (loom-publish and loom-sync are taken from its
# bin/); work-dir defaults to a fresh temporary folder (about 8 GiB at the
# peak) that is removed at the end. Registry store, home and shortcuts are
# redirected into it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin="$build/bin"
for tool in loom-publish loom-sync; do
    [ -x "$bin/$tool" ] || { echo "bench_sync: $bin/$tool not built" >&2; exit 2; }
done
# label=loom-sync of every build measured; the first is this one.
builds=("this=$bin/loom-sync")
if [ -n "${LOOM_BENCH_BASELINE:-}" ]; then
    baseline=$(cd "$LOOM_BENCH_BASELINE" && pwd)
    [ -x "$baseline/bin/loom-sync" ] || { echo "bench_sync: $baseline/bin/loom-sync not built" >&2; exit 2; }
    builds+=("baseline=$baseline/bin/loom-sync")
fi
sync_bin="$bin/loom-sync"
build_label=""
# The authority loom-sync is told to trust, set while an HTTPS case runs.
sync_ca=""
# shellcheck source=bench/bench-common.sh
source "$root/bench/bench-common.sh"
rounds=${LOOM_BENCH_ROUNDS:-3}
cases=${LOOM_BENCH_CASES:-a b c d}
writers=${LOOM_BENCH_WRITER:-off on}
transports=${LOOM_BENCH_TRANSPORTS:-http https}
for transport in $transports; do
    case $transport in http | https) ;; *) echo "bench_sync: unknown transport $transport" >&2; exit 2 ;; esac
done
[ -x /usr/bin/time ] || { echo "bench_sync: /usr/bin/time not installed (scripts/setup.sh)" >&2; exit 2; }
for tool in curl rsync openssl python3; do
    command -v "$tool" >/dev/null || { echo "bench_sync: $tool not installed (scripts/setup.sh)" >&2; exit 2; }
done

if [ -n "${2:-}" ]; then
    work=$(mkdir -p "$2" && cd "$2" && pwd)
    keep=1
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/bench_sync.XXXXXX")
    keep=0
fi
# Room for the data sets (pools, installations, copies, the writer's file), in MiB.
need=0
for c in $cases; do
    case $c in a) need=$((need + 700)) ;; b) need=$((need + 3200)) ;; c) need=$((need + 2500)) ;; d) need=$((need + 3200)) ;; esac
done
case " $writers " in *" on "*) need=$((need + 1100)) ;; esac
free_mib=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
if [ "${free_mib:-0}" -lt "$need" ]; then
    echo "bench_sync: $work has $free_mib MiB free, the cases \"$cases\" need about $need MiB" >&2
    [ "$keep" = 1 ] || rm -rf "$work"
    exit 2
fi
nginx_pid=""
rsync_pid=""
writer_pid=""
cleanup() {
    [ -n "$writer_pid" ] && kill "$writer_pid" 2>/dev/null && wait "$writer_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    [ -n "$rsync_pid" ] && kill "$rsync_pid" 2>/dev/null && wait "$rsync_pid" 2>/dev/null || true
    [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" TANDREL_REGISTRY_DIR="$work/registry"
mkdir -p "$HOME" "$TANDREL_REGISTRY_DIR"

# --- web server on a free loopback port --------------------------------------
case " $transports " in *" https "*) start_loopback_nginx "$work" tls ;; *) start_loopback_nginx "$work" ;; esac

# --- data sets ----------------------------------------------------------------
echo "preparing data sets in $work ..."
small_tree() { # folder: 20 folders of 100 files of 64 KiB
    for d in $(seq -w 0 19); do
        mkdir -p "$1/dir$d"
        head -c $((100 * 65536)) /dev/urandom | split -b 65536 -d -a 3 - "$1/dir$d/file_"
    done
}
publish() { # release folder, pool name, release id
    "$bin/loom-publish" --release "$1" --out "$work/www/$2" --pool-url "$base/$2/files/" \
        --release-id "$3" --version "$3.0" >/dev/null
    # The same release with the same pool over HTTPS.
    if [ -n "${tls_base:-}" ]; then
        sed "s|\"downURL\": \"$base/|\"downURL\": \"$tls_base/|" "$work/www/$2/update-manifest.json" \
            >"$work/www/$2/update-manifest-tls.json"
        grep -q "\"downURL\": \"$tls_base/" "$work/www/$2/update-manifest-tls.json" \
            || { echo "bench_sync: no downURL in the manifest of $2" >&2; exit 1; }
    fi
}
# The address of a pool's manifest over a transport.
manifest_url() { # pool name, transport
    if [ "$2" = https ]; then echo "$tls_base/$1/update-manifest-tls.json"; else echo "$base/$1/update-manifest.json"; fi
}
wants() { case " $cases " in *" $1 "*) return 0 ;; esac; return 1; }
if wants a; then
    small_tree "$work/release-a"
    publish "$work/release-a" a 1
fi
if wants b; then
    mkdir -p "$work/release-b"
    for n in 1 2 3 4; do
        head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/release-b/large_$n.bin"
    done
    publish "$work/release-b" b 1
fi
# (c): release 1 and release 2, which changes 100 small files and one large one.
if wants c; then
    small_tree "$work/release-c1"
    for n in 1 2 3 4; do
        head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/release-c1/large_$n.bin"
    done
    cp -a "$work/release-c1" "$work/release-c2"
    for d in $(seq -w 0 19); do
        for f in 000 001 002 003 004; do
            head -c 65536 /dev/urandom >"$work/release-c2/dir$d/file_$f"
        done
    done
    head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/release-c2/large_1.bin"
    publish "$work/release-c1" c1 1
    publish "$work/release-c2" c2 2
fi
if wants d; then
    mkdir -p "$work/release-d"
    head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/release-d/large.bin"
    publish "$work/release-d" d 1
fi
# The file pools hold the data now; (c) keeps its releases for rsync.
rm -rf "$work/release-a" "$work/release-b" "$work/release-d"

# --- rsync daemon on another free loopback port ----------------------------------
rsync_port=$(free_loopback_port)
mkdir -p "$work/rsyncd"
cat >"$work/rsyncd/rsyncd.conf" <<RSYNCD
address = 127.0.0.1
port = $rsync_port
use chroot = no
pid file = $work/rsyncd/rsyncd.pid
log file = $work/rsyncd/rsyncd.log
uid = $(id -u)
gid = $(id -g)
[c2]
    path = $work/release-c2
    read only = yes
RSYNCD
rsync --daemon --no-detach --config="$work/rsyncd/rsyncd.conf" &
rsync_pid=$!
for _ in $(seq 100); do
    rsync "rsync://127.0.0.1:$rsync_port/" >/dev/null 2>&1 && break
    sleep 0.05
done

# --- background writer -------------------------------------------------------------
# Another program on the same file system: rewrites a 1 GiB file in 1 MiB pieces
# as fast as the kernel lets it, so dirty data of others is always waiting.
start_writer() {
    python3 -c '
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644)
block = b"\xa5" * (1 << 20)
offset = 0
while True:
    os.pwrite(fd, block, offset)
    offset = (offset + len(block)) % (1 << 30)
' "$work/writer.bin" &
    writer_pid=$!
    sleep 2
}
stop_writer() {
    kill "$writer_pid" 2>/dev/null || true
    wait "$writer_pid" 2>/dev/null || true
    writer_pid=""
    rm -f "$work/writer.bin"
    sync
}

sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }

# One loom-sync run; sets run_time (s), run_cpu (s of processor time, user +
# system, steadier than the wall clock on a shared machine), run_rss (MiB) and run_flush_ms (the time
# spent making the installed files durable before the installed manifest is
# committed). Its output goes to sync-<tag>.txt, the engine's log to log-<tag>.txt.
timed_sync() {
    local manifest=$1 install=$2 tag=$3 durability=$4 t0 t1
    t0=$(now)
    /usr/bin/time -v -o "$work/time-$tag.txt" \
        "$sync_bin" --manifest "$manifest" --install "$install" --durability "$durability" \
        ${sync_ca:+--ca-file "$sync_ca"} --timestamps --verbose >"$work/sync-$tag.txt" 2>"$work/log-$tag.txt" \
        || { echo "bench_sync: loom-sync failed ($tag):" >&2; tail -n 3 "$work/sync-$tag.txt" >&2; exit 1; }
    t1=$(now)
    run_time=$(seconds "$t0" "$t1")
    run_rss=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); printf "%d", $2 / 1024 }' "$work/time-$tag.txt")
    run_cpu=$(awk -F: '/(User|System) time \(seconds\)/ { s += $2 } END { printf "%.2f", s }' "$work/time-$tag.txt")
    run_flush_ms=$(sed -n 's/.*安装的文件已写入磁盘 ms=\([0-9]*\).*/\1/p' "$work/log-$tag.txt" | tail -n 1)
}

# Runs loom-sync with --durability file-system, then each-file, each time after
# the command prepare (e.g. ":") has put the installation in its starting state.
# Sets fs, fs_flush, each, each_flush and rss (of the each-file run) for the caller,
# and each_cpu (the each-file run's processor time) for row.
both_syncs() {
    local manifest=$1 install=$2 tag=$3 prepare=$4
    $prepare
    timed_sync "$manifest" "$install" "$tag-fs" file-system
    fs=$run_time fs_flush=$run_flush_ms
    $prepare
    timed_sync "$manifest" "$install" "$tag-each" each-file
    each=$run_time each_flush=$run_flush_ms rss=$run_rss each_cpu=$run_cpu
}

# One line per case and round: case, writer, reference, goal, then the samples:
# reference s, each-file s, file-system s, flush ms each, flush ms fs, RSS MiB,
# CPU s of the each-file run, CPU s of the reference (ref_cpu; 0 where not measured).
samples="$work/samples.tsv"
: >"$samples"
row() {
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1$build_label" "$2" "$3" "${10}" "$4" "$5" "$6" \
        "${7:-0}" "${8:-0}" "$9" "${each_cpu:-0}" "${ref_cpu:-0}" >>"$samples"
}

empty_folder() { rm -rf "$1" && sync; }
release_one() {
    local measured=$sync_bin measured_ca=$sync_ca
    sync_bin="$bin/loom-sync" sync_ca=""
    timed_sync "$base/c1/update-manifest.json" "$1" "c-release-one" each-file
    sync_bin=$measured sync_ca=$measured_ca
    sync
}

# Runs the command once per build measured, with sync_bin and build_label set.
for_each_build() {
    local entry
    for entry in "${builds[@]}"; do
        sync_bin=${entry#*=}
        if [ "${#builds[@]}" -gt 1 ]; then build_label=" [${entry%%=*}]"; else build_label=""; fi
        "$@"
    done
    sync_bin="$bin/loom-sync"
    build_label=""
}

# Fresh sync of a pool into an empty folder against curl, and curl + sync.
fresh_case() {
    local name=$1 label=$2 writer=$3 transport=$4
    local manifest curl_dir="$work/curl-$name" t0 t1 server=$base curl_ca=()
    manifest=$(manifest_url "$name" "$transport")
    if [ "$transport" = https ]; then server=$tls_base curl_ca=(--cacert "$tls_ca"); fi
    rm -rf "$curl_dir" && mkdir -p "$curl_dir"
    (cd "$work/www/$name/files" && find . -type f | sed 's|^\./||') | sort >"$work/list-$name"
    awk -v base="$server/$name/files/" -v out="$curl_dir/" \
        '{ printf "url = \"%s%s\"\noutput = \"%s%s\"\n", base, $0, out, $0 }' "$work/list-$name" >"$work/curl-$name.conf"
    sync
    t0=$(now)
    /usr/bin/time -f '%U %S' -o "$work/time-curl-$name.txt" \
        curl --silent --show-error --fail --create-dirs --parallel --parallel-max 8 "${curl_ca[@]}" \
        --config "$work/curl-$name.conf" 2>"$work/curl-$name.err" || { cat "$work/curl-$name.err" >&2; exit 1; }
    t1=$(now)
    local curl_time flush_time ref_cpu
    curl_time=$(seconds "$t0" "$t1")
    ref_cpu=$(awk 'END { printf "%.2f", $1 + $2 }' "$work/time-curl-$name.txt")
    # Its files' data, then the folders that name them.
    t0=$(now)
    find "$curl_dir" -type f -print0 | xargs -0 sync --data
    find "$curl_dir" -type d -print0 | xargs -0 sync
    t1=$(now)
    flush_time=$(seconds "$t0" "$t1")
    rm -rf "$curl_dir"
    [ "$transport" = https ] && sync_ca=$tls_ca
    for_each_build fresh_syncs "$name" "$label $transport" "$writer" "$manifest" "$curl_time" "$flush_time"
    sync_ca=""
}

fresh_syncs() {
    local name=$1 label=$2 writer=$3 manifest=$4 curl_time=$5 flush_time=$6 t0 t1
    local each fs each_flush fs_flush rss
    both_syncs "$manifest" "$work/install-$name" "$name-$writer" "empty_folder $work/install-$name"
    row "($name) fresh $label" "$writer" "curl --parallel-max 8" "$curl_time" "$each" "$fs" \
        "$each_flush" "$fs_flush" "$rss" "<= 1.3"
    ref_cpu=0 row "($name) fresh $label" "$writer" "curl + sync of its files" "$(sum "$curl_time" "$flush_time")" \
        "$each" "$fs" "$each_flush" "$fs_flush" "$rss" "well under 1"

    # No change: the tree loom-sync just wrote, against hashing it with sha256sum.
    t0=$(now)
    (cd "$work/install-$name" && find . -path ./.update -prune -o -type f -print0 | xargs -0 sha256sum >/dev/null)
    t1=$(now)
    local sha_time
    sha_time=$(seconds "$t0" "$t1")
    both_syncs "$manifest" "$work/install-$name" "$name-again-$writer" :
    ref_cpu=0 row "($name) no change $label" "$writer" "sha256sum" "$sha_time" "$each" "$fs" \
        "$each_flush" "$fs_flush" "$rss" "-"
    rm -rf "$work/install-$name"
}

# Release 1 to release 2: loom-sync against rsync --checksum from its daemon.
incremental_case() {
    local writer=$1 install="$work/install-c" copy="$work/rsync-c" t0 t1
    rm -rf "$copy" && cp -a "$work/release-c1" "$copy" && sync
    t0=$(now)
    /usr/bin/time -f '%U %S' -o "$work/time-rsync.txt" \
        rsync -a --delete --checksum "rsync://127.0.0.1:$rsync_port/c2/" "$copy/"
    t1=$(now)
    local rsync_time rsync_cpu transport
    rsync_time=$(seconds "$t0" "$t1")
    rsync_cpu=$(awk 'END { printf "%.2f", $1 + $2 }' "$work/time-rsync.txt")
    diff -r "$copy" "$work/release-c2" >/dev/null || { echo "bench_sync: rsync copy differs from release 2" >&2; exit 1; }
    rm -rf "$copy"

    for transport in $transports; do
        [ "$transport" = https ] && sync_ca=$tls_ca
        for_each_build incremental_syncs "$writer" "$install" "$rsync_time" "$transport" "$rsync_cpu"
        sync_ca=""
    done
}

incremental_syncs() {
    local writer=$1 install=$2 rsync_time=$3 transport=$4 ref_cpu=$5 each fs each_flush fs_flush rss
    # Both start from release 1 with a warm page cache.
    both_syncs "$(manifest_url c2 "$transport")" "$install" "c-update-$writer" "release_one $install"
    row "(c) incremental 101 of 2004 $transport" "$writer" "rsync -a --delete --checksum" "$rsync_time" "$each" "$fs" \
        "$each_flush" "$fs_flush" "$rss" "<= 0.5"
}

# No change over one 1 GiB file against openssl, both with a warm page cache.
nochange_large_case() {
    local writer=$1 install="$work/install-d" manifest="$base/d/update-manifest.json" t0 t1
    [ -d "$install" ] || { timed_sync "$manifest" "$install" "d-initial" each-file; sync; }
    openssl dgst -sha256 "$install/large.bin" >/dev/null
    t0=$(now)
    openssl dgst -sha256 "$install/large.bin" >/dev/null
    t1=$(now)
    local openssl_time
    openssl_time=$(seconds "$t0" "$t1")
    for_each_build nochange_large_syncs "$writer" "$install" "$manifest" "$openssl_time"
}

nochange_large_syncs() {
    local writer=$1 install=$2 manifest=$3 openssl_time=$4 each fs each_flush fs_flush rss
    both_syncs "$manifest" "$install" "d-again-$writer" :
    row "(d) no change 1 x 1 GiB" "$writer" "openssl dgst -sha256" "$openssl_time" "$each" "$fs" \
        "$each_flush" "$fs_flush" "$rss" "<= 1.0"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "machine: $(nproc) CPUs, load average $load_before; nginx on $base${tls_base:+ and $tls_base}; rsync daemon on 127.0.0.1:$rsync_port"
for round in $(seq "$rounds"); do
    for writer in $writers; do
        if [ "$writer" = on ]; then start_writer; fi
        echo "round $round of $rounds, background writer $writer, load average $(cut -d' ' -f1-3 /proc/loadavg) ..."
        # The transports alternate within the round, so both see the same load.
        for transport in $transports; do
            if wants a; then fresh_case a "2000 x 64 KiB" "$writer" "$transport"; fi
        done
        for transport in $transports; do
            if wants b; then fresh_case b "4 x 256 MiB" "$writer" "$transport"; fi
        done
        if wants c; then incremental_case "$writer"; fi
        if wants d; then nochange_large_case "$writer"; fi
        if [ "$writer" = on ]; then stop_writer; fi
    done
done

echo
echo "Medians over $rounds rounds: seconds, with the median ratio to the reference of the same round"
echo "and the spread of those ratios [lowest-highest], for loom-sync --durability each-file and"
echo "file-system; flush = median ms loom-sync spent making the installed files durable before"
echo "committing the installed state (each-file / file-system); RSS = highest peak MiB of loom-sync"
echo "(each-file); CPU = median processor seconds (user + system) of loom-sync each-file and of"
echo "the reference's client (curl, rsync; - where not measured; servers not counted);"
echo "wr = a background writer on the same file system. loom-sync's default (auto) is"
echo "file-system beyond 2 000 installed files, so each-file for every case here. The machine"
echo "may be shared: load average $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo
printf '%-42s | %-3s | %-28s | %7s | %-24s | %-24s | %-13s | %-11s | %4s | %s\n' case wr reference "ref s" \
    "each-file" "file-system" "flush each/fs" "CPU loom/ref" "RSS" goal
awk -F'\t' '
function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function lowest(list,   n, v, i, m) { n = split(list, v, " "); m = v[1]; for (i = 2; i <= n; i++) if (v[i] + 0 < m + 0) m = v[i]; return m }
function highest(list,   n, v, i, m) { n = split(list, v, " "); m = v[1]; for (i = 2; i <= n; i++) if (v[i] + 0 > m + 0) m = v[i]; return m }
function cell(times, ratios) {
    return sprintf("%7.3f (%.2f [%.2f-%.2f])", median(times), median(ratios), lowest(ratios), highest(ratios))
}
{
    key = $1 SUBSEP $2 SUBSEP $3
    if (!(key in seen)) { seen[key] = 1; order[++count] = key; goal[key] = $4 }
    ref[key] = ref[key] " " $5; each[key] = each[key] " " $6; fs[key] = fs[key] " " $7
    eachRatio[key] = eachRatio[key] " " ($5 > 0 ? $6 / $5 : 0)
    fsRatio[key] = fsRatio[key] " " ($5 > 0 ? $7 / $5 : 0)
    eachFlush[key] = eachFlush[key] " " $8; fsFlush[key] = fsFlush[key] " " $9
    rss[key] = rss[key] " " $10
    cpu[key] = cpu[key] " " $11
    refCpu[key] = refCpu[key] " " $12
}
END {
    for (i = 1; i <= count; i++) {
        key = order[i]; split(key, part, SUBSEP)
        rc = median(refCpu[key])
        printf "%-42s | %-3s | %-28s | %7.3f | %-24s | %-24s | %6d / %-6d | %5.2f / %-5s | %4d | %s\n", part[1], part[2], part[3],
            median(ref[key]), cell(each[key], eachRatio[key]), cell(fs[key], fsRatio[key]),
            median(eachFlush[key]), median(fsFlush[key]), median(cpu[key]), (rc > 0 ? sprintf("%.2f", rc) : "-"),
            highest(rss[key]), goal[key]
    }
}' "$samples"
