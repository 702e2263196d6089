#!/usr/bin/env python3
"""Turns an upright P6 picture into the diagonal frame that diagonix reads.

Usage: examples/make_frame.py PICTURE.ppm FRAME.ppm

The picture is cut to an even width 2E and an even height R.  Each of its
lattice positions (x + y even) is placed at frame row r = (y - x) / 2 + E - 3,
column col = (x + y) / 2 - 2, in a square frame of E + R / 2 - 1 pixels a
side: the inverse of the mapping diagonix applies.  Gap positions are not
stored; diagonix fills them in again from their neighbours.  The frame's first
row is lit from column E - 3 to E, so that diagonix measures the picture's
size there; lattice positions that fall outside the frame stay out.
"""

import sys


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while pos < len(data) and not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P6" or int(fields[3]) != 255:
        sys.exit(f"{path}: not an 8-bit P6 picture without comments")
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos + 1:pos + 1 + 3 * w * h]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    pw, ph, pixels = read_ppm(sys.argv[1])
    e, rows = pw // 2, ph - ph % 2
    side = e + rows // 2 - 1
    frame = bytearray(3 * side * side)
    for y in range(rows):
        for x in range(y % 2, 2 * e, 2):
            col, r = (x + y) // 2 - 2, (y - x) // 2 + e - 3
            if not (0 <= col < side and 0 <= r < side) or (r == 0 and col < e - 3):
                continue
            p = pixels[3 * (y * pw + x):3 * (y * pw + x) + 3]
            if r == 0 and p == b"\0\0\0":
                p = b"\1\1\1"  # the first row's lit span must not hold black
            frame[3 * (r * side + col):3 * (r * side + col) + 3] = p
    with open(sys.argv[2], "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (side, side))
        f.write(frame)


if __name__ == "__main__":
    main()
