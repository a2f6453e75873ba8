#!/usr/bin/env python3
"""Writes the numbered help pages (NNNN.htm) from pages.txt.

usage: make_help.py PAGES_TXT OUTPUT_FOLDER

pages.txt holds every page in a small plain-text form:
  @@ Section          starts a group of pages in the index (page 0000)
  @NNNN Title         starts the page of help topic NNNN
  ## Heading          a heading inside a page
  - Control | text    one entry of the page's list of controls
  (other lines)       text; a blank line ends a paragraph
Inside text, `Name` is a setting's name and [NNNN] a link to that page.
The page 0000 (Help Topics) lists every other page by section. Every
.htm file of the output folder that no page names is removed, so the
folder holds exactly the pages of pages.txt.
"""
import html
import os
import re
import sys

STYLE = ("body{font-family:sans-serif;max-width:46em;margin:1em auto;padding:0 1em;"
         "line-height:1.4}dt{font-weight:bold;margin-top:.5em}dd{margin-left:1.5em}"
         "code{font-size:95%}p.nav{margin-top:2em;border-top:1px solid #ccc;padding-top:.5em}")


class Page:
    def __init__(self, topic, title, section, line):
        self.topic, self.title, self.section, self.line = topic, title, section, line
        self.blocks = []  # ("p", text) ("h2", text) ("dl", [(term, text)])


def fail(message):
    sys.stderr.write("make_help.py: %s\n" % message)
    sys.exit(1)


def parse(path):
    pages, section, page, paragraph = [], "", None, []

    def flush():
        if paragraph and page is not None:
            page.blocks.append(("p", " ".join(paragraph)))
        paragraph.clear()

    with open(path, encoding="utf-8") as source:
        for number, raw in enumerate(source, 1):
            line = raw.strip()
            if line.startswith("@@"):
                flush()
                section = line[2:].strip()
            elif line.startswith("@"):
                flush()
                match = re.fullmatch(r"@(\d+)\s+(.+)", line)
                if not match:
                    fail("%s:%d: a page starts with @NUMBER and its title" % (path, number))
                page = Page(int(match.group(1)), match.group(2), section, number)
                pages.append(page)
            elif page is None:
                if line and not line.startswith("#"):
                    fail("%s:%d: text before the first page" % (path, number))
            elif line.startswith("## "):
                flush()
                page.blocks.append(("h2", line[3:]))
            elif line.startswith("- "):
                flush()
                term, bar, text = line[2:].partition(" | ")
                if not bar:
                    fail("%s:%d: a control entry is '- Control | text'" % (path, number))
                if page.blocks and page.blocks[-1][0] == "dl":
                    page.blocks[-1][1].append((term, text))
                else:
                    page.blocks.append(("dl", [(term, text)]))
            elif not line:
                flush()
            else:
                paragraph.append(line)
    flush()
    return pages


def file_name(topic):
    return "%04d.htm" % topic


def inline(text, titles, page):
    out = html.escape(text, quote=False)
    out = re.sub(r"`([^`]+)`", r"<code>\1</code>", out)

    def link(match):
        topic = int(match.group(1))
        if topic not in titles:
            fail("page %d links to %d, which has no page" % (page.topic, topic))
        return '<a href="%s">%s</a>' % (file_name(topic), html.escape(titles[topic]))

    return re.sub(r"\[(\d+)\]", link, out)


def render(page, titles, index_html=""):
    body = ["<h1>%s</h1>" % html.escape(page.title)]
    for kind, content in page.blocks:
        if kind == "p":
            body.append("<p>%s</p>" % inline(content, titles, page))
        elif kind == "h2":
            body.append("<h2>%s</h2>" % inline(content, titles, page))
        else:
            body.append("<dl>")
            for term, text in content:
                body.append("<dt>%s</dt><dd>%s</dd>" % (inline(term, titles, page),
                                                       inline(text, titles, page)))
            body.append("</dl>")
    if index_html:
        body.append(index_html)
    else:
        body.append('<p class="nav"><a href="%s">Help Topics</a></p>' % file_name(0))
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>Mervane Help: %s</title>\n<style>%s</style>\n</head>\n<body>\n%s\n"
            "</body>\n</html>\n" % (html.escape(page.title), STYLE, "\n".join(body)))


def index_of(pages):
    parts, section = [], None
    for page in pages:
        if page.topic == 0:
            continue
        if page.section != section:
            if section is not None:
                parts.append("</ul>")
            section = page.section
            parts.append("<h2>%s</h2>\n<ul>" % html.escape(section or "Other pages"))
        parts.append('<li><a href="%s">%s</a></li>' % (file_name(page.topic),
                                                       html.escape(page.title)))
    if section is not None:
        parts.append("</ul>")
    return "\n".join(parts)


def main(argv):
    if len(argv) != 3:
        fail("usage: make_help.py PAGES_TXT OUTPUT_FOLDER")
    pages = parse(argv[1])
    titles = {}
    for page in pages:
        if page.topic in titles:
            fail("%s:%d: topic %d has a page already" % (argv[1], page.line, page.topic))
        if not page.blocks:
            fail("%s:%d: the page of topic %d is empty" % (argv[1], page.line, page.topic))
        titles[page.topic] = page.title
    if 0 not in titles:
        fail("no page 0 (Help Topics)")
    os.makedirs(argv[2], exist_ok=True)
    wanted = {file_name(page.topic) for page in pages}
    for name in os.listdir(argv[2]):
        if name.endswith(".htm") and name not in wanted:
            os.unlink(os.path.join(argv[2], name))
    for page in pages:
        text = render(page, titles, index_of(pages) if page.topic == 0 else "")
        target = os.path.join(argv[2], file_name(page.topic))
        with open(target + ".tmp", "w", encoding="utf-8") as out:
            out.write(text)
        os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main(sys.argv)
