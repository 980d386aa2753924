#!/usr/bin/env bash
# The demo proper, on a built tree (build/debug): a disk image of the kind of PC the reset tool
# serves, made once under ./demo (sparse: a 1 TB disk that takes a few megabytes), listed with
# drumlin-list, checked with drumlin-check, then the reset tool run on it. Everything points at
# ./demo: the machine's own drives are never touched.
#
#   scripts/demo-disk.sh [--fresh]
#
# --fresh  makes the demo disk anew (and forgets the backups and the log of earlier runs).
#
# DRUMLIN_DEMO_BIN (the built programs, build/debug/bin) and DRUMLIN_DEMO_DIR (./demo) move it.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${DRUMLIN_DEMO_BIN:-$PWD/build/debug/bin}
demo=${DRUMLIN_DEMO_DIR:-$PWD/demo}
image=$demo/disk0.img
log=$demo/windows/Logs/VkDrumlin.log

if [ "${1:-}" = --fresh ]; then
    # Only what the demo itself made there.
    rm -rf "$image" "$demo/windows" "$demo/run"
fi
mkdir -p "$demo"
mkdir -p -m 700 "$demo/windows" "$demo/run"

if [ ! -e "$image" ]; then
    echo "== making the demo disk $image (1 TB, sparse)"
    bash scripts/make-demo-image.sh "$image" "$bin" </dev/null
fi
echo "   $(du -h "$image" | cut -f1) on disk for $(stat -c %s "$image") bytes"

export DRUMLIN_DRIVES=$image DRUMLIN_WINDIR=$demo/windows DRUMLIN_RUNDIR=$demo/run
echo
echo "== drumlin-list"
"$bin/drumlin-list" </dev/null

echo
echo "== drumlin-check (what the reset tool would do, without doing it)"
check=0
"$bin/drumlin-check" </dev/null || check=$?
if [ "$check" -eq 1 ]; then
    # The untouched demo disk is one the tool resets: a decline means an earlier run changed it.
    echo
    echo "(This demo disk is no longer the untouched one: an earlier run of the reset tool changed it,"
    echo " so the tool declines now, as it would on a PC it has already reset. To start again from"
    echo " the untouched disk: bash scripts/demo.sh --fresh)"
fi

echo
echo "== vkdrumlin (the reset tool; it asks before it changes anything)"
if [ -t 0 ]; then
    echo "(Answer its question with y or n.)"
fi
lines=$(mktemp)
trap 'rm -f "$lines"' EXIT
log_bytes=$(stat -c %s "$log" 2>/dev/null || echo 0)
# Its debug lines (standard error) are shown as they come and kept, to tell afterwards what the
# run did; its standard input and output stay the demo's, where the question is asked.
set +e
{ "$bin/vkdrumlin" 2>&1 1>&3 3>&- | tee "$lines" >&2 3>&-; } 3>&1
status=${PIPESTATUS[0]}
set -e
echo "vkdrumlin exited with $status (18 after every run in which it checked the disk)"

log_now=$(stat -c %s "$log" 2>/dev/null || echo 0)
# Only a run that may change the disk writes to the log: past Yes, or a roll back or put-back of
# what an interrupted run left, before the check.
unchanged=""
if [ "$log_now" -eq "$log_bytes" ]; then
    unchanged=" Nothing was changed."
fi
echo
if [ "$status" -eq 0 ]; then
    echo "Another instance of the tool holds its lock (or its run directory cannot be used): it ended"
    echo "without looking at the disk."
elif grep -qx 'try show' "$lines" && ! grep -qx 'before reset' "$lines"; then
    if [ -t 0 ]; then
        echo "You answered No.$unchanged"
    else
        echo "The question was answered No: standard input is not a terminal, so nobody could answer"
        echo "it there, and the tool read no \"y\" from it (the end of the input counts as No).$unchanged"
        echo "To answer it, run the demo in a terminal (bash scripts/demo.sh), or give the answer on"
        echo "standard input: echo y | bash scripts/demo.sh"
    fi
elif ! grep -qx 'try show' "$lines"; then
    echo "The tool did not ask: its check declined (its last line above says why).$unchanged"
fi

echo
echo "== the table backups (restore one with: sgdisk --load-backup=FILE $image)"
ls -l "$demo"/windows/VkDrumlin-disk0-*.gpt 2>/dev/null || echo "(none: no run got as far as the backup)"
echo
if [ "$log_now" -gt "$log_bytes" ]; then
    echo "== the verdict, from this run's block of $log"
    tail -c +"$((log_bytes + 1))" "$log" |
        grep -E '^(Table of disk 0|Not run|Not changed|After:|Reset |Put|Putting|== exit)' || true
elif [ "$log_now" -lt "$log_bytes" ]; then
    # The log was rotated (VkDrumlin.log.1) before this run's block.
    echo "== the verdict, from $log"
    grep -E '^(Table of disk 0|Not run|Not changed|After:|Reset |Put|Putting|== exit)' "$log" || true
else
    echo "== the log: this run wrote nothing to $log (only a run that goes past Yes is logged)"
fi
echo
echo "== drumlin-list afterwards"
"$bin/drumlin-list" </dev/null
