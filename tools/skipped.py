#!/usr/bin/env python3
"""Tells what a ctest run did not test: the number of tests skipped and each distinct reason,
with how many tests gave it, from the JUnit file that ctest writes (--output-junit).

Usage: tools/skipped.py JUNIT_FILE

A googletest test gives its reason on the line after "FILE:LINE: Skipped"; a script gives it on
a line "skipped: REASON" (the tests' own convention); any other skip is named by what ctest
says of it (its skip return code, say).
"""
import collections
import re
import sys
import xml.etree.ElementTree as ElementTree


def reason(case):
    out = (case.findtext("system-out") or "").splitlines()
    for i, line in enumerate(out):
        if re.search(r":\d+: Skipped$", line) and i + 1 < len(out) and out[i + 1].strip():
            return out[i + 1].strip()
        if line.startswith("skipped: "):
            return line[len("skipped: "):].strip()
    skipped = case.find("skipped")
    message = skipped.get("message", "") if skipped is not None else ""
    return "no reason given (ctest: %s)" % (message or "not run")


def main():
    cases = ElementTree.parse(sys.argv[1]).getroot().iter("testcase")
    reasons = collections.Counter(reason(c) for c in cases if c.find("skipped") is not None)
    total = sum(reasons.values())
    print("%d test%s skipped" % (total, "" if total == 1 else "s"), end="")
    print(":" if total else "")
    for text, count in sorted(reasons.items(), key=lambda item: (-item[1], item[0])):
        print("  %4d  %s" % (count, text))


main()
