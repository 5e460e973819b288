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
# Every case runs without and with a background writer (a process rewriting a
# 1 GiB file on the same file system as fast as it can), and loom-sync runs with
# both ways of making the installed files durable (--durability each-file and
# file-system). The machine may be shared: the load average is printed with the
# table, and each cell is one sample.
#
#   bash bench/bench_sync.sh [build-dir] [work-dir]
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
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "bench_sync: nginx not installed (scripts/setup.sh)" >&2; exit 2; }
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
mkdir -p "$HOME" "$TANDREL_REGISTRY_DIR" "$work/www" "$work/nginx/logs" "$work/nginx/temp"

# --- web server on a free loopback port --------------------------------------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location / { try_files \$uri =404; }
  }
}
EOF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break
    sleep 0.05
done
base="http://127.0.0.1:$port"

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
}
small_tree "$work/release-a"
publish "$work/release-a" a 1
mkdir -p "$work/release-b"
for n in 1 2 3 4; do
    head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/release-b/large_$n.bin"
done
publish "$work/release-b" b 1
# (c): release 1 and release 2, which changes 100 small files and one large one.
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
mkdir -p "$work/release-d"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/release-d/large.bin"
publish "$work/release-d" d 1
# The file pools hold the data now; (c) keeps its releases for rsync.
rm -rf "$work/release-a" "$work/release-b" "$work/release-d"

# --- rsync daemon on another free loopback port ----------------------------------
rsync_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }

# One loom-sync run; sets run_time (s), run_rss (MiB) and run_flush_ms (the time
# spent making the installed files durable before the installed manifest is
# committed). Its output goes to sync-<tag>.txt, the engine's log to log-<tag>.txt.
timed_sync() {
    local manifest=$1 install=$2 tag=$3 durability=$4 t0 t1
    t0=$(now)
    /usr/bin/time -v -o "$work/time-$tag.txt" \
        "$bin/loom-sync" --manifest "$manifest" --install "$install" --durability "$durability" \
        --timestamps --verbose >"$work/sync-$tag.txt" 2>"$work/log-$tag.txt" \
        || { echo "bench_sync: loom-sync failed ($tag):" >&2; tail -n 3 "$work/sync-$tag.txt" >&2; exit 1; }
    t1=$(now)
    run_time=$(seconds "$t0" "$t1")
    run_rss=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); printf "%d", $2 / 1024 }' "$work/time-$tag.txt")
    run_flush_ms=$(sed -n 's/.*安装的文件已写入磁盘 ms=\([0-9]*\).*/\1/p' "$work/log-$tag.txt" | tail -n 1)
}

# Runs loom-sync with --durability file-system, then each-file, each time after
# the command prepare (e.g. ":") has put the installation in its starting state.
# Sets fs, fs_flush, each, each_flush and rss (of the each-file run) for the caller.
both_syncs() {
    local manifest=$1 install=$2 tag=$3 prepare=$4
    $prepare
    timed_sync "$manifest" "$install" "$tag-fs" file-system
    fs=$run_time fs_flush=$run_flush_ms
    $prepare
    timed_sync "$manifest" "$install" "$tag-each" each-file
    each=$run_time each_flush=$run_flush_ms rss=$run_rss
}

rows=()
# case, writer, reference, reference s, each-file s, file-system s, flush ms each, flush ms fs, RSS MiB, goal
row() {
    rows+=("$(printf '%-30s | %-3s | %-28s | %7s | %7s (%s) | %7s (%s) | %6s / %-6s | %4s | %s' \
        "$1" "$2" "$3" "$4" "$5" "$(ratio "$5" "$4")" "$6" "$(ratio "$6" "$4")" "${7:-?}" "${8:-?}" "$9" "${10}")")
}

empty_folder() { rm -rf "$1" && sync; }
release_one() {
    timed_sync "$base/c1/update-manifest.json" "$1" "c-release-one" each-file
    sync
}

# Fresh sync of a pool into an empty folder against curl, and curl + sync.
fresh_case() {
    local name=$1 label=$2 writer=$3
    local manifest="$base/$name/update-manifest.json" curl_dir="$work/curl-$name" t0 t1
    rm -rf "$curl_dir" && mkdir -p "$curl_dir"
    (cd "$work/www/$name/files" && find . -type f | sed 's|^\./||') | sort >"$work/list-$name"
    awk -v base="$base/$name/files/" -v out="$curl_dir/" \
        '{ printf "url = \"%s%s\"\noutput = \"%s%s\"\n", base, $0, out, $0 }' "$work/list-$name" >"$work/curl-$name.conf"
    sync
    t0=$(now)
    curl --silent --show-error --fail --create-dirs --parallel --parallel-max 8 --config "$work/curl-$name.conf" \
        2>"$work/curl-$name.err" || { cat "$work/curl-$name.err" >&2; exit 1; }
    t1=$(now)
    local curl_time flush_time
    curl_time=$(seconds "$t0" "$t1")
    # Its files' data, then the folders that name them.
    t0=$(now)
    find "$curl_dir" -type f -print0 | xargs -0 sync --data
    find "$curl_dir" -type d -print0 | xargs -0 sync
    t1=$(now)
    flush_time=$(seconds "$t0" "$t1")
    rm -rf "$curl_dir"

    local each fs each_flush fs_flush rss
    both_syncs "$manifest" "$work/install-$name" "$name-$writer" "empty_folder $work/install-$name"
    row "($name) fresh $label" "$writer" "curl --parallel-max 8" "$curl_time" "$each" "$fs" \
        "$each_flush" "$fs_flush" "$rss" "<= 1.3"
    row "($name) fresh $label" "$writer" "curl + sync of its files" "$(sum "$curl_time" "$flush_time")" \
        "$each" "$fs" "$each_flush" "$fs_flush" "$rss" "well under 1"

    # No change: the tree loom-sync just wrote, against hashing it with sha256sum.
    t0=$(now)
    (cd "$work/install-$name" && find . -path ./.update -prune -o -type f -print0 | xargs -0 sha256sum >/dev/null)
    t1=$(now)
    local sha_time
    sha_time=$(seconds "$t0" "$t1")
    both_syncs "$manifest" "$work/install-$name" "$name-again-$writer" :
    row "($name) no change $label" "$writer" "sha256sum" "$sha_time" "$each" "$fs" \
        "$each_flush" "$fs_flush" "$rss" "-"
    rm -rf "$work/install-$name"
}

# Release 1 to release 2: loom-sync against rsync --checksum from its daemon.
incremental_case() {
    local writer=$1 install="$work/install-c" copy="$work/rsync-c" t0 t1
    rm -rf "$copy" && cp -a "$work/release-c1" "$copy" && sync
    t0=$(now)
    rsync -a --delete --checksum "rsync://127.0.0.1:$rsync_port/c2/" "$copy/"
    t1=$(now)
    local rsync_time
    rsync_time=$(seconds "$t0" "$t1")
    diff -r "$copy" "$work/release-c2" >/dev/null || { echo "bench_sync: rsync copy differs from release 2" >&2; exit 1; }
    rm -rf "$copy"

    local each fs each_flush fs_flush rss
    # Both start from release 1 with a warm page cache.
    both_syncs "$base/c2/update-manifest.json" "$install" "c-update-$writer" "release_one $install"
    row "(c) incremental 101 of 2004" "$writer" "rsync -a --delete --checksum" "$rsync_time" "$each" "$fs" \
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
    local openssl_time each fs each_flush fs_flush rss
    openssl_time=$(seconds "$t0" "$t1")
    both_syncs "$manifest" "$install" "d-again-$writer" :
    row "(d) no change 1 x 1 GiB" "$writer" "openssl dgst -sha256" "$openssl_time" "$each" "$fs" \
        "$each_flush" "$fs_flush" "$rss" "<= 1.0"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "machine: $(nproc) CPUs, load average $load_before; nginx on $base; rsync daemon on 127.0.0.1:$rsync_port"
for writer in off on; do
    if [ "$writer" = on ]; then start_writer; fi
    echo "running the cases, background writer $writer ..."
    fresh_case a "2000 x 64 KiB" "$writer"
    fresh_case b "4 x 256 MiB" "$writer"
    incremental_case "$writer"
    nochange_large_case "$writer"
    if [ "$writer" = on ]; then stop_writer; fi
done

echo
echo "Seconds, with the ratio to the reference in brackets, for loom-sync --durability each-file and"
echo "file-system; flush = ms loom-sync spent making the installed files durable before committing the"
echo "installed state (each-file / file-system); RSS = peak MiB of loom-sync (each-file); wr = a"
echo "background writer on the same file system. loom-sync's default (auto) is file-system beyond 500"
echo "installed files, so (a) fresh, and each-file for the others. One sample per cell; the machine may be shared:"
echo "load average $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo
printf '%-30s | %-3s | %-28s | %7s | %-14s | %-14s | %-15s | %4s | %s\n' case wr reference "ref s" \
    "each-file" "file-system" "flush each/fs" "RSS" goal
for line in "${rows[@]}"; do
    echo "$line"
done
