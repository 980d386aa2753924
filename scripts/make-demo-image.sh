#!/usr/bin/env bash
# Makes the demo disk: a sparse 1 TB GPT image of the kind of PC the reset tool serves. Windows'
# recovery tools, EFI, reserved, Windows on C:, and the oversized recovery partition (about
# 502,000 MiB) in fifth place. Used by the demo and by the memory checks, so both see the same PC.
#
#   scripts/make-demo-image.sh IMAGE BIN
#
# IMAGE  the image to make (it must not exist yet)
# BIN    the folder of the built programs (make-image.sh needs drumlin-place from it)
set -euo pipefail
cd "$(dirname "$0")/.."
image=$1
bin=$2
DRUMLIN_BIN=$bin bash tests/images/make-image.sh "$image" 1000204886016 \
    1:ntfs:WinRE 2:fat32:SYSTEM 4:ntfs:Windows 5:ntfs:Recovery <<'TABLE'
label: gpt
start=1MiB, size=1000MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, name="Basic data partition", attrs="RequiredPartition,GUID:63"
start=1001MiB, size=260MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system partition"
start=1261MiB, size=128MiB, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, name="Microsoft reserved partition"
start=1389MiB, size=450000MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Basic data partition"
start=451389MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, name="Basic data partition", attrs="RequiredPartition,GUID:63"
TABLE
