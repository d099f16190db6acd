#!/usr/bin/env python3
"""Writes a pointer track in the format `velmora render --cursor-track` reads: DIR/cursor.json
and an arrow shape DIR/cursor-0.png. The pointer moves as a hand does, at 60 samples a second
with a little jitter: towards the first click and stops on it, then on to the second.
Usage: cursor_track.py DIR CLICK_MS,X,Y CLICK_MS,X,Y [START_X,START_Y]"""
import json
import math
import os
import random
import struct
import sys
import zlib

ARROW = [
    "X...........",
    "XX..........",
    "XOX.........",
    "XOOX........",
    "XOOOX.......",
    "XOOOOX......",
    "XOOOOOX.....",
    "XOOOOOOX....",
    "XOOOOOOOX...",
    "XOOOOOOOOX..",
    "XOOOOOOOOOX.",
    "XOOOOOOXXXXX",
    "XOOOXOOX....",
    "XOOXXOOX....",
    "XOX..XOOX...",
    "XX...XOOX...",
    "X.....XOOX..",
    "......XOOX..",
    ".......XX...",
]


def write_rgba_png(path, rows):
    width, height = len(rows[0]), len(rows)
    colours = {"X": (0, 0, 0, 255), "O": (255, 255, 255, 255), ".": (0, 0, 0, 0)}
    raw = b"".join(b"\x00" + b"".join(bytes(colours[c]) for c in row) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1]
    clicks = [tuple(float(v) for v in a.split(",")) for a in sys.argv[2:4]]
    start = tuple(float(v) for v in sys.argv[4].split(",")) if len(sys.argv) > 4 else (200.0, 560.0)
    os.makedirs(out, exist_ok=True)
    write_rgba_png(os.path.join(out, "cursor-0.png"), ARROW)
    random.seed(7)
    samples = []
    t, (x, y) = 0, start
    for (ct, cx, cy) in clicks:
        # Arrive 150 ms before the click on an eased curve, with a hand's jitter on the way.
        t0, t1 = t, int(ct) - 150
        x0, y0 = x, y
        bend = 0.25 * math.hypot(cx - x0, cy - y0)
        for ms in range(t0, t1 + 1, 16):
            p = (ms - t0) / max(1, t1 - t0)
            e = p * p * (3 - 2 * p)
            nx, ny = (cy - y0), -(cx - x0)
            norm = math.hypot(nx, ny) or 1
            off = math.sin(math.pi * e) * bend
            jitter = 0 if p >= 1 else 3
            x = x0 + (cx - x0) * e + nx / norm * off + random.uniform(-jitter, jitter)
            y = y0 + (cy - y0) * e + ny / norm * off + random.uniform(-jitter, jitter)
            samples.append({"t_ms": ms, "x": round(x), "y": round(y), "shape": 0})
        samples.append({"t_ms": t1 + 16, "x": round(cx), "y": round(cy), "shape": 0})
        x, y, t = cx, cy, int(ct) + 200
    track = {"format": "velmora-cursor", "version": 1,
             "shapes": [{"image": "cursor-0.png", "hot_x": 0, "hot_y": 0}], "samples": samples}
    with open(os.path.join(out, "cursor.json"), "w") as f:
        json.dump(track, f)


main()
