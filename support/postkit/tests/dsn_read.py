#!/usr/bin/python3
"""Reads a spooled notice (.MSG, transmission form) the way a mail client
would and prints what it found, one "path=value" line each (line breaks in
values shown as \\n): the outer headers, each part's type and defects, the
delivery-status blocks and the returned message."""
import email
import email.policy
import sys

raw = open(sys.argv[1], "rb").read()
assert raw.endswith(b"\r\n.\r\n"), "no end-of-data line"
lines = raw[:-3].split(b"\r\n")
text = b"\r\n".join(line[1:] if line.startswith(b".") else line for line in lines)
msg = email.message_from_bytes(text, policy=email.policy.compat32)


def put(path, value):
    print("%s=%s" % (path, str(value).replace("\r", "").replace("\n", "\\n")))


for name, value in msg.items():
    put("header." + name, value)
put("type", msg.get_content_type())
put("report-type", msg.get_param("report-type"))
put("boundary", msg.get_boundary())
put("defects", len(msg.defects))
parts = msg.get_payload() if msg.is_multipart() else []
put("parts", len(parts))
for i, part in enumerate(parts):
    kind = part.get_content_type()
    put("part%d.type" % i, kind)
    put("part%d.defects" % i, len(part.defects))
    if kind == "message/delivery-status":
        blocks = part.get_payload()
        put("part%d.blocks" % i, len(blocks))
        for j, block in enumerate(blocks):
            put("part%d.block%d.fields" % (i, j), ",".join(block.keys()))
            for name, value in block.items():
                put("part%d.block%d.%s" % (i, j, name), value)
    elif kind.startswith("message/"):
        inner = part.get_payload(0)
        for name, value in inner.items():
            put("part%d.header.%s" % (i, name), value)
        put("part%d.body" % i, inner.get_payload())
    else:
        put("part%d.text" % i, part.get_payload())
