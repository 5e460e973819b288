#!/usr/bin/env bash
# Screenshots of the demo under Xvfb, for a visual check: the full update
# window installing release 1, the product, the compact window after the
# update to release 2, and the product again.
#   tests/screenshots/render-demo.sh [output folder]
# Needs a build (LOOM_BUILD_DIR, default ./build) with screen-grab and the demo's programs.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${LOOM_BUILD_DIR:-$root/build}"
out="$(mkdir -p "${1:-$build/screenshots}" && cd "${1:-$build/screenshots}" && pwd)"
[ -x "$build/bin/screen-grab" ] || { echo "build screen-grab first (cmake --build $build)" >&2; exit 1; }
if [ -z "${LOOM_RENDER_DEMO_INSIDE:-}" ]; then
    LOOM_RENDER_DEMO_INSIDE=1 exec xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" "$0" "$out"
fi

work="$(mktemp -d)"
export TANDREL_REGISTRY_DIR="$work/registry" LOOM_SAMPLE_PRODUCT_RECORD="$work/record.txt" QT_QPA_PLATFORM=xcb
. "$root/tests/screenshots/content-address.sh"
manifest_url="$(sed -n 's/^LOOM_UPDATE_MANIFEST_URL:INTERNAL=//p' "$build/CMakeCache.txt")"
port="$content_port"
"$root/scripts/demo-content.sh" "$build" "$work/content" "$work/releases" 1 >/dev/null
"$root/scripts/content-server.sh" "$work/content" "$port" "$work/nginx" 256k &
server=$!
cleanup() {
    for pid in $(sed -n 's/^started pid=\([0-9]*\).*/\1/p' "$LOOM_SAMPLE_PRODUCT_RECORD" 2>/dev/null); do
        kill "$pid" 2>/dev/null || true
    done
    kill "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do curl -fs -o /dev/null "$manifest_url" && break; sleep 0.1; done
grab() { "$build/bin/screen-grab" "$out/$1.png" && echo "$out/$1.png"; }
wait_for() { for _ in $(seq 600); do grep -q "$1" "$LOOM_SAMPLE_PRODUCT_RECORD" 2>/dev/null && return 0; sleep 0.1; done; return 1; }

mkdir -p "$work/copy" && cp "$build/bin/TandrelLoomDownloader" "$work/copy/"
"$work/copy/TandrelLoomDownloader" TandrelLoom "$work/base" en &
sleep 2.5
grab demo-1-full-window-installing
wait_for "release=1 " && sleep 1.5
grab demo-2-product-release-1

"$root/scripts/demo-content.sh" "$build" "$work/content" "$work/releases" 2 >/dev/null
for pid in $(sed -n 's/^started pid=\([0-9]*\).*/\1/p' "$LOOM_SAMPLE_PRODUCT_RECORD"); do kill "$pid" 2>/dev/null || true; done
"$work/base/TandrelLoom/Tandrel Loom.exe" --update-compact --language en
sleep 4
grab demo-3-compact-window-finished
# The compact window's finish button starts the product.
window="$(xdotool search --onlyvisible --name 'Tandrel Loom' | head -n 1)"
xdotool mousemove --window "$window" 376 197 click 1 || true
wait_for "release=2 " && sleep 1.5
grab demo-4-product-release-2
