#!/usr/bin/env bash
# The downloader's main job against the local content server: a release is
# published, served by nginx on loopback, installed into an empty folder,
# then a newer release is published and only what changed is brought over.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LOOM_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
LOOM_BUILD_DIR="$build" "$root/scripts/build.sh"

bin="$build/bin"
demo="${LOOM_DEMO_DIR:-$build/demo}"
rm -rf "$demo"
mkdir -p "$demo"
export TANDREL_REGISTRY_DIR="$demo/registry"

# The address the build was configured with (the local content server by default).
manifest_url="$(sed -n 's/^LOOM_UPDATE_MANIFEST_URL:INTERNAL=//p' "$build/CMakeCache.txt")"
host_port="$(echo "$manifest_url" | sed -E 's#^[a-z]+://([^/]+)/.*#\1#')"
port="${host_port##*:}"
manifest_path="/${manifest_url#*://*/}"
content="$demo/content"
served_dir="$content$(dirname "$manifest_path")"
pool_url="${manifest_url%/*}/files/"

make_release() { # folder version
    local dir="$1" version="$2"
    mkdir -p "$dir/plugins" "$dir/resources/icons" "$dir/logs"
    printf '#!/bin/sh\necho "Tandrel Loom %s"\n' "$version" > "$dir/Tandrel Loom.exe"
    printf '#!/bin/sh\necho "uninstall"\n' > "$dir/UnInstall.exe"
    chmod +x "$dir/Tandrel Loom.exe" "$dir/UnInstall.exe"
    echo "version=$version" > "$dir/resources/version.ini"
    for i in $(seq 1 40); do head -c 65536 /dev/urandom > "$dir/resources/icons/icon_$i.bin"; done
    head -c 4194304 /dev/urandom > "$dir/plugins/Wëaver Core.dll"
}

echo "== publishing release 1.0.0"
make_release "$demo/release-1" 1.0.0
"$bin/loom-publish" --release "$demo/release-1" --out "$served_dir" --pool-url "$pool_url" \
    --release-id 1 --version 1.0.0 --preserve 'logs/**' --managed-root plugins

echo "== starting the content server on 127.0.0.1:$port"
"$root/scripts/content-server.sh" "$content" "$port" "$demo/nginx" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -fs -o /dev/null "$manifest_url" && break; sleep 0.1; done

install="$demo/install/TandrelLoom"
echo "== installing into $install"
sync() { "$bin/loom-sync" --manifest "$manifest_url" --install "$install" --app TandrelLoom "$@" | grep -v '^progress '; }
sync --current-version 0.0.0

echo "== publishing release 1.1.0 (one plugin replaced, icons changed, a log kept)"
cp -r "$demo/release-1" "$demo/release-2"
echo "version=1.1.0" > "$demo/release-2/resources/version.ini"
rm "$demo/release-2/plugins/Wëaver Core.dll"
head -c 2097152 /dev/urandom > "$demo/release-2/plugins/Wëaver Core 2.dll"
echo "user log" > "$install/logs/session.log"
"$bin/loom-publish" --release "$demo/release-2" --out "$served_dir" --pool-url "$pool_url" \
    --release-id 2 --version 1.1.0 --preserve 'logs/**' --managed-root plugins

echo "== updating"
sync --current-version 1.0.0

echo "== recorded state"
"$bin/loom-reg" query 'HKEY_LOCAL_MACHINE\Software\Tandrel\TandrelLoom\Updater'
echo "== installed files"
(cd "$install" && find . -path ./.update -prune -o -type f -print | sort | head -n 12; echo "...")
