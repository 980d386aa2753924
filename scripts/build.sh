#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh debug|release|asan|mingw
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -- -k 0
