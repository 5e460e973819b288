#!/usr/bin/env bash
# The update manifest address of the build: derived from the content base
# unless set, and empty when set empty on purpose (the downloader then starts
# from the version-check document). Configures the project in a scratch tree.
#   check-manifest-address.sh SOURCE_ROOT CMAKE
set -uo pipefail
root="$1"
cmake="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
status=0

configure() { # build-dir, then -D options
    local dir="$1"
    shift
    "$cmake" -S "$root" -B "$dir" -DLOOM_BUILD_TESTS=OFF -DLOOM_BUILD_BENCH=OFF "$@" >"$dir.log" 2>&1 \
        || { echo "configure failed:" >&2; cat "$dir.log" >&2; exit 1; }
}
effective() { # build-dir, variable
    sed -n "s/^$2:INTERNAL=//p" "$1/CMakeCache.txt"
}
expect() { # what, actual, expected
    if [[ "$2" != "$3" ]]; then
        echo "FAIL: $1: got '$2', expected '$3'" >&2
        status=1
    else
        echo "ok: $1"
    fi
}

manifest_path=/Loom/LoomInternalVersion/update-manifest.json
check_path=/Loom/release/app-version-check-Windows.json

configure "$tmp/derived" -DTANDREL_CONTENT_BASE_URL=http://one.example
expect "unset follows the base" "$(effective "$tmp/derived" LOOM_UPDATE_MANIFEST_URL)" "http://one.example$manifest_path"
configure "$tmp/derived" -DTANDREL_CONTENT_BASE_URL=http://two.example/
expect "unset follows a changed base" "$(effective "$tmp/derived" LOOM_UPDATE_MANIFEST_URL)" "http://two.example$manifest_path"

configure "$tmp/empty" -DTANDREL_CONTENT_BASE_URL=http://one.example -DTANDREL_UPDATE_MANIFEST_URL=
expect "set empty stays empty" "$(effective "$tmp/empty" LOOM_UPDATE_MANIFEST_URL)" ""
expect "version check still derived" "$(effective "$tmp/empty" LOOM_VERSION_CHECK_URL)" "http://one.example$check_path"
configure "$tmp/empty" -DTANDREL_CONTENT_BASE_URL=http://two.example
expect "set empty survives a reconfigure" "$(effective "$tmp/empty" LOOM_UPDATE_MANIFEST_URL)" ""
configure "$tmp/empty" -UTANDREL_UPDATE_MANIFEST_URL
expect "unset again derives again" "$(effective "$tmp/empty" LOOM_UPDATE_MANIFEST_URL)" "http://two.example$manifest_path"

configure "$tmp/given" -DTANDREL_UPDATE_MANIFEST_URL=https://cdn.example/m.json
configure "$tmp/given" -DTANDREL_CONTENT_BASE_URL=http://two.example
expect "a given address is kept" "$(effective "$tmp/given" LOOM_UPDATE_MANIFEST_URL)" "https://cdn.example/m.json"

exit $status
