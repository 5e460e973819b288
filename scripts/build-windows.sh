#!/usr/bin/env bash
# Cross-builds every program, tool and test for 64-bit Windows into
# ./build-windows (or $LOOM_WINDOWS_BUILD_DIR) with Debian's mingw-w64,
# against the Qt, OpenSSL, libzip and zstd that scripts/setup-windows.sh builds once
# into its cache. Each program in build-windows/bin runs as it is (under Wine
# too): the DLLs and Qt plugins it loads are copied beside it. Then lays out
# the deployable folder (the downloader, the Qt DLLs and plugins it loads,
# the OpenSSL and runtime DLLs, stripped) in build-windows/deploy and zips it.
#
# $LOOM_JOBS parallel jobs (default: one per core). Arguments go to cmake
# (e.g. -DTANDREL_CONTENT_BASE_URL=https://content.example.com).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LOOM_WINDOWS_BUILD_DIR:-$root/build-windows}"
jobs="${LOOM_JOBS:-$(nproc)}"
triple=x86_64-w64-mingw32
started=$(date +%s)
say() { echo "build-windows: $*" >&2; }

"$root/scripts/setup.sh"
deps="$("$root/scripts/setup-windows.sh" | tail -n 1)"
[ -f "$deps/complete" ] && [ -f "$deps/zstd/complete" ] || { say "the Windows libraries are not ready ($deps)"; exit 1; }

# The cross build renders its pictures with a render-artwork of the build machine.
host="$build/host-tools"
cmake -S "$root" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOOM_BUILD_TESTS=OFF -DLOOM_BUILD_BENCH=OFF >/dev/null
cmake --build "$host" --target render-artwork -j "$jobs" >/dev/null

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake" -DLOOM_WINDOWS_DEPS="$deps" \
    -DLOOM_RENDER_ARTWORK="$host/bin/render-artwork" -DLOOM_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build" -j "$jobs"

# The DLLs a program or DLL imports that are ours to ship (the system's own
# are not found on the search path and stay out), recursively.
search=("$deps/qt/bin" "$deps/openssl/bin" "$deps/libzip/bin" "$deps/zstd/bin"
        "$(dirname "$($triple-g++-posix -print-libgcc-file-name)")" "/usr/$triple/lib")
declare -A seen=()
imports() {
    $triple-objdump -p "$1" 2>/dev/null | awk '/DLL Name:/ { print $3 }'
}
find_dll() {
    local dir
    for dir in "${search[@]}"; do
        [ -f "$dir/$1" ] && { echo "$dir/$1"; return 0; }
    done
    return 1
}
collect() {
    local file dll path
    for file in "$@"; do
        for dll in $(imports "$file"); do
            [ -n "${seen[$dll]:-}" ] && continue
            path="$(find_dll "$dll")" || continue
            seen[$dll]="$path"
            collect "$path"
        done
    done
}
# What Qt loads as plugins: the window system (offscreen for tests without a
# display), the native style, and the picture and icon formats of the resources
# and of the device catalog (whose pictures may be animated GIFs).
plugins=(platforms/qwindows.dll platforms/qoffscreen.dll styles/qwindowsvistastyle.dll
         imageformats/qsvg.dll imageformats/qico.dll imageformats/qjpeg.dll imageformats/qgif.dll
         iconengines/qsvgicon.dll)
copy_runtime() { # folder, program files...
    local folder="$1"; shift
    seen=()
    local plugin_files=()
    for plugin in "${plugins[@]}"; do
        mkdir -p "$folder/$(dirname "$plugin")"
        cp -u "$deps/qt/plugins/$plugin" "$folder/$plugin"
        plugin_files+=("$deps/qt/plugins/$plugin")
    done
    collect "$@" "${plugin_files[@]}"
    for dll in "${!seen[@]}"; do
        cp -u "${seen[$dll]}" "$folder/$dll"
    done
}
copy_runtime "$build/bin" "$build"/bin/*.exe
say "build-windows/bin: $(ls "$build"/bin/*.exe | wc -l) programs, $(ls "$build"/bin/*.dll | wc -l) DLLs beside them"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name="TandrelLoomDownloader-$version-windows-x64"
deploy="$build/deploy/$name"
rm -rf "$build/deploy"
mkdir -p "$deploy"
cp "$build/bin/TandrelLoomDownloader.exe" "$deploy/"
# Only what the downloader itself loads, without the test-only offscreen platform.
plugins=(platforms/qwindows.dll styles/qwindowsvistastyle.dll
         imageformats/qsvg.dll imageformats/qico.dll imageformats/qjpeg.dll imageformats/qgif.dll
         iconengines/qsvgicon.dll)
copy_runtime "$deploy" "$deploy/TandrelLoomDownloader.exe"
find "$deploy" \( -name '*.exe' -o -name '*.dll' \) -exec $triple-strip --strip-unneeded {} +
(cd "$build/deploy" && rm -f "$name.zip" && zip -qr "$name.zip" "$name")
say "deployable folder: $deploy ($(du -sh "$deploy" | cut -f1)), zipped: $build/deploy/$name.zip"
say "done in $(( $(date +%s) - started ))s"
