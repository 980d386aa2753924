#!/usr/bin/env bash
# Benchmark of drumlin-list (not a test): sets of 32 sparse images of 128 GPT partitions each
# (below), each set listed in one go through DRUMLIN_DRIVES, against `sfdisk --json` run over the
# same images and against a bare libblkid listing of the same partitions (scripts/bench/blkid-floor.c,
# the floor for a lister built on libblkid). Reports, measured in one run, the median wall time of
# BENCH_RUNS rounds (default 10), the bytes each program reads per drive (counted with strace)
# against the size of the partition table, and peak memory; and the CPU time of the lister, its JSON
# and its table, beside the floor's. A round runs the three one after the other, so a machine whose
# speed drifts during the measurement (a shared virtual machine does) slows all three alike instead
# of whichever happened to run then.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/bench
runs=${BENCH_RUNS:-10}
count=32
parts=128

for tool in strace /usr/bin/time sfdisk cc; do
    command -v "$tool" >/dev/null || { echo "bench-list: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done

echo "== build (release)"
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRUMLIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" -j2 --target drumlin-list >/dev/null
cc -O2 -Wall -o "$out/blkid-floor" scripts/bench/blkid-floor.c -lblkid
cc -O2 -Wall -o "$out/cpu-time" scripts/bench/cpu-time.c

# Three sets of images, each partition 4 MiB:
#   plain    128 partitions of sfdisk's default type (Linux file system): no letter is possible, so
#            no file system is probed;
#   mixed    the first partition basic data with FAT12, the other 127 as in plain: 24 drives get a
#            letter (C to Z), and every partition row walks those 24 roots;
#   letters  all 128 basic data, FAT12 on the first: every partition may get a letter, so every one
#            is probed, and 24 roots are walked.
make_set() { # name, type of the first partition (empty: sfdisk's default), type of the others, format
    local set=$1 first=$2 rest=$3 format=$4 image i
    mkdir -p "$out/$set"
    images=()
    for i in $(seq 0 $((count - 1))); do
        image=$out/$set/disk$i.img
        images+=("$image")
        [ -e "$image" ] && continue
        {
            echo "label: gpt"
            echo "size=4MiB${first:+, type=$first}"
            for _ in $(seq 2 $parts); do echo "size=4MiB${rest:+, type=$rest}"; done
        } | bash tests/images/make-image.sh "$image" 600M ${format:+"$format$i"}
    done
}

lister() { "$out/bin/drumlin-list" --json >/dev/null; }
sfdisk_loop() { for image in "${images[@]}"; do sfdisk --json "$image" >/dev/null; done; }
floor() { "$out/blkid-floor" "${images[@]}" >/dev/null; }

# Median of microsecond times, in milliseconds.
median_ms() {
    printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.1f", m / 1000 }'
}

# CPU time in microseconds of one run of a command (user + system).
cpu_us() { "$out/cpu-time" "$@" 2>&1 >/dev/null | tail -1; }

# Median of ratios given in thousandths.
median_ratio() {
    printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.2f", m / 1000 }'
}

# Times the lister, the sfdisk loop and the floor in $runs rounds, after one warm-up round; sets
# t_list, t_sfdisk and t_floor to their median wall times in milliseconds, c_list, c_table and
# c_floor to the median CPU times of the lister's JSON, its table and the floor, and c_ratio and
# c_table_ratio to the median of each round's ratio of the JSON and of the table to the floor (they
# run back to back, so a round sees one speed of the machine).
time_rounds() {
    local list=() sfdisk=() bare=() cl=() ct=() cf=() ratios=() table_ratios=() t0 t1 t2 t3 a b c
    lister && sfdisk_loop && floor
    for _ in $(seq 1 "$runs"); do
        t0=$(date +%s%N)
        lister
        t1=$(date +%s%N)
        sfdisk_loop
        t2=$(date +%s%N)
        floor
        t3=$(date +%s%N)
        list+=($(((t1 - t0) / 1000)))
        sfdisk+=($(((t2 - t1) / 1000)))
        bare+=($(((t3 - t2) / 1000)))
        a=$(cpu_us "$out/bin/drumlin-list" --json)
        b=$(cpu_us "$out/blkid-floor" "${images[@]}")
        c=$(cpu_us "$out/bin/drumlin-list")
        cl+=("$a")
        cf+=("$b")
        ct+=("$c")
        ratios+=($(awk -v a="$a" -v b="$b" 'BEGIN { printf "%d", (b > 0 ? a * 1000 / b : 0) }'))
        table_ratios+=($(awk -v a="$c" -v b="$b" 'BEGIN { printf "%d", (b > 0 ? a * 1000 / b : 0) }'))
    done
    t_list=$(median_ms "${list[@]}")
    t_sfdisk=$(median_ms "${sfdisk[@]}")
    t_floor=$(median_ms "${bare[@]}")
    c_list=$(median_ms "${cl[@]}")
    c_table=$(median_ms "${ct[@]}")
    c_floor=$(median_ms "${cf[@]}")
    c_ratio=$(median_ratio "${ratios[@]}")
    c_table_ratio=$(median_ratio "${table_ratios[@]}")
}

# Bytes read from the images, per drive, as strace sees the reads of a command.
bytes_per_drive() {
    local trace=$out/trace.txt
    strace -f -qq -y -s 0 -e trace=read,pread64,readv,preadv,preadv2 -e signal=none -o "$trace" "$@" >/dev/null
    awk -v dir="$set_dir" -v n="$count" '
        index($0, dir) && match($0, /= [0-9]+$/) { sum += substr($0, RSTART + 2) }
        END { printf "%d", sum / n }' "$trace"
}

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

measure() { # set name, then make_set's arguments
    make_set "$@"
    set_dir=$out/$1/
    export DRUMLIN_DRIVES
    DRUMLIN_DRIVES=$(IFS=:; echo "${images[*]}")
    echo "== $1: timing ($runs rounds, median)"
    time_rounds

    b_list=$(bytes_per_drive "$out/bin/drumlin-list" --json)
    b_sfdisk=$(bytes_per_drive sfdisk --json "${images[0]}")
    b_sfdisk=$((b_sfdisk * count)) # the awk divides by the drive count; this run read one
    b_floor=$(bytes_per_drive "$out/blkid-floor" "${images[@]}")

    m_list=$(peak_kib "$out/bin/drumlin-list" --json)
    m_sfdisk=$(peak_kib sfdisk --json "${images[0]}")
    m_floor=$(peak_kib "$out/blkid-floor" "${images[@]}")

    table=$((512 + 512 + 128 * 128)) # protective MBR, GPT header, 128 entries of 128 bytes
    echo
    echo "\"$1\": $count images of $parts GPT partitions ($(nproc) CPUs, $(date -u +%Y-%m-%d))"
    printf '%-28s %12s %22s %18s\n' "" "time (ms)" "bytes read per drive" "peak memory (KiB)"
    printf '%-28s %12s %22s %18s\n' "drumlin-list --json" "$t_list" "$b_list" "$m_list"
    printf '%-28s %12s %22s %18s\n' "sfdisk --json, one per image" "$t_sfdisk" "$b_sfdisk" "$m_sfdisk"
    printf '%-28s %12s %22s %18s\n' "bare libblkid listing" "$t_floor" "$b_floor" "$m_floor"
    printf '%-28s %12s\n' "CPU, drumlin-list --json" "$c_list"
    printf '%-28s %12s\n' "CPU, drumlin-list (table)" "$c_table"
    printf '%-28s %12s\n' "CPU, bare libblkid listing" "$c_floor"
    echo "lister --json / libblkid floor, CPU (median of paired runs): $c_ratio (target at most 1.5)"
    echo "lister table / libblkid floor, CPU (median of paired runs): $c_table_ratio (target at most 1.5)"
    awk -v l="$t_list" -v s="$t_sfdisk" -v f="$t_floor" -v b="$b_list" -v t="$table" 'BEGIN {
        printf "lister / sfdisk loop: %.2f (target at most 0.5)\n", l / s
        printf "lister / libblkid floor, wall: %.2f (target at most 2)\n", l / f
        printf "bytes read per drive / primary partition table (%d bytes): %.2f\n", t, b / t
    }'
}

echo "== images: $count x $parts partitions per set, made once"
measure plain "" "" ""
measure mixed EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 "" 1:fat12:DISK
measure letters EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 1:fat12:DISK
