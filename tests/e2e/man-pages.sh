#!/usr/bin/env bash
# The man pages: each renders with man -l without a word on standard error, draws no warning from
# groff -ww or mandoc -Tlint, names the version the build has, and mentions every option its
# program's --help lists and every environment variable the code reads that concerns it; after
# `cmake --install --prefix <tmp>`, `man drumlin-check` finds the installed page through MANPATH and
# the programs are where the reset tool and diskpart look for each other.
#
#   man-pages.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-man.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in man groff mandoc; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

# page | program | the variables it must mention
pages=(
    "drumlin-list.1|drumlin-list|DRUMLIN_DRIVES"
    "drumlin-check.1|drumlin-check|DRUMLIN_DRIVES"
    "vkdrumlin.8|vkdrumlin|DRUMLIN_DRIVES DRUMLIN_WINDIR DRUMLIN_SYSDIR DRUMLIN_RUNDIR DRUMLIN_REPLAY DRUMLIN_HELD_DRIVE_FDS DRUMLIN_SCRIPT_FD XDG_RUNTIME_DIR"
    "diskpart.8|diskpart|DRUMLIN_DRIVES DRUMLIN_RUNDIR DRUMLIN_HELD_DRIVE_FDS DRUMLIN_SCRIPT_FD XDG_RUNTIME_DIR"
)
for entry in "${pages[@]}"; do
    IFS='|' read -r page program variables <<<"$entry"
    file=$src/man/$page
    [ -f "$file" ] || fail "$page is missing"
    MANWIDTH=80 man -l "$file" >"$work/rendered" 2>"$work/man.err" || fail "$page: man -l failed: $(cat "$work/man.err")"
    [ ! -s "$work/man.err" ] || fail "$page: man -l said: $(cat "$work/man.err")"
    grep -q '^NAME' "$work/rendered" || fail "$page: rendered without a NAME section"
    groff -ww -z -man "$file" >"$work/groff" 2>&1 || fail "$page: groff failed: $(cat "$work/groff")"
    [ ! -s "$work/groff" ] || fail "$page: groff -ww: $(cat "$work/groff")"
    mandoc -Tlint "$file" >"$work/mandoc" 2>&1 || fail "$page: mandoc -Tlint: $(cat "$work/mandoc")"
    [ ! -s "$work/mandoc" ] || fail "$page: mandoc -Tlint: $(cat "$work/mandoc")"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        grep -qx "^\.SH \"\?$section\"\?" "$file" || fail "$page: no $section section"
    done
    grep -q "^\.TH .* \"drumlin $version\"" "$file" || fail "$page: not the version $version"
    # Every option the program's help lists, in the page.
    "$build/bin/$program" --help >"$work/help"
    for option in $(grep -oE '(^| |,)(--[a-z-]+|-[A-Za-z])\b' "$work/help" | tr -d ' ,' | sort -u); do
        grep -qF -- "$(sed 's/-/\\-/g' <<<"$option")" "$file" || fail "$page: no $option, which --help lists"
    done
    for variable in $variables; do
        grep -q "$variable" "$file" || fail "$page: no $variable"
    done
done
# Every DRUMLIN_ variable the programs read is in a page (the journal layer's own are diskpart's
# private hand-over to the tools it runs).
for variable in $(grep -rhoE '"DRUMLIN_[A-Z_]+"' "$src/platform" "$src/app" "$src/tools" | tr -d '"' | sort -u); do
    case $variable in DRUMLIN_JOURNAL_SOCKET | DRUMLIN_JOURNAL_LIBRARY_FD) continue ;; esac
    grep -q "$variable" "$src"/man/* || fail "$variable is read by a program and in no man page"
done

# Installed: programs in bin/ and sbin/, the journal layer beside diskpart, the pages in share/man.
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"
for installed in bin/drumlin-list bin/drumlin-check sbin/vkdrumlin sbin/diskpart sbin/drumlin-journal-layer.so \
    share/man/man1/drumlin-list.1 share/man/man1/drumlin-check.1 share/man/man8/vkdrumlin.8 share/man/man8/diskpart.8; do
    [ -e "$work/prefix/$installed" ] || fail "$installed was not installed"
done
[ "$("$work/prefix/bin/drumlin-check" --version)" = "drumlin-check from drumlin $version" ] ||
    fail "the installed drumlin-check does not run"
found=$(MANPATH="$work/prefix/share/man" man -w drumlin-check) || fail "man -w drumlin-check found nothing"
[ "$found" = "$work/prefix/share/man/man1/drumlin-check.1" ] || fail "man -w drumlin-check found $found"
MANPATH="$work/prefix/share/man" MANPAGER=cat MANWIDTH=80 man drumlin-check >"$work/page" 2>"$work/man.err" ||
    fail "man drumlin-check: $(cat "$work/man.err")"
grep -Eq 'drumlin-check +- +what the reset tool would do' "$work/page" || fail "man drumlin-check showed another page"
MANPATH="$work/prefix/share/man" MANPAGER=cat man 8 diskpart | grep -q 'undo journal' || fail "man 8 diskpart"
echo "man pages: all checks passed"
