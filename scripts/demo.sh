#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds what the demo runs and runs it on a built-in demo disk.
#
#   scripts/demo.sh [--fresh]
#
# --fresh  starts from the untouched demo disk (an earlier run may have reset it).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
"" | --fresh) ;;
-h | --help)
    sed -n '2,6s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
*)
    echo "demo: unknown argument '$1'" >&2
    echo "Try 'bash scripts/demo.sh --help'." >&2
    exit 2
    ;;
esac
# Nothing before the tool itself may read the answer meant for its question.
bash scripts/setup.sh </dev/null
cmake --preset debug >/dev/null </dev/null
# Only the programs the demo runs, and drumlin-place, which makes its disk: not the tests.
cmake --build --preset debug --target drumlin-list drumlin-check vkdrumlin diskpart drumlin_journal_layer \
    drumlin-place </dev/null
bash scripts/demo-disk.sh "$@"
