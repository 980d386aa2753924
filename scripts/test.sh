#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test: the plain build, the sanitizer build and the
# Windows cross build under Wine.
# Fails on the first failing stage. Each stage ends with one line: what ran, how many passed, how
# long ("== tests (asan): 372 passed, 1 skipped (NAME: why), 0 failed, 84 s"). Passing tests and
# build steps print nothing else; a failing test prints its output, a warning its text.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

started=$SECONDS
# Ends a stage: "== STAGE: WHAT, N s".
finish() { # stage what
    echo "== $1: $2, $((SECONDS - started)) s"
    started=$SECONDS
}
# A build's output without ninja's line for each step it took: warnings and errors stay.
build() { # preset
    bash scripts/build.sh "$1" | { grep -Ev '^\[[0-9]+/[0-9]+\] ' || true; }
    finish "build ($1)" "built"
}
# ctest's output without its lines for a test started or passed: failures, their output and the
# list of tests not run stay. Then the stage's count, skipped tests with their reasons.
run_ctest() { # preset [PROGRAM=GTEST_REPORT ...]
    local preset=$1 junit=build/$1/ctest-junit.xml status=0
    shift
    ctest --preset "$preset" -j "$jobs" --output-junit "$PWD/$junit" |
        { grep -Ev '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' || true; } ||
        status=$?
    python3 scripts/test-summary.py "tests ($preset)" "$((SECONDS - started))" "$junit" "$@"
    started=$SECONDS
    return "$status"
}

# Every C and C++ file as the repository's .clang-format writes it.
echo "== format"
bash scripts/check-format.sh
finish format "clean"

# Every relative link of the README and docs/ leads to a file and a heading that exist.
echo "== docs"
bash scripts/check-docs.sh
finish docs "every link leads somewhere"

for preset in debug asan; do
    echo "== build ($preset)"
    build "$preset"
    echo "== tests ($preset)"
    run_ctest "$preset"
done

# The release build as users make it, warnings as errors like every build, and its unit tests: an
# optimiser sees what a debug build does not (GCC's -Wrestrict, for one).
echo "== build (release)"
build release
echo "== unit tests (release)"
status=0
build/release/bin/drumlin_tests --gtest_brief=1 --gtest_output=xml:build/release/drumlin_tests.xml || status=$?
python3 scripts/test-summary.py "unit tests (release)" "$((SECONDS - started))" build/release/drumlin_tests.xml
started=$SECONDS
[ "$status" -eq 0 ]

# The fuzz targets, built with clang in build/fuzz, 20 s each (about a minute together); a crash
# fails the command. A longer run: bash scripts/fuzz.sh 600
echo "== fuzz"
bash scripts/fuzz.sh 20 | { grep -Ev '^\[[0-9]+/[0-9]+\] ' || true; } | tee build/fuzz-summary.txt
finish fuzz "$(awk '/^fuzz: .* executions in .* no failure/ { n++; runs += $3 } END { print n " targets, " runs }' \
    build/fuzz-summary.txt) executions, no failure"

# The lister and the reset tool of the debug build under valgrind's memcheck on the demo disk: no
# memory error, no leak.
echo "== memcheck"
bash scripts/memcheck.sh build/debug/bin | tee build/memcheck-summary.txt
finish memcheck "$(grep -c 'ERROR SUMMARY: 0 errors' build/memcheck-summary.txt) runs, no memory error, no leak"

# The Windows program and the unit tests, cross-built with MinGW-w64 and run under Wine in a prefix
# that the tests prepare in build/mingw, headless; then the end-to-end run of VkDrumlin.exe. The
# unit tests run as one program there: the count is of its own cases.
echo "== build (mingw)"
build mingw
echo "== tests (mingw, under Wine)"
run_ctest mingw drumlin_tests=build/mingw/tests/drumlin_tests.xml

# What Wine's own drive answered, captured by drumlin-list.exe, replayed by the Linux lister.
echo "== capture under Wine, replayed on Linux"
bash scripts/wine-capture-check.sh build/mingw build/debug/bin
finish "capture under Wine" "replayed alike, text and JSON"

# The Windows programs of this commit, built twice in two places, are the same bytes.
echo "== reproducible Windows programs"
bash scripts/check-reproducible.sh
finish "reproducible Windows programs" "3 programs the same bytes"
