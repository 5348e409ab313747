#!/usr/bin/env python3
"""The tests that skipped, from the JUnit files of ctest runs, with why.

    scripts/skipped_tests.py RUN=FILE...   RUN names the run (build, asan, ...)

Prints the skipped tests grouped by their reason (the GTEST_SKIP message,
else the first line the test printed), then one summary line.
"""
import sys
import xml.etree.ElementTree as ET
from collections import defaultdict


def reason(case):
    out = (case.findtext("system-out") or "").splitlines()
    for i, line in enumerate(out):
        if line.endswith(": Skipped") and i + 1 < len(out) and out[i + 1].strip():
            return out[i + 1].strip()
    for line in out:
        if line.strip() and not line.startswith(("Running main()", "Note: Google Test filter")):
            return line.strip()
    skipped = case.find("skipped")
    return skipped.get("message", "no reason given") if skipped is not None else "no reason given"


def main(args):
    by_reason = defaultdict(list)
    runs = []
    for arg in args:
        run, _, path = arg.partition("=")
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError):
            continue  # that run did not get as far as its tests
        runs.append(run)
        for case in root.iter("testcase"):
            if case.get("status") == "notrun" and case.find("skipped") is not None:
                by_reason[reason(case)].append(f"{run}: {case.get('name')}")
    total = sum(len(v) for v in by_reason.values())
    if total == 0:
        print(f"Skipped: none ({', '.join(runs) or 'no test run finished'}).")
        return 0
    ordered = sorted(by_reason.items(), key=lambda x: (-len(x[1]), x[0]))
    for r, names in ordered:
        print(f"skipped, {r}:")
        for name in names:
            print(f"  {name}")
    groups = "; ".join(f"{len(v)} {r}" for r, v in ordered)
    print(f"Skipped: {total} test{'s' if total != 1 else ''} ({groups}).")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
