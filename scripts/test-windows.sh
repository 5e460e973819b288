#!/usr/bin/env bash
# Builds for Windows (scripts/build-windows.sh, toolchain included) and runs
# the engine, tool and platform tests under Wine, then the acceptance run:
# loom-sync.exe installs and updates a release that nginx serves from the
# Linux side over loopback into a folder of the Wine prefix, and the
# installed state is read back from the Win32 registry with "reg query".
# Then the install wizard end to end (scripts/test-windows-wizard.sh).
# Then the downloader updates itself from nginx and relaunches; last, the
# update windows install and update a product end to end and are rendered in
# four languages.
#
# Wine runs in a private prefix with its own home, both in
# build-windows/wine (nothing is written outside the work folder; no desktop
# integration). $LOOM_WINDOWS_CONTENT_PORT is the content server's port
# (default 18472), $LOOM_WINDOWS_TEST_JOBS the tests run at once (default 4).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LOOM_WINDOWS_BUILD_DIR:-$root/build-windows}"
port="${LOOM_WINDOWS_CONTENT_PORT:-18472}"
test_jobs="${LOOM_WINDOWS_TEST_JOBS:-4}"
started=$(date +%s)
say() { echo "test-windows: $*" >&2; }

# The test hooks, as scripts/test.sh builds them: some tests need them to compile.
LOOM_WINDOWS_BUILD_DIR="$build" "$root/scripts/build-windows.sh" -DLOOM_WERROR=ON -DLOOM_TEST_HOOKS=ON \
    -DTANDREL_CONTENT_BASE_URL="http://127.0.0.1:$port"
built=$(date +%s)
cmake --build "$build/host-tools" --target loom-publish -j "${LOOM_JOBS:-$(nproc)}" >/dev/null

# --- a private Wine -------------------------------------------------------
# shellcheck source=lib/wine.sh
. "$root/scripts/lib/wine.sh"
work="$build/wine"
rm -rf "$work"
mkdir -p "$work/logs"
# Nothing runs with the clone as its working folder.
cd "$work"
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    loom_wine_stop
}
trap cleanup EXIT
loom_wine_prefix "$work" "$work/logs/wineboot.log"
loom_wine_environment QT_FORCE_STDERR_LOGGING=1 QT_QPA_PLATFORM=offscreen \
    "QT_QPA_FONTDIR=Z:\\usr\\share\\fonts\\truetype\\dejavu"
say "Wine prefix ready in $work/prefix"

# --- acceptance: loom-sync.exe from nginx into the prefix ----------------
# First, while nothing else runs in the prefix.
content="$work/content"
releases="$work/releases"
mkdir -p "$content" "$releases"
app=WineAcceptance
manifest_path="/windows-acceptance/update-manifest.json"
publish() { # release number
    local dir="$releases/$1"
    rm -rf "$dir"
    mkdir -p "$dir/bin" "$dir/docs"
    printf 'release %s\n' "$1" >"$dir/version.txt"
    head -c 300000 /dev/urandom >"$dir/bin/engine.dll"
    if [ "$1" = 1 ]; then
        printf 'read me\n' >"$dir/docs/readme.txt"
    else
        printf 'added in release 2\n' >"$dir/docs/new.txt"
    fi
    "$build/host-tools/bin/loom-publish" --release "$dir" --out "$content/windows-acceptance" \
        --pool-url "http://127.0.0.1:$port/windows-acceptance/files/" --pool-dir "$content/windows-acceptance/files" \
        --app "$app" --release-id "$1" --version "1.0.$1" >/dev/null
}
"$root/scripts/content-server.sh" "$content" "$port" "$work/nginx" >"$work/logs/nginx.log" 2>&1 &
nginx_pid=$!
for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
done

install='C:\Tandrel\WineAcceptance'
install_unix="$WINEPREFIX/drive_c/Tandrel/WineAcceptance"
acceptance_failures=0
check() { loom_check acceptance_failures acceptance "$@"; }
registry_has() { # value name, expected data
    "$wine" reg query "HKLM\\Software\\Tandrel\\$app\\Updater" /v "$1" 2>/dev/null | tr -d '\r' |
        grep -qE "^\s+$1\s+REG_\w+\s+$2\s*$"
}
sync_release() { # release number
    publish "$1"
    timeout 300 "$wine" "$build/bin/loom-sync.exe" --manifest "http://127.0.0.1:$port$manifest_path" --install "$install" \
        --app "$app" >"$work/logs/acceptance-$1.log" 2>&1
}
check "release 1 installs" sync_release 1
check "release 1 files are in the prefix" cmp "$releases/1/bin/engine.dll" "$install_unix/bin/engine.dll"
check "registry holds version 1.0.1" registry_has InstalledVersion 1.0.1
check "registry holds the folder" registry_has InstallPath 'C:/Tandrel/WineAcceptance'
check "release 2 updates" sync_release 2
check "release 2 files are in the prefix" cmp "$releases/2/bin/engine.dll" "$install_unix/bin/engine.dll"
check "release 2 added its file" test -f "$install_unix/docs/new.txt"
check "release 1's removed file is gone" test ! -e "$install_unix/docs/readme.txt"
check "registry holds version 1.0.2" registry_has InstalledVersion 1.0.2
grep -h 'updated=' "$work/logs"/acceptance-*.log >&2 || true
"$wine" reg query "HKLM\\Software\\Tandrel\\$app\\Updater" 2>/dev/null | tr -d '\r' >&2 || true

# --- the install wizard: unattended, through its pages, screenshots -------
# Also before the tests, with the Qt programs of the prefix switched to
# their real windows meanwhile (scripts/test-windows-wizard.sh).
. "$root/scripts/test-windows-wizard.sh"
wizard_all

# --- the tests ------------------------------------------------------------
# Wine creates windows only on an X display (the process tests close a
# program's windows); Qt programs stay on the offscreen platform.
# No Python runs under Wine: the archive tests copy the archives the script
# makes here.
mkdir -p "$work/archives"
python3 "$root/tests/device/make_archives.py" "$work/archives"
export LOOM_TEST_ARCHIVES="Z:${work//\//\\}\\archives"
# Large enough for the full update window (1136 x 780) of the last steps.
loom_wine_xvfb "$work/logs/xvfb.log" 1400x1000 || { say "Xvfb did not start"; exit 1; }
# Every engine, tool and platform test the Windows build makes runs under
# Wine. Those listed here hold there as a whole and decide the outcome; the
# others still expect Linux stand-in behaviour in some of their functions
# (POSIX error texts and paths, symbolic links, facilities the Windows build
# does not provide yet; the README lists them), so their totals are shown for
# information.
gated=(tst_crashloop tst_deltasync tst_documentsignature tst_downloadmanager tst_downloadphase tst_executableimage
       tst_fileattributes tst_fileinuse tst_fileoperations
       tst_filesystemsync tst_fileversion tst_incrementalupdaterunner tst_installationlock
       tst_installdirectory tst_installedstate tst_languageutilities tst_loompublish tst_loomsync tst_manifestfetch
       tst_pathsafety tst_productprofile tst_rollbackjournal
       tst_signeddocuments tst_stagingtransfer tst_syncfolders tst_syncplanning tst_testserver tst_updatearguments
       tst_updatemanifest tst_usbdevicemonitor tst_usbenumeration
       tst_servicecontrol tst_processcontrol tst_hostsystem tst_shortcutfile tst_shelllinks tst_setupapidevices
       tst_updatefolderaccess tst_resourcestage
       tst_entrypoint tst_loomreg tst_manifestupdatebackend tst_productregistration tst_registrystore
       tst_registrytemplate tst_resourcearchivejob tst_runlog
       tst_devicecatalog tst_deviceselection tst_downloadprogresspage tst_installconfirmpage tst_installedproduct
       tst_installflow tst_installjobstate tst_resourcedetection tst_resourcepackconfig tst_unattendedinstall
       tst_welcomepage
       tst_deviceimagewidget tst_downloadissueprompt tst_externalupdatewindow tst_helppopup tst_languagewidgets tst_marqueelabel
       tst_productlaunch tst_simplicityupdatewindow tst_textfit tst_translations tst_updatestageindicator
       tst_updatestatustext)
# Only what this build defines: a program left in bin/ by an earlier
# configuration is not run.
defined=" $(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ') "
tests=()
for folder in platform app net sync update device tools ui wizard ui/wizard; do
    for source in "$root/tests/$folder"/tst_*.cpp; do
        name="$(basename "$source" .cpp)"
        [[ "$defined" == *" $name "* ]] && [ -f "$build/bin/$name.exe" ] && tests+=("$name")
    done
done
# Each program runs in a working folder of its own inside the build folder,
# so that anything a test writes relative to it stays there.
run_test() {
    local name="$1" log="$work/logs/$1.log" started_at totals
    started_at=$(date +%s)
    mkdir -p "$work/run/$name"
    if (cd "$work/run/$name" && timeout 300 "$wine" "$build/bin/$name.exe") >"$log" 2>&1; then
        echo "PASS $name ($(( $(date +%s) - started_at ))s)"
    else
        totals=$(grep -a '^Totals:' "$log" | tr -d '\r' | head -n 1)
        echo "FAIL $name ($(( $(date +%s) - started_at ))s; ${totals:-no totals}): $log"
    fi
}
export -f run_test
export work build wine
# These change what the whole prefix shares (the user's desktop and Start
# menu, the service manager, the running processes): two of them at once
# would meet each other's shortcuts, services and programs, so they run one
# at a time after the others.
one_at_a_time=" tst_hostsystem tst_processcontrol tst_productregistration tst_servicecontrol tst_shelllinks "
parallel=() serial=()
for name in "${tests[@]}"; do
    if [[ "$one_at_a_time" == *" $name "* ]]; then serial+=("$name"); else parallel+=("$name"); fi
done
{
    printf '%s\n' "${parallel[@]}" | xargs -P "$test_jobs" -I{} bash -c 'run_test {}'
    printf '%s\n' "${serial[@]}" | xargs -P 1 -I{} bash -c 'run_test {}'
} | sort -k2 | tee "$work/logs/summary.txt"
failed=0
for name in "${gated[@]}"; do
    if ! grep -q "^PASS $name " "$work/logs/summary.txt"; then
        failed=$((failed + 1))
        echo "---- $name (must hold under Wine)" >&2
        grep -aE '^(FAIL!|   Loc:|   Actual|   Expected)' "$work/logs/$name.log" | head -n 40 >&2 ||
            tail -n 20 "$work/logs/$name.log" >&2
    fi
done

# --- self-update: the downloader replaces itself and relaunches -----------
# After the tests, so that nothing it registers (shortcuts, the product's
# keys) meets them. Release 1 of the demo's product, whose files hold the
# downloader with its DLLs, is installed with loom-sync.exe; release 2 carries
# a newer downloader and offers it. As the installed product does, a copy of
# the downloader outside the installation runs the update: it fetches the
# newer one from the content server, puts it in place of the copy inside the
# installation and starts it, and that one updates to release 2 and starts
# the product.
wait_for_record() { # file, pattern, seconds
    local _
    for _ in $(seq $(( $3 * 10 ))); do
        tr -d '\r' 2>/dev/null <"$1" | grep -q "$2" && return 0
        sleep 0.1
    done
    return 1
}
files_differ() { ! cmp -s "$1" "$2"; }
selfupdate_run() {
    local work_dir="$work/selfupdate" version v1 v2 v3 v4 newer_version code
    local newer="$build/bin/newer/TandrelLoomDownloader.exe"
    local base='C:\Tandrel\SelfUpdate'
    local installed="$WINEPREFIX/drive_c/Tandrel/SelfUpdate/TandrelLoom"
    local manifest_url record="$work/selfupdate/product-record.txt"
    manifest_url="$(sed -n 's/^LOOM_UPDATE_MANIFEST_URL:INTERNAL=//p' "$build/CMakeCache.txt")"
    version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
    IFS=. read -r v1 v2 v3 v4 <<<"$version"
    # The newer build's version as its version resource gives it.
    newer_version="$((10#$v1)).$((10#$v2)).$((10#$v3)).$((10#$v4 + 1))"
    mkdir -p "$work_dir/copy"
    export LOOM_SAMPLE_PRODUCT_RECORD="Z:${record//\//\\}"
    # The deployable folder has no offscreen platform: the downloader and the
    # product show their windows on the X display.
    "$wine" reg delete 'HKCU\Environment' /v QT_QPA_PLATFORM /f >/dev/null 2>&1
    "$root/scripts/demo-content.sh" "$build" "$content" "$work_dir" 1 --windows >"$work/logs/selfupdate-publish.log" 2>&1
    check "self-update: release 1 installs" timeout 300 "$wine" "$build/bin/loom-sync.exe" --manifest "$manifest_url" \
        --install "$base\\TandrelLoom" --app TandrelLoom >"$work/logs/selfupdate-install.log" 2>&1
    "$root/scripts/demo-content.sh" "$build" "$content" "$work_dir" 2 --windows --downloader "$newer" "$newer_version" \
        >>"$work/logs/selfupdate-publish.log" 2>&1
    cp -r "$(loom_windows_deploy_folder "$build")/." "$work_dir/copy/"
    check "self-update: the offered downloader is another program than the running one" \
        files_differ "$work_dir/copy/TandrelLoomDownloader.exe" "$work_dir/release-2/TandrelLoomDownloader.exe"
    code=0
    timeout 300 "$wine" "$work_dir/copy/TandrelLoomDownloader.exe" TandrelLoom "$base" en \
        >"$work/logs/selfupdate-run.log" 2>&1 || code=$?
    check "self-update: the running copy hands over and ends with 0 (ended with $code)" test "$code" -eq 0
    check "self-update: the relaunched downloader updates to release 2 and starts the product" \
        wait_for_record "$record" '^started pid=[0-9]* version=1.1.0 release=2 ' 120
    check "self-update: the installation holds the newer downloader ($newer_version)" \
        cmp "$work_dir/release-2/TandrelLoomDownloader.exe" "$installed/TandrelLoomDownloader.exe"
    check "self-update: no backup or partial download is left" \
        test ! -e "$installed/TandrelLoomDownloader.exe.selfupdate.backup" -a \
             ! -e "$installed/TandrelLoomDownloader.exe.downloading"
    app=TandrelLoom check "self-update: registry holds version 1.1.0" registry_has InstalledVersion 1.1.0
    check "self-update: release 2's files are in place" cmp "$work_dir/release-2/release.txt" "$installed/release.txt"
    loom_wine_environment QT_QPA_PLATFORM=offscreen
}
selfupdate_run

# --- the update windows end to end ----------------------------------------
# After the tests, on the same display and content server: the downloader's
# windows install and update a product of ours with its process and service
# running (tests/windows/update-windows.sh says what each step checks), then
# the windows' screenshots on the windows platform in four languages.
source "$root/tests/windows/update-windows.sh"
shots="$work/screenshots"
set_platform windows
for language in zh_CN en de ru; do
    mkdir -p "$shots/$language"
    windows_check "screenshots of the update windows in $language" \
        timeout 300 "$wine" "$build/bin/update-window-shots.exe" "$(windows_path "$shots/$language")" "$language" \
        >"$work/logs/screenshots-$language.log" 2>&1
done
set_platform offscreen
say "screenshots of the update windows under Wine: $shots"

finished=$(date +%s)
say "build $(( built - started ))s, tests and acceptance $(( finished - built ))s;" \
    "${#tests[@]} test programs run, $(grep -c '^PASS' "$work/logs/summary.txt") held;" \
    "of the ${#gated[@]} that must hold, $failed failed; acceptance checks failed: $acceptance_failures;" \
    "wizard checks failed: $wizard_failures; update-window checks failed: $windows_failures" \
    "(screenshots in $work/screenshots)"
[ "$failed" -eq 0 ] && [ "$acceptance_failures" -eq 0 ] && [ "$wizard_failures" -eq 0 ] && [ "$windows_failures" -eq 0 ]
