#!/usr/bin/env bash
# Captures of disk images replay to the listing of the images themselves, table and JSON, byte for
# byte; --replay and --capture are not taken together; vkdrumlin on a replayed PC stops after its
# check. Images: the worked GPT and MBR examples, the 1 TB PC the reset tool is made for, a raw
# disk, 40 partitions, and drives whose FAT volumes get letters, all listed together.
#
#   capture-replay.sh BIN_DIR
#
# DRUMLIN_CAPTURE_SEEDS=DIR keeps the captures in DIR (the capture fuzzer's seeds come from there).
set -euo pipefail
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
make=$here/../images/make-image.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-capture.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -m 700 windows run sys

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

source "$here/../images/pc-tables.sh"

pc_table 401399 60000 | bash "$make" gpt.img 476940M
mbr_table | bash "$make" mbr.img 1000M 1:fat16:FIRST 5:fat16:LOGICAL
pc_table | bash "$make" pc.img $terabyte
truncate -s 64M raw.img
{
    echo "label: gpt"
    for _ in $(seq 1 40); do echo "size=1MiB, type=$basic"; done
} | bash "$make" forty.img 64M 1:fat12:ONE 40:fat12:FORTY
bash "$make" letters.img 64M 1:fat32:"ODD \$LABEL" 2:fat16:SECOND <<TABLE
label: gpt
size=34MiB, type=$basic
size=20MiB, type=$basic
TABLE

check() { # name, drive list
    local name=$1
    export DRUMLIN_DRIVES=$2
    for format in "" --json; do
        local live=0 replayed=0
        "$bin/drumlin-list" $format >"$name.live$format" 2>&1 || live=$?
        rm -f "$name.capture"
        "$bin/drumlin-list" $format --capture "$name.capture" >"$name.captured$format" 2>&1 || replayed=$?
        [ "$live" = "$replayed" ] || fail "$name $format: exit $replayed after --capture, $live live"
        cmp -s "$name.live$format" "$name.captured$format" || fail "$name $format: --capture lists otherwise"
        replayed=0
        DRUMLIN_DRIVES=/nonexistent "$bin/drumlin-list" $format --replay "$name.capture" >"$name.replay$format" 2>&1 ||
            replayed=$?
        [ "$live" = "$replayed" ] || fail "$name $format: exit $replayed on replay, $live live"
        if ! cmp -s "$name.live$format" "$name.replay$format"; then
            diff "$name.live$format" "$name.replay$format" >&2 || true
            fail "$name $format: the replay lists otherwise"
        fi
    done
    echo "ok: $name"
}

check gpt "$work/gpt.img"
check mbr "$work/mbr.img"
check pc "$work/pc.img"
check raw "$work/raw.img"
check forty "$work/forty.img"
check all "$work/gpt.img:$work/mbr.img::$work/letters.img:$work/raw.img:$work/forty.img:$work/missing.img"
grep -q '"letter": "C"' all.capture || fail "the capture of all holds no drive letters"
# A replay is not captured again: the two options are refused together.
"$bin/drumlin-list" --replay all.capture --capture again.capture >/dev/null 2>&1 && fail "both options taken"

# The reset tool on the replayed PC: the check passes, then it stops without asking.
cat >sys/diskpart <<STUB
#!/bin/sh
touch "$work/diskpart-ran"
STUB
chmod 700 sys/diskpart
status=0
echo y | DRUMLIN_REPLAY=pc.capture DRUMLIN_DRIVES=/nonexistent DRUMLIN_WINDIR=$work/windows DRUMLIN_RUNDIR=$work/run \
    DRUMLIN_SYSDIR=$work/sys "$bin/vkdrumlin" 2>vk.err || status=$?
[ "$status" = 18 ] || fail "vkdrumlin on a replay exited $status"
tail -1 vk.err | grep -qx "Not changed: the drives are replayed from a capture, diskpart is not run." ||
    fail "vkdrumlin on a replay: $(tail -2 vk.err)"
[ ! -e diskpart-ran ] || fail "diskpart ran on a replay"
echo '{"format": "drumlin-capture", "version": 9}' >bad.capture
status=0
DRUMLIN_REPLAY=bad.capture "$bin/vkdrumlin" 2>vk.err || status=$?
[ "$status" = 2 ] && grep -q "version 9 is not supported" vk.err || fail "a bad capture: $status $(cat vk.err)"
echo "ok: vkdrumlin on a replay"

# A capture of version 1 (kept as it was written, "version": 1) replays as the same capture written as
# version 2 does, and new captures are version 2.
grep -q '^ "formatVersion": 2,$' pc.capture || fail "a new capture is not of version 2"
"$bin/drumlin-list" --json --replay "$here/../documents/capture-v1-pc.json" >v1.list.json ||
    fail "the version 1 capture does not replay"
cmp -s v1.list.json "$here/../win32/captures/pc.list.json" || fail "the version 1 capture lists otherwise"
status=0
"$bin/drumlin-check" --json --replay "$here/../documents/capture-v1-pc.json" >v1.check.json || status=$?
[ "$status" = 0 ] || fail "drumlin-check on the version 1 capture exited $status"
sed 's/"capture-v1-pc.json"/"pc.json"/' v1.check.json | cmp -s - "$here/../win32/captures/pc.check.json" ||
    fail "drumlin-check decides otherwise on the version 1 capture"
echo "ok: a version 1 capture replays as version 2 does"
if [ -n "${DRUMLIN_CAPTURE_SEEDS:-}" ]; then
    for name in gpt mbr pc raw forty all; do cp "$name.capture" "$DRUMLIN_CAPTURE_SEEDS/$name.json"; done
fi
