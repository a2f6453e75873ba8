#!/usr/bin/env python3
"""Writes the value names the suite's programs may read, for mvreg's warnings.

usage: known_values.py SOURCE_DIR OUTPUT PLACES_OUTPUT

Every quoted word in the shipped sources that could name a registry value
(a capital, then letters and digits) counts: a name any program reads is one
of them, so a name outside the list is a misspelling or a value nothing
reads. Tests, benchmarks and fuzz targets are left out.

PLACES_OUTPUT gets, for the names read through the configuration store, the
keys that read them: "" the product key, "Logging" its Logging key, a
service's name its Parameters key, "*" any service's (a section the source
does not spell out). They come from the store's property tables and from
the calls that read or write a property with the section and name written
in the call.
"""
import os
import re
import sys

FOLDERS = ("core", "support", "services", "plugins", "radius", "web", "admin", "tools")
SKIPPED = {"tests", "bench", "fuzz", "gallery"}
WORD = re.compile(rb'"([A-Z][A-Za-z0-9_]{2,63})"')


def sources(top):
    for folder in FOLDERS:
        for base, dirs, files in os.walk(os.path.join(top, folder)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED)
            for name in sorted(files):
                if name.endswith((".cpp", ".h", ".c")):
                    yield os.path.join(base, name)


def names(top):
    found = set()
    for path in sources(top):
        with open(path, "rb") as source:
            found.update(m.decode() for m in WORD.findall(source.read()))
    return sorted(found, key=str.lower)


NAME = r'"([A-Z][A-Za-z0-9_]{2,63})"'
ARG = r"\s*((?:[^,()]|\([^,()]*\))+?)\s*,"
# (call, how many arguments before the section, whether a type comes between
# section and name); a section of None: the Logging key.
CALLS = [
    (re.compile(r"\b(?:GetMailServerProperty|GetDwordProperty|GetAllocatedStringProperty|"
                r"GetStringProperty|GetBoolProperty|GetWordProperty)\(" + ARG + ARG + r"\s*" + NAME),
     2),
    (re.compile(r"\bSetMailServerProperty\(" + ARG + ARG + ARG + r"\s*" + NAME), 2),
    (re.compile(r"\b(?:GetMailServerLoggingProperty|GetLoggingFlag|GetLoggingStringProperty)\("
                + ARG + r"\s*" + NAME), None),
    (re.compile(r"\bSetMailServerLoggingProperty\(" + ARG + ARG + r"\s*" + NAME), None),
]
SERVICES = ("Intakegate", "Outbearer", "Fetchgate", "Foldergate", "Postwarden")
TABLE = re.compile(r"const PropertyDef k(\w+?)Table\[\] = \{(.*?)kEnd", re.S)
ROW = re.compile(r"\b(?:text|dword|multi|computed)\(" + NAME)


def section_place(section, path):
    if section in ("nullptr", "NULL"):
        return ""
    if section.startswith('"') and section.endswith('"'):
        return section[1:-1]
    if section == "kServiceName":
        for service in SERVICES:
            if os.sep + service.lower() + os.sep in path:
                return service
    return "*"


def places(top):
    found = set()
    tables = os.path.join(top, "core", "helmhub", "property_tables.cpp")
    with open(tables) as source:
        for table, rows in TABLE.findall(source.read()):
            place = {"Server": "", "Logging": "Logging"}.get(table, table)
            found.update((name, place) for name in ROW.findall(rows))
    for path in sources(top):
        with open(path, errors="replace") as source:
            text = source.read()
        for pattern, section in CALLS:
            for match in pattern.finditer(text):
                name = match.groups()[-1]
                place = "Logging" if section is None else section_place(match.group(2), path)
                found.add((name, place))
    return sorted(found, key=lambda p: (p[0].lower(), p[1]))


def write(output, lines):
    text = "".join(["// Written by known_values.py at build time; do not edit.\n"] + lines)
    # Unchanged output keeps its time, so nothing rebuilds for nothing.
    try:
        with open(output) as old:
            if old.read() == text:
                return
    except OSError:
        pass
    with open(output, "w") as out:
        out.write(text)


def main():
    top, output, places_output = sys.argv[1], sys.argv[2], sys.argv[3]
    write(output, ['"%s",\n' % n for n in names(top)])
    write(places_output, ['{"%s", "%s"},\n' % p for p in places(top)])


if __name__ == "__main__":
    main()
