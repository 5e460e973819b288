#!/usr/bin/env bash
# Builds release 1 or 2 of the sample product from the built programs and
# publishes it into the content tree that scripts/content-server.sh serves, at
# the addresses the build was configured with.
# usage: demo-content.sh BUILD_DIR CONTENT_DIR WORK_DIR 1|2 [--windows] [--downloader FILE VERSION]
#   --windows     BUILD_DIR is a Windows build (scripts/build-windows.sh): the
#                 release carries the Windows programs with the DLLs and
#                 plugins of its deployable folder, published by the build
#                 machine's loom-publish
#   --downloader  the release carries FILE as its downloader and offers it as
#                 the newest one, of VERSION, for the downloader to update itself
set -euo pipefail
usage() { echo "usage: demo-content.sh BUILD_DIR CONTENT_DIR WORK_DIR 1|2 [--windows] [--downloader FILE VERSION]" >&2; exit 2; }
[ $# -ge 4 ] || usage
build="$(cd "$1" && pwd)"
content="$2"
work="$3"
release="$4"
shift 4
system=linux
offered_file=""
offered_version=""
while [ $# -gt 0 ]; do
    case "$1" in
        --windows) system=windows; shift ;;
        --downloader) [ $# -ge 3 ] || usage; offered_file="$(realpath "$2")"; offered_version="$3"; shift 3 ;;
        *) usage ;;
    esac
done
bin="$build/bin"
case "$release" in 1|2) ;; *) echo "demo-content: the release is 1 or 2" >&2; exit 2 ;; esac

cache_value() { sed -n "s/^$1:INTERNAL=//p" "$build/CMakeCache.txt"; }
manifest_url="$(cache_value LOOM_UPDATE_MANIFEST_URL)"
version_check_url="$(cache_value LOOM_VERSION_CHECK_URL)"
[ -n "$manifest_url" ] || manifest_url="$(dirname "$version_check_url")/update-manifest.json"
path_of() { echo "/${1#*://*/}"; }
manifest_dir="$content$(dirname "$(path_of "$manifest_url")")"
pool_url="${manifest_url%/*}/files/"
downloader_version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"

dir="$work/release-$release"
rm -rf "$dir"
mkdir -p "$dir"
# Shipped without their debugging sections, as a release would be (the
# downloader's version note or resource stays).
if [ "$system" = windows ]; then
    publish_tool="$build/host-tools/bin/loom-publish"
    downloader=TandrelLoomDownloader.exe
    # shellcheck source=lib/wine.sh
    . "$(dirname "$0")/lib/wine.sh"
    deploy="$(loom_windows_deploy_folder "$build")"
    [ -d "$deploy" ] || { echo "demo-content: no deployable folder $deploy" >&2; exit 1; }
    # The downloader with the Qt, OpenSSL and runtime DLLs it loads; the
    # product is a Qt program too and loads the same ones.
    cp -r "$deploy/." "$dir/"
    strip_tool=x86_64-w64-mingw32-strip
    "$strip_tool" --strip-debug -o "$dir/Tandrel Loom.exe" "$bin/loom-sample-product.exe"
else
    publish_tool="$bin/loom-publish"
    downloader=TandrelLoomDownloader
    strip_tool=strip
    "$strip_tool" --strip-debug -o "$dir/Tandrel Loom.exe" "$bin/loom-sample-product"
    "$strip_tool" --strip-debug -o "$dir/$downloader" "$bin/TandrelLoomDownloader"
fi
printf '#!/bin/sh\necho "Tandrel Loom would be removed from %s"\n' '$(dirname "$0")' > "$dir/UnInstall.exe"
# Icons and the plugin are made once and shared by both releases, so an
# update leaves them alone.
common="$work/common"
if [ ! -f "$common/plugins/Weaver Core.dll" ]; then
    mkdir -p "$common/resources/icons" "$common/plugins"
    for i in $(seq 1 24); do head -c 32768 /dev/urandom > "$common/resources/icons/icon_$i.bin"; done
    head -c 3145728 /dev/urandom > "$common/plugins/Weaver Core.dll.part"
    mv "$common/plugins/Weaver Core.dll.part" "$common/plugins/Weaver Core.dll"
fi
cp -r "$common/." "$dir/"
if [ "$release" = 1 ]; then
    version=1.0.0
    echo "Release 1: the first release of the demo." > "$dir/release.txt"
    echo '{"theme": "classic"}' > "$dir/resources/theme-classic.json" # removed by release 2
else
    version=1.1.0
    echo "Release 2: the device list is faster, and a new theme arrived." > "$dir/release.txt"
    echo '{"theme": "dusk"}' > "$dir/resources/theme-dusk.json" # added by release 2
    # A 4 KiB fix in the 3 MiB plugin: the update fetches it as a small patch.
    head -c 4096 /dev/zero | tr '\0' 'F' | dd of="$dir/plugins/Weaver Core.dll" bs=4096 seek=256 conv=notrunc status=none
fi
echo "{\"version\": \"$version\"}" > "$dir/resources/about.json" # changed by release 2

# Release 2 carries patches from release 1 when that one was published here.
previous=()
if [ "$release" = 2 ] && [ -f "$work/release-1-manifest.json" ] && [ -d "$work/release-1" ]; then
    previous=(--previous-manifest "$work/release-1-manifest.json" --previous-pool "$work/release-1")
fi
# The newest downloader offered: the build's own, or the one given, which the
# release carries too and the server keeps beside the manifest.
downloader_url="${pool_url}$downloader"
if [ -n "$offered_file" ]; then
    "$strip_tool" --strip-debug -o "$dir/$downloader" "$offered_file"
    downloader_version="$offered_version"
    mkdir -p "$manifest_dir/downloader/$downloader_version"
    cp "$dir/$downloader" "$manifest_dir/downloader/$downloader_version/$downloader"
    downloader_url="${manifest_url%/*}/downloader/$downloader_version/$downloader"
fi
"$publish_tool" --release "$dir" --out "$manifest_dir" --pool-url "$pool_url" \
    --release-id "$release" --version "$version" --preserve 'settings/**' --managed-root plugins \
    --downloader-version "$downloader_version" --downloader-url "$downloader_url" "${previous[@]}"
if [ "$release" = 1 ]; then
    cp "$manifest_dir/update-manifest.json" "$work/release-1-manifest.json"
fi

# The version-check document names the manifest, as the maker's server does.
if [ -n "$version_check_url" ]; then
    check="$content$(path_of "$version_check_url")"
    mkdir -p "$(dirname "$check")"
    printf '{"CurrentVersion": {"version": "%s", "updateManifestURL": "%s"}}\n' "$version" "$manifest_url" > "$check"
fi

# The resource packs of the wizard and their configuration ("ProfileData"):
# one small ZIP per model, made once, at the build's profile-data address.
profile_url="$(cache_value LOOM_PROFILE_DATA_URL)"
if [ -n "$profile_url" ]; then
    profile_file="$content$(path_of "$profile_url")"
    packs_dir="$(dirname "$profile_file")/packs"
    if [ ! -f "$packs_dir/Loom_P1_Pad.zip" ]; then
        mkdir -p "$packs_dir"
        for model in Loom_K65 Loom_K87 Loom_K87_Wireless Loom_K104 Loom_M3 Loom_M5_Pro Loom_H2 Loom_P1_Pad; do
            stage="$work/packs/$model"
            rm -rf "$stage"
            mkdir -p "$stage/$model/lighting"
            printf '{"model": "%s", "layout": "default"}\n' "${model//_/ }" > "$stage/$model/profile.json"
            printf '{"effect": "wave", "speed": 3}\n' > "$stage/$model/lighting/default.json"
            head -c 65536 /dev/urandom > "$stage/$model/firmware.bin"
            (cd "$stage" && zip -qr -X "$packs_dir/$model.zip.part" "$model")
            mv "$packs_dir/$model.zip.part" "$packs_dir/$model.zip"
        done
    fi
    python3 "$(dirname "$0")/publish-profile-data.py" "$packs_dir" "$(dirname "$profile_url")/packs/" "$profile_file"
fi
echo "published release $release (version $version) at $manifest_url"
