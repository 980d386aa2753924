#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds drumlin and runs it on a built-in demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh debug
bash scripts/demo-disk.sh
