#!/usr/bin/env bash
# Installs what is needed, builds (warnings are errors), and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LOOM_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
LOOM_BUILD_DIR="$build" "$root/scripts/build.sh" -DLOOM_WERROR=ON -DLOOM_TEST_HOOKS=ON
cd "$build"
ctest --output-on-failure -j "$(( $(nproc) > 4 ? $(nproc) : 4 ))" --timeout 900
