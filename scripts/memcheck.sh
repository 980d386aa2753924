#!/usr/bin/env bash
# Runs the lister, drumlin-check and the reset tool under valgrind's memcheck on the demo disk (the PC the reset
# tool is for, as scripts/demo-disk.sh makes it): no memory error and no definite or indirect leak
# may show, and each program must end as it should.
#
#   scripts/memcheck.sh [BIN]
#
# BIN  the folder of the built programs (drumlin-list, drumlin-check, vkdrumlin, drumlin-place);
#      build/debug/bin when not given.
#
# Everything happens in a temporary folder: the image, the tool's Windows directory and its lock
# folder. The reset tool is answered No, then Yes with a diskpart that changes nothing (so the table
# backup, the check after diskpart and the log run under memcheck too): the image is never changed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${1:-build/debug/bin}" && pwd)
for program in drumlin-list drumlin-check vkdrumlin drumlin-place; do
    if [ ! -x "$bin/$program" ]; then
        echo "memcheck: $bin/$program is not built" >&2
        exit 2
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
image=$work/disk0.img
mkdir "$work/windows" "$work/run"

# The demo disk, as the demo makes it.
bash scripts/make-demo-image.sh "$image" "$bin"

export DRUMLIN_DRIVES=$image DRUMLIN_WINDIR=$work/windows DRUMLIN_RUNDIR=$work/run
memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --num-callers=40)

# Runs one program under memcheck; its output goes to $work/NAME.out and .err, memcheck's report to
# $work/NAME.valgrind. Fails unless memcheck is clean and the program ends with the expected code.
check() {
    local name=$1 expected=$2 input=$3
    shift 3
    local status=0
    printf '%s' "$input" | "${memcheck[@]}" --log-file="$work/$name.valgrind" "$@" \
        >"$work/$name.out" 2>"$work/$name.err" || status=$?
    if [ "$status" -ne "$expected" ]; then
        echo "memcheck: $name ended with $status, expected $expected (99: memcheck found errors)" >&2
        cat "$work/$name.valgrind" "$work/$name.err" >&2
        exit 1
    fi
    echo "memcheck: $name: $(grep -o 'ERROR SUMMARY: [0-9]* errors' "$work/$name.valgrind"), exit code $status"
}

check drumlin-list 0 "" "$bin/drumlin-list"
check drumlin-list-json 0 "" "$bin/drumlin-list" --json
check drumlin-check 0 "" "$bin/drumlin-check" --json
check vkdrumlin 18 $'n\n' "$bin/vkdrumlin"
mkdir -m 700 "$work/sys"
printf '#!/bin/sh\nexit 0\n' >"$work/sys/diskpart"
chmod 700 "$work/sys/diskpart"
DRUMLIN_SYSDIR=$work/sys check vkdrumlin-yes 18 $'y\n' "$bin/vkdrumlin"

# The runs must have done their work, not ended early: the lister saw the five partitions and the
# reset tool reached its question on the fifth row.
if ! grep -Eq '"index": *4,' "$work/drumlin-list-json.out"; then
    echo "memcheck: drumlin-list --json did not list the demo disk's rows" >&2
    cat "$work/drumlin-list-json.out" >&2
    exit 1
fi
if ! grep -q 'Table of disk 0 saved to' "$work/vkdrumlin-yes.err" ||
    ! grep -q '^Reset not complete: ' "$work/vkdrumlin-yes.err"; then
    echo "memcheck: vkdrumlin answered Yes did not back up the table and check the disk after diskpart" >&2
    cat "$work/vkdrumlin-yes.out" "$work/vkdrumlin-yes.err" >&2
    exit 1
fi
if ! grep -q '"decision": "reset"' "$work/drumlin-check.out" ||
    ! grep -q '"bytesInUse": ' "$work/drumlin-check.out"; then
    echo "memcheck: drumlin-check did not read the demo disk's partition 5 through to its verdict" >&2
    cat "$work/drumlin-check.out" "$work/drumlin-check.err" >&2
    exit 1
fi
if ! grep -q 'try show' "$work/vkdrumlin.err" "$work/vkdrumlin.out"; then
    echo "memcheck: vkdrumlin did not reach its question" >&2
    cat "$work/vkdrumlin.out" "$work/vkdrumlin.err" >&2
    exit 1
fi
