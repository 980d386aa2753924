#!/usr/bin/env bash
# Fails when a relative link of a Markdown file of the repository does not resolve: a file or folder
# that git does not track (a fresh clone would not have it), or an anchor that no heading of the
# linked page makes (GitHub's way of naming headings). Links inside code (fenced blocks, `spans`) and
# to other sites are not followed. Before the repository, it checks itself on a small tree made for
# the purpose, with a broken link and a broken anchor that it must find.
#
#   scripts/check-docs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import os
import re
import subprocess
import sys
import tempfile

# Pages that other work in progress adds (the test layout): a link to one of them is reported until
# it is in the tree, not failed. Once they are all here, this list is empty.
PENDING = [
    "docs/testing.md",
]

INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*(<[^>]*>|[^()\s]*(?:\([^()\s]*\)[^()\s]*)*)(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s{0,3}(`{3,}|~{3,})")
ANCHOR_TAG = re.compile(r"<a\s+(?:id|name)=\"([^\"]+)\"")


def tracked(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True).stdout
    files = set(p for p in out.decode("utf-8", "surrogateescape").split("\0") if p)
    dirs = set()
    for f in files:
        parts = f.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("/".join(parts[:i]))
    return files, dirs


def outside_fences(text):
    """The lines outside fenced code blocks: (number, line)."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)[0] * 3
        elif fence is not None:
            if line.strip().startswith(fence):
                fence = None
        else:
            yield number, line


def prose_lines(text):
    """The lines outside fenced code blocks, with inline code spans blanked: (number, line)."""
    for number, line in outside_fences(text):
        yield number, re.sub(r"(`+)(?:(?!\1).)+?\1", lambda s: " " * len(s.group(0)), line)


def slug(heading):
    """GitHub's anchor for a heading's text: markup dropped, lower case, punctuation dropped, spaces as '-'."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links keep their text
    text = re.sub(r"<[^>]+>", "", text)
    text = text.replace("`", "").replace("*", "")
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found = set()
    seen = {}
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for _, line in prose_lines(text):
        found.update(ANCHOR_TAG.findall(line))
    for _, line in outside_fences(text):
        h = HEADING.match(line)
        if h:
            base = slug(h.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else "%s-%d" % (base, n))
    return found


def links(text):
    for number, line in prose_lines(text):
        for m in INLINE.finditer(line):
            yield number, m.group(1)
        m = REFERENCE.match(line)
        if m:
            yield number, m.group(1)


def check(root, pending=()):
    """(problems, pending links, link count, page count) of the Markdown files git tracks under root."""
    files, dirs = tracked(root)
    pages = sorted(f for f in files if f.endswith(".md"))
    problems, waiting, count = [], [], 0
    cache = {}
    for page in pages:
        with open(os.path.join(root, page), encoding="utf-8") as f:
            text = f.read()
        here = os.path.dirname(page)
        for number, target in links(text):
            target = target.strip("<>")
            if not target or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) or target.startswith("//"):
                continue  # another site, mail, ...
            count += 1
            where = "%s:%d" % (page, number)
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(here, path)) if path else page
            if resolved.startswith(".."):
                problems.append("%s: %s leads out of the repository" % (where, target))
                continue
            resolved = resolved.rstrip("/")
            exists = resolved in files or resolved in dirs or resolved == "."
            if not exists:
                if any(resolved == p or resolved.startswith(p + "/") for p in pending):
                    waiting.append((resolved, where))
                else:
                    problems.append("%s: %s: no such file or folder in the repository" % (where, target))
                continue
            if anchor:
                if not resolved.endswith(".md") or resolved not in files:
                    problems.append("%s: %s: an anchor into a page that is not Markdown" % (where, target))
                    continue
                if resolved not in cache:
                    cache[resolved] = anchors(os.path.join(root, resolved))
                if anchor not in cache[resolved]:
                    problems.append("%s: %s: %s has no heading with the anchor #%s" % (where, target, resolved, anchor))
    return problems, waiting, count, len(pages)


def self_test():
    with tempfile.TemporaryDirectory(prefix="check-docs.") as root:
        os.makedirs(os.path.join(root, "docs"))
        pages = {
            "README.md": "# Top page\n\nSee [the page](docs/page.md#a-heading-with-code-and-more),\n"
            "[a folder](docs/), [here](#top-page), [gone](docs/gone.md) and [lost](docs/page.md#nowhere).\n\n"
            "```\n[in a fence](nowhere.md)\n```\n\nAnd `[in a span](nowhere.md)`, [a site](https://example.org/x).\n",
            "docs/page.md": "# Page\n\n## A heading with `code` and more!\n\n[back](../README.md#top-page)\n",
        }
        for name, text in pages.items():
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        subprocess.run(["git", "-C", root, "init", "-q"], check=True)
        subprocess.run(["git", "-C", root, "add", "."], check=True)
        problems, _, count, _ = check(root)
        expected = [
            "README.md:4: docs/gone.md: no such file or folder in the repository",
            "README.md:4: docs/page.md#nowhere: docs/page.md has no heading with the anchor #nowhere",
        ]
        if problems != expected or count != 6:
            sys.exit("check-docs: the self-test found %s in %d links, expected %s in 6" % (problems, count, expected))


self_test()
problems, waiting, count, pages = check(".", PENDING)
for p in problems:
    print("check-docs: " + p, file=sys.stderr)
if waiting:
    names = sorted(set(w[0] for w in waiting))
    print("check-docs: %d links lead to pages not in this tree yet (%s): they come with work not merged yet"
          % (len(waiting), ", ".join(names)))
if problems:
    sys.exit("check-docs: %d of %d links in %d Markdown files do not resolve" % (len(problems), count, pages))
print("check-docs: %d links in %d Markdown files resolve" % (count, pages))
PY
