#!/usr/bin/python3
"""Picture quality of diagonix's fills beside libvips's interpolators.

Each photograph is cropped to even sides and put on the diagonal lattice by
the inverse of diagonix's mapping: frame pixel (r, col) takes upright pixel
(y, x) = (col + r + 5 - E, col - r + E - 1), so the true value of every point
between lattice points is known.  Every frame is turned by diagonix with each
fill and by `vips affine` with the bicubic, lbb and nohalo interpolators, set
so that every lattice point lands where diagonix puts it; the bench checks
that the lattice points agree exactly, then prints the PSNR over the filled
points three pixels in from the border, for each photograph and the mean, in
8-bit and, with the samples scaled to 16 bits, through --16-bit.

Usage: bench/quality.py BUILD [PHOTO ...]
       bench/quality.py BUILD --crop OUT.png PHOTO X Y SIZE
  (by default the colour photographs of Debian's python3-skimage and the
  upright photographs of ../shared/samples/ppm; bench/setup.sh installs
  what it needs)

With --crop it draws, side by side and four times enlarged, the square of
SIZE pixels at X, Y of the photograph, of the average fill, of the edge fill
and of lbb, into OUT.png.
"""
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np

SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data/"
PHOTOS = [SKIMAGE + n for n in ("astronaut.png", "chelsea.png", "coffee.png", "rocket.jpg",
                                "motorcycle_left.png", "hubble_deep_field.jpg", "ihc.png", "retina.jpg")]
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../shared/samples/ppm")
PEERS = ("bicubic", "lbb", "nohalo")
MARGIN = 3


def read_ppm(path):
    """A binary PPM as an array of rows of RGB samples; comment lines are skipped."""
    data = open(path, "rb").read()
    fields, i = [], 2
    while len(fields) < 3:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            i = data.index(b"\n", i) + 1
            continue
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        fields.append(int(data[i:j]))
        i = j
    w, h, v = fields
    kind = np.uint8 if v < 256 else ">u2"
    return np.frombuffer(data[i + 1:], kind, count=w * h * 3).reshape(h, w, 3).astype(np.int64), v


def write_ppm(path, a, v):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n%d\n" % (a.shape[1], a.shape[0], v))
        f.write(a.astype(np.uint8 if v < 256 else ">u2").tobytes())


def photograph(path, work):
    """The photograph, cropped to even sides, no sample 0 (a lit first row)."""
    ppm = os.path.join(work, "photo.ppm")
    subprocess.run(["vips", "copy", path, ppm], check=True)
    a, v = read_ppm(ppm)
    a = a[:a.shape[0] // 2 * 2, :a.shape[1] // 2 * 2]
    return np.maximum(a, 1) if v == 255 else None


def frame_of(truth):
    """The diagonal frame holding `truth` on its lattice, and E."""
    rr, width = truth.shape[:2]
    e = width // 2
    w = e + rr // 2 - 2  # so that 2 (w - s) - 4 = rr with s = e - 4
    frame = np.zeros((w, w, 3), truth.dtype)
    r, col = np.mgrid[0:w, 0:w]
    y, x = col + r + 5 - e, col - r + e - 1
    inside = (y >= 0) & (y < rr) & (x >= 0) & (x < width)
    frame[inside] = truth[y[inside], x[inside]]
    frame[0, :e - 4] = 0  # the first row: black, pixels e - 4 to e lit, black
    frame[0, e + 1:] = 0
    return frame, e


def masks(truth, e):
    """The lattice points that come from the frame, and the filled points
    scored, each away from the border and the corners no frame pixel reaches."""
    rr, width = truth.shape[:2]
    y, x = np.mgrid[0:rr, 0:width]
    inner = (y >= MARGIN) & (y < rr - MARGIN) & (x >= MARGIN) & (x < width - MARGIN)
    covered = (x + y >= 4 + 2 * MARGIN) & (y - x + 2 * e - 6 >= 2 * MARGIN)
    return inner & covered & ((x + y) % 2 == 0), inner & covered & ((x + y) % 2 == 1)


def psnr(out, truth, points, peak):
    d = (out[points] - truth[points]).astype(np.float64)
    return 10 * np.log10(peak * peak / np.mean(d * d))


def turned(build, path, work):
    """The photograph, and what the average fill, the edge fill and lbb make
    of its frame."""
    truth = photograph(path, work)
    frame, e = frame_of(truth)
    frame_path = os.path.join(work, "frame.ppm")
    write_ppm(frame_path, frame, 255)
    outs = [truth]
    for fill in ("average", "edge"):
        out_path = os.path.join(work, fill + ".ppm")
        subprocess.run([os.path.join(build, "diagonix"), "--fill=" + fill, "-o", out_path, frame_path], check=True)
        outs.append(read_ppm(out_path)[0])
    out_path = os.path.join(work, "lbb.ppm")
    subprocess.run(["vips", "affine", frame_path, out_path, "1 -1 1 1", "--odx", str(e - 1), "--ody", str(5 - e),
                    "--oarea", "0 0 %d %d" % (truth.shape[1], truth.shape[0]), "--interpolate", "lbb"], check=True)
    outs.append(read_ppm(out_path)[0])
    return outs


def crop(build, out_png, path, x, y, size, work):
    gap, scale = 4, 4
    panels = [a[y:y + size, x:x + size].repeat(scale, 0).repeat(scale, 1) for a in turned(build, path, work)]
    side = size * scale
    sheet = np.full((side, 4 * side + 3 * gap, 3), 255, np.int64)
    for i, p in enumerate(panels):
        sheet[:, i * (side + gap):i * (side + gap) + side] = p
    ppm = os.path.join(work, "crop.ppm")
    write_ppm(ppm, sheet, 255)
    subprocess.run(["vips", "copy", ppm, out_png], check=True)


def score(build, path, work, deep):
    truth = photograph(path, work)
    if truth is None or min(truth.shape[:2]) < 64:
        return None
    peak = 65535 if deep else 255
    if deep:
        truth = truth * 257
    frame, e = frame_of(truth)
    rr, width = truth.shape[:2]
    frame_path = os.path.join(work, "frame.ppm")
    write_ppm(frame_path, frame, peak)
    lattice, gaps = masks(truth, e)
    outs = []
    for fill in ("average", "edge"):
        out_path = os.path.join(work, fill + ".ppm")
        subprocess.run([os.path.join(build, "diagonix"), "--fill=" + fill, "-o", out_path, frame_path]
                       + (["--16-bit"] if deep else []), check=True)
        outs.append(read_ppm(out_path)[0])
    for peer in PEERS:
        out_path = os.path.join(work, peer + ".ppm")
        subprocess.run(["vips", "affine", frame_path, out_path, "1 -1 1 1", "--odx", str(e - 1), "--ody",
                        str(5 - e), "--oarea", "0 0 %d %d" % (width, rr), "--interpolate", peer], check=True)
        outs.append(read_ppm(out_path)[0])
    for name, out in zip(("average", "edge") + PEERS, outs):
        if out.shape != truth.shape or not np.array_equal(out[lattice], truth[lattice]):
            sys.exit("%s: the lattice points of %s differ from the photograph's" % (path, name))
    return [psnr(out, truth, gaps, peak) for out in outs]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    if sys.argv[2:3] == ["--crop"]:
        out_png, path, x, y, size = sys.argv[3], sys.argv[4], *map(int, sys.argv[5:8])
        with tempfile.TemporaryDirectory() as work:
            crop(build, out_png, path, x, y, size, work)
        return
    photos = sys.argv[2:] or PHOTOS + sorted(p for p in glob.glob(SAMPLES + "/*.ppm"))
    with tempfile.TemporaryDirectory() as work:
        for deep in (False, True):
            print("\n%s: PSNR in dB over the filled points" % ("16-bit, --16-bit" if deep else "8-bit"))
            print("%-32s %8s %8s %8s %8s %8s" % ("photograph", "average", "edge", *PEERS))
            rows = []
            for path in photos:
                row = score(build, path, work, deep)
                if row is None:
                    continue
                rows.append(row)
                best = max(row[2:])
                print("%-32s %8.2f %8.2f %8.2f %8.2f %8.2f%s" % (os.path.basename(path)[:32], *row,
                                                                 "" if row[1] >= row[3] else "  (edge below lbb)"))
            mean = np.mean(rows, axis=0)
            print("%-32s %8.2f %8.2f %8.2f %8.2f %8.2f" % ("mean", *mean))
            print("edge - best peer: %+.2f dB; edge at least lbb on %d of %d" %
                  (mean[1] - max(mean[2:]), sum(r[1] >= r[3] for r in rows), len(rows)))


if __name__ == "__main__":
    main()
