#!/usr/bin/env bash
# Installs the Windows cross toolchain and Wine from Debian's packages, and
# builds OpenSSL, libzip, zstd and Qt (qtbase, qtsvg) for Windows from Debian's
# own source packages, once, into a cache folder outside the clone keyed by
# their versions ($LOOM_WINDOWS_CACHE, default ~/.cache/tandrel-loom-windows).
# Later runs find the finished build and only print where it is.
#
# The last line of output is the folder holding qt/, openssl/, libzip/ and zstd/
# (scripts/build-windows.sh reads it). $LOOM_WINDOWS_JOBS parallel jobs
# (default 6: the machine is shared).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${LOOM_WINDOWS_CACHE:-$HOME/.cache/tandrel-loom-windows}"
jobs="${LOOM_WINDOWS_JOBS:-6}"
triple=x86_64-w64-mingw32
started=$(date +%s)

say() { echo "setup-windows: $*" >&2; }
elapsed() { local s=$(( $(date +%s) - $1 )); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

packages=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-x86-64-dev libz-mingw-w64-dev wine64
    dpkg-dev build-essential perl python3 make cmake ninja-build pkg-config
    nginx-light xvfb xauth zip unzip qrencode libzstd-dev
)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

compiler_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
tidy() { printf '%s' "$1" | tr ':~+' '___'; }

# Two cache entries, each keyed by its own versions: Qt, OpenSSL and libzip in
# one, zstd in another (linked into the first as zstd/), so that a new zstd
# never costs a Qt build and the other way round.
# A run whose installed packages match an earlier one reuses the entries
# without asking the archive anything.
binary_key=$(tidy "$(dpkg-query -W -f='${Version} ' libssl-dev libzip-dev libqt5core5a libqt5svg5)$compiler_version $zlib_version" | tr ' ' '_')
zstd_binary_key=zstd_$(tidy "$(dpkg-query -W -f='${Version}' libzstd-dev)_$compiler_version")
mkdir -p "$cache/by-packages"
cached() { # binary key: prints the finished entry it names
    local file="$cache/by-packages/$1"
    [ -f "$file" ] && [ -f "$(cat "$file")/complete" ] && cat "$file"
}
# Other runs may be building against the cache right now: every change to it
# is a rename, never a file or link that is briefly missing or empty.
record() { # binary key, entry
    local file="$cache/by-packages/$1"
    printf '%s\n' "$2" >"$file.$$" && mv -f "$file.$$" "$file"
}
link_zstd() {
    local target
    target="../$(basename "$zstd_prefix")"
    if [ "$(readlink "$prefix/zstd" 2>/dev/null)" != "$target" ]; then
        ln -sfn "$target" "$prefix/zstd.$$" && mv -fT "$prefix/zstd.$$" "$prefix/zstd"
    fi
    say "using the Windows libraries in $prefix (zstd: $zstd_prefix)"
    echo "$prefix"
}
reuse_cache() {
    prefix=$(cached "$binary_key" || true)
    zstd_prefix=$(cached "$zstd_binary_key" || true)
    if [ -n "$prefix" ] && [ -n "$zstd_prefix" ]; then
        link_zstd
        exit 0
    fi
}
reuse_cache
# One build at a time: a run that finds another building waits for it, then
# takes what it made.
exec {lock_fd}>"$cache/.building"
if ! flock -n "$lock_fd"; then
    say "another run is building the Windows libraries; waiting for it"
    flock "$lock_fd"
    reuse_cache
fi
sources=()
[ -n "$prefix" ] || sources+=(openssl libzip qtbase-opensource-src qtsvg-opensource-src)
[ -n "$zstd_prefix" ] || sources+=(libzstd)

# Debian's source packages, through a deb-src entry for the same archive that
# is removed again afterwards. Each package comes in its newest version the
# archive can deliver (a mirror may list a security update's source it does
# not carry).
src_list=/etc/apt/sources.list.d/tandrel-loom-windows-src.sources
downloads="$cache/downloads"
rm -rf "$downloads"
mkdir -p "$downloads"
say "fetching Debian sources: ${sources[*]}"
trap '$sudo rm -f "$src_list"; $sudo apt-get update -qq || true' EXIT
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src_list" >/dev/null
else
    src_list="${src_list%.sources}.list"
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee "$src_list" >/dev/null
fi
$sudo apt-get update -qq
declare -A version
for name in "${sources[@]}"; do
    for candidate in $(apt-cache showsrc "$name" | awk '/^Version:/ { print $2 }' | sort -u -V -r); do
        if (cd "$downloads" && apt-get source --download-only -qq "$name=$candidate" >/dev/null 2>&1); then
            version[$name]=$candidate
            break
        fi
        rm -f "$downloads/${name}_"*
        say "$name $candidate is listed but cannot be fetched; trying an older one"
    done
    [ -n "${version[$name]:-}" ] || { say "no source of $name could be fetched"; exit 1; }
done
$sudo rm -f "$src_list"
$sudo apt-get update -qq || true
trap - EXIT

unpack() { # work folder, source package
    local dsc
    dsc=$(ls "$downloads/${2}_"*.dsc | head -n 1)
    mkdir -p "$1/src"
    rm -rf "$1/src/$2"
    dpkg-source --no-check -x "$dsc" "$1/src/$2" >/dev/null
}

if [ -z "$zstd_prefix" ]; then
    zstd_version=${version[libzstd]}
    zstd_prefix="$cache/$(tidy "zstd-${zstd_version}_mingw-${compiler_version}")"
    if [ ! -f "$zstd_prefix/complete" ]; then
        t=$(date +%s)
        say "building zstd $zstd_version"
        work="$zstd_prefix.work"
        rm -rf "$zstd_prefix" "$work"
        unpack "$work" libzstd
        # Only the library: the patch code needs nothing else.
        cmake -S "$work/src/libzstd/build/cmake" -B "$work/build" -G Ninja \
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$zstd_prefix" \
            -DZSTD_BUILD_SHARED=ON -DZSTD_BUILD_STATIC=OFF -DZSTD_BUILD_PROGRAMS=OFF \
            -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF -DZSTD_MULTITHREAD_SUPPORT=ON \
            -DZSTD_LEGACY_SUPPORT=OFF >"$work/zstd.log" 2>&1 &&
            cmake --build "$work/build" -j "$jobs" >>"$work/zstd.log" 2>&1 &&
            cmake --install "$work/build" >>"$work/zstd.log" 2>&1 ||
            { tail -n 40 "$work/zstd.log" >&2; say "zstd failed (log: $work/zstd.log)"; exit 1; }
        echo "zstd $zstd_version" >"$zstd_prefix/versions.txt"
        echo "mingw-w64 g++ $compiler_version" >>"$zstd_prefix/versions.txt"
        touch "$zstd_prefix/complete"
        rm -rf "$work"
        say "zstd built in $(elapsed "$t")"
    fi
    record "$zstd_binary_key" "$zstd_prefix"
fi
if [ -n "$prefix" ]; then
    rm -rf "$downloads"
    link_zstd
    exit 0
fi

openssl_version=${version[openssl]}
libzip_version=${version[libzip]}
qtbase_version=${version[qtbase-opensource-src]}
qtsvg_version=${version[qtsvg-opensource-src]}

key=$(tidy "openssl-${openssl_version}_libzip-${libzip_version}_qtbase-${qtbase_version}_qtsvg-${qtsvg_version}_mingw-${compiler_version}_zlib-${zlib_version}")
prefix="$cache/$key"
if [ -f "$prefix/complete" ]; then
    record "$binary_key" "$prefix"
    rm -rf "$downloads"
    link_zstd
    exit 0
fi
mkdir -p "$prefix"
work="$prefix.work"
for name in openssl libzip qtbase-opensource-src qtsvg-opensource-src; do
    unpack "$work" "$name"
done

# The compilers by their plain names (OpenSSL and qmake call
# x86_64-w64-mingw32-gcc), always the posix-thread variant.
mkdir -p "$work/bin"
ln -sf "$(command -v $triple-gcc-posix)" "$work/bin/$triple-gcc"
ln -sf "$(command -v $triple-g++-posix)" "$work/bin/$triple-g++"
ln -sf "$(command -v $triple-g++-posix)" "$work/bin/$triple-c++"
export PATH="$work/bin:$PATH"

src_dir() { echo "$work/src/$1"; }

if [ ! -f "$prefix/openssl/done" ]; then
    t=$(date +%s)
    say "building OpenSSL $openssl_version"
    rm -rf "$prefix/openssl" "$work/openssl"
    cp -a "$(src_dir openssl)" "$work/openssl"
    (cd "$work/openssl" &&
        ./Configure mingw64 --cross-compile-prefix=$triple- shared no-tests \
            --prefix="$prefix/openssl" --libdir=lib >"$work/openssl.log" 2>&1 &&
        make -j"$jobs" >>"$work/openssl.log" 2>&1 &&
        make install_sw >>"$work/openssl.log" 2>&1) ||
        { tail -n 40 "$work/openssl.log" >&2; say "OpenSSL failed (log: $work/openssl.log)"; exit 1; }
    touch "$prefix/openssl/done"
    say "OpenSSL built in $(elapsed "$t")"
fi

if [ ! -f "$prefix/libzip/done" ]; then
    t=$(date +%s)
    say "building libzip $libzip_version"
    rm -rf "$prefix/libzip" "$work/libzip-build"
    cmake -S "$(src_dir libzip)" -B "$work/libzip-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix/libzip" \
        -DBUILD_SHARED_LIBS=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
        -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
        -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
        >"$work/libzip.log" 2>&1 &&
        cmake --build "$work/libzip-build" -j "$jobs" >>"$work/libzip.log" 2>&1 &&
        cmake --install "$work/libzip-build" >>"$work/libzip.log" 2>&1 ||
        { tail -n 40 "$work/libzip.log" >&2; say "libzip failed (log: $work/libzip.log)"; exit 1; }
    touch "$prefix/libzip/done"
    say "libzip built in $(elapsed "$t")"
fi

if [ ! -f "$prefix/qt/done-qtbase" ]; then
    t=$(date +%s)
    say "building qtbase $qtbase_version ($jobs jobs; about 15 minutes)"
    rm -rf "$prefix/qt" "$work/qtbase"
    cp -a "$(src_dir qtbase-opensource-src)" "$work/qtbase"
    (cd "$work/qtbase" &&
        OPENSSL_LIBS="-L$prefix/openssl/lib -lssl -lcrypto" ./configure -prefix "$prefix/qt" \
            -xplatform win32-g++ -device-option CROSS_COMPILE=$triple- \
            -release -opensource -confirm-license -nomake examples -nomake tests \
            -openssl-linked -I "$prefix/openssl/include" -L "$prefix/openssl/lib" \
            -opengl desktop -no-dbus -no-pkg-config -no-feature-tabletevent \
            -no-sql-sqlite -no-sql-odbc -no-direct2d \
            -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-harfbuzz -qt-freetype \
            >"$work/qtbase.log" 2>&1 &&
        make -j"$jobs" >>"$work/qtbase.log" 2>&1 &&
        make install >>"$work/qtbase.log" 2>&1) ||
        { tail -n 60 "$work/qtbase.log" >&2; say "qtbase failed (log: $work/qtbase.log)"; exit 1; }
    touch "$prefix/qt/done-qtbase"
    say "qtbase built in $(elapsed "$t")"
fi

if [ ! -f "$prefix/qt/done-qtsvg" ]; then
    t=$(date +%s)
    say "building qtsvg $qtsvg_version"
    rm -rf "$work/qtsvg"
    cp -a "$(src_dir qtsvg-opensource-src)" "$work/qtsvg"
    (cd "$work/qtsvg" && "$prefix/qt/bin/qmake" >"$work/qtsvg.log" 2>&1 &&
        make -j"$jobs" >>"$work/qtsvg.log" 2>&1 && make install >>"$work/qtsvg.log" 2>&1) ||
        { tail -n 40 "$work/qtsvg.log" >&2; say "qtsvg failed (log: $work/qtsvg.log)"; exit 1; }
    touch "$prefix/qt/done-qtsvg"
    say "qtsvg built in $(elapsed "$t")"
fi

cat >"$prefix/versions.txt" <<EOF
openssl $openssl_version
libzip $libzip_version
qtbase $qtbase_version
qtsvg $qtsvg_version
mingw-w64 g++ $compiler_version
zlib $zlib_version
EOF
touch "$prefix/complete"
record "$binary_key" "$prefix"
rm -rf "$work" "$downloads"
say "Windows libraries ready in $(elapsed "$started")"
link_zstd
