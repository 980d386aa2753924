#!/usr/bin/env bash
# Makes the captures that the Windows end-to-end scenarios replay under Wine (tests/win32/captures):
# disk images made here, captured by the Linux drumlin-list, and beside each capture the Linux
# listing of the images (NAME.list.json), which drumlin-list.exe must print from the capture, and the
# Linux drumlin-check's document (NAME.check.json), which drumlin-check.exe must print. Run it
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

source "$here/../images/pc-tables.sh"

# The PC the reset tool is made for, with Windows on NTFS as C: and NTFS in the recovery partition;
# the same PC with nothing in its recovery partition, which the tool must not touch.
pc_table | bash "$make" pc.img $terabyte 4:ntfs:Windows 5:ntfs:Recovery
pc_table | bash "$make" blank.img $terabyte 4:ntfs:Windows
# The fifth row is partition 4, while the script would change partition 5.
shifted_table | bash "$make" shifted.img $terabyte
# A recovery partition 5 of 60,000 MiB: over 50 GB, too small to give 465,920 MB.
pc_table 401389 60000 | bash "$make" small.img 476940M
# Four partitions filling the disk: four rows.
bash "$make" four.img 2000M <<TABLE
label: gpt
start=1MiB, size=100MiB, type=$efi
start=101MiB, size=16MiB, type=$msr
start=117MiB, size=1800MiB, type=$basic
start=1917MiB, type=$recovery
TABLE
mbr_table | bash "$make" mbr.img 1000M 1:fat16:FIRST
truncate -s 64M raw.img

capture() { # name, drives
    rm -f "$out/$1.json"
    DRUMLIN_DRIVES=$2 "$bin/drumlin-list" --json --capture "$out/$1.json" >"$out/$1.list.json" 2>/dev/null || true
}
# What drumlin-check decides on a capture, which drumlin-check.exe must decide alike.
check() { # name
    "$bin/drumlin-check" --json --replay "$out/$1.json" >"$out/$1.check.json" 2>/dev/null || true
}
mkdir -p "$out"
for name in pc blank shifted small four mbr raw; do
    capture "$name" "$work/$name.img"
done
capture none ""
# Paths of the images as the capture holds them: the same wherever this script ran.
sed -i "s#$work/##g" "$out"/*.json
for name in pc blank shifted small four mbr raw none; do
    check "$name"
done
ls -l "$out"
