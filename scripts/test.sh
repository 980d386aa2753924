#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test: the plain build and the sanitizer build.
# Fails on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

for preset in debug asan; do
    echo "== build ($preset)"
    bash scripts/build.sh "$preset"
    echo "== tests ($preset)"
    ctest --preset "$preset" -j "$(nproc)"
done
