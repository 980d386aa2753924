#!/usr/bin/env bash
# Builds the Windows programs of the committed HEAD twice, from two clones in two different
# directories, and fails unless VkDrumlin.exe, drumlin-list.exe and drumlin-check.exe come out byte
# for byte the same.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT
build_in() { # directory
    git clone -q --no-hardlinks "$root" "$1"
    (cd "$1" && cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$1/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DDRUMLIN_BUILD_TESTS=OFF >/dev/null &&
        cmake --build build --target VkDrumlin drumlin-list drumlin-check -- -j "$(nproc)" >/dev/null)
}
build_in "$work/first"
build_in "$work/a/much/longer/path/second"
status=0
for program in VkDrumlin.exe drumlin-list.exe drumlin-check.exe; do
    if cmp -s "$work/first/build/bin/$program" "$work/a/much/longer/path/second/build/bin/$program"; then
        echo "reproducible: $program $(sha256sum <"$work/first/build/bin/$program" | cut -c1-16)..."
    else
        echo "NOT reproducible: $program differs between two builds of $(git rev-parse --short HEAD)" >&2
        cmp -l "$work/first/build/bin/$program" "$work/a/much/longer/path/second/build/bin/$program" | head -5 >&2
        status=1
    fi
done
exit $status
