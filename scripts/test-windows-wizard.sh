# Sourced by scripts/test-windows.sh once its private Wine runs and nginx
# serves "$content" on the build's content address: the install wizard of
# the Windows downloader end to end under Wine.
#   - the unattended install (--install) of the core software and two
#     resource packs into a folder of the prefix: files byte for byte, the
#     installed state and the registration read back with "reg query", the
#     shortcuts as shell links, the exit status and the progress lines;
#   - the wizard itself on the X display, clicked through its pages to a
#     finished install and "Open Program" starting the product;
#   - the wizard's pages rendered in four languages (PNG files for a look).
# Uses $root $build $work $content from the caller and scripts/lib/wine.sh;
# counts its failed checks in $wizard_failures.

wizard_failures=0
wizard_logs="$work/logs/wizard"
mkdir -p "$wizard_logs"
wizard_check() { loom_check wizard_failures wizard "$@"; }
wizard_cache_value() { sed -n "s/^$1:INTERNAL=//p" "$build/CMakeCache.txt"; }
wizard_served_path() { echo "$content/${1#*://*/}"; }

# The content the build's addresses name: release 1 of a small product whose
# program is a windowed test program of ours (it shows "Loom test window"),
# with names that need care on Windows, and one pack per model.
wizard_release="$work/wizard-release"
wizard_packs="$work/wizard-packs"
wizard_served=()
wizard_publish() {
    local manifest_url version_check_url profile_url manifest_dir packs_dir model
    manifest_url="$(wizard_cache_value LOOM_UPDATE_MANIFEST_URL)"
    version_check_url="$(wizard_cache_value LOOM_VERSION_CHECK_URL)"
    profile_url="$(wizard_cache_value LOOM_PROFILE_DATA_URL)"
    [ -n "$manifest_url" ] || manifest_url="$(dirname "$version_check_url")/update-manifest.json"
    manifest_dir="$(dirname "$(wizard_served_path "$manifest_url")")"
    packs_dir="$(dirname "$(wizard_served_path "$profile_url")")/packs"
    wizard_served=("$manifest_dir" "$(dirname "$packs_dir")")
    rm -rf "$wizard_release" "$wizard_packs"
    mkdir -p "$wizard_release/plugins" "$wizard_release/resources/说明 文件" "$wizard_packs"
    cp "$build/bin/loom-test-window.exe" "$wizard_release/Tandrel Loom.exe"
    cp "$build/bin/loom-test-window.exe" "$wizard_release/UnInstall.exe"
    head -c 400000 /dev/urandom >"$wizard_release/plugins/Weaver Core.dll"
    printf 'Überblick über die Geräte\n' >"$wizard_release/resources/说明 文件/Überblick.txt"
    printf '{"version": "1.0.0"}\n' >"$wizard_release/resources/about.json"
    "$build/host-tools/bin/loom-publish" --release "$wizard_release" --out "$manifest_dir" \
        --pool-url "${manifest_url%/*}/files/" --release-id 1 --version 1.0.0 >/dev/null || return 1
    if [ -n "$version_check_url" ]; then
        mkdir -p "$(dirname "$(wizard_served_path "$version_check_url")")"
        printf '{"CurrentVersion": {"version": "1.0.0", "updateManifestURL": "%s"}}\n' "$manifest_url" \
            >"$(wizard_served_path "$version_check_url")"
        wizard_served+=("$(wizard_served_path "$version_check_url")")
    fi
    mkdir -p "$packs_dir"
    for model in Loom_K87 Loom_M3 Loom_H2; do
        mkdir -p "$wizard_packs/$model/$model/lighting"
        printf '{"model": "%s"}\n' "${model//_/ }" >"$wizard_packs/$model/$model/profile.json"
        head -c 50000 /dev/urandom >"$wizard_packs/$model/$model/lighting/default.bin"
        (cd "$wizard_packs/$model" && zip -qr -X "$packs_dir/$model.zip" "$model") || return 1
    done
    python3 "$root/scripts/publish-profile-data.py" "$packs_dir" "$(dirname "$profile_url")/packs/" \
        "$(wizard_served_path "$profile_url")" >/dev/null
}

# Where Windows keeps the user's things in this prefix.
wizard_user_dir() { echo "$WINEPREFIX/drive_c/users/$(id -un)"; }
wizard_cache() { echo "$(wizard_user_dir)/AppData/Roaming/Norwick/TandrelDownLoader/zirIviri"; }

# The release's every file, byte for byte, in the Unix path of an installation.
wizard_release_installed() { # unix folder
    local file
    (cd "$wizard_release" && find . -type f) >"$wizard_logs/release-files.txt"
    while IFS= read -r file; do
        cmp -s "$wizard_release/$file" "$1/$file" || { echo "differs or missing: $file" >&2; return 1; }
    done <"$wizard_logs/release-files.txt"
    [ -s "$wizard_logs/release-files.txt" ]
}
wizard_pack_installed() { # model
    cmp -s "$wizard_packs/$1/$1/profile.json" "$(wizard_cache)/$1/profile.json" &&
        cmp -s "$wizard_packs/$1/$1/lighting/default.bin" "$(wizard_cache)/$1/lighting/default.bin"
}
wizard_no_transfer_leftovers() {
    [ -z "$(find "$(wizard_cache)" -maxdepth 1 -type f \( -name '*.downloading' -o -name '*.zip' \) -print -quit)" ]
}
# One value as "reg query" shows it: key, value name ("" for the default), data.
wizard_registry_is() {
    local shown
    if [ -z "$2" ]; then
        shown="$("$wine" reg query "$1" /ve 2>/dev/null | tr -d '\r')"
    else
        shown="$("$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r')"
    fi
    grep -qxF "    ${2:-(Default)}    REG_SZ    $3" <<<"$shown" ||
        { echo "reg query $1 ${2:-/ve}: $shown" >&2; return 1; }
}
# A shell link (header 4C 00 00 00, class 00021401-...) naming the target.
wizard_link_names() { # file, windows target
    local texts
    texts="$(strings -a "$1" 2>/dev/null; strings -a -el "$1" 2>/dev/null)"
    [ "$(head -c 20 "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 4c0000000114020000000000c000000000000046 ] &&
        grep -qiF "$2" <<<"$texts" && return 0
    echo "$1 is no shell link to $2: $(ls -l "$1" 2>&1) $texts" >&2
    return 1
}
wizard_registration_holds() { # windows folder of the installation
    local exe="$1\\Tandrel Loom.exe" uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TandrelLoom'
    wizard_registry_is 'HKCR\TandrelLoom' "" "URL:TandrelLoom Protocol" &&
        wizard_registry_is 'HKCR\TandrelLoom\shell\open\command' "" "\"$exe\" \"%1\"" &&
        wizard_registry_is 'HKCR\.zBoardTheme\shell\open\command' "" "\"$exe\" \"%1\" --LoomTheme" &&
        wizard_registry_is "$uninstall" DisplayName "Tandrel Loom" &&
        wizard_registry_is "$uninstall" DisplayVersion 1.0.0 &&
        wizard_registry_is "$uninstall" InstallLocation "$1" &&
        wizard_registry_is "$uninstall" UninstallString "$1\\UnInstall.exe"
}
wizard_state_holds() { # windows folder
    local shown
    shown="$("$wine" reg query 'HKLM\Software\Tandrel\TandrelLoom\Updater' 2>/dev/null | tr -d '\r')"
    grep -qE '^\s+InstalledVersion\s+REG_SZ\s+1\.0\.0$' <<<"$shown" &&
        grep -qiE "^\s+InstallPath\s+REG_SZ\s+${1//\\/[\\\\/]}$" <<<"$shown" && return 0
    echo "installed state: $shown" >&2
    return 1
}
wizard_shortcuts_hold() { # windows folder
    local user
    user="$(wizard_user_dir)"
    wizard_link_names "$user/Desktop/Tandrel Loom.lnk" "$1\\Tandrel Loom.exe" &&
        wizard_link_names "$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tandrel Loom.lnk" \
            "$1\\Tandrel Loom.exe"
}
# A fresh machine for the next install: no registration, shortcuts, state or packs.
wizard_forget_install() {
    local key
    for key in 'HKCR\TandrelLoom' 'HKCR\.zBoardPlugin' 'HKCR\.zBoardTheme' 'HKLM\Software\Tandrel\TandrelLoom' \
               'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TandrelLoom'; do
        "$wine" reg delete "$key" /f >/dev/null 2>&1 || true
    done
    rm -f "$(wizard_user_dir)/Desktop/Tandrel Loom.lnk" \
        "$(wizard_user_dir)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tandrel Loom.lnk"
    rm -rf "$(wizard_cache)"
}

# --- unattended ---------------------------------------------------------
wizard_unattended() { # log name, arguments...
    local name="$1" status=0; shift
    timeout 300 "$wine" "$build/bin/TandrelLoomDownloader.exe" "$@" \
        >"$wizard_logs/$name.out" 2>"$wizard_logs/$name.err" || status=$?
    echo "$status" >"$wizard_logs/$name.status"
    tr -d '\r' <"$wizard_logs/$name.out" >"$wizard_logs/$name.lines"
}
wizard_status_is() { [ "$(cat "$wizard_logs/$1.status")" = "$2" ]; }
# "progress N" lines that never go down and end at 100.
wizard_progress_rises() {
    grep -E '^progress [0-9]+$' "$wizard_logs/$1.lines" | awk '{ if ($2 < last) bad = 1; last = $2; n++ }
        END { exit !(n > 1 && last == 100 && !bad) }'
}
wizard_last_line_is() { [ "$(tail -n 1 "$wizard_logs/$1.lines")" = "$2" ]; }

wizard_unattended_checks() {
    local folder='C:\Program Files\Tandrel' unix="$WINEPREFIX/drive_c/Program Files/Tandrel"
    wizard_forget_install
    rm -rf "$WINEPREFIX/drive_c/Tandrel Refused"
    wizard_unattended rejected --install --dir 'C:\Tandrel Refused' --devices LoomK87,NoSuchModel
    wizard_check "unattended: an unknown device id is refused with 2" wizard_status_is rejected 2
    wizard_check "unattended: the refused run installed nothing" \
        test ! -e "$WINEPREFIX/drive_c/Tandrel Refused" -a ! -e "$(wizard_cache)"

    wizard_unattended install --install --dir "$folder" --devices loomk87,LoomM3 --language en
    wizard_check "unattended: exit status 0" wizard_status_is install 0
    wizard_check "unattended: progress lines rise to 100" wizard_progress_rises install
    wizard_check "unattended: the devices line" grep -qxF 'devices LoomK87,LoomM3' "$wizard_logs/install.lines"
    wizard_check "unattended: the last line names the folder and both packs" \
        wizard_last_line_is install "installed folder=C:\\Program Files\\Tandrel\\TandrelLoom packs=2"
    wizard_check "unattended: every release file byte for byte" wizard_release_installed "$unix/TandrelLoom"
    wizard_check "unattended: the K87 pack in the resource cache" wizard_pack_installed Loom_K87
    wizard_check "unattended: the M3 pack in the resource cache" wizard_pack_installed Loom_M3
    wizard_check "unattended: no pack of an unchosen model" test ! -e "$(wizard_cache)/Loom_H2"
    wizard_check "unattended: no transfer leftovers in the cache" wizard_no_transfer_leftovers
    wizard_check "unattended: installed state in the registry" wizard_state_holds "$folder\\TandrelLoom"
    wizard_check "unattended: registration in the registry" wizard_registration_holds "$folder\\TandrelLoom"
    wizard_check "unattended: desktop and Start-menu shell links" wizard_shortcuts_hold "$folder\\TandrelLoom"
}

# --- the wizard on the X display -----------------------------------------
# Where its buttons and cards sit in the fixed 1136 x 780 window (no device
# is connected under Wine, so the cards keep the catalog's order).
wizard_start_button="757 697"
wizard_k87_card="587 252"
wizard_m3_card="1013 252"
wizard_next_button="1037 732" # also Cancel, then "Open Program" on the download page
wizard_window=""
wizard_scale=1
# The wizard's settings, as QSettings keeps them in the registry.
wizard_setting() { # key below the downloader's settings, value name, data
    "$wine" reg add "HKCU\\Software\\Tandrel\\TandrelLoomDownloader\\$1" /v "$2" /d "$3" /f >/dev/null 2>&1
}
# Qt programs of this run stay offscreen; the wizard needs its real window.
wizard_platform() { loom_wine_environment QT_QPA_PLATFORM="$1"; }
wizard_find_window() { # name pattern
    local id
    for _ in $(seq 120); do
        id="$(xdotool search --name "$1" 2>/dev/null | head -n 1)" || true
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.25
    done
    return 1
}
wizard_window_appears() { wizard_find_window "$1" >/dev/null; }
wizard_click() { # x y in window pixels
    local x y
    x=$(awk -v v="$1" -v s="$wizard_scale" 'BEGIN { printf "%d", v * s + 0.5 }')
    y=$(awk -v v="$2" -v s="$wizard_scale" 'BEGIN { printf "%d", v * s + 0.5 }')
    xdotool mousemove --window "$wizard_window" "$x" "$y" click 1 && sleep 0.5
}
wizard_wait_for() { # seconds, command...
    local until=$(( $(date +%s) + $1 )); shift
    until "$@"; do
        [ "$(date +%s)" -ge "$until" ] && return 1
        sleep 0.5
    done
}
# The downloader's run log, written line by line while it runs.
wizard_log_says() { grep -qF "$1" "$(wizard_user_dir)"/Downloads/app_*.log 2>/dev/null; }
wizard_packs_extracted() { wizard_pack_installed Loom_K87 && wizard_pack_installed Loom_M3; }
wizard_core_recorded() { test -f "$1/.update/installed-manifest.json"; }
wizard_ended_with() { # status
    wizard_wait_for 30 test -s "$wizard_logs/wizard.status" && [ "$(cat "$wizard_logs/wizard.status")" = "$1" ]
}
wizard_through_pages() {
    local folder='C:\Tandrel Wizard' unix="$WINEPREFIX/drive_c/Tandrel Wizard" width pid
    wizard_forget_install
    wizard_setting Install TargetPath "$folder"
    wizard_setting Language Selected en
    wizard_platform windows
    rm -f "$wizard_logs/wizard.status" "$(wizard_user_dir)"/Downloads/app_*.log
    (
        status=0
        "$wine" "$build/bin/TandrelLoomDownloader.exe" >"$wizard_logs/wizard.out" 2>"$wizard_logs/wizard.err" ||
            status=$?
        echo "$status" >"$wizard_logs/wizard.status"
    ) &
    pid=$!
    wizard_window="$(wizard_find_window '^Tandrel Loom$')" || wizard_window=""
    wizard_check "pages: the window appears" test -n "$wizard_window"
    if [ -n "$wizard_window" ]; then
        width="$(xdotool getwindowgeometry --shell "$wizard_window" | sed -n 's/^WIDTH=//p')"
        wizard_scale=$(awk -v w="$width" 'BEGIN { print w / 1136 }')
        sleep 1
        wizard_click $wizard_start_button
        wizard_click $wizard_k87_card
        wizard_click $wizard_m3_card
        wizard_click $wizard_next_button
        # Next is enabled once the pack configuration has been read and matched.
        wizard_check "pages: the install content is settled" \
            wizard_wait_for 60 wizard_log_says '[安装内容] 安装内容已确定 packs= 2 '
        wizard_click $wizard_next_button
        wizard_check "pages: both packs extracted" wizard_wait_for 120 wizard_packs_extracted
        wizard_check "pages: the core sync recorded its state" \
            wizard_wait_for 120 wizard_core_recorded "$unix/TandrelLoom"
        # "Open Program" takes Cancel's place once the whole job is done, the
        # product registered too; until then the button there still cancels.
        wizard_check "pages: the install job is complete" \
            wizard_wait_for 120 wizard_log_says '[安装内容] 安装任务完成 program= found'
        wizard_click $wizard_next_button
        wizard_check "pages: Open Program starts the product" wizard_window_appears '^Loom test window$'
        wizard_check "pages: the wizard ends with 0 after starting it" wizard_ended_with 0
    fi
    wizard_platform offscreen
    "$wine" taskkill /f /im "Tandrel Loom.exe" >/dev/null 2>&1 || true
    "$wine" taskkill /f /im TandrelLoomDownloader.exe >/dev/null 2>&1 || true
    wait "$pid" || true
    wizard_check "pages: every release file byte for byte" wizard_release_installed "$unix/TandrelLoom"
    wizard_check "pages: no transfer leftovers in the cache" wizard_no_transfer_leftovers
    wizard_check "pages: installed state in the registry" wizard_state_holds "$folder\\TandrelLoom"
    wizard_check "pages: registration in the registry" wizard_registration_holds "$folder\\TandrelLoom"
    wizard_check "pages: desktop and Start-menu shell links" wizard_shortcuts_hold "$folder\\TandrelLoom"
}

# --- the pages in four languages -----------------------------------------
# wizard-shots (tests/screenshots) renders every page on the X display with
# the fonts the program carries, into build-windows/wine/screenshots/<language>.
wizard_screenshots() {
    local language out status
    wizard_platform windows
    for language in zh_CN en de ru; do
        out="$work/screenshots/$language"
        mkdir -p "$out"
        status=0
        timeout 180 "$wine" "$build/bin/wizard-shots.exe" "Z:${out//\//\\}" "$language" \
            >"$wizard_logs/shots-$language.log" 2>&1 || status=$?
        wizard_check "pages rendered in $language" test "$status" = 0 -a "$(find "$out" -name '*.png' | wc -l)" -ge 7
    done
    wizard_platform offscreen
}

# --- around the steps ----------------------------------------------------
# An X display of its own (Wine draws windows only on one), large enough
# for the wizard's window.
wizard_display_start() {
    loom_wine_xvfb "$wizard_logs/xvfb.log" 1400x1000 && wizard_restart_wine
}
# Wine's desktop process draws on the display it found when it started (none
# at the prefix's boot): a fresh server and boot bind it to the current one.
wizard_restart_wine() {
    "$wineserver" -k && "$wineserver" -w
    "$wineserver" -p >>"$wizard_logs/wineboot.log" 2>&1
    "$wine" wineboot >>"$wizard_logs/wineboot.log" 2>&1
}
# What the later tests expect: nothing served at the build's addresses, no
# installed product, no settings of the wizard, the offscreen platform.
wizard_finish() {
    wizard_platform offscreen
    wizard_forget_install
    "$wine" reg delete 'HKCU\Software\Tandrel' /f >/dev/null 2>&1 || true
    [ "${#wizard_served[@]}" -gt 0 ] && rm -rf "${wizard_served[@]}"
    if [ -n "${DISPLAY:-}" ]; then
        kill "$loom_xvfb_pid" 2>/dev/null && wait "$loom_xvfb_pid" 2>/dev/null || true
        loom_xvfb_pid=""
        unset DISPLAY
        wizard_restart_wine
    fi
}
wizard_all() {
    wizard_check "display for the wizard" wizard_display_start
    wizard_check "content published at the build's addresses" wizard_publish
    wizard_unattended_checks
    if [ -n "${DISPLAY:-}" ]; then
        wizard_through_pages
        wizard_screenshots
    fi
    wizard_finish
}
