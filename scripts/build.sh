#!/usr/bin/env bash
# Configures and builds into ./build (or $LOOM_BUILD_DIR), with $LOOM_JOBS
# parallel jobs (default: one per core). Arguments go to cmake.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LOOM_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "${LOOM_JOBS:-$(nproc)}"
