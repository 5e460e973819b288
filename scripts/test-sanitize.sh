#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer + UndefinedBehaviorSanitizer
# in its own build folder (./build-sanitize or $LOOM_SANITIZE_BUILD_DIR) and
# runs every test there. Any memory error, undefined behaviour or leak fails
# the test that caused it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LOOM_SANITIZE_BUILD_DIR:-$root/build-sanitize}"
"$root/scripts/setup.sh"
LOOM_BUILD_DIR="$build" "$root/scripts/build.sh" -DLOOM_SANITIZE=ON -DLOOM_WERROR=ON -DLOOM_TEST_HOOKS=ON "$@"

# Child processes (the companion programs the tests start) inherit these.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
ctest --output-on-failure -j "$(( $(nproc) > 4 ? $(nproc) : 4 ))" --timeout 1800
