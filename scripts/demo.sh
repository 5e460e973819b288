#!/usr/bin/env bash
# Installs what is needed, builds, and starts the downloader.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LOOM_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
LOOM_BUILD_DIR="$build" "$root/scripts/build.sh"
exe="$build/bin/TandrelLoomDownloader"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec "$exe" "$@"
fi
# No desktop: run on a virtual screen.
exec xvfb-run -a "$exe" "$@"
