#!/usr/bin/env bash
# The downloader's main job against the local content server: release 1 of a
# sample product is published and served by nginx on the build's content
# address, the downloader installs it through its update window and starts
# it; release 2 then comes in as an incremental update started by the product.
#
#   bash scripts/demo.sh              with a display: the windows, step by step
#   bash scripts/demo.sh --headless   the same flow without a display, start to end
#   bash scripts/demo.sh --publish 2  publish release 2 to a running demo server
#   bash scripts/demo.sh --wizard     the install wizard against a running demo server
#   bash scripts/demo.sh --windows    the headless flow with the Windows build under Wine
#   bash scripts/demo.sh --windows --on-display   the same with its windows on your display
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LOOM_BUILD_DIR:-$root/build}"
demo="$build/demo"
base="${LOOM_DEMO_INSTALL_BASE:-$HOME/TandrelLoomDemo}"
install="$base/TandrelLoom"

mode=window
case "${1:-}" in
    "") ;;
    --headless) mode=headless ;;
    --windows)
        mode=windows
        case "${2:-}" in
            "") windows_display="" ;;
            --on-display)
                windows_display="${DISPLAY:-}"
                [ -n "$windows_display" ] || { echo "demo: --on-display needs an X display (DISPLAY)" >&2; exit 2; } ;;
            *) echo "usage: demo.sh --windows [--on-display]" >&2; exit 2 ;;
        esac ;;
    --publish)
        [ -d "$demo/content" ] || { echo "demo: no demo content yet; run bash scripts/demo.sh first" >&2; exit 2; }
        exec "$root/scripts/demo-content.sh" "$build" "$demo/content" "$demo/work" "${2:-2}" ;;
    --wizard)
        [ -d "$demo/registry" ] || { echo "demo: no demo installation yet; run bash scripts/demo.sh first" >&2; exit 2; }
        TANDREL_REGISTRY_DIR="$demo/registry" exec "$build/bin/TandrelLoomDownloader" ;;
    *) echo "usage: demo.sh [--headless | --windows [--on-display] | --publish 1|2 | --wizard]" >&2; exit 2 ;;
esac
if [ "$mode" = window ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "demo: no display found; running the same flow headless (offscreen)"
    mode=headless
fi

if [ "$mode" = windows ]; then
    # The Windows build, and the build machine's loom-publish beside it.
    build="${LOOM_WINDOWS_BUILD_DIR:-$root/build-windows}"
    demo="$build/demo"
    LOOM_WINDOWS_BUILD_DIR="$build" "$root/scripts/build-windows.sh"
    cmake --build "$build/host-tools" --target loom-publish -j "${LOOM_JOBS:-$(nproc)}" >/dev/null
else
    "$root/scripts/setup.sh"
    LOOM_BUILD_DIR="$build" "$root/scripts/build.sh"
fi
bin="$build/bin"

rm -rf "$demo"
mkdir -p "$demo"
# The demo keeps its registry store and the product's start record to itself.
export TANDREL_REGISTRY_DIR="$demo/registry"
export LOOM_SAMPLE_PRODUCT_RECORD="$demo/product-record.txt"
[ "$mode" = headless ] && export QT_QPA_PLATFORM=offscreen

manifest_url="$(sed -n 's/^LOOM_UPDATE_MANIFEST_URL:INTERNAL=//p' "$build/CMakeCache.txt")"
host_port="$(echo "$manifest_url" | sed -E 's#^[a-z]+://([^/]+)/.*#\1#')"
port="${host_port##*:}"

content_options=()
[ "$mode" = windows ] && content_options=(--windows)
echo "== publishing release 1 of the sample product"
"$root/scripts/demo-content.sh" "$build" "$demo/content" "$demo/work" 1 "${content_options[@]}"

echo "== starting the content server on 127.0.0.1:$port (nginx)"
# Slowed down a little so that the transfer can be watched (LOOM_DEMO_RATE=0: full speed).
"$root/scripts/content-server.sh" "$demo/content" "$port" "$demo/nginx" "${LOOM_DEMO_RATE:-512k}" &
server=$!
# Closes every product the demo started that still runs (checked by name, so a
# reused process id is left alone). Under Wine the prefix's programs end with
# its wineserver.
stop_products() {
    [ "$mode" = windows ] && return 0
    for pid in $(sed -n 's/^started pid=\([0-9]*\).*/\1/p' "$LOOM_SAMPLE_PRODUCT_RECORD" 2>/dev/null); do
        tr '\0' '\n' 2>/dev/null < "/proc/$pid/cmdline" | head -n 1 | grep -q 'Tandrel Loom.exe$' &&
            kill "$pid" 2>/dev/null || true
    done
}
stop_all() {
    stop_products
    [ "$mode" = windows ] && loom_wine_stop
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 130' INT TERM
for _ in $(seq 100); do curl -fs -o /dev/null "$manifest_url" && break; sleep 0.1; done
curl -fs -o /dev/null "$manifest_url" || { echo "demo: the content server did not come up" >&2; exit 1; }

# Windows: a private Wine prefix (the one scripts/test-windows.sh sets up) and
# a private X display unless --on-display: Wine makes windows only on one,
# and the downloader closes the product through its window. The installation goes to
# C:\TandrelLoomDemo\TandrelLoom in the prefix.
run=()
if [ "$mode" = windows ]; then
    # shellcheck source=lib/wine.sh
    . "$root/scripts/lib/wine.sh"
    mkdir -p "$demo/logs"
    loom_wine_prefix "$demo/wine" "$demo/logs/wineboot.log"
    if [ -n "$windows_display" ]; then
        export DISPLAY="$windows_display"
    else
        loom_wine_xvfb "$demo/logs/xvfb.log" || { echo "demo: Xvfb did not start" >&2; exit 1; }
    fi
    # The prefix's own Win32 registry, not a sandbox inside it.
    unset TANDREL_REGISTRY_DIR
    # Windows programs write the record: its path on the Z: drive.
    record_file="$LOOM_SAMPLE_PRODUCT_RECORD"
    export LOOM_SAMPLE_PRODUCT_RECORD="Z:${record_file//\//\\}"
    base='C:\TandrelLoomDemo'
    install="$WINEPREFIX/drive_c/TandrelLoomDemo/TandrelLoom"
    run=("$wine")
    downloader=TandrelLoomDownloader.exe
else
    record_file="$LOOM_SAMPLE_PRODUCT_RECORD"
    downloader=TandrelLoomDownloader
fi
record() { tr -d '\r' 2>/dev/null <"$record_file"; }

# Waits until the product reports a start of the given release.
wait_for_product() { # release seconds
    for _ in $(seq $(( $2 * 10 ))); do
        record | grep -q "^started pid=[0-9]* version=[^ ]* release=$1 " && return 0
        sleep 0.1
    done
    return 1
}

# The product starts its downloader from a copy outside the installation; the
# first install does the same with the built one (on Windows with the DLLs
# and plugins of the deployable folder, which it loads from its own folder).
first="$(mktemp -d "${TMPDIR:-/tmp}/tandrel-loom-demo-XXXXXX")"
if [ "$mode" = windows ]; then
    cp -r "$(loom_windows_deploy_folder "$build")/." "$first/"
else
    cp "$bin/TandrelLoomDownloader" "$first/"
fi
echo "== installing release 1 into $install"
echo "   $downloader TandrelLoom $base en"
set +e
"${run[@]}" "$first/$downloader" TandrelLoom "$base" en
code=$?
set -e
rm -rf "$first"
if [ "$code" -ne 0 ]; then
    echo "demo: the downloader ended with exit code $code; its log is in your download folder" >&2
    exit 1
fi
wait_for_product 1 10 || { echo "demo: the product was not started after the install" >&2; exit 1; }
echo "   installed; the downloader started the product"

if [ "$mode" = window ]; then
    cat <<EOF

The product's window is open ("Tandrel Loom", release 1). To watch an
incremental update, publish release 2 from another terminal:

    bash scripts/demo.sh --publish 2

then press "Update" (or "Update (compact window)") in the product's window.

The install wizard talks to the same content server. Start it from another
terminal; it finds the installed product, keeps its folder, and installs one
resource pack per device you pick:

    bash scripts/demo.sh --wizard

The content server keeps running until you press Ctrl+C here.
EOF
    wait "$server"
    exit 0
fi

echo "== publishing release 2 (release.txt and about.json changed, a theme added, one removed)"
"$root/scripts/demo-content.sh" "$build" "$demo/content" "$demo/work" 2 "${content_options[@]}"
before="$(cd "$install" && find . -path ./.update -prune -o -type f -printf '%P\n' | sort)"
# On Linux the running product is closed first; under Wine release 1 keeps
# running, and the downloader closes it through its window before the commit.
stop_products
echo "== the product starts its update, as its Update button does"
"${run[@]}" "$install/Tandrel Loom.exe" --update --language en
wait_for_product 2 120 || { echo "demo: the update did not end with the product started" >&2; exit 1; }
# The downloader ran from a temporary copy the product made; once it has
# ended (it may still be closing after it started the product) the copy is
# not needed any more.
copy="$(record | sed -n 's/^update started copy=//p' | tail -n 1)"
copy_folder="$(basename "$(dirname "$copy")")"
for _ in $(seq 300); do
    [ -n "$copy" ] && pgrep -f "$copy_folder" >/dev/null || break
    sleep 0.1
done
[ "$mode" = windows ] && copy="$("$wine" winepath -u "$copy" 2>/dev/null | tr -d '\r')"
case "$copy" in */tandrel-loom-update-*/"$downloader") rm -rf "$(dirname "$copy")" ;; esac
after="$(cd "$install" && find . -path ./.update -prune -o -type f -printf '%P\n' | sort)"

echo "== what the update changed"
{ diff <(echo "$before") <(echo "$after") || true; } | sed -n 's/^</   removed: /p; s/^>/   added:   /p'
echo "   release.txt: $(cat "$install/release.txt")"
echo "   settings/user.ini (the user's, kept): $(tr '\n' ' ' < "$install/settings/user.ini")"
echo "== recorded state"
if [ "$mode" = windows ]; then
    echo '   reg query HKLM\Software\Tandrel\TandrelLoom\Updater (the Win32 registry of the prefix)'
    "$wine" reg query 'HKLM\Software\Tandrel\TandrelLoom\Updater' | tr -d '\r'
else
    "$bin/loom-reg" query 'HKEY_LOCAL_MACHINE\Software\Tandrel\TandrelLoom\Updater'
fi
echo "== product starts"
record
if [ "$mode" = windows ]; then
    # Release 1 ran through the update: the downloader's close message reached
    # its window after the update had started and before release 2 started.
    order="$(record | sed -n 's/^\(update started\|close requested\|closed\).*/\1/p
                             s/^started .* release=2 .*/started release 2/p' | tr '\n' ',')"
    if [ "$order" != "update started,close requested,closed,started release 2," ]; then
        echo "demo: release 1 was not closed and release 2 started around the commit (${order%,})" >&2
        exit 1
    fi
    if ! "$wine" reg query 'HKLM\Software\Tandrel\TandrelLoom\Updater' /v InstalledVersion 2>/dev/null |
            tr -d '\r' | grep -qE '^\s+InstalledVersion\s+REG_SZ\s+1\.1\.0\s*$'; then
        echo "demo: the Win32 registry does not record version 1.1.0" >&2
        exit 1
    fi
    echo "   the downloader closed release 1 through its window before the commit and started release 2"
fi
echo "== done: release 2 is installed in $install"
