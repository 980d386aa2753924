#!/usr/bin/env bash
# Prepares the Wine prefix that the Windows build's tests run in: scripts/wine-prefix.sh <dir>.
# 64-bit, no display (Wine's null graphics driver lets windows exist without one), no Mono or Gecko
# downloads. Done once per prefix; later calls return at once.
set -euo pipefail
prefix=$(realpath -m "${1:?usage: wine-prefix.sh <prefix dir>}")
if [ -f "$prefix/.drumlin-ready" ]; then
    exit 0
fi
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$prefix"
wineboot --init >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver --wait
touch "$prefix/.drumlin-ready"
