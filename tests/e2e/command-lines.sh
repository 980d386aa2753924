#!/usr/bin/env bash
# The command-line convention of every Linux program, as util-linux keeps it, case by case from one
# table: -h/--help prints the usage on standard output and exits 0; -V/--version prints "PROGRAM
# from drumlin VERSION" and exits 0; an unknown option or a missing argument prints getopt's line
# naming it and "Try 'PROGRAM --help' for more information." on standard error and exits 2; a
# missing input names the file and the system's reason and exits 2; a drive that cannot be read is
# named with its reason. Each case checks the exit status, which stream, the exact first line (of
# text: the usage begins with util-linux's blank line) and, under strace, that the help, version and
# usage cases open nothing the environment names: the drives are a FIFO that a blocking open would
# wait on for ever, the run and Windows directories unusable; no file appears anywhere, and the image
# of the input cases is unchanged.
#
#   command-lines.sh BIN_DIR
set -euo pipefail
bin=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

version=$("$bin/drumlin-list" --version | sed -n 's/^drumlin-list from drumlin //p')
[ -n "$version" ] || fail "drumlin-list --version gives no version"

mkfifo drives.fifo
touch run.file          # a file where the run directory should be
mkdir -m 777 windows.shared # a Windows directory everyone may write
mkdir -m 700 sys run.d
truncate -s 64M disk.img
sha_before=$(sha256sum disk.img)
printf 'sel disk 0\r\n' >select.txt
# LeakSanitizer cannot work under strace's ptrace: the sanitizer build's leak check is left to its
# other tests.
environment=(PATH=/usr/bin:/bin DRUMLIN_DRIVES="$work/drives.fifo" DRUMLIN_RUNDIR="$work/run.file"
    DRUMLIN_WINDIR="$work/windows.shared" DRUMLIN_SYSDIR="$work/sys" ASAN_OPTIONS=detect_leaks=0)
listing() { find "$work" -mindepth 1 | sort; }
files_before=$(listing)

# program | arguments (space-separated; "-" for none) | extra environment | status | stream | first line
# | whether it must open nothing (strace)
cases=(
    "drumlin-list|--help||0|out|Usage: drumlin-list [options]|quiet"
    "drumlin-list|-h||0|out|Usage: drumlin-list [options]|quiet"
    "drumlin-list|--version||0|out|drumlin-list from drumlin $version|quiet"
    "drumlin-list|-V||0|out|drumlin-list from drumlin $version|quiet"
    "drumlin-list|--json --help||0|out|Usage: drumlin-list [options]|quiet"
    "drumlin-list|--bogus||2|err|drumlin-list: unrecognized option '--bogus'|quiet"
    "drumlin-list|-x||2|err|drumlin-list: invalid option -- 'x'|quiet"
    "drumlin-list|--json=yes||2|err|drumlin-list: option '--json' doesn't allow an argument|quiet"
    "drumlin-list|--replay||2|err|drumlin-list: option '--replay' requires an argument|quiet"
    "drumlin-list|stray||2|err|drumlin-list: unexpected argument 'stray'|quiet"
    "drumlin-list|--replay $work/missing.json||2|err|drumlin-list: $work/missing.json: cannot be read: No such file or directory|"
    "drumlin-list|--replay $work/drives.fifo||2|err|drumlin-list: $work/drives.fifo: not a regular file but a FIFO|"
    "drumlin-list|-|DRUMLIN_DRIVES=$work/missing.img|1|err|drumlin-list: drive 0 ($work/missing.img): No such file or directory|"
    "drumlin-check|--help||0|out|Usage: drumlin-check [options]|quiet"
    "drumlin-check|-h||0|out|Usage: drumlin-check [options]|quiet"
    "drumlin-check|--version||0|out|drumlin-check from drumlin $version|quiet"
    "drumlin-check|-V||0|out|drumlin-check from drumlin $version|quiet"
    "drumlin-check|--bogus||2|err|drumlin-check: unrecognized option '--bogus'|quiet"
    "drumlin-check|--replay||2|err|drumlin-check: option '--replay' requires an argument|quiet"
    "drumlin-check|--summary||2|err|drumlin-check: option '--summary' requires document files or folders|quiet"
    "drumlin-check|--csv||2|err|drumlin-check: option '--csv' goes with '--summary'|quiet"
    "drumlin-check|--replay $work/missing.json||2|err|drumlin-check: $work/missing.json: cannot be read: No such file or directory|"
    "drumlin-check|--summary $work/missing.json||2|err|drumlin-check: $work/missing.json: cannot be read: No such file or directory, skipped|"
    "drumlin-check|-|DRUMLIN_DRIVES=$work/missing.img|2|err|drumlin-check: drive 0 ($work/missing.img): No such file or directory|"
    "drumlin-check|--json|DRUMLIN_DRIVES=$work/missing.img|2|err|drumlin-check: drive 0 ($work/missing.img): No such file or directory|"
    "vkdrumlin|--help||0|out|Usage: vkdrumlin|quiet"
    "vkdrumlin|-h||0|out|Usage: vkdrumlin|quiet"
    "vkdrumlin|--version||0|out|vkdrumlin from drumlin $version|quiet"
    "vkdrumlin|-V||0|out|vkdrumlin from drumlin $version|quiet"
    "vkdrumlin|--bogus||2|err|vkdrumlin: unrecognized option '--bogus'|quiet"
    "vkdrumlin|/s $work/select.txt||2|err|vkdrumlin: unexpected argument '/s'|quiet"
    "vkdrumlin|yes||2|err|vkdrumlin: unexpected argument 'yes'|quiet"
    "vkdrumlin|-|DRUMLIN_REPLAY=$work/missing.json|2|err|vkdrumlin: $work/missing.json: cannot be read: No such file or directory|"
)
if [ -x "$bin/diskpart" ]; then
    cases+=(
        "diskpart|--help||0|out|Usage: diskpart /s <script>|quiet"
        "diskpart|-h||0|out|Usage: diskpart /s <script>|quiet"
        "diskpart|/?||0|out|Usage: diskpart /s <script>|quiet"
        "diskpart|--version||0|out|diskpart from drumlin $version|quiet"
        "diskpart|-V||0|out|diskpart from drumlin $version|quiet"
        "diskpart|--bogus||2|err|diskpart: unrecognized option '--bogus'|quiet"
        "diskpart|/x||2|err|diskpart: unrecognized argument '/x'|quiet"
        "diskpart|/s||2|err|diskpart: option '/s' requires an argument|quiet"
        "diskpart|/s a b||2|err|diskpart: unexpected argument 'b'|quiet"
        "diskpart|-||2|err|diskpart: option '/s' is required|quiet"
        "diskpart|/s $work/missing.txt|DRUMLIN_RUNDIR=$work/run.d|3|out|~DiskPart was unable to open the script file $work/missing.txt: No such file or directory|"
    )
fi

n=0
for case in "${cases[@]}"; do
    IFS='|' read -r program args extra status stream first quiet <<<"$case"
    n=$((n + 1))
    argv=()
    [ "$args" = "-" ] || read -r -a argv <<<"$args"
    env_case=("${environment[@]}")
    [ -z "$extra" ] || env_case+=("$extra")
    got=0
    timeout 20 strace -f -qq -o trace.txt -e trace=%file env -i "${env_case[@]}" "$bin/$program" "${argv[@]}" \
        </dev/null >out.txt 2>err.txt || got=$?
    what="$program $args${extra:+ ($extra)}"
    [ "$got" -ne 124 ] || fail "$what: still running after 20 s (it waits on the FIFO)"
    [ "$got" -eq "$status" ] || fail "$what: exit status $got, expected $status: $(head -3 err.txt)"
    if [ "$stream" = out ]; then
        shown=out.txt other=err.txt
    else
        shown=err.txt other=out.txt
    fi
    # The first line of text (util-linux's usage opens with a blank line); for the usage, its
    # heading and the line under it: "Usage: drumlin-list [options]".
    line=$(grep -m1 -v '^$' "$shown" || true)
    if [ "${first:0:1}" = "~" ]; then
        # diskpart's run: its header comes first, and the line is one of its paragraphs.
        first=${first:1}
        line=$(grep -m1 -xF -- "$first" "$shown" || true)
    elif [ "$line" = "Usage:" ]; then
        line="Usage: $(grep -v '^$' "$shown" | sed -n '2s/^ *//p')"
    fi
    [ "$line" = "$first" ] || fail "$what: first line on std$stream '$line', expected '$first'"
    if [ "$status" -eq 2 ] && [ "$quiet" = quiet ]; then
        [ "$(sed -n 2p err.txt)" = "Try '$program --help' for more information." ] ||
            fail "$what: no 'Try' line: $(cat err.txt)"
        [ "$(wc -l <err.txt)" -eq 2 ] || fail "$what: more than the two lines: $(cat err.txt)"
    fi
    if [ "$stream" = out ]; then
        [ ! -s "$other" ] || fail "$what: standard error holds $(cat "$other")"
    elif [ "$status" -eq 2 ] && [ "$quiet" = quiet ]; then
        [ ! -s "$other" ] || fail "$what: standard output holds $(head -3 "$other")"
    fi
    if [ "$quiet" = quiet ]; then
        # Nothing the environment names is looked at: not the drives, not the directories.
        if grep -E "drives\.fifo|run\.file|run\.d|windows\.shared|$work/sys|disk\.img|select\.txt" trace.txt; then
            fail "$what: opened or looked at what it must not"
        fi
    fi
    rm -f out.txt err.txt trace.txt
    [ "$(listing)" = "$files_before" ] || fail "$what: files appeared: $(diff <(echo "$files_before") <(listing))"
done
[ "$(sha256sum disk.img)" = "$sha_before" ] || fail "the image changed"
echo "command lines: $n cases, all checks passed"
