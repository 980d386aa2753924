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
    # Windows' recovery tools, EFI, reserved, Windows on C:, and the oversized recovery partition
    # (about 502,000 MiB) in fifth place.
    DRUMLIN_BIN=$bin bash tests/images/make-image.sh "$image" 1000204886016 \
        1:ntfs:WinRE 2:fat32:SYSTEM 4:ntfs:Windows 5:ntfs:Recovery <<'TABLE'
label: gpt
start=1MiB, size=1000MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, name="Basic data partition", attrs="RequiredPartition,GUID:63"
start=1001MiB, size=260MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system partition"
start=1261MiB, size=128MiB, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, name="Microsoft reserved partition"
start=1389MiB, size=450000MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Basic data partition"
start=451389MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, name="Basic data partition", attrs="RequiredPartition,GUID:63"
TABLE
fi
echo "   $(du -h "$image" | cut -f1) on disk for $(stat -c %s "$image") bytes"

export DRUMLIN_DRIVES=$image DRUMLIN_WINDIR=$demo/windows DRUMLIN_RUNDIR=$demo/run
echo
echo "== drumlin-list"
"$bin/drumlin-list"

if [ -x "$bin/vkdrumlin" ]; then
    echo "== vkdrumlin (the reset tool; it asks before it changes anything)"
    status=0
    "$bin/vkdrumlin" || status=$?
    echo "vkdrumlin exited with $status"
    echo
    echo "== drumlin-list afterwards"
    "$bin/drumlin-list"
else
    echo "(vkdrumlin is not built in $bin: nothing more to show)"
fi
