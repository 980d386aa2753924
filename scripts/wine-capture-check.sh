#!/usr/bin/env bash
# A capture that drumlin-list.exe takes under Wine of Wine's own drive replays on Linux to the
# listing drumlin-list.exe printed, table and JSON: scripts/wine-capture-check.sh [MINGW_BUILD] [LINUX_BIN]
set -euo pipefail
cd "$(dirname "$0")/.."
mingw=${1:-build/mingw}
linux=${2:-build/debug/bin}
bash scripts/wine-prefix.sh "$mingw/wine-prefix"
export WINEPREFIX=$PWD/$mingw/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-wine-capture.XXXXXX")
trap 'rm -rf "$work"' EXIT
for format in "" --json; do
    rm -f "$work/wine.capture"
    wine "$mingw/bin/drumlin-list.exe" $format --capture "$work/wine.capture" 2>"$work/wine$format.err" |
        tr -d '\r' >"$work/wine$format.out"
    # Wine's own note that its stand-in for the root drive has no volume label or serial is about
    # Wine, not a finding of ours; whatever else reaches standard error is shown.
    grep -Fv 'FS volume label and serial are not available.' "$work/wine$format.err" >&2 || true
    "$linux/drumlin-list" $format --replay "$work/wine.capture" >"$work/linux$format.out"
    if ! cmp -s "$work/wine$format.out" "$work/linux$format.out"; then
        diff "$work/wine$format.out" "$work/linux$format.out" >&2 || true
        echo "FAIL: Wine's drive, captured under Wine, lists otherwise on Linux ($format)" >&2
        exit 1
    fi
done
grep -q '"format": "drumlin-capture"' "$work/wine.capture"
echo "ok: a capture of Wine's drive replays on Linux as drumlin-list.exe listed it"
