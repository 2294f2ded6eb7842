#!/usr/bin/env python3
"""Draws the Lumetto mark: a rounded violet-to-amber tile with three
sound-wave bars and a spark. Pure standard library.

    draw_logo.py [PATH [SIZE]]   one square picture, SIZE pixels wide
                                 (default app/Assets/app-logo.png at 256)
    draw_logo.py --icons DIR     the desktop icons at the usual sizes:
                                 DIR/NxN/apps/io.lumetto.Lumetto.png

The mark is laid out on a 256-unit square and drawn at any size from that
geometry, not scaled from pixels, so every icon size has crisp edges."""
import math
import os
import struct
import sys
import zlib

UNITS = 256
ICON_NAME = "io.lumetto.Lumetto"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def lerp(a, b, t):
    return a + (b - a) * t


def coverage(distance_inside, scale):
    # A one-pixel soft edge, whatever the size.
    return max(0.0, min(1.0, distance_inside * scale + 0.5))


def tile_alpha(u, v, scale, radius=56, margin=8):
    # Coverage of a rounded square.
    cu = min(max(u, margin + radius), UNITS - margin - radius)
    cv = min(max(v, margin + radius), UNITS - margin - radius)
    return coverage(radius - math.hypot(u - cu, v - cv), scale)


def bar_cover(u, v, cu, half_height, scale, half_width=11):
    dv = max(0.0, abs(v - 140) - (half_height - half_width))
    return coverage(half_width - math.hypot(u - cu, dv), scale)


def pixel(x, y, scale):
    # The pixel's centre in layout units.
    u, v = (x + 0.5) / scale, (y + 0.5) / scale
    a = tile_alpha(u, v, scale)
    if a <= 0:
        return (0, 0, 0, 0)
    t = (u + v - 1) / (2 * UNITS)
    r, g, b = lerp(92, 255, t), lerp(46, 166, t), lerp(222, 72, t)
    white = 0.0
    for cu, hh in ((88, 46), (128, 74), (168, 34)):
        white = max(white, bar_cover(u, v, cu, hh, scale))
    # a four-pointed spark at the top right
    su, sv = u - 186, v - 70
    spark = max(0.0, min(1.0, 1.2 - (abs(su) ** 0.5 + abs(sv) ** 0.5) / 4.2 * 1.0))
    white = max(white, spark)
    r, g, b = lerp(r, 255, white), lerp(g, 255, white), lerp(b, 255, white)
    return (int(r), int(g), int(b), int(255 * a))


def png(path, size=UNITS):
    scale = size / UNITS
    rows = bytearray()
    for y in range(size):
        rows.append(0)
        for x in range(size):
            rows.extend(pixel(x, y, scale))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(data)


def icons(folder):
    for size in ICON_SIZES:
        apps = os.path.join(folder, f"{size}x{size}", "apps")
        os.makedirs(apps, exist_ok=True)
        png(os.path.join(apps, ICON_NAME + ".png"), size)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--icons":
        icons(sys.argv[2])
    else:
        png(sys.argv[1] if len(sys.argv) > 1 else "app/Assets/app-logo.png",
            int(sys.argv[2]) if len(sys.argv) > 2 else UNITS)
