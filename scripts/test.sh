#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test: the plain build, the sanitizer build and the
# Windows cross build under Wine.
# Fails on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Every C and C++ file as the repository's .clang-format writes it.
echo "== format"
bash scripts/check-format.sh

# Every relative link of the README and docs/ leads to a file and a heading that exist.
echo "== docs"
bash scripts/check-docs.sh

for preset in debug asan; do
    echo "== build ($preset)"
    bash scripts/build.sh "$preset"
    echo "== tests ($preset)"
    ctest --preset "$preset" -j "$(nproc)"
done

# The release build as users make it, warnings as errors like every build, and its unit tests: an
# optimiser sees what a debug build does not (GCC's -Wrestrict, for one).
echo "== build (release)"
bash scripts/build.sh release
echo "== unit tests (release)"
build/release/bin/drumlin_tests --gtest_brief=1

# The fuzz targets, built with clang in build/fuzz, 20 s each (about a minute together); a crash
# fails the command. A longer run: bash scripts/fuzz.sh 600
echo "== fuzz"
bash scripts/fuzz.sh 20

# The lister and the reset tool of the debug build under valgrind's memcheck on the demo disk: no
# memory error, no leak.
echo "== memcheck"
bash scripts/memcheck.sh build/debug/bin

# The Windows program and the unit tests, cross-built with MinGW-w64 and run under Wine in a prefix
# that the tests prepare in build/mingw, headless; then the end-to-end run of VkDrumlin.exe.
echo "== build (mingw)"
bash scripts/build.sh mingw
echo "== tests (mingw, under Wine)"
ctest --preset mingw -j "$(nproc)"

# What Wine's own drive answered, captured by drumlin-list.exe, replayed by the Linux lister.
echo "== capture under Wine, replayed on Linux"
bash scripts/wine-capture-check.sh build/mingw build/debug/bin

# The Windows programs of this commit, built twice in two places, are the same bytes.
echo "== reproducible Windows programs"
bash scripts/check-reproducible.sh
