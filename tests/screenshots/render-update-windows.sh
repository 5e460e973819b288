#!/usr/bin/env bash
# Renders every state of the update windows to PNG under Xvfb, for a visual check:
#   tests/screenshots/render-update-windows.sh [output folder] [language]
# Needs a build (LOOM_BUILD_DIR, default ./build) with the update-window-shots program.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${LOOM_BUILD_DIR:-$root/build}"
out="${1:-$build/screenshots}"
language="${2:-zh_CN}"
program="$build/bin/update-window-shots"
[ -x "$program" ] || { echo "build update-window-shots first (cmake --build $build)" >&2; exit 1; }
mkdir -p "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" "$program" "$out" "$language"
