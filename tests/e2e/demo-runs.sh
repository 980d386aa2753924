#!/usr/bin/env bash
# The demo as someone runs it first: without a terminal (from a script, or with < /dev/null), with
# the answer Yes on standard input, again after that reset, and with --fresh. It must say what
# happened each time, and change the demo disk only when it was answered Yes.
#
#   demo-runs.sh BIN_DIR
set -euo pipefail
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
demo_disk=$here/../../scripts/demo-disk.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
export DRUMLIN_DEMO_BIN=$bin DRUMLIN_DEMO_DIR=$work/demo

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs the demo with the given standard input; its whole output (both streams) in $work/NAME.out.
demo() {
    local name=$1 input=$2
    shift 2
    bash "$demo_disk" "$@" <"$input" >"$work/$name.out" 2>&1 || fail "$name: the demo failed: $(tail -5 "$work/$name.out")"
}

says() {
    grep -qF -- "$2" "$work/$1.out" || fail "$1: the demo does not say: $2"
}

never_says() {
    if grep -qF -- "$2" "$work/$1.out"; then
        fail "$1: the demo says: $2"
    fi
}

table() {
    sfdisk --dump "$work/demo/disk0.img" | grep -v '^device:'
}

# No terminal, no answer: No, said as such, and the disk as it was.
demo none /dev/null
before=$(table)
says none "The question was answered No: standard input is not a terminal"
says none "echo y | bash scripts/demo.sh"
says none "Nothing was changed."
says none "(none: no run got as far as the backup)"
says none "this run wrote nothing to"
never_says none "Reset complete"

# The answer Yes on standard input: the reset, and this run's verdict.
printf 'y\n' >"$work/yes"
demo yes "$work/yes"
never_says yes "The question was answered No"
says yes "== the verdict, from this run's block of"
says yes "Reset complete: partition 5 is a recovery partition"
[ "$(table)" != "$before" ] || fail "yes: the table did not change"
ls "$work"/demo/windows/VkDrumlin-disk0-*.gpt >/dev/null || fail "yes: no table backup"

# Again, after the reset: the check declines and the demo says why and how to start over; the
# earlier run's verdict is not shown as this run's.
after=$(table)
demo again /dev/null
says again "This demo disk is no longer the untouched one"
says again "bash scripts/demo.sh --fresh"
says again "The tool did not ask: its check declined"
never_says again "Reset complete"
never_says again "The question was answered No"
[ "$(table)" = "$after" ] || fail "again: the table changed"

# --fresh: the untouched disk again, asked and answered No.
demo fresh /dev/null --fresh
never_says fresh "no longer the untouched one"
says fresh "The question was answered No"
[ "$(table)" = "$before" ] || fail "fresh: not the untouched disk"
if ls "$work"/demo/windows/VkDrumlin-disk0-*.gpt >/dev/null 2>&1; then
    fail "fresh: the earlier run's backups are still shown"
fi
echo "demo: all runs say what happened"
