#!/usr/bin/env bash
# drumlin-list end to end: images made here with sfdisk, sgdisk, mkfs.fat and mkntfs (and, where those
# refuse, an entry rewritten with both CRCs by drumlin-gpt-entry), listed through DRUMLIN_DRIVES,
# every row compared with what sfdisk --json reports for the same image and every partition's file
# system and label with what blkid -p finds on its range, the free space with sfdisk's partitions in
# disk order, a GPT out of disk order also with what sgdisk -p says of it; the listings of the worked
# GPT and MBR images, of the OEM demo disk and of the tables out of disk order compared byte for byte
# with golden files.
#
#   list-vs-sfdisk.sh BIN_DIR
#
# DRUMLIN_UPDATE_GOLDEN=1 writes the golden files (tests/e2e/expected/) from this run instead.
set -euo pipefail
export LC_ALL=C.UTF-8 # volume labels beyond ASCII are written and read as UTF-8
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
make=$here/../images/make-image.sh
expected=$here/expected
export DRUMLIN_BIN=$bin
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-e2e.XXXXXX")
loops=()
cleanup() {
    for loop in "${loops[@]}"; do
        losetup -d "$loop" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Formats partition N of an image (as partx numbers it) with NTFS, labelled LABEL, as make-image.sh does.
ntfs() {
    local image=$1 number=$2 label=$3 start sectors
    read -r start sectors < <(partx -g -o START,SECTORS -n "$number" "$image")
    truncate -s $((sectors * 512)) "ntfs$number.part"
    mkntfs -F -Q -q -s 512 -p "$start" -H 255 -S 63 -L "$label" "ntfs$number.part" >/dev/null 2>&1 ||
        fail "mkntfs on $image partition $number"
    "$bin/drumlin-place" "ntfs$number.part" "$image" $((start * 512)) || fail "placing NTFS on $image"
    rm -f "ntfs$number.part"
}

# Formats partition N of an image (as partx numbers it) with FAT, labelled LABEL.
fat() {
    local image=$1 number=$2 label=$3 start sectors
    read -r start sectors < <(partx -g -o START,SECTORS -n "$number" "$image")
    mkfs.fat --offset "$start" -h "$start" -n "$label" "$image" $((sectors / 2)) >/dev/null 2>&1 ||
        fail "mkfs.fat on $image partition $number"
}

# The worked GPT example of a real PC, with its EFI and Windows file systems.
bash "$make" gpt.img 476940M 2:fat32:SYSTEM 4:ntfs:Windows <<'TABLE'
label: gpt
label-id: 01234567-89AB-CDEF-0123-456789ABCDEF
start=1MiB, size=1000MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, uuid=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E101, name="Basic data partition", attrs="RequiredPartition,GUID:63"
start=1001MiB, size=260MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E102, name="EFI system partition"
start=1261MiB, size=128MiB, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, uuid=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E103, name="Microsoft reserved partition"
start=1389MiB, size=400000MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E104, name="Basic data partition"
start=401399MiB, size=60000MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, uuid=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E105, attrs="RequiredPartition,GUID:63"
TABLE
# The worked MBR example: slot 3 empty, the container in slot 2, two logical partitions, the first
# slot active. The first logical partition holds NTFS whose label carries an escape sequence and a tab.
bash "$make" mbr.img 1000M $'5:ntfs:A\e[2JB\tC' <<'TABLE'
label: dos
label-id: 0x92345678
x1 : start=1MiB, size=99MiB, type=7, bootable
x2 : start=300MiB, size=600MiB, type=f
x3 : start=101MiB, size=149MiB, type=b
x5 : start=301MiB, size=199MiB, type=7
x6 : start=651MiB, size=149MiB, type=7
TABLE
# The OEM PC the reset tool is made for, as the demo makes it.
bash "$here/../../scripts/make-demo-image.sh" "$work/oem.img" "$bin"
# Unused GPT slots between partitions (the second one's NTFS label has quotes, a backslash and
# letters beyond ASCII), and many logical partitions.
bash "$make" holes.img 256M '2:ntfs:Données "α" \x' <<'TABLE'
label: gpt
x2 : start=1MiB, size=10MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
x5 : start=20MiB, size=10MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC
x9 : start=40MiB, size=100MiB
TABLE
{
    echo "label: dos"
    echo "x1 : start=1MiB, size=20MiB, type=c"
    echo "x2 : start=21MiB, size=200MiB, type=5"
    for i in 5 6 7 8 9 10; do echo "x$i : size=20MiB, type=7"; done
} | bash "$make" logical.img 256M
# Four logical partitions created out of disk order: the chain of extended boot records goes 150,
# 30, 180, 60 MiB. Windows (and sfdisk) follow it to its end and number them in its order.
# (libblkid sees only part of the chain, so the file systems go on partitions it does see.)
bash "$make" chain.img 256M '5:fat16:FIRST' '6:ntfs:Second logical' <<'TABLE'
label: dos
label-id: 0x8f8378c0
x1 : start=1MiB, size=20MiB, type=c
x2 : start=21MiB, size=200MiB, type=5
x5 : start=150MiB, size=20MiB, type=7
x6 : start=30MiB, size=20MiB, type=e
x7 : start=180MiB, size=20MiB, type=a5
x8 : start=60MiB, size=20MiB, type=7
TABLE
# A GPT out of disk order, as upgrades and dual-boot installs leave them: slot 1 (Windows) lies behind
# slot 6 (a partition added later), slot 4 (EFI) in front of both, slot 3 empty. The reserved
# partition in slot 2 holds an NTFS signature, and the recovery partition in slot 5 ends 30 sectors
# past the last usable sector 524254 (sgdisk refuses that; the entry is rewritten with both CRCs).
# The inventory's gap rows lie over partitions listed later; the free space lies between them.
truncate -s 256M reorder.img
sgdisk -o -U 8D0A1E2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B \
    -n 1:120M:+80M -t 1:0700 -c 1:'Basic data partition' -u 1:11111111-AAAA-4BBB-8CCC-000000000001 \
    -n 2:30M:+16M -t 2:0c01 -c 2:'Microsoft reserved partition' -u 2:11111111-AAAA-4BBB-8CCC-000000000002 \
    -n 4:1M:+20M -t 4:ef00 -c 4:'EFI system partition' -u 4:11111111-AAAA-4BBB-8CCC-000000000004 \
    -n 5:200M:524254 -t 5:2700 -u 5:11111111-AAAA-4BBB-8CCC-000000000005 -A 5:set:0 -A 5:set:63 \
    -n 6:60M:+40M -t 6:0700 -c 6:'Basic data partition' -u 6:11111111-AAAA-4BBB-8CCC-000000000006 \
    reorder.img >/dev/null || fail "sgdisk on reorder.img"
ntfs reorder.img 1 Windows
ntfs reorder.img 2 Stray
fat reorder.img 4 SYSTEM
ntfs reorder.img 6 Data
"$bin/drumlin-gpt-entry" reorder.img 512 4 409600 524284 || fail "rewriting slot 5 of reorder.img"
sgdisk -p reorder.img >reorder.sgdisk 2>/dev/null || fail "sgdisk -p reorder.img"
grep -Eq '^ +5 +409600 +524284 ' reorder.sgdisk || fail "sgdisk does not see slot 5 as rewritten: $(cat reorder.sgdisk)"
# A partition that runs 100 sectors past the disk's end.
bash "$make" pastend.img 64M <<'TABLE'
label: gpt
label-id: 5A5A5A5A-0000-4000-8000-00000000E2D0
start=1MiB, size=20MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=5A5A5A5A-0000-4000-8000-000000000001
start=40MiB, size=10MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, uuid=5A5A5A5A-0000-4000-8000-000000000002
TABLE
"$bin/drumlin-gpt-entry" pastend.img 512 1 81920 131171 || fail "rewriting slot 2 of pastend.img"
sgdisk -p pastend.img >pastend.sgdisk 2>/dev/null || fail "sgdisk -p pastend.img"

# A partition to format that the table does not have is refused with a reason, not silently.
if bash "$make" nopart.img 16M 8:fat16:X <<<"label: dos" 2>err.txt; then fail "make-image formatted a missing partition"; fi
grep -q "has no partition 8" err.txt || fail "make-image gave no reason: $(cat err.txt)"
# Hidden from Windows by type: FAT32 as 0x1B with a label, NTFS as 0x17, beside a visible FAT.
bash "$make" hidden-mbr.img 256M 1:fat32:MYDATA 2:ntfs:Secret 3:fat16:VISIBLE <<'TABLE'
label: dos
label-id: 0x0000abcd
start=1MiB, size=64MiB, type=1b
start=65MiB, size=40MiB, type=17
start=105MiB, size=40MiB, type=e
TABLE
# Made by sgdisk: partition names with odd characters, attribute bits (hidden, no drive letter,
# read-only, legacy BIOS bootable, a bit of no name), a hidden basic data partition holding FAT
# labelled MYDATA, a Linux partition holding FAT, a type GUID of no known system, and Linux swap,
# whose first sector is empty (its header starts at byte 1024): its file system is still found.
truncate -s 128M sgdisk.img
sgdisk -o -U 5E0AA7F1-62C4-4F3A-9B6E-00D1A5C0FFEE \
    -n 1:2048:+16M -t 1:0700 -c 1:'MYDATA "hidden" \ one' -A 1:set:62 \
    -n 2:0:+16M -t 2:0700 -c 2:'Données ünïcode' -A 2:set:63 -A 2:set:60 \
    -n 3:0:+16M -t 3:8300 -c 3:'linux' -A 3:set:2 -A 3:set:48 \
    -n 4:0:+8M -t 4:0FC63DAF-8483-4772-8E79-3D69D8477DE5 \
    -n 5:0:+8M -t 5:ef00 -c 5:'EFI' \
    -n 6:0:+8M -t 6:8200 -c 6:'swap' \
    sgdisk.img >/dev/null || fail "sgdisk"
fat sgdisk.img 1 MYDATA
fat sgdisk.img 3 'LINUX FAT'
fat sgdisk.img 5 'ESP'
read -r start sectors < <(partx -g -o START,SECTORS -n 6 sgdisk.img) || fail "partx on sgdisk.img"
truncate -s $((sectors * 512)) swap.part
mkswap -L 'some swap' swap.part >/dev/null 2>&1 || fail "mkswap"
cmp -s -n 512 swap.part /dev/zero || fail "mkswap wrote into the first sector"
"$bin/drumlin-place" swap.part sgdisk.img $((start * 512)) || fail "placing the swap area"
# An MBR disk with a BSD slice: a 0xA5 partition holding a BSD disklabel whose own partitions are
# the slice's business, not Windows' (libblkid lists them as partitions of the disk).
bash "$make" bsd.img 64M 1:fat16:DOS <<'TABLE'
label: dos
label-id: 0x0b5d0b5d
start=1MiB, size=20MiB, type=c
start=21MiB, size=40MiB, type=a5
TABLE
le32() { printf '%b' "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"; }
put() { dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
slice=$((21 * 2048))
label=$(((slice + 1) * 512))                             # the disklabel: sector 1 of the slice
le32 $((0x82564557)) | put bsd.img $label                # d_magic
le32 512 | put bsd.img $((label + 40))                   # d_secsize
le32 $((0x82564557)) | put bsd.img $((label + 132))      # d_magic2
printf '\x02\x00' | put bsd.img $((label + 138))         # d_npartitions
{ le32 40960; le32 $((slice + 2048)); } | put bsd.img $((label + 148)) # a: 20 MiB, 4.2BSD
printf '\x07' | put bsd.img $((label + 160))
{ le32 81920; le32 $slice; } | put bsd.img $((label + 164)) # c: the whole slice
[ "$(partx -g -o NR bsd.img | wc -l)" -gt 2 ] || fail "libblkid does not see the BSD slice's partitions"

bash "$make" empty.img 64M <<<"label: gpt"
truncate -s 64M raw.img
cp --sparse=always holes.img damaged.img
dd if=/dev/zero of=damaged.img bs=512 seek=1 count=1 conv=notrunc status=none # the primary GPT header
bash "$make" truncated.img 64M <<<$'label: gpt\nstart=1MiB, size=10MiB'
truncate -s 16M truncated.img # the backup table is gone and the header points past the end

for image in gpt mbr oem holes logical chain hidden-mbr sgdisk bsd empty damaged reorder pastend; do
    sfdisk --json "$image.img" >"$image.json" 2>/dev/null
done

# Golden files: the table and the JSON of the worked examples, of the OEM disk and of the tables out of
# disk order (GPT slots, an MBR logical chain), exactly: the inventory's rows and the free space side
# by side. What Windows lists as it stands is reported on standard error, the exit status unchanged.
for image in gpt mbr oem reorder chain; do
    DRUMLIN_DRIVES=$image.img "$bin/drumlin-list" >"$image.txt" 2>"$image.err" || fail "drumlin-list on $image.img exited with $?"
    DRUMLIN_DRIVES=$image.img "$bin/drumlin-list" --json >"$image.list.json" 2>"$image.err.json" ||
        fail "drumlin-list --json on $image.img"
    cmp -s "$image.err" "$image.err.json" || fail "$image.img: the table and the JSON report otherwise"
    if [ "$image" = reorder ]; then
        [ "$(cat "$image.err")" = "drumlin-list: drive 0 (reorder.img): partition 4 ends past the last usable sector 524254" ] ||
            fail "reorder.img: $(cat "$image.err")"
    elif [ -s "$image.err" ]; then
        fail "$image.img: $(cat "$image.err")"
    fi
    if [ "${DRUMLIN_UPDATE_GOLDEN:-}" = 1 ]; then
        cp "$image.txt" "$expected/$image.txt"
        cp "$image.list.json" "$expected/$image.json"
    fi
    diff -u "$expected/$image.txt" "$image.txt" || fail "the table of $image.img differs from its golden file"
    diff -u "$expected/$image.json" "$image.list.json" || fail "the JSON of $image.img differs from its golden file"
done
"$bin/drumlin-check-listing" reorder.list.json 0=reorder.json 0@reorder.sgdisk '0:C=Windows' '0:D=Data'
# The reserved partition's NTFS is no volume (blkid finds it there), the inventory's first gap row
# lies over three partitions.
[ "$(blkid -p -o value -s TYPE -O $((61440 * 512)) -S $((32768 * 512)) reorder.img)" = ntfs ] ||
    fail "no NTFS in the reserved partition of reorder.img"
grep -Eq '^    1   2  Reserved +30 MiB +16 MiB +Microsoft reserved$' reorder.txt || fail "the reserved partition has a volume"
grep -Eq '\(gap partly over partitions\)$' reorder.txt || fail "no gap row over partitions in reorder.txt"
# The MBR list sorts the logical partitions by offset: its gap rows there are the free space.
if grep -q '"gapStatus": "\(partly \)\?occupied"' chain.list.json; then fail "chain.img: a gap row over partitions"; fi
# The same chain with its second extended boot record damaged (no 55 AA): Windows ends the chain
# there, so the logical partitions behind it are not listed, and the lister says so and shows no free
# space inside the extended partition, where they still lie.
cp chain.img broken.img
second=$((43008 + $(od -An -t u4 -j $((43008 * 512 + 462 + 8)) -N 4 broken.img)))
printf '\0\0' | dd of=broken.img bs=1 seek=$((second * 512 + 510)) conv=notrunc status=none
DRUMLIN_DRIVES=broken.img "$bin/drumlin-list" --json >broken.list.json 2>broken.err || fail "drumlin-list on broken.img"
[ "$(cat broken.err)" = "drumlin-list: drive 0 (broken.img): the chain of extended boot records in the extended partition at sector 43008 breaks off at sector $second: logical partitions past it are not listed, and no space inside the extended partition is shown as free" ] ||
    fail "broken.img: $(cat broken.err)"
python3 - broken.list.json <<'PY' || fail "broken.img: free space inside the extended partition, or a gap row there not 'unknown'"
import json, sys
drive = json.load(open(sys.argv[1]))["drives"][0]
container = (21 << 20, 221 << 20)
inside = lambda s, n: s < container[1] and container[0] < s + n
assert not [f for f in drive["freeSpace"] if inside(f["start"], f["length"])], drive["freeSpace"]
gaps = [r for r in drive["rows"] if r["rowType"] == "gap" and inside(r["start"], r["length"])]
assert gaps and all(r["gapStatus"] == "unknown" for r in gaps), gaps
PY

# Drive numbers with a hole: number 2 is left out.
export DRUMLIN_DRIVES="$work/gpt.img:$work/mbr.img::$work/holes.img:$work/logical.img:$work/empty.img:$work/raw.img:$work/damaged.img:$work/truncated.img:$work/chain.img:$work/hidden-mbr.img:$work/sgdisk.img:$work/bsd.img:$work/oem.img:$work/pastend.img"
"$bin/drumlin-list" --json >list.json 2>list.err || fail "drumlin-list --json exited with $?"
# The GPTs that drumlin-check refuses are warned about, as gdisk and sfdisk warn: the damaged disk
# lists from its backup, the truncated one (raw to Windows) has no backup where its primary says.
[ "$(cat list.err)" = "drumlin-list: drive 7 ($work/damaged.img): the primary GPT header in sector 1 has no signature
drumlin-list: drive 8 ($work/truncated.img): the primary GPT header names sector 131071 as the backup header's, not sector 32767
drumlin-list: drive 8 ($work/truncated.img): the primary GPT header's usable area ends at sector 131038, inside the backup table (from sector 32735)
drumlin-list: drive 8 ($work/truncated.img): the backup GPT header in sector 32767 has no signature
drumlin-list: drive 14 ($work/pastend.img): partition 2 ends past the last usable sector 131038
drumlin-list: drive 14 ($work/pastend.img): partition 2 ends past the disk's last sector 131071" ] ||
    fail "warnings: $(cat list.err)"
"$bin/drumlin-check-listing" list.json 0=gpt.json 1=mbr.json 2=absent 3=holes.json 4=logical.json 5=empty.json \
    6=raw 7=damaged.json 8=raw 9=chain.json 10=hidden-mbr.json 11=sgdisk.json 12=bsd.json 13=oem.json \
    14=pastend.json 14@pastend.sgdisk \
    0:C=Windows $'1:D=A\e[2JB\tC' '3:E=Données "α" \x' '9:G=FIRST' '9:H=Second logical' '10:I=VISIBLE' '12:J=DOS' '13:K=Windows'

# The table: the Windows partition on C with its NTFS label, rows as the inventory makes them, the
# hidden FAT with its label and no letter.
"$bin/drumlin-list" >table.txt 2>table.err || fail "drumlin-list exited with $?"
cmp -s table.err list.err || fail "the table reports otherwise than the JSON: $(cat table.err)"
grep -Eq '^    3   4  Primary +1\.4 GiB +390\.6 GiB +Microsoft basic data +NTFS +Windows +C$' table.txt ||
    fail "no C: row in the table"
grep -Eq '^    4      Unused +392\.0 GiB +10 MiB +\(free space\)$' table.txt || fail "no 10 MiB gap row"
grep -Eq '^    0   1  Primary +1 MiB +64 MiB +Hidden W95 FAT32 +FAT32 +MYDATA$' table.txt ||
    fail "the hidden FAT32 partition is not shown with its file system and label"
# Control characters from a disk never reach the terminal.
grep -Fq 'NTFS         A\x1b[2JB\x09C' table.txt || fail "the label's control characters were not shown escaped"
if grep -q $'\e' table.txt; then fail "an escape character was printed"; fi
grep -q '^Disk 3: ' table.txt || fail "drive 3 missing from the table"
if grep -q '^Disk 2: ' table.txt; then fail "the empty entry was listed"; fi

# An MBR PC as Windows Setup makes it: the active "System Reserved" NTFS partition has no letter,
# Windows is C:, data D:. The same disk with that partition labelled otherwise, and with it not
# active: there it has its letter.
setup_pc() { # image, label, boot flag
    bash "$make" "$1" 600M "1:ntfs:$2" 2:ntfs:Windows 3:ntfs:Data <<TABLE
label: dos
start=1MiB, size=100MiB, type=7$3
start=101MiB, size=300MiB, type=7
start=401MiB, type=7
TABLE
    sfdisk --json "$1" >"${1%.img}.json"
}
setup_pc setup.img "System Reserved" ", bootable"
setup_pc setup-other.img "System" ", bootable"
setup_pc setup-inactive.img "System Reserved" ""
DRUMLIN_DRIVES="$work/setup.img:$work/setup-other.img:$work/setup-inactive.img" "$bin/drumlin-list" --json \
    >setup.list.json || fail "drumlin-list on the Setup PCs"
"$bin/drumlin-check-listing" setup.list.json 0=setup.json 1=setup-other.json 2=setup-inactive.json \
    0:C=Windows 0:D=Data 1:E=System 1:F=Windows 1:G=Data '2:H=System Reserved' 2:I=Windows 2:J=Data ||
    fail "the letters of the Setup PCs"
python3 - setup.list.json <<'PY' || fail "the System Reserved partition of setup.img has a letter"
import json, sys
rows = json.load(open(sys.argv[1]))["drives"][0]["rows"]
reserved = [r for r in rows if r.get("volumeLabel") == "System Reserved"]
assert len(reserved) == 1 and "driveLetter" not in reserved[0]["windows"] and reserved[0]["active"], reserved
assert reserved[0]["fileSystem"] == "NTFS", reserved
PY

# Logical sectors of 4096 bytes: GPT and MBR (with a chain of logical partitions) on loop devices of
# that sector size, where the machine lets us make them, and the GPT drive's image file.
if loop_gpt=$(losetup --show -f --sector-size 4096 "$(truncate -s 64M big-gpt.img && echo big-gpt.img)" 2>/dev/null); then
    loops+=("$loop_gpt")
    truncate -s 64M big-mbr.img
    loop_mbr=$(losetup --show -f --sector-size 4096 big-mbr.img) || fail "a second 4096-byte loop device"
    loops+=("$loop_mbr")
    sfdisk --quiet --no-reread --no-tell-kernel "$loop_gpt" >/dev/null <<'TABLE'
label: gpt
label-id: 4096A5EC-0000-4000-8000-00000000B16B
start=256, size=2560, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="big sectors"
start=3072, size=2560, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4
TABLE
    sfdisk --quiet --no-reread --no-tell-kernel "$loop_mbr" >/dev/null <<'TABLE'
label: dos
label-id: 0x00409600
start=256, size=2560, type=c
start=3072, size=8192, type=f
start=3328, size=2048, type=7
start=6400, size=2048, type=83
TABLE
    # FAT made for 4096-byte sectors in a file of its own, then placed on its partition.
    truncate -s $((2560 * 4096)) fat4k.img
    mkfs.fat -S 4096 -n BIG4K fat4k.img >/dev/null 2>&1 || fail "mkfs.fat -S 4096"
    dd if=fat4k.img of="$loop_gpt" bs=4096 seek=256 conv=notrunc status=none
    dd if=fat4k.img of="$loop_mbr" bs=4096 seek=256 conv=notrunc status=none
    sync
    sfdisk --json "$loop_gpt" >big-gpt.json
    sfdisk --json "$loop_mbr" >big-mbr.json
    DRUMLIN_DRIVES="$loop_gpt:$loop_mbr" "$bin/drumlin-list" --json >big.json || fail "drumlin-list on 4096-byte sectors"
    "$bin/drumlin-check-listing" big.json 0=big-gpt.json 1=big-mbr.json || fail "4096-byte sectors"
    grep -q '"sectorSize": 4096' big.json || fail "no 4096-byte sectors listed"
    # The GPT drive's own bytes as an image file, which tells no sector size: its table tells 4096.
    DRUMLIN_DRIVES="$work/big-gpt.img" "$bin/drumlin-list" --json >big-file.json || fail "drumlin-list on big-gpt.img"
    "$bin/drumlin-check-listing" big-file.json 0=big-gpt.json || fail "an image of 4096-byte sectors"
else
    echo "SKIP: no loop device with 4096-byte sectors here (losetup --sector-size needs root and loop support)"
fi

# A path that cannot be opened: the others are still listed, the reason goes to standard error.
status=0
DRUMLIN_DRIVES="$work/mbr.img:$work/missing.img" "$bin/drumlin-list" >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "exit status $status for a missing drive"
grep -qx "drumlin-list: drive 1 ($work/missing.img): No such file or directory" err.txt || fail "no reason given: $(cat err.txt)"
grep -q '^Disk 0: ' out.txt || fail "the good drive was not listed"

# Usage.
# Usage (every case of the command-line convention: tests/e2e/command-lines.sh).
"$bin/drumlin-list" --help | grep -qx ' drumlin-list \[options\]' || fail "--help"
"$bin/drumlin-list" --version | grep -Eqx 'drumlin-list from drumlin [0-9]+\.[0-9]+\.[0-9]+' || fail "--version"
status=0
"$bin/drumlin-list" --bogus >/dev/null 2>err.txt || status=$?
[ "$status" -eq 2 ] && grep -qx "drumlin-list: unrecognized option '--bogus'" err.txt || fail "a bad argument is not refused"

echo "drumlin-list end to end: all checks passed"
