#!/usr/bin/env python3
"""Writes the starting corpora for fuzzing into DIR/diagonix, DIR/diagonix-16bit
and DIR/tailsnip.

Usage: fuzz/make_seeds.py DIR [SAMPLES]

diagonix gets small frames: the six-by-six frame worked out by hand, frames
made from a picture by the inverse of the turn, and headers at the edges of
what is accepted; diagonix-16bit gets the same with two-byte samples.
tailsnip gets CRW files just above the size below which no
heap end is searched for, in both byte orders, with and without trailing
bytes, plus the small real and malformed CRW files from SAMPLES when given.
"""

import os
import random
import shutil
import struct
import sys


def grey(values):
    return b"".join(bytes([v]) * 3 for v in values)


def worked_example():
    px = grey([0, 0, 13, 14, 15, 16])
    for r in range(1, 6):
        px += grey([10 * (r + 1) + c + 1 for c in range(6)])
    return px


def frame_of(e, rows, seed, sample_bytes=1):
    """A frame holding the lattice positions of a random picture of 2e x rows."""
    rng = random.Random(seed)
    side = e + rows // 2 - 1
    px = 3 * sample_bytes
    frame = bytearray(px * side * side)
    for y in range(rows):
        for x in range(y % 2, 2 * e, 2):
            col, r = (x + y) // 2 - 2, (y - x) // 2 + e - 3
            if 0 <= col < side and 0 <= r < side and not (r == 0 and col < e - 3):
                frame[px * (r * side + col):px * (r * side + col) + px] = bytes(rng.randint(1, 255) for _ in range(px))
    return side, bytes(frame)


def diagonix_seeds():
    ex = worked_example()
    seeds = {
        "example": b"P6 6 6 255\n" + ex,
        "example-crlf": b"P6\r\n6 6\r\n255\r\n" + ex,
        "example-cut": b"P6 6 6 255\n" + ex[:45],
        "wide-by-one": b"P6 6 5 255\n" + ex,
        "depth": b"P6 6 6 256\n" + ex,
        "negative": b"P6 -4 -3 255\n" + ex,
        "last-pixel-lit": b"P6 5 5 255\n" + bytes(12) + b"\x09\x09\x09" + bytes(60),
        "no-rows": b"P6 6 6 7\n" + bytes(12) + b"\x01" * 6 + b"\x05" * 90,
    }
    for e, rows, seed in ((8, 16, 1), (12, 30, 2), (20, 14, 3)):
        side, frame = frame_of(e, rows, seed)
        seeds[f"frame-{2 * e}x{rows}"] = b"P6\n%d %d\n255\n" % (side, side) + frame
    return seeds


def diagonix_16bit_seeds():
    ex = b"".join(bytes([0, b]) for b in worked_example())
    seeds = {
        "example": b"P6 6 6 65535\n" + ex,
        "example-cut": b"P6 6 6 256\n" + ex[:90],
        "depth-65536": b"P6 6 6 65536\n" + ex,
        "low-byte-lit": b"P6 6 6 1000\n" + bytes(29) + b"\x01" + bytes(6) + b"\x03" * 180,
        "one-byte": b"P6 6 6 255\n" + worked_example(),
    }
    for e, rows, seed in ((8, 16, 4), (12, 30, 5)):
        side, frame = frame_of(e, rows, seed, 2)
        seeds[f"frame-{2 * e}x{rows}"] = b"P6\n%d %d\n65535\n" % (side, side) + frame
    return seeds


def crw(size, heap_end, k=3, little=True, trailer=b"\xff"):
    order = "<" if little else ">"
    w = heap_end - 32 - 10 * k
    head = (b"II" if little else b"MM") + struct.pack(order + "I", 26) + b"HEAPCCDR" + b"\x01\x00\x02\x00" + bytes(8)
    body = bytearray(heap_end)
    body[:26] = head
    body[26 + w:28 + w] = struct.pack(order + "H", k)
    body[heap_end - 4:heap_end] = struct.pack(order + "I", w)
    return bytes(body) + (trailer * (size - heap_end))[:size - heap_end]


def tailsnip_seeds(samples):
    floor = 655360
    seeds = {
        "heap-at-end-le": crw(floor + 640, floor + 640),
        "heap-at-end-be": crw(floor + 640, floor + 640, 2, False),
        "trailer-le": crw(floor + 4000, floor + 700, 8),
        "trailer-be": crw(floor + 4000, floor + 700, 5, False, b"junk"),
        "first-position": crw(floor + 1, floor + 1, 4),
        "at-floor": crw(floor, floor),
    }
    if samples:
        for sub in ("crw", "crw-malformed"):
            folder = os.path.join(samples, sub)
            for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and os.path.getsize(path) < 1 << 20:
                    with open(path, "rb") as f:
                        seeds["sample-" + name] = f.read()
    return seeds


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    samples = sys.argv[2] if len(sys.argv) > 2 else None
    for target, seeds in (("diagonix", diagonix_seeds()), ("diagonix-16bit", diagonix_16bit_seeds()),
                          ("tailsnip", tailsnip_seeds(samples))):
        folder = os.path.join(out, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
