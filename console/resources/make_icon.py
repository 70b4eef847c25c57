#!/usr/bin/env python3
"""Draws the application icon (a tunnel arch with a signal passing through)
as PNG files at a few sizes, using only the standard library, so the icon can
be regenerated anywhere: python3 make_icon.py (writes icon-<size>.png here)."""
import math
import os
import struct
import zlib

SUPERSAMPLE = 4
BACKGROUND = (22, 86, 120)
ARCH = (236, 242, 246)
SIGNAL = (255, 183, 47)


def inside(x, y):
    """Colour at point (x, y) of the unit square, or None for transparent."""
    # Rounded square background.
    r = 0.18
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    # Signal: a horizontal band with an arrow head, running through the arch.
    if 0.47 <= y <= 0.59 and 0.12 <= x <= 0.70:
        return SIGNAL
    if 0.70 <= x <= 0.90 and abs(y - 0.53) <= 0.17 * (0.90 - x) / 0.20:
        return SIGNAL
    # Tunnel arch: a thick half ring standing on two legs.
    ax, ay = 0.5, 0.50
    d = math.hypot(x - ax, y - ay)
    if y <= ay and 0.24 <= d <= 0.36:
        return ARCH
    if ay <= y <= 0.84 and (0.14 <= x <= 0.26 or 0.74 <= x <= 0.86):
        return ARCH
    if 0.84 <= y <= 0.88 and 0.10 <= x <= 0.90:
        return ARCH
    return BACKGROUND


def render(size):
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = inside((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            covered = acc[3] // 255
            if covered:
                row += bytes([acc[0] // covered, acc[1] // covered, acc[2] // covered, acc[3] // (n * n)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(size), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for size in (16, 32, 64, 128):
        write_png(os.path.join(here, "icon-%d.png" % size), size)
