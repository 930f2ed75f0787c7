#!/usr/bin/env python3
"""The examples of a manual page as a shell runs them.

An example is the .EX/.EE block that follows a comment line `.\\" example: NAME` in the page's
source. Its text is unescaped as man shows it (\\- \\e \\& \\(aq \\(dq \\(rs); any other escape is
an error, so that what the tests run is what the reader sees. An example whose every line
starts with "$ " is a session: the commands after the prompts are its text.

Usage: man_example.py PAGE          lists the names of the page's examples
       man_example.py PAGE NAME     prints the example NAME
"""
import re
import sys

ESCAPES = {"\\-": "-", "\\e": "\\", "\\&": "", "\\(aq": "'", "\\(dq": '"', "\\(rs": "\\"}


def unescape(line, where):
    def replace(m):
        if m.group(0) not in ESCAPES:
            sys.exit(f"{where}: unknown escape {m.group(0)!r} in an example")
        return ESCAPES[m.group(0)]

    return re.sub(r"\\(\(..|.)", replace, line)


def examples(page):
    found = {}
    lines = open(page, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = re.fullmatch(r'\.\\" example: (\S+)', lines[i])
        i += 1
        if not m:
            continue
        name = m.group(1)
        while i < len(lines) and lines[i] != ".EX":
            if not lines[i].startswith(".") or lines[i].startswith(".SH"):
                sys.exit(f"{page}:{i + 1}: example {name} has no .EX block after its name")
            i += 1
        i += 1
        body = []
        while i < len(lines) and lines[i] != ".EE":
            if lines[i].startswith((".", "'")):
                sys.exit(f"{page}:{i + 1}: a request inside example {name}")
            body.append(unescape(lines[i], f"{page}:{i + 1}"))
            i += 1
        if name in found:
            sys.exit(f"{page}: two examples named {name}")
        if body and all(l.startswith("$ ") for l in body):
            body = [l[2:] for l in body]
        found[name] = "\n".join(body) + "\n"
    return found


if __name__ == "__main__":
    if len(sys.argv) == 2:
        print("\n".join(examples(sys.argv[1])))
    elif len(sys.argv) == 3:
        ex = examples(sys.argv[1])
        if sys.argv[2] not in ex:
            sys.exit(f"{sys.argv[1]}: no example {sys.argv[2]}")
        sys.stdout.write(ex[sys.argv[2]])
    else:
        sys.exit(__doc__)
