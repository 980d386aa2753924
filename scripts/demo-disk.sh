#!/usr/bin/env bash
# The demo proper, on a built tree (build/debug): a disk image of the kind of PC the reset tool
# serves, made once under ./demo (sparse: a 1 TB disk that takes a few megabytes), listed with
# drumlin-list, then the reset tool run on it. Everything points at ./demo: the machine's own drives
# are never touched. Remove ./demo to start again from the untouched disk.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${DRUMLIN_DEMO_BIN:-$PWD/build/debug/bin}
demo=$PWD/demo
image=$demo/disk0.img
mkdir -p "$demo"
mkdir -p -m 700 "$demo/windows" "$demo/run"

if [ ! -e "$image" ]; then
    echo "== making the demo disk $image (1 TB, sparse)"
    bash scripts/make-demo-image.sh "$image" "$bin"
fi
echo "   $(du -h "$image" | cut -f1) on disk for $(stat -c %s "$image") bytes"

export DRUMLIN_DRIVES=$image DRUMLIN_WINDIR=$demo/windows DRUMLIN_RUNDIR=$demo/run
echo
echo "== drumlin-list"
"$bin/drumlin-list"

if [ -x "$bin/drumlin-check" ]; then
    echo
    echo "== drumlin-check (what the reset tool would do, without doing it)"
    "$bin/drumlin-check" || true
fi

if [ -x "$bin/vkdrumlin" ]; then
    echo "== vkdrumlin (the reset tool; it asks before it changes anything)"
    status=0
    "$bin/vkdrumlin" || status=$?
    echo "vkdrumlin exited with $status"
    echo
    echo "== the table backups (restore one with: sgdisk --load-backup=FILE $image)"
    ls -l "$demo"/windows/VkDrumlin-disk0-*.gpt 2>/dev/null || echo "(none: no run got as far as the backup)"
    log=$demo/windows/Logs/VkDrumlin.log
    if [ -f "$log" ]; then
        echo
        echo "== the verdict, from the last block of $log"
        awk '/^== .* VkDrumlin run$/ { block = "" } { block = block $0 "\n" } END { printf "%s", block }' "$log" |
            grep -E '^(Table of disk 0|Not run|Not changed|After:|Reset |Put|Putting|== exit)' || true
    fi
    echo
    echo "== drumlin-list afterwards"
    "$bin/drumlin-list"
else
    echo "(vkdrumlin is not built in $bin: nothing more to show)"
fi
