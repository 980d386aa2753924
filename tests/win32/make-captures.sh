#!/usr/bin/env bash
# Makes the captures that the Windows end-to-end scenarios replay under Wine (tests/win32/captures):
# disk images made here, captured by the Linux drumlin-list, and beside each capture the Linux
# listing of the images (NAME.list.json), which drumlin-list.exe must print from the capture. Run it
# again after a change to the capture format or the listing:
#
#   bash tests/win32/make-captures.sh build/debug/bin
set -euo pipefail
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
make=$here/../images/make-image.sh
export DRUMLIN_BIN=$bin
out=$here/captures
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-captures.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

recovery=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC
efi=C12A7328-F81F-11D2-BA4B-00A0C93EC93B
msr=E3C9E316-0B5C-4DB8-817D-F92DF00215AE
basic=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
terabyte=1000204886016

# The PC the reset tool is made for, with Windows on NTFS as C: and NTFS in the recovery partition;
# the same PC with nothing in its recovery partition, which the tool must not touch.
bash "$make" pc.img $terabyte 4:ntfs:Windows 5:ntfs:Recovery <<TABLE
label: gpt
start=1MiB, size=1000MiB, type=$recovery
start=1001MiB, size=260MiB, type=$efi
start=1261MiB, size=128MiB, type=$msr
start=1389MiB, size=400000MiB, type=$basic
start=401389MiB, type=$recovery
TABLE
bash "$make" blank.img $terabyte 4:ntfs:Windows <<TABLE
label: gpt
start=1MiB, size=1000MiB, type=$recovery
start=1001MiB, size=260MiB, type=$efi
start=1261MiB, size=128MiB, type=$msr
start=1389MiB, size=400000MiB, type=$basic
start=401389MiB, type=$recovery
TABLE
# A hole in front of the reserved partition: the fifth row is partition 4, a big recovery partition
# all the same, while the script would change partition 5.
bash "$make" shifted.img $terabyte <<TABLE
label: gpt
start=1MiB, size=1000MiB, type=$recovery
start=1001MiB, size=260MiB, type=$efi
start=1271MiB, size=128MiB, type=$msr
start=1399MiB, type=$recovery
TABLE
# A recovery partition 5 of 60,000 MiB: over 50 GB, too small to give 465,920 MB.
bash "$make" small.img 476940M <<TABLE
label: gpt
start=1MiB, size=1000MiB, type=$recovery
start=1001MiB, size=260MiB, type=$efi
start=1261MiB, size=128MiB, type=$msr
start=1389MiB, size=400000MiB, type=$basic
start=401389MiB, size=60000MiB, type=$recovery
TABLE
# Four partitions filling the disk: four rows.
bash "$make" four.img 2000M <<TABLE
label: gpt
start=1MiB, size=100MiB, type=$efi
start=101MiB, size=16MiB, type=$msr
start=117MiB, size=1800MiB, type=$basic
start=1917MiB, type=$recovery
TABLE
bash "$make" mbr.img 1000M 1:fat16:FIRST <<TABLE
label: dos
start=1MiB, size=99MiB, type=7
start=101MiB, size=149MiB, type=b
start=300MiB, size=600MiB, type=f
start=301MiB, size=199MiB, type=7
start=651MiB, size=149MiB, type=7
TABLE
truncate -s 64M raw.img

capture() { # name, drives
    rm -f "$out/$1.json"
    DRUMLIN_DRIVES=$2 "$bin/drumlin-list" --json --capture "$out/$1.json" >"$out/$1.list.json" 2>/dev/null || true
}
mkdir -p "$out"
for name in pc blank shifted small four mbr raw; do
    capture "$name" "$work/$name.img"
done
capture none ""
# Paths of the images as the capture holds them: the same wherever this script ran.
sed -i "s#$work/##g" "$out"/*.json
ls -l "$out"
