#!/usr/bin/env python3
"""Writes the value names the suite's programs may read, for mvreg's warning.

usage: known_values.py SOURCE_DIR OUTPUT

Every quoted word in the shipped sources that could name a registry value
(a capital, then letters and digits) counts: a name any program reads is one
of them, so a name outside the list is a misspelling or a value nothing
reads. Tests, benchmarks and fuzz targets are left out.
"""
import os
import re
import sys

FOLDERS = ("core", "support", "services", "plugins", "radius", "web", "admin", "tools")
SKIPPED = {"tests", "bench", "fuzz", "gallery"}
WORD = re.compile(rb'"([A-Z][A-Za-z0-9_]{2,63})"')


def names(top):
    found = set()
    for folder in FOLDERS:
        for base, dirs, files in os.walk(os.path.join(top, folder)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED)
            for name in files:
                if name.endswith((".cpp", ".h", ".c")):
                    with open(os.path.join(base, name), "rb") as source:
                        found.update(m.decode() for m in WORD.findall(source.read()))
    return sorted(found, key=str.lower)


def main():
    top, output = sys.argv[1], sys.argv[2]
    lines = ["// Written by known_values.py at build time; do not edit.\n"]
    lines += ['"%s",\n' % n for n in names(top)]
    text = "".join(lines)
    # Unchanged output keeps its time, so nothing rebuilds for nothing.
    try:
        with open(output) as old:
            if old.read() == text:
                return
    except OSError:
        pass
    with open(output, "w") as out:
        out.write(text)


if __name__ == "__main__":
    main()
