#!/usr/bin/env python3
"""Tells what a ctest run did not test: the number of tests skipped and each distinct reason,
with how many tests gave it, from the JUnit file that ctest writes (--output-junit).

Usage: tools/skipped.py JUNIT_FILE [DEFINED]

A googletest test gives its reason on the line after "FILE:LINE: Skipped"; a script gives it on
a line "skipped: REASON" (the tests' own convention); any other skip is named by what ctest
says of it (its skip return code, say). The tests say in their own words what they needed;
where that is the machine's root (another user, a mount, a loop device), the summary gives that
one reason once, in one wording, with the count of every test that gave it.

DEFINED, the number of tests the build defines (ctest -N), adds how many of them the run left
out (its test preset's filter, a -L or -E), which the JUnit file does not list.
"""
import collections
import re
import sys
import xml.etree.ElementTree as ElementTree

NEEDS_ROOT = "needs the machine's root (run as root to include it)"


def reason(case):
    out = (case.findtext("system-out") or "").splitlines()
    text = None
    for i, line in enumerate(out):
        if re.search(r":\d+: Skipped$", line) and i + 1 < len(out) and out[i + 1].strip():
            text = out[i + 1].strip()
            break
        if line.startswith("skipped: "):
            text = line[len("skipped: "):].strip()
            break
    if text is None:
        skipped = case.find("skipped")
        message = skipped.get("message", "") if skipped is not None else ""
        return "no reason given (ctest: %s)" % (message or "not run")
    return NEEDS_ROOT if re.search(r"\broot\b", text) else text


def main():
    cases = list(ElementTree.parse(sys.argv[1]).getroot().iter("testcase"))
    reasons = collections.Counter(reason(c) for c in cases if c.find("skipped") is not None)
    total = sum(reasons.values())
    print("%d test%s skipped" % (total, "" if total == 1 else "s"), end="")
    if len(sys.argv) > 2:
        left_out = int(sys.argv[2]) - len(cases)
        print(", %d left out by the run's filter" % left_out, end="")
    print(":" if total else "")
    for text, count in sorted(reasons.items(), key=lambda item: (-item[1], item[0])):
        print("  %4d  %s" % (count, text))


main()
