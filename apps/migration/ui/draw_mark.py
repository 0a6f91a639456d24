"""Draws the page's own mark for the Google sign-in button: a four-coloured ring with a bar,
written as a 64 x 64 RGBA PNG (4 x 4 supersampled). Run: python3 draw_mark.py OUT.png"""

import math
import struct
import sys
import zlib

SIZE, SUB = 64, 4
CX = CY = SIZE / 2
OUTER, INNER, BAR = 27.0, 16.5, 5.0
COLOURS = {"red": (224, 71, 58), "yellow": (240, 183, 28), "green": (58, 154, 85), "blue": (63, 127, 232)}


def colour_at(x, y):
    dx, dy = x - CX, CY - y
    r = math.hypot(dx, dy)
    if 0 <= dx <= OUTER and abs(dy) <= BAR / 2 and r <= OUTER:
        return COLOURS["blue"]
    if not INNER <= r <= OUTER:
        return None
    angle = math.degrees(math.atan2(dy, dx)) % 360
    if angle < 40:
        return None
    if angle < 145:
        return COLOURS["red"]
    if angle < 215:
        return COLOURS["yellow"]
    if angle < 305:
        return COLOURS["green"]
    return COLOURS["blue"]


def main():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SUB):
                for sx in range(SUB):
                    c = colour_at(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            row += bytes([acc[0] // n, acc[1] // n, acc[2] // n, n * 255 // (SUB * SUB)] if n else [0, 0, 0, 0])
        rows.append(bytes(row))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
