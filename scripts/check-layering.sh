#!/usr/bin/env bash
# Fails when a library folder includes or links above its layer.
#   check-layering.sh [SOURCE_ROOT [QT_HEADERS_DIR]]
#   check-layering.sh --self-test    (shows that each kind of breach is caught)
#
# For every library folder it checks:
#  - "folder/..." includes name only the folder itself or a library it may use;
#  - <QFoo> / <QtModule/QFoo> includes come from an allowed Qt module;
#  - no system header and no Q_OS_* test outside platform/;
#  - every loom_* and Qt5::* named in the folder's CMakeLists.txt is allowed.
set -uo pipefail

# folder: libraries it may use | Qt modules it may use
declare -A USES=(
    [platform]=""
    [app]="platform"
    [net]="app"
    [sync]="platform app net"
    [update]="sync net platform app"
    [device]="platform app"
    [wizard]="update net device platform app"
    [ui]="wizard update device sync net platform app"
)
declare -A QT=(
    [platform]="Core"
    [app]="Core"
    [net]="Core Network"
    [sync]="Core Network"
    [update]="Core Network"
    [device]="Core"
    [wizard]="Core Network"
    [ui]="Core Network Gui Widgets Svg"
)
# Third-party headers a library may include (the engine hashes with OpenSSL and
# applies patches with zstd).
THIRD_PARTY='^(openssl/|zip\.h$|zlib\.h$|zstd(_errors)?\.h$)'

self_test() {
    local here tmp status=0
    here="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
    tmp="$(mktemp -d)"
    trap 'rm -rf "$tmp"' RETURN
    local -a cases=(
        'app/x.cpp|#include "ui/languagewidgets.h"'
        'net/x.cpp|#include "sync/syncplan.h"'
        'app/x.cpp|#include <QWidget>'
        'sync/x.h|#include <QtGui/QFont>'
        'update/x.cpp|#include <unistd.h>'
        'device/x.cpp|#ifdef Q_OS_WIN'
        'platform/CMakeLists.txt|loom_add_library(loom_platform SOURCES a.cpp LINKS loom_app)'
        'sync/CMakeLists.txt|loom_add_library(loom_sync SOURCES a.cpp LINKS Qt5::Widgets)'
    )
    for entry in "${cases[@]}"; do
        local file="${entry%%|*}" line="${entry#*|}"
        rm -rf "$tmp/tree" && mkdir -p "$tmp/tree"
        for folder in "${!USES[@]}"; do mkdir -p "$tmp/tree/$folder"; done
        printf '%s\n' "$line" > "$tmp/tree/$file"
        local report
        report="$(bash "$here" "$tmp/tree" "$QT_HEADERS" 2>&1)"
        [[ "$report" == *"layering: $file"* ]] && continue
        echo "self-test: not caught: $file: $line" >&2
        status=1
    done
    rm -rf "$tmp/tree" && mkdir -p "$tmp/tree/sync"
    printf '#include "net/networkfetch.h"\n#include "sync/syncplan.h"\n#include <QNetworkReply>\n#include <openssl/evp.h>\n#include <vector>\n' \
        > "$tmp/tree/sync/ok.cpp"
    if ! bash "$here" "$tmp/tree" "$QT_HEADERS" >&2; then
        echo "self-test: an allowed tree was refused" >&2
        status=1
    fi
    [ $status -eq 0 ] && echo "self-test: every breach caught"
    return $status
}

qt_headers() {
    local dir
    for dir in "${1:-}" "$(qmake -query QT_INSTALL_HEADERS 2>/dev/null)" /usr/include/x86_64-linux-gnu/qt5 /usr/include/qt5; do
        if [ -n "$dir" ] && [ -e "$dir/QtCore/QString" ]; then
            echo "$dir"
            return 0
        fi
    done
    return 1
}

# The Qt module ("Core", "Widgets", ...) that provides an include name, or empty.
qt_module_of() {
    local name="$1"
    if [[ "$name" == Qt*/* ]]; then
        local module="${name%%/*}"
        echo "${module#Qt}"
        return
    fi
    if [[ "$name" =~ ^Qt[A-Za-z]+$ ]] && [ -d "$QT_HEADERS/$name" ]; then
        echo "${name#Qt}"
        return
    fi
    local dir
    for dir in "$QT_HEADERS"/Qt*/; do
        if [ -f "$dir$name" ]; then
            dir="${dir%/}"
            dir="${dir##*/}"
            echo "${dir#Qt}"
            return
        fi
    done
}

contains() {
    local word="$1"; shift
    local item
    for item in $*; do [ "$item" = "$word" ] && return 0; done
    return 1
}

if [ "${1:-}" = "--self-test" ]; then
    QT_HEADERS="$(qt_headers "${2:-}")" || { echo "Qt headers not found" >&2; exit 1; }
    self_test
    exit $?
fi

ROOT="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
QT_HEADERS="$(qt_headers "${2:-}")" || { echo "Qt headers not found" >&2; exit 1; }
failures=0
fail() {
    echo "layering: $*" >&2
    failures=$((failures + 1))
}

for folder in "${!USES[@]}"; do
    [ -d "$ROOT/$folder" ] || continue
    allowed="$folder ${USES[$folder]}"
    modules="${QT[$folder]}"
    while IFS= read -r -d '' file; do
        rel="${file#"$ROOT"/}"
        # An executable's entry point (app/main.cpp) is not part of the library.
        [ "${file##*/}" = main.cpp ] && continue
        lineno=0
        while IFS= read -r line || [ -n "$line" ]; do
            lineno=$((lineno + 1))
            if [ "$folder" != platform ] && [[ "$line" =~ Q_OS_[A-Z0-9_]+ ]]; then
                fail "$rel:$lineno: tests ${BASH_REMATCH[0]} (only platform/ may)"
            fi
            [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+)[\"\>] ]] || continue
            quote="${BASH_REMATCH[1]}"
            name="${BASH_REMATCH[2]}"
            if [ "$quote" = '"' ]; then
                top="${name%%/*}"
                if [ "$top" != "$name" ] && [ -n "${USES[$top]+x}" ] && ! contains "$top" "$allowed"; then
                    fail "$rel:$lineno: includes $name ($folder may use: ${USES[$folder]:-nothing})"
                fi
                continue
            fi
            module="$(qt_module_of "$name")"
            if [ -n "$module" ]; then
                contains "$module" "$modules" || fail "$rel:$lineno: includes $name from Qt $module ($folder may use Qt: $modules)"
            elif [ "$folder" != platform ] && [[ "$name" == *.h ]] && ! [[ "$name" =~ $THIRD_PARTY ]]; then
                fail "$rel:$lineno: includes the system header $name (only platform/ may)"
            fi
        done < "$file"
    done < <(find "$ROOT/$folder" -type f \( -name '*.cpp' -o -name '*.h' \) -print0)

    cmake="$ROOT/$folder/CMakeLists.txt"
    [ -f "$cmake" ] || continue
    for target in $(grep -v '^[[:space:]]*#' "$cmake" | grep -oE '\bloom_[a-z]+\b' | sort -u); do
        case "$target" in
            loom_add_library|"loom_$folder") continue ;;
        esac
        contains "${target#loom_}" "${USES[$folder]}" \
            || fail "$folder/CMakeLists.txt: links $target ($folder may use: ${USES[$folder]:-nothing})"
    done
    for module in $(grep -v '^[[:space:]]*#' "$cmake" | grep -oE 'Qt5::[A-Za-z]+' | sort -u); do
        contains "${module#Qt5::}" "$modules" \
            || fail "$folder/CMakeLists.txt: links $module ($folder may use Qt: $modules)"
    done
done

if [ $failures -ne 0 ]; then
    echo "layering: $failures breach(es)" >&2
    exit 1
fi
echo "layering: every library stays within its layer"
