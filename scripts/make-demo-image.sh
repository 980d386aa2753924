#!/usr/bin/env bash
# Makes the demo disk: a sparse 1 TB GPT image of the kind of PC the reset tool serves. Windows'
# recovery tools, EFI, reserved, Windows on C:, and the oversized recovery partition (about
# 502,000 MiB) in fifth place. Used by the demo, the memory checks and the lister's golden files, so
# all see the same PC: its disk and partition GUIDs are fixed, as a captured disk's are.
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
label-id: C6CA0D4E-F0EE-824C-840E-FC97FC2B123D
start=1MiB, size=1000MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, uuid=7A3F1C52-1D64-4B8E-9F0A-3C2E5B7D9A01, name="Basic data partition", attrs="RequiredPartition,GUID:63"
start=1001MiB, size=260MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=7A3F1C52-1D64-4B8E-9F0A-3C2E5B7D9A02, name="EFI system partition"
start=1261MiB, size=128MiB, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, uuid=7A3F1C52-1D64-4B8E-9F0A-3C2E5B7D9A03, name="Microsoft reserved partition"
start=1389MiB, size=450000MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=7A3F1C52-1D64-4B8E-9F0A-3C2E5B7D9A04, name="Basic data partition"
start=451389MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, uuid=7A3F1C52-1D64-4B8E-9F0A-3C2E5B7D9A05, name="Basic data partition", attrs="RequiredPartition,GUID:63"
TABLE
