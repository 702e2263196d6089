#!/usr/bin/env python3
"""Times diagonix and tailsnip against cat and cp on the same bytes.

Usage: bench/bench.py BUILD_DIR [RUNS] [diagonix|tailsnip ...]

Generates its inputs in bench/out/, runs each command RUNS times (default 7),
alternating with its baseline so that both see the same machine, and prints
the median wall time, the throughput, the peak resident memory and the ratio
of the medians.
"""

import os
import random
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")


def run(argv, stdin=None, stdout=None):
    """Runs argv under /usr/bin/time, which reports the peak resident memory
    of the program itself; returns (wall seconds, peak RSS in bytes, exit
    status).  Standard error is dropped."""
    report = os.path.join(OUT, "time.txt")
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(os.open(stdin or os.devnull, os.O_RDONLY), 0)
            if stdout:
                os.dup2(os.open(stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 1)
            os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
            os.execv("/usr/bin/time", ["time", "-f", "%M", "-o", report] + argv)
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)
    wall = time.perf_counter() - start
    with open(report) as f:
        peak = int(f.read().split()[-1]) * 1024
    return wall, peak, os.waitstatus_to_exitcode(status)


def compare(name, size, ours, base, runs, prepare=lambda: None):
    """Runs ours() and base() alternately, each after prepare(); prints the
    medians and their ratio."""
    times, rss, btimes = [], [], []
    for _ in range(runs):
        for fn, t in ((ours, times), (base, btimes)):
            prepare()
            wall, peak, status = fn()
            if status != 0:
                sys.exit(f"{name}: exit status {status}")
            t.append(wall)
            if fn is ours:
                rss.append(peak)
    mo, mb = statistics.median(times), statistics.median(btimes)
    mib = 1 << 20
    print(f"{name:34} {mo * 1000:8.1f} ms {size / mo / 1e6:8.0f} MB/s  peak {max(rss) / mib:7.1f} MiB"
          f" | baseline {mb * 1000:8.1f} ms {size / mb / 1e6:8.0f} MB/s | ratio {mo / mb:5.2f}")
    return mo / mb, max(rss)


def make_frame(path, w, s, e):
    """A w x w frame whose first row is lit from column s to column e."""
    if os.path.exists(path) and os.path.getsize(path) > 3 * w * w:
        return
    rng = random.Random(w)
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, w))
        first = bytearray(3 * w)
        first[3 * s:3 * (e + 1)] = b"\x80" * (3 * (e - s + 1))
        f.write(first)
        block = rng.randbytes(3 * w * 64)
        for r in range(1, w, 64):
            f.write(block[:3 * w * min(64, w - r)])


def make_crw(path, heap_end, trailer):
    """A little-endian CRW whose root heap ends at heap_end, then trailer bytes."""
    if os.path.exists(path) and os.path.getsize(path) == heap_end + trailer:
        return
    k = 3
    dir_offset = heap_end - 26 - 2 - 10 * k - 4
    with open(path, "wb") as f:
        f.write(b"II" + struct.pack("<I", 26) + b"HEAPCCDR" + b"\x01\x00\x02\x00" + bytes(8))
        chunk = random.Random(heap_end).randbytes(1 << 20)
        left = dir_offset
        while left:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n
        f.write(struct.pack("<H", k) + bytes(10 * k) + struct.pack("<I", dir_offset))
        f.write(b"\xff" * trailer)


def bench_diagonix(build, runs):
    prog = os.path.join(build, "diagonix")
    result = os.path.join(OUT, "result.ppm")
    for w, s, e in ((4000, 2395, 2400), (8000, 4795, 4800)):
        frame = os.path.join(OUT, f"frame{w}.ppm")
        make_frame(frame, w, s, e)
        rows, width = 2 * (w - s) - 4, 2 * e
        ratio, peak = compare(f"diagonix {w}x{w} -> {width}x{rows}", os.path.getsize(frame),
                              lambda: run([prog], stdin=frame, stdout=result),
                              lambda: run(["cat", frame], stdout=result), runs)
        bound = 3 * rows * e + 3 * w + (4 << 20)
        print(f"{'':34} memory bound 3RE + 3W + 4 MiB = {bound / (1 << 20):.1f} MiB:"
              f" {'within' if peak <= bound else 'OVER'}; time target ratio <= 2:"
              f" {'met' if ratio <= 2 else 'MISSED'}")


def bench_tailsnip(build, runs):
    prog = os.path.join(build, "tailsnip")
    for mb in (25, 250):
        crw = os.path.join(OUT, f"big{mb}.crw")
        make_crw(crw, mb * 1000 * 1000, 300 * 1000)
        outputs = (crw + ".clean", crw + ".cp")

        def remove_outputs():
            for path in outputs:
                if os.path.exists(path):
                    os.remove(path)
            os.sync()

        for case, prepare in (("new copy", remove_outputs), ("replacing", os.sync)):
            ratio, peak = compare(f"tailsnip {mb} MB + 300 KB, {case}", os.path.getsize(crw),
                                  lambda: run([prog, crw]),
                                  lambda: run(["cp", "--reflink=never", crw, crw + ".cp"]), runs, prepare)
            print(f"{'':34} memory target 16 MiB: {'within' if peak <= 16 << 20 else 'OVER'};"
                  f" time target ratio <= 1.1: {'met' if ratio <= 1.1 else 'MISSED'}")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    which = sys.argv[3:] or ["diagonix", "tailsnip"]
    os.makedirs(OUT, exist_ok=True)
    if "diagonix" in which:
        bench_diagonix(build, runs)
    if "tailsnip" in which:
        bench_tailsnip(build, runs)


if __name__ == "__main__":
    main()
