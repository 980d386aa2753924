# The partition tables of the PC the reset tool is made for and of its near relatives, as sfdisk
# scripts for make-image.sh on standard input. Sourced by the end-to-end scripts, so that each makes
# the very same disks:
#
#   source tests/images/pc-tables.sh
#   pc_table | bash tests/images/make-image.sh pc.img "$terabyte" 5:ntfs:Recovery

recovery=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC
efi=C12A7328-F81F-11D2-BA4B-00A0C93EC93B
msr=E3C9E316-0B5C-4DB8-817D-F92DF00215AE
basic=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
terabyte=1000204886016

# The PC: a small recovery partition, EFI, reserved, Windows, and the big recovery partition 5,
# which starts at P5_START MiB (401389: right behind Windows) and runs to the end of the disk, or
# for P5_SIZE MiB.
#   pc_table [P5_START [P5_SIZE]]
pc_table() {
    local start=${1:-401389} size=${2:-}
    cat <<TABLE
label: gpt
start=1MiB, size=1000MiB, type=$recovery
start=1001MiB, size=260MiB, type=$efi
start=1261MiB, size=128MiB, type=$msr
start=1389MiB, size=400000MiB, type=$basic
start=${start}MiB${size:+, size=${size}MiB}, type=$recovery
TABLE
}

# A 10 MiB hole in front of the reserved partition: the fifth row is partition 4, a big recovery
# partition all the same, while the reset script would change partition 5.
shifted_table() {
    cat <<TABLE
label: gpt
start=1MiB, size=1000MiB, type=$recovery
start=1001MiB, size=260MiB, type=$efi
start=1271MiB, size=128MiB, type=$msr
start=1399MiB, type=$recovery
TABLE
}

# An MBR disk of 1000 MiB: two primary partitions, an extended one with two logical partitions.
mbr_table() {
    cat <<'TABLE'
label: dos
start=1MiB, size=99MiB, type=7
start=101MiB, size=149MiB, type=b
start=300MiB, size=600MiB, type=f
start=301MiB, size=199MiB, type=7
start=651MiB, size=149MiB, type=7
TABLE
}
