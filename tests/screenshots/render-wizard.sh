#!/usr/bin/env bash
# Renders every page of the install wizard to PNG under Xvfb, against the
# demo's content published on the build's content address:
#   tests/screenshots/render-wizard.sh [output folder] [language]
# Needs a build (LOOM_BUILD_DIR, default ./build) with the wizard-shots program.
# LOOM_SHOTS_SCREEN=2400x1700 QT_SCALE_FACTOR=2 renders the 2x look.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${LOOM_BUILD_DIR:-$root/build}"
out="${1:-$build/screenshots}"
language="${2:-zh_CN}"
program="$build/bin/wizard-shots"
[ -x "$program" ] || { echo "build wizard-shots first (cmake --build $build)" >&2; exit 1; }
mkdir -p "$out"
work="$(mktemp -d)"
cleanup() { [ -n "${server:-}" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
"$root/scripts/demo-content.sh" "$build" "$work/content" "$work/work" 1 > /dev/null
. "$root/tests/screenshots/content-address.sh"
"$root/scripts/content-server.sh" "$work/content" "$content_port" "$work/nginx" "${LOOM_SHOTS_RATE:-2m}" &
server=$!
sleep 1
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 ${LOOM_SHOTS_SCREEN:-1400x1000}x24 -nolisten tcp" "$program" "$out" "$language"
