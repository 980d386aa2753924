#!/usr/bin/env bash
# Installs the Debian packages that building, demonstrating and testing drumlin need, skipping
# those already present. Runs as root (or with sudo available).
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config googletest
    libblkid-dev libfdisk-dev nlohmann-json3-dev
    gdisk fdisk dosfstools ntfs-3g util-linux
    strace time
    python3 python3-jsonschema groff mandoc man-db
    valgrind clang libclang-rt-14-dev clang-format
    mingw-w64 wine wine64
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo_cmd=(sudo)
    fi
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
