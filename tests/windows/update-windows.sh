# The update windows end to end under Wine, sourced by scripts/test-windows.sh
# inside its private prefix (it sets WINEPREFIX, $wine, $build, $work, $port,
# $content, $root and an Xvfb $DISPLAY, and serves $content with nginx on
# $port).
#
# The product is a windowed Windows program of ours (loom-test-window, with
# the release's bytes appended so each release replaces it) installed as
# "Tandrel Loom.exe"; it records its starts and closes. The lighting service
# is loom-test-service installed from the product's "AuraHost" folder.
#   1. full window, offscreen: installs release 1 and starts the product;
#      registration read back with "reg query", the shortcuts as .lnk files
#      read back with tests/windows/shelllink.py;
#   2. compact window, windows platform on Xvfb: updates to release 2 while
#      the product and the service run: the product is closed before the
#      commit, the service stopped and deleted with sc.exe, the finish button
#      starts the product again;
#   3. full window, windows platform on Xvfb: release 3 lacks the product's
#      program, so its registration fails after the commit: the files, the
#      service (running again) and the installed state come back;
#   4. full window, offscreen: updates to release 4 with the product running;
#      closed before the commit, started after.
# Each check prints PASS or FAIL; $windows_failures counts the failures.

for required in root build work port content wine wineserver WINEPREFIX DISPLAY; do
    [ -n "${!required:-}" ] || { echo "update-windows.sh: \$$required is not set" >&2; return 1; }
done

# A Wine session of its own, started on this display: in the one the tests
# used, a black 1024 x 768 window of Wine's lay over the screen (screenshots
# came out black, clicks beyond it were lost).
"$wineserver" -k && "$wineserver" -w
"$wineserver" -p
"$wine" wineboot >"$work/logs/wineboot-windows.log" 2>&1

windows_failures=0
windows_check() { loom_check windows_failures "update windows" "$@"; }

product_base='C:\Tandrel'
product_dir='C:\Tandrel\TandrelLoom'
product_unix="$WINEPREFIX/drive_c/Tandrel/TandrelLoom"
product_releases="$work/product-releases"
product_logs="$work/logs/update-windows"
product_record="$work/product-record.txt"
service_record="$work/service-record.txt"
windows_path() { echo "Z:${1//\//\\}"; }
mkdir -p "$product_releases" "$product_logs"
: >"$product_record"
: >"$service_record"

cache_value() { sed -n "s/^$1:INTERNAL=//p" "$build/CMakeCache.txt"; }
product_manifest_url="$(cache_value LOOM_UPDATE_MANIFEST_URL)"
product_manifest_dir="$content/${product_manifest_url#http://127.0.0.1:$port/}"
product_manifest_dir="${product_manifest_dir%/*}"
product_pool_url="${product_manifest_url%/*}/files/"

publish_product() { # release number
    local dir="$product_releases/$1"
    rm -rf "$dir"
    mkdir -p "$dir/AuraHost" "$dir/data"
    if [ "$1" != 3 ]; then
        cat "$build/bin/loom-test-window.exe" >"$dir/Tandrel Loom.exe"
        printf 'release %s\n' "$1" >>"$dir/Tandrel Loom.exe"
    fi
    cp "$build/bin/loom-test-window.exe" "$dir/UnInstall.exe"
    cp "$build/bin/loom-test-service.exe" "$dir/AuraHost/AuraHost.exe"
    printf 'release %s\n' "$1" >"$dir/data/release.txt"
    head -c 200000 /dev/urandom >"$dir/data/blob.bin"
    [ "$1" = 1 ] && printf 'only in release 1\n' >"$dir/data/old.txt"
    "$build/host-tools/bin/loom-publish" --release "$dir" --out "$product_manifest_dir" \
        --pool-url "$product_pool_url" --pool-dir "$product_manifest_dir/files" \
        --release-id "$1" --version "1.0.$1" >/dev/null
}

# Qt programs read their platform from the prefix's user environment.
set_platform() {
    "$wine" reg add 'HKCU\Environment' /v QT_QPA_PLATFORM /d "$1" /f >/dev/null 2>&1
}

downloader_pid=""
start_downloader() { # log name, arguments after the application name...
    local log="$product_logs/$1.log"; shift
    LOOM_TEST_WINDOW_RECORD="$(windows_path "$product_record")" \
        timeout 300 "$wine" "$build/bin/TandrelLoomDownloader.exe" TandrelLoom "$product_base" "$@" >"$log" 2>&1 &
    downloader_pid=$!
}
wait_downloader() { # expected exit code
    local status=0
    wait "$downloader_pid" || status=$?
    downloader_pid=""
    [ "$status" = "$1" ] || { echo "the downloader ended with $status, not $1" >&2; return 1; }
}

started_count() { grep -c '^started ' "$product_record" || true; }
wait_for() { # seconds, command...
    local deadline=$((SECONDS + $1)); shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.3
    done
}
product_started_times() { [ "$(started_count)" -ge "$1" ]; }
# The last product start came from the installation's own program.
last_start_is_installed() {
    grep '^started ' "$product_record" | tail -n 1 | tr -d '\r' |
        grep -qiF "path=$product_dir\\Tandrel Loom.exe"
}
# Every product started before the last start (or every one, with "all") was
# closed through its window.
earlier_products_closed() {
    local pid keep=-1
    [ "${1:-}" = all ] && keep=-0
    for pid in $(grep '^started ' "$product_record" | head -n "$keep" | sed 's/.*pid=\([0-9]*\).*/\1/'); do
        grep -q "^closed pid=$pid\$" "$product_record" || { echo "product $pid was not closed" >&2; return 1; }
    done
}
files_match() { # release number
    local dir="$product_releases/$1" file
    (cd "$dir" && find . -type f) | while read -r file; do
        cmp -s "$dir/$file" "$product_unix/$file" || { echo "$file differs from release $1" >&2; return 1; }
    done
}

reg_data() { # key, value name ("" for the default value)
    local out
    if [ -z "$2" ]; then
        out="$("$wine" reg query "$1" /ve 2>/dev/null)" || return 1
    else
        out="$("$wine" reg query "$1" /v "$2" 2>/dev/null)" || return 1
    fi
    printf '%s\n' "$out" | tr -d '\r' | sed -n 's/^    .*    REG_[A-Z_]*    //p; s/^    .*    REG_[A-Z_]*$//p' | head -n 1
}
reg_is() { # key, value name, expected data
    local data
    data="$(reg_data "$1" "$2")" || { echo "$1 [$2] is missing" >&2; return 1; }
    [ "$data" = "$3" ] || { echo "$1 [$2] is '$data', not '$3'" >&2; return 1; }
}
updater_key='HKLM\Software\Tandrel\TandrelLoom\Updater'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TandrelLoom'
product_exe="$product_dir\\Tandrel Loom.exe"
command_text="\"$product_exe\" \"%1\""
registration_is_complete() { # declared version
    reg_is 'HKCR\TandrelLoom' "" 'URL:TandrelLoom Protocol' &&
        reg_is 'HKCR\TandrelLoom' 'URL Protocol' '' &&
        reg_is 'HKCR\TandrelLoom\shell\open\command' "" "$command_text" &&
        reg_is 'HKCR\.zBoardPlugin\shell\open\command' "" "$command_text --LoomPlugin" &&
        reg_is 'HKCR\.zBoardTheme\shell\open\command' "" "$command_text --LoomTheme" &&
        reg_is "$uninstall_key" DisplayName 'Tandrel Loom' &&
        reg_is "$uninstall_key" DisplayVersion "$1" &&
        reg_is "$uninstall_key" Publisher Norwick &&
        reg_is "$uninstall_key" InstallLocation "$product_dir" &&
        reg_is "$uninstall_key" DisplayIcon "$product_exe" &&
        reg_is "$uninstall_key" UninstallString "$product_dir\\UnInstall.exe" &&
        reg_is "$uninstall_key" UninstallType Uninstall
}

user_folder="$WINEPREFIX/drive_c/users/$(id -un)"
desktop_link="$user_folder/Desktop/Tandrel Loom.lnk"
start_menu_link="$user_folder/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tandrel Loom.lnk"
link_points_at_product() { # .lnk file
    local fields
    fields="$(python3 "$root/tests/windows/shelllink.py" "$1")" || return 1
    python3 - "$fields" "$product_exe" "$product_dir" <<'EOF' || { echo "$1: $fields" >&2; return 1; }
import json, sys
link, exe, folder = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
same = lambda a, b: a is not None and a.lower() == b.lower()
ok = (same(link.get("target"), exe) and same(link.get("workingDirectory"), folder)
      and same(link.get("iconLocation"), exe) and link.get("iconIndex") == 0
      and link.get("description") == "Tandrel Loom")
sys.exit(0 if ok else 1)
EOF
}

service_state() { "$wine" sc query AuraHost 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
service_is() { [ "$(service_state)" = "$1" ]; }
service_gone() { ! "$wine" sc query AuraHost >/dev/null 2>&1; }
install_service() {
    "$wine" sc create AuraHost \
        binPath= "\"$product_dir\\AuraHost\\AuraHost.exe\" --record $(windows_path "$service_record")" \
        >>"$product_logs/sc.log" 2>&1 &&
        "$wine" sc start AuraHost >>"$product_logs/sc.log" 2>&1 &&
        wait_for 20 service_is RUNNING
}
service_records() { [ "$(grep -c "^$1\$" "$service_record")" -ge "$2" ]; }

# Clicks at (x, y) of the downloader's visible window until the condition
# holds; clicks before the window is ready land on plain background.
click_until() { # x, y, seconds, condition...
    local x="$1" y="$2" deadline=$((SECONDS + $3)) window; shift 3
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        window="$(xdotool search --onlyvisible --classname '[Tt]andrel[Ll]oom[Dd]ownloader' 2>/dev/null | head -n 1)"
        # Raised first: a window the earlier tests left on the display may lie over it.
        [ -n "$window" ] && xdotool windowraise "$window" mousemove --window "$window" "$x" "$y" click 1 2>/dev/null
        sleep 0.5
    done
}
# What the display shows, for the log of a failed click.
visible_windows() {
    local window
    for window in $(xdotool search --onlyvisible --name '.*' 2>/dev/null); do
        echo "window $window \"$(xdotool getwindowname "$window" 2>/dev/null)\"" \
            "$(xdotool getwindowgeometry "$window" 2>/dev/null | tr -s ' \n' ' ')"
    done
}
downloader_ended() { ! kill -0 "$downloader_pid" 2>/dev/null; }
# Clicks the full window's exit button (at its right bottom) until the
# downloader ends; ends it when it does not, so the next step runs alone.
close_full_window() { # expected exit code
    if click_until 1010 712 60 downloader_ended; then
        wait_downloader "$1"
        return
    fi
    echo "the window did not close; the display shows:" >&2
    visible_windows >&2
    kill "$downloader_pid" 2>/dev/null
    wait "$downloader_pid" 2>/dev/null
    downloader_pid=""
    return 1
}

# The run log goes to the user's download folder and stays only after a run with problems.
run_logs() { (cd "$user_folder/Downloads" 2>/dev/null && ls app_*.log 2>/dev/null) || true; }
run_logs_before="$(run_logs)"
no_run_log_kept() { [ "$(run_logs)" = "$run_logs_before" ]; }
run_log_has() { # text
    local log
    for log in "$user_folder/Downloads"/app_*.log; do
        [ -f "$log" ] && grep -qF "$1" "$log" && return 0
    done
    return 1
}

# Nothing of an earlier product in the prefix.
rm -rf "$product_unix"
rm -f "$desktop_link" "$start_menu_link"
for key in 'HKCR\TandrelLoom' 'HKCR\.zBoardPlugin' 'HKCR\.zBoardTheme' "$uninstall_key" "$updater_key"; do
    "$wine" reg delete "$key" /f >/dev/null 2>&1 || true
done

# 1. Install through the full window, offscreen.
publish_product 1
set_platform offscreen
start_downloader 1-install-full-offscreen en
windows_check "full window (offscreen) installs release 1 and exits 0" wait_downloader 0
windows_check "release 1 files are installed" files_match 1
windows_check "the product was started after the install" wait_for 20 product_started_times 1
windows_check "the started product is the installed program" last_start_is_installed
windows_check "installed state: version 1.0.1, complete" \
    eval 'reg_is "$updater_key" InstalledVersion 1.0.1 && reg_is "$updater_key" UpdateState Complete'
windows_check "registration reads back with reg query" registration_is_complete 1.0.1
windows_check "desktop shortcut points at the product" link_points_at_product "$desktop_link"
windows_check "Start-menu shortcut points at the product" link_points_at_product "$start_menu_link"
windows_check "a clean run keeps no run log" no_run_log_kept

# 2. Update through the compact window on the windows platform, product and service running.
windows_check "the lighting service runs from the installation" install_service
publish_product 2
set_platform windows
start_downloader 2-update-compact-xvfb de --Simplicity
windows_check "compact window (Xvfb): finish button starts the product" \
    click_until 376 197 240 product_started_times 2
windows_check "compact window exits 0 after the finish button" wait_downloader 0
windows_check "release 2 files are installed, release 1's removed file gone" \
    eval 'files_match 2 && test ! -e "$product_unix/data/old.txt"'
windows_check "the running product was closed through its window" earlier_products_closed
windows_check "the started product is the installed program" last_start_is_installed
windows_check "the service was stopped, then deleted with sc.exe" \
    eval 'service_records stopped 1 && service_gone'
windows_check "installed state: version 1.0.2" reg_is "$updater_key" InstalledVersion 1.0.2

# 3. A release whose registration fails after the commit: everything comes back.
windows_check "the lighting service runs again" install_service
publish_product 3
start_downloader 3-failed-full-xvfb en
windows_check "the registration fails after the commit and the update rolls back" \
    wait_for 240 run_log_has "Loom executable missing: $product_exe"
# Read while the window shows the failure: a clean exit deletes the run log.
windows_check "the run log shows the service stopped and deleted with sc.exe" \
    eval 'run_log_has "sc.exe (stop, AuraHost)" && run_log_has "sc.exe (delete, AuraHost)"'
windows_check "full window (Xvfb): its exit button ends it after the failure with 0" close_full_window 0
windows_check "release 2 files are back" files_match 2
windows_check "installed state: still version 1.0.2, complete" \
    eval 'reg_is "$updater_key" InstalledVersion 1.0.2 && reg_is "$updater_key" UpdateState Complete'
windows_check "the service was re-created and runs again" \
    eval 'service_is RUNNING && service_records started 3'
windows_check "the product was closed before the commit and not started again" \
    eval '[ "$(started_count)" = 2 ] && earlier_products_closed all'

# 4. Update through the full window, offscreen, with the product and the service running.
LOOM_TEST_WINDOW_RECORD="$(windows_path "$product_record")" "$wine" "$product_exe" >"$product_logs/product.log" 2>&1 &
windows_check "the product runs before the update" wait_for 20 product_started_times 3
publish_product 4
set_platform offscreen
start_downloader 4-update-full-offscreen ru
windows_check "full window (offscreen) updates to release 4 and exits 0" wait_downloader 0
windows_check "release 4 files are installed" files_match 4
windows_check "the product was closed before the commit and started after" \
    eval 'wait_for 20 product_started_times 4 && earlier_products_closed && last_start_is_installed'
windows_check "the service was deleted again" service_gone
windows_check "registration names release 4" registration_is_complete 1.0.4

# Leave no product running for the tests after this block.
"$wine" taskkill /f /im 'Tandrel Loom.exe' >/dev/null 2>&1 || true
"$wine" sc stop AuraHost >/dev/null 2>&1 || true
