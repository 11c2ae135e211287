#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The page's icons, drawn from one design: a square wave of eight bits on a
blue tile. Writes icon.svg, the PNGs a phone asks for (180, 192 and 512
pixels) and a maskable 512-pixel PNG whose wave stays in the safe centre.

    make_icons.py FOLDER
"""
import struct
import sys
import zlib
from pathlib import Path

TILE = (0x1C, 0x55, 0x96)
WAVE = (0xFF, 0xFF, 0xFF)
BITS = "10110010"
CORNER = 0.18  # corner radius, of the side


def wave(inset):
    """The wave's strokes as (x0, y0, x1, y1) rectangles in 0..1, inside a
    margin of inset."""
    left, right = inset + 0.1 * (1 - 2 * inset), 1 - inset - 0.1 * (1 - 2 * inset)
    high, low = 0.5 - 0.17 * (1 - 2 * inset), 0.5 + 0.17 * (1 - 2 * inset)
    half = 0.024 * (1 - 2 * inset)
    step = (right - left) / len(BITS)
    strokes, level = [], None
    for i, bit in enumerate(BITS):
        y = high if bit == "1" else low
        x0, x1 = left + i * step, left + (i + 1) * step
        strokes.append((x0 - half, y - half, x1 + half, y + half))
        if level is not None and level != y:
            strokes.append((x0 - half, min(y, level) - half, x0 + half, max(y, level) + half))
        level = y
    return strokes


def svg():
    strokes = "".join(
        f'<rect x="{x0:.4f}" y="{y0:.4f}" width="{x1 - x0:.4f}" height="{y1 - y0:.4f}"/>'
        for x0, y0, x1, y1 in wave(0))
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1">'
            f'<rect width="1" height="1" rx="{CORNER}" fill="#{bytes(TILE).hex()}"/>'
            f'<g fill="#{bytes(WAVE).hex()}">{strokes}</g></svg>\n')


def png(size, maskable):
    """An RGBA PNG of the icon, each pixel the mean of 4 x 4 points."""
    n = 4 * size
    strokes = [tuple(round(v * n) for v in s) for s in wave(0.1 if maskable else 0)]
    radius = 0 if maskable else CORNER * n
    rows = []
    for y in range(size):
        # Per point: 0 outside the tile, 1 on the tile, 2 on the wave.
        sums_tile, sums_wave = [0] * size, [0] * size
        for sy in range(4 * y, 4 * y + 4):
            row = bytearray(n)
            dy = max(radius - sy - 0.5, sy + 0.5 - (n - radius), 0)
            inset = radius - (radius * radius - dy * dy) ** 0.5 if dy else 0
            row[round(inset):n - round(inset)] = b"\1" * (n - 2 * round(inset))
            for x0, y0, x1, y1 in strokes:
                if y0 <= sy < y1:
                    row[x0:x1] = b"\2" * (x1 - x0)
            for x in range(size):
                cell = row[4 * x:4 * x + 4]
                sums_tile[x] += cell.count(1)
                sums_wave[x] += cell.count(2)
        line = bytearray([0])
        for x in range(size):
            tile, on_wave = sums_tile[x], sums_wave[x]
            cover = tile + on_wave
            if cover == 0:
                line += b"\0\0\0\0"
                continue
            rgb = [(t * tile + w * on_wave) // cover for t, w in zip(TILE, WAVE)]
            line += bytes(rgb + [255 * cover // 16])
        rows.append(bytes(line))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main():
    folder = Path(sys.argv[1])
    (folder / "icon.svg").write_text(svg())
    for size in (180, 192, 512):
        (folder / f"icon-{size}.png").write_bytes(png(size, False))
    (folder / "icon-maskable-512.png").write_bytes(png(512, True))


if __name__ == "__main__":
    main()
