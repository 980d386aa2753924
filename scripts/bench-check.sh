#!/usr/bin/env bash
# What a drumlin-check costs the drive (not part of the tests): on the demo disk (made under
# ./demo when missing, as the demo makes it), the bytes the whole check reads from the drive, counted
# by strace on the image's descriptors, beside the check's own count of its sector reads (the
# document's bytesRead), and the time it takes.
#
#   bash scripts/bench-check.sh [BIN_DIR]     (default build/release/bin, else build/debug/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-}
if [ -z "$bin" ]; then
    bin=build/release/bin
    [ -x "$bin/drumlin-check" ] || bin=build/debug/bin
fi
bin=$(cd "$bin" && pwd)
image=$PWD/demo/disk0.img
if [ ! -e "$image" ]; then
    mkdir -p demo
    bash scripts/make-demo-image.sh "$image" "$bin"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-bench-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# -P keeps to the system calls on the image itself.
DRUMLIN_DRIVES=$image strace -f -qq -P "$image" -e trace=read,pread64 -o "$work/trace" \
    "$bin/drumlin-check" --json >"$work/doc.json" || true
sed -n 's/.*= \([0-9][0-9]*\)$/\1/p' "$work/trace" |
    awk '{ total += $1; reads++ } END { printf "read from the drive: %d bytes in %d reads\n", total, reads }'
grep -E '"bytesRead"|"clusters":' "$work/doc.json" | sed 's/^ */document: /'
start=$(date +%s%N)
for _ in 1 2 3 4 5; do
    DRUMLIN_DRIVES=$image "$bin/drumlin-check" --json >/dev/null || true
done
echo "time per check: $(( ($(date +%s%N) - start) / 5000000 )) ms (the mean of 5 runs)"
