#!/usr/bin/env python3
"""Prints the one summary line that ends a stage of scripts/test.sh.

    test-summary.py STAGE SECONDS REPORT [PROGRAM=GTEST_REPORT ...]

STAGE    what ran, as the line names it ("tests (asan)")
SECONDS  how long the stage took
REPORT   ctest's JUnit file (ctest --output-junit) or a GoogleTest XML report (--gtest_output=xml)
PROGRAM=GTEST_REPORT
         a ctest test that runs a whole GoogleTest program (the cross-built one under Wine) is
         counted by its own cases, read from that program's XML report

The line reads "== STAGE: 372 passed, 1 skipped (NAME: why), 0 failed, 84 s"; each failed test is
named on a line of its own after it. Exits 1 when a report cannot be read.
"""
import sys
import xml.etree.ElementTree as ET


def skip_reason(case):
    """Why a test was skipped: the message GoogleTest records, or the line after "Skipped" in the
    output ctest kept (GoogleTest prints the reason there)."""
    skipped = case.find("skipped")
    message = skipped.get("message", "") if skipped is not None else ""
    lines = message.splitlines()
    if len(lines) > 1:  # GoogleTest's own report: "file:line" then the reason
        return " ".join(line.strip() for line in lines[1:] if line.strip())
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1].strip()
    return message if message and message != "SKIP_REGULAR_EXPRESSION_MATCHED" else "no reason given"


def outcome(case):
    """passed, skipped or failed, for a testcase of either report."""
    if case.find("failure") is not None or case.find("error") is not None:
        return "failed"
    status = case.get("status", "")
    if case.get("result") == "skipped" or case.find("skipped") is not None:
        return "skipped"
    if status in ("fail", "failed"):
        return "failed"
    if status == "notrun" or case.get("result") == "suppressed":
        return "notrun"
    return "passed"


def case_name(case):
    name = case.get("name", "?")
    suite = case.get("classname", "")
    return name if not suite or suite == name else suite + "." + name


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    stage, seconds, report = argv[1], argv[2], argv[3]
    programs = dict(arg.split("=", 1) for arg in argv[4:])
    counts = {"passed": 0, "skipped": 0, "failed": 0, "notrun": 0}
    skipped, failed = [], []
    try:
        cases = list(ET.parse(report).getroot().iter("testcase"))
        for case in cases:
            name = case_name(case)
            if name in programs and outcome(case) == "passed":
                # The program passed as a whole: its own cases tell what it ran and skipped.
                cases.extend(ET.parse(programs[name]).getroot().iter("testcase"))
                continue
            result = outcome(case)
            counts[result] += 1
            if result == "skipped":
                skipped.append(f"{name}: {skip_reason(case)}")
            elif result == "failed":
                failed.append(name)
    except (OSError, ET.ParseError) as error:
        print(f"== {stage}: no report to count ({error}), {seconds} s")
        return 1
    parts = [f"{counts['passed']} passed"]
    if counts["skipped"]:
        parts.append(f"{counts['skipped']} skipped ({'; '.join(skipped)})")
    if counts["notrun"]:
        parts.append(f"{counts['notrun']} not run")
    parts.append(f"{counts['failed']} failed")
    print(f"== {stage}: {', '.join(parts)}, {seconds} s")
    for name in failed:
        print(f"   failed: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
