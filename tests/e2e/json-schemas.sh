#!/usr/bin/env bash
# Every JSON document the programs print in the test suite validates against its schema in
# docs/schemas, checked by a validator we did not write (Debian's python3-jsonschema, through
# tests/schemas/validate.py): the golden files, the committed captures and the earlier versions kept
# as fixtures, and live runs of drumlin-list (--json, --capture) and drumlin-check (--json, on
# images, on every capture and with no drive). Then documents with one fault each must be refused,
# so that the check can fail. A missing validator fails the test: it is never skipped.
#
#   json-schemas.sh BIN_DIR
set -euo pipefail
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
schemas=$src/docs/schemas
validate=(/usr/bin/python3 "$src/tests/schemas/validate.py")
make=$here/../images/make-image.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-schemas.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

[ -x /usr/bin/python3 ] || fail "/usr/bin/python3 is missing (scripts/setup.sh installs it)"

# Committed documents.
committed=("$src"/tests/e2e/expected/*.json "$src"/tests/win32/captures/*.json "$src"/tests/documents/*.json)

# Live runs on images made here: the PC the reset tool is made for, one it declines, an MBR disk.
source "$here/../images/pc-tables.sh"
pc_table | DRUMLIN_BIN=$bin bash "$make" pc.img 1000204886016 5:ntfs:Recovery >/dev/null
shifted_table | bash "$make" shifted.img 1000204886016 >/dev/null
mbr_table | bash "$make" mbr.img 1000M >/dev/null
live=()
run() { # NAME EXPECTED_STATUS COMMAND...
    local name=$1 expected=$2 status=0
    shift 2
    "$@" >"$name" 2>"$name.err" || status=$?
    [ "$status" -eq "$expected" ] || fail "$*: exit status $status, expected $expected: $(cat "$name.err")"
    live+=("$work/$name")
}
run list.json 0 env DRUMLIN_DRIVES="$work/pc.img:$work/shifted.img:$work/mbr.img" "$bin/drumlin-list" --json
run capture-list.json 0 env DRUMLIN_DRIVES="$work/pc.img:$work/mbr.img" "$bin/drumlin-list" --json --capture capture.json
live+=("$work/capture.json")
run check-pc.json 0 env DRUMLIN_DRIVES="$work/pc.img" "$bin/drumlin-check" --json
run check-shifted.json 1 env DRUMLIN_DRIVES="$work/shifted.img" "$bin/drumlin-check" --json
run check-mbr.json 1 env DRUMLIN_DRIVES="$work/mbr.img" "$bin/drumlin-check" --json
run check-none.json 2 env DRUMLIN_DRIVES="$work/missing.img" "$bin/drumlin-check" --json
run check-capture.json 0 "$bin/drumlin-check" --json --replay capture.json
# --detect's line, in the remediation convention: 1 where the tool would act, 0 where not, 2 an error.
run detect-pc.json 1 env DRUMLIN_DRIVES="$work/pc.img" "$bin/drumlin-check" --detect
run detect-shifted.json 0 env DRUMLIN_DRIVES="$work/shifted.img" "$bin/drumlin-check" --detect
run detect-none.json 2 env DRUMLIN_DRIVES="$work/missing.img" "$bin/drumlin-check" --detect
run detect-capture.json 1 "$bin/drumlin-check" --detect --replay capture.json
for capture in "$src"/tests/win32/captures/*.json "$src"/tests/documents/capture-*.json; do
    case $capture in *.list.json | *.check.json) continue ;; esac
    name=$(basename "$capture" .json)
    status=0
    "$bin/drumlin-check" --json --replay "$capture" >"replay-$name.check.json" 2>/dev/null || status=$?
    [ "$status" -le 2 ] || fail "drumlin-check --replay $capture: exit status $status"
    "$bin/drumlin-list" --json --replay "$capture" >"replay-$name.list.json" 2>/dev/null ||
        fail "drumlin-list --replay $capture"
    live+=("$work/replay-$name.check.json" "$work/replay-$name.list.json")
done

# --summary reads the version 1 documents fleets keep beside version 2 ones, through the one type.
status=0
"$bin/drumlin-check" --summary "$src/tests/documents/check-v1-pc.json" "$src/tests/documents/check-v1-blank.json" \
    check-pc.json check-shifted.json check-none.json >summary.txt 2>summary.err || status=$?
[ "$status" -eq 0 ] || fail "--summary over both versions exited $status: $(cat summary.err)"
[ "$(head -2 summary.txt)" = "PCs: 5 (0 files skipped)
Would reset: 2, freeing 977105059840 bytes (910 GiB) in all" ] || fail "--summary over both versions: $(cat summary.txt)"
grep -qx "Could not tell: 1" summary.txt || fail "--summary did not count the error: $(cat summary.txt)"
# Its JSON form, over the same documents and a folder of them.
mkdir -p fleet/site
cp check-pc.json check-shifted.json fleet/site/
run summary.json 0 "$bin/drumlin-check" --summary --json "$src/tests/documents/check-v1-pc.json" fleet check-none.json

"${validate[@]}" "$schemas" "${committed[@]}" "${live[@]}" >valid.txt || {
    grep -v '^ok' valid.txt >&2
    fail "documents that do not validate against their schemas"
}
tail -1 valid.txt

# One fault each: a field a row of that kind does not have, an old field name, a number as text, a
# document of no known version. Each must be refused.
/usr/bin/python3 - "$work" <<'PY'
import copy, json, os, sys
work = sys.argv[1]
listing = json.load(open(os.path.join(work, "list.json")))
check = json.load(open(os.path.join(work, "check-pc.json")))
faults = {}
def with_(doc, change):
    doc = copy.deepcopy(doc)
    change(doc)
    return doc
mbr = [d for d in listing["drives"] if d["style"] == "MBR"][0]
gpt = [d for d in listing["drives"] if d["style"] == "GPT"][0]
faults["mbr-row-with-gpt-field"] = with_(listing, lambda d: [x for x in d["drives"] if x["style"] == "MBR"][0]["rows"][0].update(partitionGuid="00000000-0000-0000-0000-000000000000"))
faults["gpt-row-with-active"] = with_(listing, lambda d: [x for x in d["drives"] if x["style"] == "GPT"][0]["rows"][0].update(active=False))
faults["gap-with-partition-type"] = with_(listing, lambda d: [r for x in d["drives"] for r in x["rows"] if r["rowType"] == "gap"][0].update(partitionType=""))
faults["old-disk-size"] = with_(listing, lambda d: d["drives"][0].update(diskSize=0))
faults["partition-without-gap-status-rule"] = with_(listing, lambda d: d["drives"][0]["rows"][0].update(gapStatus=""))
faults["list-version-3"] = with_(listing, lambda d: d.update(formatVersion=3))
def gb_as_text(d):
    for c in d["checks"]:
        if "sizeGB" in c["facts"]:
            c["facts"]["sizeGB"] = "%.2f" % c["facts"]["sizeGB"]
faults["check-size-as-text"] = with_(check, gb_as_text)
faults["check-display-key"] = with_(check, lambda d: d["checks"][0]["facts"].update({"disk number": 0}))
faults["check-no-verdict"] = with_(check, lambda d: d.pop("verdict"))
detect = json.load(open(os.path.join(work, "detect-pc.json")))
faults["detect-reset-exit-0"] = with_(detect, lambda d: d.update(exitStatus=0))
faults["detect-no-step"] = with_(detect, lambda d: d.pop("step"))
faults["detect-long-hostname"] = with_(detect, lambda d: d.update(hostname="x" * 400))
summary = json.load(open(os.path.join(work, "summary.json")))
faults["summary-bytes-as-text"] = with_(summary, lambda d: d["wouldReset"].update(bytesFreed=str(d["wouldReset"]["bytesFreed"])))
faults["summary-no-steps"] = with_(summary, lambda d: d["wouldDecline"].pop("steps"))
for name, doc in faults.items():
    json.dump(doc, open(os.path.join(work, "fault-" + name + ".json"), "w"), indent=2)
PY
"${validate[@]}" --invalid "$schemas" fault-*.json >invalid.txt || {
    cat invalid.txt >&2
    fail "a document with a fault was accepted"
}
tail -1 invalid.txt
echo "json schemas: all checks passed"
