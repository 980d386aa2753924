#!/usr/bin/env bash
# vkdrumlin end to end on disk images made here, with a stub diskpart in DRUMLIN_SYSDIR that keeps
# its arguments and the script it was handed. The answer is always Yes: the tool must run diskpart
# on the PC it is made for, and refuse wherever its script would change another partition than the
# one it examined.
#
#   vkdrumlin-images.sh BIN_DIR
set -euo pipefail
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
make=$here/../images/make-image.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-vk.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -m 700 windows run sys

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cat >sys/diskpart <<STUB
#!/bin/sh
printf '%s\n' "\$@" > "$work/args"
cp "\$2" "$work/script"
exit 0
STUB
chmod 700 sys/diskpart

source "$here/../images/pc-tables.sh"

# The PC it is made for: the big recovery partition is partition 5 and the fifth row, with NTFS.
pc_table | DRUMLIN_BIN=$bin bash "$make" pc.img $terabyte 5:ntfs:Recovery
shifted_table | bash "$make" shifted.img $terabyte
# The worked example: a 10 MiB hole in front of partition 5 makes the fifth row a gap.
pc_table 401399 60000 | bash "$make" gap.img 476940M
# An MBR disk with five rows.
bash "$make" mbr.img 1000M <<'TABLE'
label: dos
x1 : start=1MiB, size=99MiB, type=7
x2 : start=300MiB, size=600MiB, type=f
x3 : start=101MiB, size=149MiB, type=b
x5 : start=301MiB, size=199MiB, type=7
TABLE

# drives, then the line the tool must write, and whether diskpart must run
cases=(
    "$work/pc.img|diskpart successful|yes"
    "$work/shifted.img|Not changed: the examined row is partition 4 of disk 0, the script would change partition 5 of disk 0.|no"
    ":$work/pc.img|Not changed: the examined row is partition 5 of disk 1, the script would change partition 5 of disk 0.|no"
    "$work/gap.img|Partition 5 is not hidden or size correct.|no"
    "$work/mbr.img|Partition 5 is not hidden or size correct.|no"
)
for case in "${cases[@]}"; do
    IFS='|' read -r drives line runs <<<"$case"
    rm -f args script
    status=0
    env -i PATH=/usr/bin:/bin DRUMLIN_DRIVES="$drives" DRUMLIN_WINDIR="$work/windows" DRUMLIN_SYSDIR="$work/sys" \
        DRUMLIN_RUNDIR="$work/run" "$bin/vkdrumlin" <<<"y" >out.txt 2>err.txt || status=$?
    [ "$status" -eq 18 ] || fail "$drives: exit code $status"
    grep -qxF "$line" err.txt || fail "$drives: no line '$line' in: $(cat err.txt)"
    if [ "$runs" = yes ]; then
        [ "$(cat args)" = "/s
$work/windows/VkScript.txt" ] || fail "$drives: diskpart got: $(cat args)"
        [ "$(stat -c %s script)" -eq 342 ] || fail "$drives: the script has $(stat -c %s script) bytes"
        grep -q $'^sel part 5\r$' script || fail "$drives: the script selects no partition 5"
        [ ! -e windows/VkScript.txt ] || fail "$drives: the script was left behind"
    else
        [ ! -e args ] || fail "$drives: diskpart ran"
    fi
done
echo "vkdrumlin on images: all checks passed"
