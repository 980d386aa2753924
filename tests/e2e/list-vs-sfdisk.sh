#!/usr/bin/env bash
# drumlin-list end to end: images made here with sfdisk, mkfs.fat and mkntfs, listed through
# DRUMLIN_DRIVES, every row compared with what sfdisk --json reports for the same image.
#
#   list-vs-sfdisk.sh BIN_DIR
set -euo pipefail
export LC_ALL=C.UTF-8 # volume labels beyond ASCII are written and read as UTF-8
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
make=$here/../images/make-image.sh
export DRUMLIN_BIN=$bin
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The worked GPT example of a real PC, with its EFI and Windows file systems.
bash "$make" gpt.img 476940M 2:fat32:SYSTEM 4:ntfs:Windows <<'TABLE'
label: gpt
label-id: 01234567-89AB-CDEF-0123-456789ABCDEF
start=1MiB, size=1000MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC
start=1001MiB, size=260MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B
start=1261MiB, size=128MiB, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE
start=1389MiB, size=400000MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
start=401399MiB, size=60000MiB, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC
TABLE
# The worked MBR example: slot 3 empty, the container in slot 2, two logical partitions. The first
# one holds NTFS whose label carries an escape sequence and a tab.
bash "$make" mbr.img 1000M $'1:ntfs:A\e[2JB\tC' <<'TABLE'
label: dos
label-id: 0x92345678
x1 : start=1MiB, size=99MiB, type=7
x2 : start=300MiB, size=600MiB, type=f
x3 : start=101MiB, size=149MiB, type=b
x5 : start=301MiB, size=199MiB, type=7
x6 : start=651MiB, size=149MiB, type=7
TABLE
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
bash "$make" empty.img 64M <<<"label: gpt"
truncate -s 64M raw.img
cp --sparse=always holes.img damaged.img
dd if=/dev/zero of=damaged.img bs=512 seek=1 count=1 conv=notrunc status=none # the primary GPT header
bash "$make" truncated.img 64M <<<$'label: gpt\nstart=1MiB, size=10MiB'
truncate -s 16M truncated.img # the backup table is gone and the header points past the end

for image in gpt mbr holes logical empty damaged; do
    sfdisk --json "$image.img" >"$image.json" 2>/dev/null
done

# Drive numbers with a hole: number 2 is left out.
export DRUMLIN_DRIVES="$work/gpt.img:$work/mbr.img::$work/holes.img:$work/logical.img:$work/empty.img:$work/raw.img:$work/damaged.img:$work/truncated.img"
"$bin/drumlin-list" --json >list.json || fail "drumlin-list --json exited with $?"
"$bin/drumlin-check-listing" list.json 0=gpt.json 1=mbr.json 2=absent 3=holes.json 4=logical.json 5=empty.json \
    6=raw 7=damaged.json 8=raw 0:C=Windows $'1:D=A\e[2JB\tC' '3:E=Données "α" \x'

# The table: the Windows partition on C with its NTFS label, rows as the inventory makes them.
"$bin/drumlin-list" >table.txt || fail "drumlin-list exited with $?"
grep -Eq '^    3          4  Primary +400000  C    NTFS +Windows$' table.txt || fail "no C: row in the table"
grep -Eq '^    4             Unused +10       Entry Unused$' table.txt || fail "no 10 MiB gap row"
# Control characters from a disk never reach the terminal.
grep -Fq 'D    NTFS          A?[2JB?C' table.txt || fail "the label's control characters were printed"
if grep -q $'\e' table.txt; then fail "an escape character was printed"; fi
grep -q '^Disk 3: ' table.txt || fail "drive 3 missing from the table"
if grep -q '^Disk 2: ' table.txt; then fail "the empty entry was listed"; fi

# A path that cannot be opened: the others are still listed, the reason goes to standard error.
status=0
DRUMLIN_DRIVES="$work/mbr.img:$work/missing.img" "$bin/drumlin-list" >out.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "exit status $status for a missing drive"
grep -qx "drumlin-list: drive 1 ($work/missing.img): No such file or directory" err.txt || fail "no reason given: $(cat err.txt)"
grep -q '^Disk 0: ' out.txt || fail "the good drive was not listed"

# Usage.
"$bin/drumlin-list" --help | grep -q '^Usage: drumlin-list' || fail "--help"
"$bin/drumlin-list" --version | grep -Eq '^drumlin-list [0-9]+\.[0-9]+' || fail "--version"
status=0
"$bin/drumlin-list" --bogus >/dev/null 2>err.txt || status=$?
[ "$status" -eq 2 ] && grep -q "unknown argument '--bogus'" err.txt || fail "a bad argument is not refused"

echo "drumlin-list end to end: all checks passed"
