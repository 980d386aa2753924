#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang in build/fuzz and runs each one for a while:
#
#   scripts/fuzz.sh SECONDS [NAME ...]
#
# SECONDS  how long each target runs (the test command gives each 20; a longer run: 600 or more)
# NAME     the targets to run (layout, image, list, capture, script, ntfs, journal, gpt, mbr, boot,
#          backup, record, reagent); all of them when none is named
#
# DRUMLIN_FUZZ_BUILD names another build folder than build/fuzz (the paths below move with it).
#
# Each target starts from its committed seeds (tests/fuzz/corpus/NAME) and the inputs it found in
# earlier runs (build/fuzz/corpus/NAME). A crash, a leak, a time-out or a broken requirement stops
# the command with a failure; the input that caused it is left in build/fuzz/artifacts/NAME/. Commit
# it to tests/fuzz/corpus/NAME/, where every build replays it as a test, and fix the fault.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -lt 1 ]; then
    sed -n '2,15s/^# \{0,1\}//p' "$0" >&2
    exit 2
fi
seconds=$1
shift

build=${DRUMLIN_FUZZ_BUILD:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDRUMLIN_FUZZ=ON -DDRUMLIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target drumlin_fuzzers -- -j 2

if [ $# -gt 0 ]; then
    names=("$@")
else
    names=()
    for program in "$build"/bin/fuzz_*; do
        names+=("${program##*/fuzz_}")
    done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
summary=()
for name in "${names[@]}"; do
    program=$build/bin/fuzz_$name
    seeds=tests/fuzz/corpus/$name
    if [ ! -x "$program" ] || [ ! -d "$seeds" ]; then
        echo "fuzz: no target '$name' (program $program, seeds $seeds)" >&2
        exit 2
    fi
    corpus=$build/corpus/$name
    artifacts=$build/artifacts/$name
    log=$build/fuzz-$name.log
    mkdir -p "$corpus" "$artifacts"
    echo "== fuzz $name for $seconds s"
    # New inputs go to the first folder only: the committed seeds stay as they are.
    if ! "$program" "$corpus" "$seeds" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "fuzz: $name failed; the input is in $artifacts/, the whole log in $log" >&2
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    inputs=$(find "$corpus" -type f | wc -l)
    summary+=("$name: ${runs:-?} executions in $seconds s, no failure ($inputs inputs in $corpus)")
done
printf 'fuzz: %s\n' "${summary[@]}"
