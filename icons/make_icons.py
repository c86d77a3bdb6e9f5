#!/usr/bin/env python3
"""Draws the program's mark and writes the icon files of this folder.

The mark: a field of #0070D1 with a white, anti-aliased rounded-square outline about two pixels
wide (at 32 x 32) whose outer edge runs from pixel 7 to pixel 24; the inside stays blue. Every size
is drawn from the same shape, scaled, with 8 x 8 supersampling per pixel.

Run from anywhere: python3 icons/make_icons.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
BLUE = (0x00, 0x70, 0xD1)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 8


def outline_coverage(x, y, size):
    """Share of pixel (x, y) covered by the outline, in the 32-unit design grid."""
    scale = 32.0 / size
    half, radius, stroke, center = 9.0, 4.0, 2.0, 16.0
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            px = (x + (sx + 0.5) / SAMPLES) * scale - center
            py = (y + (sy + 0.5) / SAMPLES) * scale - center
            qx, qy = abs(px) - (half - radius), abs(py) - (half - radius)
            outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
            distance = outside + min(max(qx, qy), 0.0) - radius
            if -stroke <= distance <= 0.0:
                hits += 1
    return hits / (SAMPLES * SAMPLES)


def draw(size):
    """RGBA bytes, top row first, fully opaque."""
    out = bytearray()
    for y in range(size):
        for x in range(size):
            a = outline_coverage(x, y, size)
            out += bytes(round(b + (w - b) * a) for b, w in zip(BLUE, WHITE)) + b"\xff"
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def ico(images):
    """An icon file whose images are stored as PNG, in the given order."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        edge = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    pixels = {size: draw(size) for size in (16, 24, 32, 48, 64, 128, 256)}
    pngs = {size: png(size, rgba) for size, rgba in pixels.items()}
    write("32x32.png", pngs[32])
    write("128x128.png", pngs[128])
    write("128x128@2x.png", pngs[256])
    write("icon.ico", ico([(s, pngs[s]) for s in (32, 16, 24, 48, 64, 256)]))
    write("32x32.rgba", pixels[32])  # the window icon, compiled into the program


if __name__ == "__main__":
    main()
