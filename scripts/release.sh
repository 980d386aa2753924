#!/usr/bin/env bash
# Builds the Windows programs VkDrumlin.exe, drumlin-list.exe and drumlin-check.exe from this tree
# (MinGW-w64, release, no tests) and puts them with a SHA256SUMS file into dist/. The same commit gives the same bytes
# wherever it is built (scripts/check-reproducible.sh proves it), so anyone can rebuild and compare:
#
#   bash scripts/release.sh [BUILD_DIR]      (default build/release-win)
#   cd dist && sha256sum -c SHA256SUMS
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${1:-build/release-win}
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DDRUMLIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target VkDrumlin drumlin-list drumlin-check -- -j "$(nproc)" >/dev/null
rm -rf dist
mkdir dist
cp "$build/bin/VkDrumlin.exe" "$build/bin/drumlin-list.exe" "$build/bin/drumlin-check.exe" dist/
(cd dist && sha256sum VkDrumlin.exe drumlin-list.exe drumlin-check.exe >SHA256SUMS)
cat dist/SHA256SUMS
