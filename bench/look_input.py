#!/usr/bin/env python3
"""Writes a folder of PNG frames that look like a dark editor window: a title bar, lines of
"text" (coloured bars) and two buttons. Used by look_sheet.sh; no tools beyond Python."""
import os
import struct
import sys
import zlib


def write_png(path, width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def screen(width, height):
    bg = bytes((13, 17, 23))
    rows = [bytearray(bg * width) for _ in range(height)]

    def fill(x0, y0, x1, y1, rgb):
        for y in range(max(y0, 0), min(y1, height)):
            rows[y][x0 * 3:x1 * 3] = bytes(rgb) * (x1 - x0)
    fill(0, 0, width, 36, (33, 38, 45))
    for i, c in enumerate(((255, 95, 86), (255, 189, 46), (39, 201, 63))):
        fill(16 + i * 24, 12, 28 + i * 24, 24, c)
    palette = ((201, 209, 217), (121, 192, 255), (255, 123, 114), (165, 214, 255), (126, 231, 135))
    y = 64
    line = 0
    while y + 14 < height - 40:
        x = 40 + (line % 4) * 24
        for word in range(2 + (line * 7) % 6):
            w = 30 + ((line * 13 + word * 29) % 90)
            if x + w > width - 40:
                break
            fill(x, y, x + w, y + 12, palette[(line + word) % len(palette)])
            x += w + 14
        y += 26
        line += 1
    fill(width - 360, height - 120, width - 220, height - 70, (35, 134, 54))
    fill(width - 200, height - 120, width - 60, height - 70, (31, 111, 235))
    return [bytes(r) for r in rows]


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    width, height = (int(v) for v in (sys.argv[3] if len(sys.argv) > 3 else "1280x720").split("x"))
    os.makedirs(folder, exist_ok=True)
    rows = screen(width, height)
    first = os.path.join(folder, "f0000.png")
    write_png(first, width, height, rows)
    data = open(first, "rb").read()
    for i in range(1, count):
        with open(os.path.join(folder, "f%04d.png" % i), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
