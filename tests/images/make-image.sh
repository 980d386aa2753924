#!/usr/bin/env bash
# Makes a sparse disk image for tests and demos.
#
#   make-image.sh IMAGE SIZE [N:FS[:LABEL] ...] < TABLE
#
# IMAGE    the image to create; it must not exist yet (nothing is overwritten, no link followed).
# SIZE     its size as truncate(1) takes it: 1000M, 476940M, 1000204886016, ...
# TABLE    an sfdisk(8) script on standard input ("label: gpt" or "label: dos", then one line per
#          partition; lines named "x5 : start=..." put a partition into slot 5).
# N:FS     formats partition N (sfdisk's number) with FS = fat12, fat16, fat32 or ntfs, labelled LABEL.
#
# FAT is written straight into the image. NTFS is made in a sparse file of the partition's size and
# placed with drumlin-place (from $DRUMLIN_BIN, or $DRUMLIN_PLACE), which copies only its data, so a
# 400 GB partition costs a few megabytes and no loop device is needed.
set -euo pipefail

if [ $# -lt 2 ]; then
    sed -n '2,15s/^# \{0,1\}//p' "$0" >&2
    exit 2
fi
image=$1
size=$2
shift 2

# Runs a command, showing what it printed only when it fails (mkfs warns about sizes and plain files).
quietly() {
    local out
    if ! out=$("$@" 2>&1); then
        printf '%s\n' "$out" >&2
        return 1
    fi
}

place=${DRUMLIN_PLACE:-${DRUMLIN_BIN:+$DRUMLIN_BIN/drumlin-place}}

(set -o noclobber && : >"$image") || { echo "make-image: $image exists already" >&2; exit 1; }
truncate -s "$size" "$image"
sfdisk --quiet --no-reread --no-tell-kernel "$image" >/dev/null

for spec in "$@"; do
    IFS=: read -r number fs label <<<"$spec"
    if ! read -r start sectors < <(partx -g -o START,SECTORS -n "$number" "$image" 2>/dev/null); then
        echo "make-image: $image has no partition $number that partx can see" >&2
        exit 1
    fi
    case $fs in
    fat12 | fat16 | fat32)
        args=(-F "${fs#fat}" --offset "$start" -h "$start")
        [ -n "$label" ] && args+=(-n "$label")
        quietly mkfs.fat "${args[@]}" "$image" $((sectors / 2))
        ;;
    ntfs)
        if [ -z "$place" ] || [ ! -x "$place" ]; then
            echo "make-image: NTFS needs drumlin-place: set DRUMLIN_BIN to the build's bin folder" >&2
            exit 1
        fi
        part=$(mktemp "$image.part$number.XXXXXX")
        trap 'rm -f "$part"' EXIT
        truncate -s $((sectors * 512)) "$part"
        quietly mkntfs -F -Q -q -s 512 -p "$start" -H 255 -S 63 ${label:+-L "$label"} "$part"
        "$place" "$part" "$image" $((start * 512))
        rm -f "$part"
        trap - EXIT
        ;;
    *)
        echo "make-image: unknown file system $fs" >&2
        exit 2
        ;;
    esac
done
