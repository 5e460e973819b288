# Sourced by the scripts that run the Windows build under Wine. A private
# Wine: the prefix and a home of its own inside one work folder (nothing is
# written outside it; no desktop integration, no Mono or Gecko installers).
#
#   loom_wine_prefix WORK LOG       prefix in WORK/prefix, home in WORK/home, booted;
#                                   one wineserver for the whole run
#   loom_wine_environment NAME=VALUE...
#                                   the prefix's user environment (Wine hands
#                                   Windows programs no QT_* variables from here)
#   loom_wine_xvfb LOG [WxH]        a private X display for the programs' windows
#                                   (Wine makes windows only on one), 1024x768
#                                   unless given; sets DISPLAY
#   loom_wine_stop                  ends everything in the prefix, then the display
#   loom_check COUNTER LABEL DESCRIPTION COMMAND...
#                                   runs COMMAND, prints "PASS LABEL: DESCRIPTION" or
#                                   "FAIL …" and counts a failure in the variable COUNTER
#   loom_windows_deploy_folder BUILD
#                                   the deployable folder scripts/build-windows.sh lays
#                                   out in BUILD (the downloader, its DLLs and plugins)
#
# $wine and $wineserver name the programs.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
loom_xvfb_pid=""

loom_wine_prefix() { # work folder, boot log
    local work="$1" log="$2"
    export WINEPREFIX="$work/prefix"
    export WINEARCH=win64
    export HOME="$work/home"
    export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
    export XDG_RUNTIME_DIR="$HOME/runtime"
    mkdir -p "$XDG_RUNTIME_DIR" "$WINEPREFIX" && chmod 700 "$XDG_RUNTIME_DIR"
    export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
    export WINEDEBUG="${WINEDEBUG:--all}"
    unset DISPLAY WAYLAND_DISPLAY
    # The wineserver keeps the registry in memory and writes it out when it
    # ends, so it is started before anything else runs in the prefix.
    "$wineserver" -p
    "$wine" wineboot --init >"$log" 2>&1
    # The first boot of a prefix leaves two service managers running, each with
    # its own list, so a service created through one is unknown to the other: a
    # fresh server with one boot has one.
    "$wineserver" -k && "$wineserver" -w
    "$wineserver" -p
    "$wine" wineboot >>"$log" 2>&1
}

loom_wine_environment() { # NAME=VALUE...
    local setting
    for setting in "$@"; do
        "$wine" reg add 'HKCU\Environment' /v "${setting%%=*}" /d "${setting#*=}" /f >/dev/null 2>&1
    done
}

loom_wine_xvfb() { # log, screen size
    local fd display_number
    exec {fd}<> <(:)
    Xvfb -displayfd "$fd" -screen 0 "${2:-1024x768}x24" -nolisten tcp >"$1" 2>&1 &
    loom_xvfb_pid=$!
    read -r -t 20 display_number <&"$fd" || return 1
    exec {fd}>&-
    export DISPLAY=":$display_number"
}

loom_wine_stop() {
    [ -n "${WINEPREFIX:-}" ] && "$wineserver" -k 2>/dev/null
    if [ -n "$loom_xvfb_pid" ]; then
        kill "$loom_xvfb_pid" 2>/dev/null && wait "$loom_xvfb_pid" 2>/dev/null
        loom_xvfb_pid=""
    fi
    return 0
}

loom_windows_deploy_folder() { # Windows build folder
    local version
    version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt")"
    echo "$1/deploy/TandrelLoomDownloader-$version-windows-x64"
}

loom_check() { # counter variable, label, description, command...
    local -n loom_check_failures="$1"
    local label="$2" what="$3"
    shift 3
    if "$@"; then
        echo "PASS $label: $what"
    else
        echo "FAIL $label: $what"
        loom_check_failures=$((loom_check_failures + 1))
    fi
}
