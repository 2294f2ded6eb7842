#!/usr/bin/env python3
"""Draws app/Assets/app-logo.png: a rounded violet-to-amber tile with three
sound-wave bars and a spark, the Lumetto mark. Pure standard library."""
import math
import struct
import sys
import zlib

W, H = 256, 256


def lerp(a, b, t):
    return a + (b - a) * t


def tile_alpha(x, y, radius=56, margin=8):
    # Coverage of a rounded square, with a one-pixel soft edge.
    cx = min(max(x, margin + radius), W - margin - radius)
    cy = min(max(y, margin + radius), H - margin - radius)
    d = math.hypot(x - cx, y - cy)
    return max(0.0, min(1.0, radius - d + 0.5))


def bar_cover(x, y, cx, half_height, half_width=11):
    dy = max(0.0, abs(y - 140) - (half_height - half_width))
    d = math.hypot(x - cx, dy)
    return max(0.0, min(1.0, half_width - d + 0.5))


def pixel(x, y):
    a = tile_alpha(x + 0.5, y + 0.5)
    if a <= 0:
        return (0, 0, 0, 0)
    t = (x + y) / (W + H)
    r, g, b = lerp(92, 255, t), lerp(46, 166, t), lerp(222, 72, t)
    white = 0.0
    for cx, hh in ((88, 46), (128, 74), (168, 34)):
        white = max(white, bar_cover(x + 0.5, y + 0.5, cx, hh))
    # a four-pointed spark at the top right
    sx, sy = x + 0.5 - 186, y + 0.5 - 70
    spark = max(0.0, min(1.0, 1.2 - (abs(sx) ** 0.5 + abs(sy) ** 0.5) / 4.2 * 1.0))
    white = max(white, spark)
    r, g, b = lerp(r, 255, white), lerp(g, 255, white), lerp(b, 255, white)
    return (int(r), int(g), int(b), int(255 * a))


def png(path):
    rows = bytearray()
    for y in range(H):
        rows.append(0)
        for x in range(W):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(data)


if __name__ == "__main__":
    png(sys.argv[1] if len(sys.argv) > 1 else "app/Assets/app-logo.png")
