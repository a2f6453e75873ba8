#!/usr/bin/env python3
"""Draws the console's image strips 131.png (44 cells of 16x18) and 154.png
(41 cells of 48x48) with blue (0, 0, 255) as the transparent colour.
Run it again after changing a picture; the PNGs are committed."""
import struct
import sys
import zlib

BLUE = (0, 0, 255)

# Cell pictures: (shape, colour). Unlisted cells stay a plain document.
CELLS = {
    **{n: ("box", (200, 140, 60)) for n in range(0, 6)},      # mailbox plug-ins
    **{n: ("people", (60, 140, 200)) for n in range(6, 12)},  # mail-list plug-ins
    16: ("globe", (40, 120, 200)),
    17: ("folder", (230, 190, 60)),
    18: ("server", (40, 160, 60)),    # connected server
    19: ("server", (140, 140, 140)),  # not connected
    20: ("arrows", (120, 80, 180)),   # aliases
    21: ("arrows", (40, 120, 160)),   # routes
    23: ("folder", (230, 190, 60)),
    24: ("openfolder", (240, 200, 80)),
    25: ("log", (80, 80, 160)),
    26: ("log", (80, 130, 80)),
    27: ("flags", (200, 60, 60)),
    28: ("clock", (60, 60, 140)),
    29: ("clock", (60, 140, 60)),
    30: ("clock", (140, 60, 60)),
    31: ("lock", (200, 160, 40)),
    32: ("gauge", (60, 160, 160)),
    33: ("folder", (120, 160, 220)),
    34: ("globe", (220, 150, 40)),    # default domain
    35: ("globe", (240, 180, 70)),
    36: ("clock", (160, 100, 40)),    # expiry
    37: ("gear", (110, 110, 110)),
    38: ("key", (190, 150, 30)),
    41: ("gear", (60, 120, 60)),      # agents
    42: ("doc", (90, 90, 200)),       # domain properties
    43: ("box", (90, 160, 90)),       # quick mailbox
}


def inside(shape, x, y, w, h):
    fx, fy = x / w, y / h
    cx, cy = fx - 0.5, fy - 0.5
    if shape in ("folder", "openfolder"):
        tab = fy < 0.35 and 0.1 < fx < 0.45 and fy > 0.2
        body = 0.1 < fx < 0.9 and 0.3 < fy < 0.85
        if shape == "openfolder":
            body = body and fx - 0.1 > (fy - 0.3) * 0.3
        return tab or body
    if shape == "server":
        return 0.25 < fx < 0.75 and 0.1 < fy < 0.9 and not (0.3 < fx < 0.7 and 0.45 < fy < 0.5)
    if shape in ("globe", "gauge", "clock", "gear"):
        r = cx * cx + cy * cy
        if shape == "clock":
            return r < 0.16 and not (r < 0.1 and (abs(cx) < 0.04 or abs(cy) < 0.04) and cx >= -0.04 and cy <= 0.04)
        if shape == "gear":
            return r < 0.16 and not r < 0.03
        return r < 0.16
    if shape == "box":
        return 0.15 < fx < 0.85 and 0.25 < fy < 0.85
    if shape == "people":
        return (cx + 0.15) ** 2 + (cy + 0.15) ** 2 < 0.02 or (cx - 0.15) ** 2 + (cy + 0.15) ** 2 < 0.02 or 0.15 < fx < 0.85 and 0.55 < fy < 0.85
    if shape == "arrows":
        return abs(cy) < 0.08 and 0.1 < fx < 0.9 or abs(cy) < 0.3 - abs(fx - 0.75) and fx > 0.6
    if shape == "log":
        return 0.2 < fx < 0.8 and 0.1 < fy < 0.9 and not (int(fy * 10) % 2 == 0 and 0.3 < fx < 0.7)
    if shape == "flags":
        return 0.2 < fx < 0.28 and 0.1 < fy < 0.9 or 0.28 <= fx < 0.8 and 0.1 < fy < 0.45
    if shape == "lock":
        return 0.2 < fx < 0.8 and 0.45 < fy < 0.9 or 0.05 < cx * cx + (fy - 0.4) ** 2 < 0.07 and fy < 0.45
    if shape == "key":
        return (fx - 0.3) ** 2 + cy * cy < 0.04 or 0.3 < fx < 0.9 and abs(cy) < 0.06
    return 0.2 < fx < 0.8 and 0.1 < fy < 0.9  # doc


def strip(cells, w, h):
    rows = []
    for y in range(h):
        row = bytearray([0])
        for n in range(cells):
            shape, colour = CELLS.get(n, ("doc", (230, 230, 230)))
            for x in range(w):
                edge = not inside(shape, x, y, w, h)
                px = BLUE if edge else colour
                # a darker outline where the shape meets the background
                if not edge and any(not inside(shape, x + dx, y + dy, w, h)
                                    for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))):
                    px = tuple(c // 2 for c in colour)
                row += bytes(px)
        rows.append(bytes(row))
    return rows


def write_png(path, width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 9)))
        f.write(chunk(b"IEND", b""))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    small = strip(44, 16, 18)
    small = [r + bytes(BLUE) * 2 for r in small]  # 706 pixels wide
    write_png(folder + "/131.png", 706, 18, small)
    large = strip(41, 48, 48)
    large = [r + bytes(BLUE) * 2 for r in large]  # 1970 pixels wide
    write_png(folder + "/154.png", 1970, 48, large)


if __name__ == "__main__":
    main()
