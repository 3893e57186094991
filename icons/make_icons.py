#!/usr/bin/env python3
"""Draws Farwick's icons: a rounded square holding a ">_" prompt mark.

Standard library only. Writes, next to this script:
  32x32.png, 128x128.png, 128x128@2x.png  application icon (green mark on a dark tile)
  icon.ico, icon.icns                     containers holding PNG renderings of the same
  tray.png                                32x32 tray glyph: black tile, mark cut out (transparent)

Shapes are signed distance fields, so every size is drawn directly (no scaling) with
one-pixel antialiasing: coverage = clamp(0.5 - distance, 0, 1).
"""
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

TILE = (0x33, 0x33, 0x33)
TILE_EDGE = (0x45, 0x45, 0x45)
MARK = (0x3E, 0xCF, 0x8E)


def sd_round_rect(x, y, cx, cy, half, radius):
    qx = abs(x - cx) - (half - radius)
    qy = abs(y - cy) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def sd_segment(x, y, ax, ay, bx, by, width):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * t, py - dy * t) - width / 2


def mark_segments(n):
    """The ">_" mark in pixel units of an n-pixel canvas: (ax, ay, bx, by) segments and stroke width."""
    s = n / 32.0
    w = 3.2 * s
    chevron_tip = (17.0 * s, 16.0 * s)
    return w, [
        (9.5 * s, 9.5 * s) + chevron_tip,
        chevron_tip + (9.5 * s, 22.5 * s),
        (18.5 * s, 22.5 * s, 23.5 * s, 22.5 * s),
    ]


def coverage(d):
    return max(0.0, min(1.0, 0.5 - d))


def render(n, tray):
    """RGBA rows (bytes) of an n x n rendering."""
    c = n / 2.0
    margin = 0.0 if tray else n * 0.06
    half = c - margin - (0.5 if tray else 0.0)
    radius = half * 0.36
    width, segs = mark_segments(n)
    if not tray:
        # The app tile leaves room around the mark.
        inner = (half / c)
        width *= inner
        segs = [tuple(c + (v - c) * inner for v in seg) for seg in segs]
    rows = []
    for j in range(n):
        row = bytearray()
        y = j + 0.5
        for i in range(n):
            x = i + 0.5
            d_tile = sd_round_rect(x, y, c, c, half, radius)
            tile = coverage(d_tile)
            if tile == 0.0:
                row += b"\0\0\0\0"
                continue
            d_mark = min(sd_segment(x, y, *s, width) for s in segs)
            mark = coverage(d_mark)
            if tray:
                a = tile * (1.0 - mark)
                row += bytes((0, 0, 0, round(a * 255)))
            else:
                edge = coverage(-d_tile - max(1.0, n / 128.0))  # 1 = inside the rim
                base = [TILE_EDGE[k] + (TILE[k] - TILE_EDGE[k]) * edge for k in range(3)]
                rgb = [base[k] + (MARK[k] - base[k]) * mark for k in range(3)]
                row += bytes((round(rgb[0]), round(rgb[1]), round(rgb[2]), round(tile * 255)))
        rows.append(bytes(row))
    return rows


def png(n, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """images: list of (size, png bytes); PNG-compressed entries (readable since Windows Vista)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


def icns(entries):
    """entries: list of (four-letter type, png bytes)."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    cache = {}

    def app_png(n):
        if n not in cache:
            cache[n] = png(n, render(n, tray=False))
        return cache[n]

    outputs = {
        "32x32.png": app_png(32),
        "128x128.png": app_png(128),
        "128x128@2x.png": app_png(256),
        "tray.png": png(32, render(32, tray=True)),
        "icon.ico": ico([(n, app_png(n)) for n in (16, 24, 32, 48, 64, 128, 256)]),
        "icon.icns": icns([
            (b"icp4", app_png(16)), (b"icp5", app_png(32)), (b"icp6", app_png(64)),
            (b"ic07", app_png(128)), (b"ic08", app_png(256)), (b"ic09", app_png(512)),
            (b"ic10", app_png(1024)), (b"ic11", app_png(32)), (b"ic12", app_png(64)),
            (b"ic13", app_png(256)), (b"ic14", app_png(512)),
        ]),
    }
    out_dir = sys.argv[1] if len(sys.argv) > 1 else HERE
    for name, data in outputs.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
