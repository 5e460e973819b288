#!/usr/bin/env bash
# Full sync benchmark: loom-sync from a local nginx into an empty folder against
# curl fetching the same files in parallel, and a no-change re-run against
# sha256sum over the same tree, for (a) many small files and (b) a few large ones;
# then (c) an incremental update (release 1: 2000 files of 64 KiB and 4 of 64 MiB;
# release 2 changes 100 small files and one large one) against
# rsync -a --delete --checksum from an rsync daemon on loopback bringing a copy of
# release 1 to release 2.
#
#   bash bench/bench_sync.sh [build-dir] [work-dir]
#
# build-dir defaults to ./build (loom-publish and loom-sync are taken from its
# bin/); work-dir defaults to a fresh temporary folder (about 4 GiB) that is
# removed at the end. Registry store, home and shortcuts are redirected into it.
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
command -v curl >/dev/null || { echo "bench_sync: curl not installed" >&2; exit 2; }
command -v rsync >/dev/null || { echo "bench_sync: rsync not installed (scripts/setup.sh)" >&2; exit 2; }

if [ -n "${2:-}" ]; then
    work=$(mkdir -p "$2" && cd "$2" && pwd)
    keep=1
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/bench_sync.XXXXXX")
    keep=0
fi
nginx_pid=""
rsync_pid=""
cleanup() {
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
mkdir -p "$work/release-a" "$work/release-b"
for d in $(seq -w 0 19); do
    mkdir -p "$work/release-a/dir$d"
    head -c $((100 * 65536)) /dev/urandom | split -b 65536 -d -a 3 - "$work/release-a/dir$d/file_"
done
for n in 1 2 3 4; do
    head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/release-b/large_$n.bin"
done
"$bin/loom-publish" --release "$work/release-a" --out "$work/www/a" --pool-url "$base/a/files/" \
    --release-id 1 --version 1.0 >/dev/null
"$bin/loom-publish" --release "$work/release-b" --out "$work/www/b" --pool-url "$base/b/files/" \
    --release-id 1 --version 1.0 >/dev/null
# (c): release 1 and release 2, which changes 100 small files and one large one.
mkdir -p "$work/release-c1"
for d in $(seq -w 0 19); do
    mkdir -p "$work/release-c1/dir$d"
    head -c $((100 * 65536)) /dev/urandom | split -b 65536 -d -a 3 - "$work/release-c1/dir$d/file_"
done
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
"$bin/loom-publish" --release "$work/release-c1" --out "$work/www/c1" --pool-url "$base/c1/files/" \
    --release-id 1 --version 1.0 >/dev/null
"$bin/loom-publish" --release "$work/release-c2" --out "$work/www/c2" --pool-url "$base/c2/files/" \
    --release-id 2 --version 2.0 >/dev/null

# --- rsync daemon on another free loopback port ----------------------------------
rsync_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/rsyncd"
cat >"$work/rsyncd/rsyncd.conf" <<EOF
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
EOF
rsync --daemon --no-detach --config="$work/rsyncd/rsyncd.conf" &
rsync_pid=$!
for _ in $(seq 100); do
    rsync "rsync://127.0.0.1:$rsync_port/" >/dev/null 2>&1 && break
    sleep 0.05
done

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Phase times from loom-sync's timestamped status lines ("[  1234 ms] text").
phases() {
    awk '
        function ms(line) { s = line; sub(/^\[ */, "", s); sub(/ ms\].*/, "", s); return s + 0 }
        /正在校验本地安装文件/ && !plan { plan = ms($0) }
        /正在下载更新文件/ && !down { down = ms($0) }
        /正在安装更新文件/ && !apply { apply = ms($0) }
        /更新完成/ { done = ms($0) }
        END {
            if (!down) down = apply
            printf "fetch %.3f s, planning %.3f s, download %.3f s, apply %.3f s",
                   plan / 1000, (down - plan) / 1000, (apply - down) / 1000, (done - apply) / 1000
        }' "$1"
}

# One loom-sync run; sets run_time (s), run_rss (KiB) and run_flush_ms (the
# time of the disk flush before the installed manifest is committed); its
# output goes to sync-<tag>.txt, the engine's log to log-<tag>.txt.
timed_sync() {
    local manifest=$1 install=$2 tag=$3 t0 t1
    t0=$(now)
    /usr/bin/time -v -o "$work/time-$tag.txt" \
        "$bin/loom-sync" --manifest "$manifest" --install "$install" --timestamps --verbose \
        >"$work/sync-$tag.txt" 2>"$work/log-$tag.txt"
    t1=$(now)
    run_time=$(seconds "$t0" "$t1")
    run_rss=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time-$tag.txt")
    run_flush_ms=$(sed -n 's/.*安装的文件已写入磁盘 ms=\([0-9]*\).*/\1/p' "$work/log-$tag.txt" | tail -n 1)
}

run_case() {
    local name=$1 label=$2 goal=$3
    local manifest="$base/$name/update-manifest.json"
    local install="$work/install-$name" curl_dir="$work/curl-$name"

    # curl: every file of the manifest, 8 transfers at once, into an empty folder.
    rm -rf "$curl_dir" && mkdir -p "$curl_dir"
    (cd "$work/www/$name/files" && find . -type f | sed 's|^\./||') | sort >"$work/list-$name"
    awk -v base="$base/$name/files/" -v out="$curl_dir/" \
        '{ printf "url = \"%s%s\"\noutput = \"%s%s\"\n", base, $0, out, $0 }' "$work/list-$name" >"$work/curl-$name.conf"
    sync
    local t0 t1
    t0=$(now)
    curl --silent --show-error --fail --create-dirs --parallel --parallel-max 8 --config "$work/curl-$name.conf" 2>"$work/curl-$name.err" \
        || { cat "$work/curl-$name.err" >&2; exit 1; }
    t1=$(now)
    local curl_time
    curl_time=$(seconds "$t0" "$t1")

    # loom-sync: full sync into an empty folder.
    rm -rf "$install"
    sync
    timed_sync "$manifest" "$install" "$name"
    local sync_time=$run_time rss=$run_rss flush_ms=$run_flush_ms

    # No-change re-run against sha256sum over the same tree.
    t0=$(now)
    (cd "$install" && find . -path ./.update -prune -o -type f -print0 | xargs -0 sha256sum >/dev/null)
    t1=$(now)
    local sha_time
    sha_time=$(seconds "$t0" "$t1")
    timed_sync "$manifest" "$install" "$name-again"
    local again_time=$run_time again_rss=$run_rss again_flush_ms=$run_flush_ms

    echo
    echo "== ($name) $label"
    echo "full sync:   loom-sync $sync_time s   curl --parallel-max 8 $curl_time s   ratio $(ratio "$sync_time" "$curl_time") (goal <= $goal)"
    echo "             $(phases "$work/sync-$name.txt"); peak RSS $((rss / 1024)) MiB"
    echo "             disk flush (syncfs) before the manifest commit: ${flush_ms:-?} ms"
    echo "             result: $(tail -n 1 "$work/sync-$name.txt")"
    echo "no change:   loom-sync $again_time s   sha256sum $sha_time s   ratio $(ratio "$again_time" "$sha_time") (goal <= 0.5)"
    echo "             $(phases "$work/sync-$name-again.txt"); peak RSS $((again_rss / 1024)) MiB"
    echo "             disk flush (syncfs) before the manifest commit: ${again_flush_ms:-?} ms"
    echo "             result: $(tail -n 1 "$work/sync-$name-again.txt")"
    if [ "$name" = b ]; then
        echo "peak RSS of the full sync on (b): $((rss / 1024)) MiB (goal < 100 MiB)"
    fi
}

run_incremental() {
    local install="$work/install-c" copy="$work/rsync-c"
    # Both start from release 1 with a warm page cache.
    rm -rf "$install" "$copy"
    timed_sync "$base/c1/update-manifest.json" "$install" c-initial
    cp -a "$work/release-c1" "$copy"
    sync
    local t0 t1
    t0=$(now)
    rsync -a --delete --checksum "rsync://127.0.0.1:$rsync_port/c2/" "$copy/"
    t1=$(now)
    local rsync_time
    rsync_time=$(seconds "$t0" "$t1")
    diff -r "$copy" "$work/release-c2" >/dev/null || { echo "bench_sync: rsync copy differs from release 2" >&2; exit 1; }

    timed_sync "$base/c2/update-manifest.json" "$install" c-update
    local update_time=$run_time rss=$run_rss flush_ms=$run_flush_ms

    echo
    echo "== (c) incremental: release 1 (2000 x 64 KiB + 4 x 64 MiB) to release 2 (100 small and 1 large changed)"
    echo "update:      loom-sync $update_time s   rsync -a --delete --checksum $rsync_time s   ratio $(ratio "$update_time" "$rsync_time") (goal <= 0.6)"
    echo "             $(phases "$work/sync-c-update.txt"); peak RSS $((rss / 1024)) MiB"
    echo "             disk flush (syncfs) before the manifest commit: ${flush_ms:-?} ms"
    echo "             result: $(tail -n 1 "$work/sync-c-update.txt")"
}

echo "machine: $(nproc) CPUs; nginx on $base; rsync daemon on 127.0.0.1:$rsync_port"
run_case a "2000 files of 64 KiB" 2.0
run_case b "4 files of 256 MiB" 1.6
run_incremental
