#!/usr/bin/env bash
# drumlin-check --summary over a fleet's results beside jq doing the same count (documents by
# decision, with the bytes freed) on the same documents, in one run (not part of the tests).
# The documents are the check's committed ones (tests/win32/captures/*.check.json: a PC it would
# reset, a decline at each kind of step, a drive that is not listed; tests/documents/check-v1-*.json:
# version 1), each copy with a host name of its own, spread over sites of 1,000, plus malformed ones
# (cut short, another format) in a folder of their own. jq stops at the first malformed document,
# so it is given only the well-formed ones; drumlin-check reads them all, the malformed ones too.
#
#   bash scripts/bench-summary.sh [N] [BIN_DIR]   (default 100000 documents, build/release/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
count=${1:-100000}
bin=${2:-build/release/bin}
[ -x "$bin/drumlin-check" ] || { echo "bench-summary.sh: no $bin/drumlin-check: build the release preset" >&2; exit 2; }
bin=$(cd "$bin" && pwd)
command -v jq >/dev/null || { echo "bench-summary.sh: jq is missing" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/drumlin-bench-summary.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$src" "$work" "$count" <<'PY'
import glob, json, os, sys
src, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
templates = [json.load(open(f)) for f in sorted(glob.glob(src + "/tests/win32/captures/*.check.json") +
                                                glob.glob(src + "/tests/documents/check-v1-*.json"))]
malformed = max(1, count // 100)
for i in range(count - malformed):
    doc = templates[i % len(templates)]
    doc["machine"]["hostname"] = "PC-%06d" % i
    site = os.path.join(work, "fleet", "site-%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(site, exist_ok=True)
    with open(os.path.join(site, "PC-%06d.json" % i), "w") as f:
        json.dump(doc, f, indent=2)
os.makedirs(os.path.join(work, "fleet", "malformed"))
for i in range(malformed):
    text = json.dumps(templates[i % len(templates)], indent=2)
    text = text[: len(text) // 2] if i % 2 == 0 else '{"format": "drumlin-list", "formatVersion": 4, "drives": []}'
    with open(os.path.join(work, "fleet", "malformed", "bad-%05d.json" % i), "w") as f:
        f.write(text)
PY
# Once over every file, so that both read from the page cache.
cat $(find "$work/fleet" -name '*.json' | head -1) >/dev/null
find "$work/fleet" -name '*.json' -print0 | xargs -0 cat >/dev/null

now() { date +%s%N; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e9 }'; }

start=$(now)
status=0
"$bin/drumlin-check" --summary "$work/fleet" >"$work/summary.txt" 2>"$work/summary.err" || status=$?
ours=$(($(now) - start))
[ "$status" -le 1 ] || { echo "bench-summary.sh: drumlin-check --summary exited $status" >&2; cat "$work/summary.err" >&2; exit 1; }

start=$(now)
find "$work/fleet" -name '*.json' -print0 | "$bin/drumlin-check" --summary -0 - >"$work/summary-stdin.txt" 2>/dev/null || true
stdin=$(($(now) - start))

start=$(now)
find "$work/fleet" -path "$work/fleet/malformed" -prune -o -name '*.json' -print0 | xargs -0 cat |
    jq -n 'reduce inputs as $d ({}; .[$d.verdict.decision] += 1 | .bytesFreed += $d.bytesFreed)' >"$work/jq.json"
theirs=$(($(now) - start))

echo "documents: $count ($(du -sh "$work/fleet" | cut -f1) on disk), of which malformed: $(find "$work/fleet/malformed" -name '*.json' | wc -l)"
echo "drumlin-check --summary FOLDER:  $(seconds $ours) s"
echo "drumlin-check --summary -0 -:    $(seconds $stdin) s (names from find -print0)"
echo "jq (well-formed documents only): $(seconds $theirs) s"
echo
sed -n '1,3p' "$work/summary.txt"
echo "jq: $(jq -c . "$work/jq.json")"
cmp -s "$work/summary.txt" "$work/summary-stdin.txt" || echo "the two drumlin-check runs differ" >&2
