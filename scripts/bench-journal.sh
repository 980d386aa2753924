#!/usr/bin/env bash
# Benchmark of diskpart's undo journal (not a test): the reset tool's script carried out by our
# diskpart on the 1 TB demo disk (scripts/make-demo-image.sh), with the journal and without it,
# side by side, in one run. Each of BENCH_RUNS rounds (default 5) copies the untouched disk, runs
# the reset with the journal, copies it again and runs it without (drumlin-bench-diskpart
# --no-journal, a benchmark-only program: diskpart itself cannot turn the journal off). Reports the
# median wall times and their ratio (target <= 1.5), and what the journal held: one more run under
# the test library that logs diskpart's flushes (tests/support/kill_points.c) is stopped at its last
# flush before completion, when the journal holds everything the run saved; the journal's size
# then, and the roll back's account of it, are the journal's cost. Release build in build/bench-journal;
# the disk and its copies in build/bench-journal/disk (about 400 MB on disk). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/bench-journal
runs=${BENCH_RUNS:-5}

[ "$(id -u)" -eq 0 ] || { echo "bench-journal: needs root (loop devices)" >&2; exit 1; }

echo "== build (release)"
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" -j2 --target diskpart drumlin-bench-diskpart drumlin-place drumlin_test_kill_points >/dev/null
bin=$out/bin

disk=$out/disk
mkdir -p "$disk"
pristine=$disk/pristine.img
image=$disk/disk0.img
if [ ! -e "$pristine" ]; then
    echo "== the demo disk"
    bash scripts/make-demo-image.sh "$pristine" "$bin"
fi
script=$disk/VkScript.txt
printf 'sel disk 0\r\nsel part 5\r\nset id=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\r\nGPT ATTRIBUTES=0x8000000000000000\r\nsel disk 0\r\nsel part 5\r\nSHRINK DESIRED=465920\r\nsel disk 0\r\nsel part 5\r\nGPT ATTRIBUTES=0x8000000000000001\r\nset id=de94bba4-06d1-4d40-a16a-bfd50179d6ac\r\nsel disk 0\r\ncreate partition primary\r\nformat quick fs=ntfs label="Data"\r\nassign\r\nexit\r\n' >"$script"
run=$disk/run
rm -rf "$run"
mkdir -m 700 "$run"

fresh() {
    rm -f "$image"
    cp --sparse=always "$pristine" "$image"
    sync
}

# Runs one reset ($@: the program and its first arguments); prints its wall time in milliseconds.
reset_ms() {
    local t0 t1
    t0=$(date +%s%N)
    DRUMLIN_DRIVES=$image DRUMLIN_RUNDIR=$run "$@" /s "$script" >"$disk/last.out" || {
        cat "$disk/last.out" >&2
        echo "bench-journal: the reset failed" >&2
        exit 1
    }
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000))
}

median() {
    printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

echo "== $runs rounds of the reset, with and without the journal"
with=()
without=()
for round in $(seq 1 "$runs"); do
    fresh
    with+=("$(reset_ms "$bin/drumlin-bench-diskpart")")
    fresh
    without+=("$(reset_ms "$bin/drumlin-bench-diskpart" --no-journal)")
    echo "   round $round: ${with[-1]} ms with, ${without[-1]} ms without"
done
m_with=$(median "${with[@]}")
m_without=$(median "${without[@]}")
ratio=$(awk -v a="$m_with" -v b="$m_without" 'BEGIN { printf "%.2f", a / b }')

echo "== what the journal holds"
fresh
log=$disk/flushes.log
rm -f "$log"
DRUMLIN_TEST_FLUSH_LOG=$log DRUMLIN_DRIVES=$image DRUMLIN_RUNDIR=$run \
    LD_PRELOAD=$bin/drumlin-test-kill-points.so "$bin/diskpart" /s "$script" >/dev/null
flushes=$(grep -c '^flush ' "$log")
journal_flushes=$(grep -Ec '^flush .*\.journal(\.new)? ' "$log" || true)
# The last flush of the journal marks the run complete; the one before it saved the last old bytes.
last_record=$(grep '^flush .*\.journal ' "$log" | tail -2 | head -1 | cut -d' ' -f2)
fresh
rm -f "$log"
(DRUMLIN_TEST_KILL_AT_FLUSH=$((last_record + 1)) DRUMLIN_DRIVES=$image DRUMLIN_RUNDIR=$run \
    LD_PRELOAD=$bin/drumlin-test-kill-points.so "$bin/diskpart" /s "$script" >/dev/null || true) 2>/dev/null
journal=$(ls "$run"/*.journal)
bytes=$(stat -c %s "$journal")
allocated=$(($(stat -c %b "$journal") * $(stat -c %B "$journal")))
printf 'sel disk 0\r\n' >"$disk/select.txt"
rollback=$(DRUMLIN_DRIVES=$image DRUMLIN_RUNDIR=$run "$bin/diskpart" /s "$disk/select.txt" | grep 'rolled back')
cmp -s <(sgdisk -p "$image" | tail -n +2) <(sgdisk -p "$pristine" | tail -n +2) || {
    echo "bench-journal: the roll back did not give the table back" >&2
    exit 1
}

echo
echo "reset on the 1 TB demo disk, medians of $runs rounds (release build):"
echo "  with the journal    : $m_with ms"
echo "  without the journal : $m_without ms"
echo "  ratio               : $ratio (target <= 1.5)"
echo "  diskpart's flushes  : $flushes, $journal_flushes of them the journal's"
echo "  journal at its fullest: $bytes bytes ($allocated allocated)"
echo "  $rollback"
