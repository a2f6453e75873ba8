#!/usr/bin/env python3
"""Turns a program's manual source into its manual page and its help text.

One source per program (its folder's manual.md) gives both, so the page and
what "PROGRAM --help" prints never drift apart. The source is a small
markdown-like text:

    % NAME SECTION
    % one-line summary
    ## SYNOPSIS
    paragraph text with `literal` and *replaceable* words
        an indented block (4 blanks) is kept as it stands
    * `-option` *ARG*
      its description, indented by 2 blanks (a tagged paragraph)

"## TITLE" starts a section. The help text is the summary, every section
but DESCRIPTION, PROTOCOL (a server's command syntax), ENVIRONMENT, FILES,
EXAMPLES and SEE ALSO, and a pointer to the manual page.

Usage: manual.py SOURCE PAGE HEADER
"""
import re
import sys
import textwrap

MANUAL_ONLY = {"DESCRIPTION", "PROTOCOL", "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"}


class SourceError(Exception):
    pass


def parse(text, path):
    lines = text.split("\n")
    if len(lines) < 2 or not lines[0].startswith("% ") or not lines[1].startswith("% "):
        raise SourceError("%s: the first two lines must be '%% NAME SECTION' and '%% summary'" % path)
    head = lines[0][2:].split()
    if len(head) != 2 or not head[1].isdigit():
        raise SourceError("%s: line 1 must be '%% NAME SECTION'" % path)
    name, section, summary = head[0], head[1], lines[1][2:].strip()
    sections = []  # (title, [blocks]); a block is (kind, payload)
    current = None
    para = []
    item = None  # (term, [description lines])

    def flush():
        nonlocal para, item
        if para:
            current[1].append(("para", " ".join(para)))
            para = []
        if item is not None:
            current[1].append(("item", (item[0], " ".join(item[1]))))
            item = None

    literal = []

    def flush_literal():
        nonlocal literal
        while literal and not literal[-1].strip():
            literal.pop()
        if literal:
            current[1].append(("literal", literal))
            literal = []

    for number, line in enumerate(lines[2:], start=3):
        if line.startswith("## "):
            if current is not None:
                flush_literal()
                flush()
            current = (line[3:].strip(), [])
            sections.append(current)
            continue
        if current is None:
            if line.strip():
                raise SourceError("%s:%d: text before the first section" % (path, number))
            continue
        if line.startswith("    ") and item is None:
            flush()
            literal.append(line[4:])
            continue
        if literal and not line.strip():
            literal.append("")
            continue
        flush_literal()
        if not line.strip():
            flush()
        elif line.startswith("* "):
            flush()
            item = (line[2:].strip(), [])
        elif line.startswith("  ") and item is not None:
            item[1].append(line.strip())
        elif item is not None:
            raise SourceError("%s:%d: a description line must be indented by 2 blanks" % (path, number))
        else:
            para.append(line.strip())
    if current is not None:
        flush_literal()
        flush()
    return name, section, summary, sections


INLINE = re.compile(r"`([^`]+)`|\*([^*\s][^*]*)\*")


def roff_escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return text


def roff_inline(text):
    out = []
    at = 0
    for m in INLINE.finditer(text):
        out.append(roff_escape(text[at:m.start()]))
        if m.group(1) is not None:
            out.append("\\fB" + roff_escape(m.group(1)) + "\\fR")
        else:
            out.append("\\fI" + roff_escape(m.group(2)) + "\\fR")
        at = m.end()
    out.append(roff_escape(text[at:]))
    line = "".join(out)
    if line.startswith(".") or line.startswith("'"):
        line = "\\&" + line
    return line


def plain_inline(text):
    return INLINE.sub(lambda m: m.group(1) if m.group(1) is not None else m.group(2), text)


def roff(name, section, summary, sections):
    # No hyphenation: a command or option cut in two reads as another word.
    out = ['.TH "%s" "%s" "" "Mervane" "Mervane manual"' % (name.upper(), section), ".nh",
           ".SH NAME", "%s \\- %s" % (roff_escape(name), roff_escape(summary))]
    for title, blocks in sections:
        out.append('.SH "%s"' % title)
        first = True
        for kind, payload in blocks:
            if kind == "para":
                if not first:
                    out.append(".PP")
                out.append(roff_inline(payload))
            elif kind == "item":
                out.append(".TP")
                out.append(roff_inline(payload[0]))
                out.append(roff_inline(payload[1]))
            else:
                if not first:
                    out.append(".PP")
                out.extend([".RS 4", ".nf"])
                for line in payload:
                    out.append("\\&" + roff_escape(line) if line else "")
                out.extend([".fi", ".RE"])
            first = False
    return "\n".join(out) + "\n"


def help_text(name, section, summary, sections):
    width = 79
    out = ["%s - %s" % (name, plain_inline(summary))]
    for title, blocks in sections:
        if title in MANUAL_ONLY:
            continue
        out.append("")
        out.append(title.capitalize() + ":")
        for kind, payload in blocks:
            if kind == "para":
                out.extend(textwrap.wrap(plain_inline(payload), width, initial_indent="  ",
                                         subsequent_indent="  "))
            elif kind == "item":
                out.append("  " + plain_inline(payload[0]))
                out.extend(textwrap.wrap(plain_inline(payload[1]), width, initial_indent="      ",
                                         subsequent_indent="      "))
            else:
                out.extend(("    " + line).rstrip() for line in payload)
    out.append("")
    out.append("The manual page %s(%s) tells more (man %s)." % (name, section, name))
    return "\n".join(out) + "\n"


def c_string(text):
    pieces = []
    for line in text.splitlines(keepends=True):
        escaped = line.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        escaped = escaped.replace("??", "?\\?")
        pieces.append('    "%s"' % escaped)
    return "\n".join(pieces)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__.strip().splitlines()[-1])
    source, page, header = argv[1:]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    try:
        name, section, summary, sections = parse(text, source)
    except SourceError as e:
        sys.exit(str(e))
    with open(page, "w", encoding="utf-8") as f:
        f.write(roff(name, section, summary, sections))
    with open(header, "w", encoding="utf-8") as f:
        f.write("// Generated from %s by cmake/manual.py: edit the source.\n" % source)
        f.write("#pragma once\n\n#include <cstdio>\n#include <strings.h>\n\nnamespace mvhelp {\n")
        f.write("// What \"%s --help\" prints.\n" % name)
        f.write("inline constexpr const char kText[] =\n%s;\n\n" %
                c_string(help_text(name, section, summary, sections)))
        f.write("// Prints kText when the command line is only \"--help\" or \"-help\"\n"
                "// (any case); the program then exits 0.\n"
                "inline bool PrintIfAsked(int argc, char** argv) {\n"
                "    if (argc != 2 || (strcasecmp(argv[1], \"--help\") != 0 &&\n"
                "                      strcasecmp(argv[1], \"-help\") != 0))\n"
                "        return false;\n"
                "    std::fputs(kText, stdout);\n"
                "    return true;\n"
                "}\n} // namespace mvhelp\n")


if __name__ == "__main__":
    main(sys.argv)
