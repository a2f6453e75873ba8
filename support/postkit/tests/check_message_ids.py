#!/usr/bin/env python3
"""Checks the message ids against the one table of texts.

Every id a module names in its messages.h must have a text in Postkit's
message table, each name and each number once per header; and no source
outside the table and the tests writes a table id as a raw number (a module
names it in its messages.h). Usage: check_message_ids.py <source root>.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
table_file = root / "support/postkit/message_table.cpp"
table = {int(m.group(1), 16) for m in re.finditer(r'\{(0x[0-9A-Fa-f]{8}),\s*"',
                                                   table_file.read_text())}
faults = []

named = re.compile(r"(?:inline )?constexpr DWORD (\w+) = (0x[0-9A-Fa-f]{8})u?;")
for header in sorted(root.glob("*/**/messages.h")):
    rel = header.relative_to(root).as_posix()
    if rel.startswith("build"):
        continue
    names, values = set(), set()
    for name, value in named.findall(header.read_text()):
        number = int(value, 16)
        if number not in table:
            faults.append(f"{rel}: {name} = {value} has no text in the message table")
        if name in names or number in values:
            faults.append(f"{rel}: {name} = {value} is named twice")
        names.add(name)
        values.add(number)

raw = re.compile(r"\b0x([0-9A-Fa-f]{8})u?\b")
for source in sorted(root.glob("*/**/*.cpp")):
    rel = source.relative_to(root).as_posix()
    if (rel.startswith("build") or "/tests/" in rel or source == table_file):
        continue
    for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
        for m in raw.finditer(line):
            value = int(m.group(1), 16)
            # 0x20000000 and below are plain codes, not logged ids
            if value in table and value > 0x20000000:
                faults.append(f"{rel}:{number}: raw message id {m.group(0)}: "
                              "name it in the module's messages.h")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
