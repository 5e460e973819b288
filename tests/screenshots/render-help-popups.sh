#!/usr/bin/env bash
# Renders the help button's popups to PNG under Xvfb:
#   tests/screenshots/render-help-popups.sh [output folder]
# Needs a build (LOOM_BUILD_DIR, default ./build) with the help-popup-shots program.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${LOOM_BUILD_DIR:-$root/build}"
out="${1:-$build/screenshots}"
program="$build/bin/help-popup-shots"
[ -x "$program" ] || { echo "build help-popup-shots first (cmake --build $build)" >&2; exit 1; }
mkdir -p "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" "$program" "$out"
