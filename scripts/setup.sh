#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, from Debian 12's packages.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qtbase5-dev qtbase5-dev-tools libqt5svg5-dev
    libssl-dev openssl libzip-dev libudev-dev libxcb1-dev libzstd-dev zstd
    nginx-light xvfb xauth xdotool xcompmgr e2fsprogs curl time procps rsync
    desktop-file-utils qrencode
    python3 zip clang libclang-rt-14-dev
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
