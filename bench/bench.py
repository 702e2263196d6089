#!/usr/bin/env python3
"""Times diagonix and tailsnip against cat and cp on the same bytes.

Usage: bench/bench.py BUILD_DIR [RUNS] [diagonix|edge|batch|settled|pipes|tools|plot|tailsnip ...]

Generates its inputs in bench/out/, runs each command RUNS times (default 7),
alternating with its baseline so that both see the same machine, and prints
the median wall time, the throughput, the peak resident memory and the ratio
of the medians.

  diagonix  8-bit frames of 4000 x 4000 and 8000 x 8000 and a 16-bit frame of
            4000 x 4000, file to file, against cat
  settled   the 4000 x 4000 frame as above, with the output file emptied
            before each timed run instead of by it, so that the run does
            not wait on the writes of the run before, as the other cases
            count for both sides
  edge      the 4000 x 4000 frame with --fill=edge, file to file, against cat,
            and against the default fill, in 8 and in 16 bits
  batch     eight 4000 x 4000 frames, file to file, two at a time with
            xargs -P2, with each fill, against cat doing the same
  pipes     the 4000 x 4000 frame through pipes: cat F | diagonix | cat > OUT
            against cat F | cat | cat > OUT
  tools     one 4000 x 4000 frame turned by 45 degrees with the tools a user
            might pick instead (libvips, ImageMagick, netpbm), where installed;
            they interpolate, so this shows what a user gains, not a like-for-
            like race (bench/setup.sh installs them)
  plot      median times of diagonix and cat for frames of 4, 16, 36 and 64
            megapixels, drawn with gnuplot into bench/out/sizes.png (the
            README shows a copy, docs/bench-sizes.png)
  tailsnip  25 MB and 250 MB CRW files with 300 KB trailers against cp, as new
            copies and replacing earlier ones (written out, or just made),
            and a 250 MB file cut in place against cp copying it

With no names, all but settled and plot run.  Beside each wall time it
prints the CPU time (user + system, from wait4) and its ratio.  The peak memory is the
program's own: its resident set at most (which counts the pages of a frame
file it maps), and the anonymous memory alone, sampled in one extra run.
"""

import collections
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
MIB = 1 << 20


def run(argv, stdin=None, stdout=None, shell=False):
    """Runs argv (a shell command line when shell is set) under /usr/bin/time,
    which reports the program's own peak resident memory, with standard input
    and output from and to the named files and standard error dropped;
    returns (wall seconds, peak resident set in bytes, exit status, CPU
    seconds: user plus system time from wait4, of the program and of every
    process it started and waited for, such as a pipeline's or xargs')."""
    report = os.path.join(OUT, "time.txt")
    if shell:
        argv = ["/bin/sh", "-c", argv]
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
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    with open(report) as f:
        peak = int(f.read().split()[-1]) * 1024
    return wall, peak, os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime


def sample_anonymous(proc):
    """Samples the anonymous resident memory (RssAnon) of a running process
    every half millisecond until it ends; returns the largest sample in
    bytes."""
    peak = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        peak = max(peak, int(line.split()[1]) * 1024)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
        time.sleep(0.0005)
    return peak


Result = collections.namedtuple("Result", "ratio cpu_ratio peak ours base")


def compare(name, size, ours, base, runs, prepare=lambda: None):
    """Runs ours() and base() alternately, each after prepare(); prints the
    medians of wall and CPU time and their ratios, and returns a Result: the
    ratios of the medians, the peak RSS of ours, and the median wall times
    of ours and of the baseline."""
    times, rss, btimes, cpu, bcpu = [], [], [], [], []
    for _ in range(runs):
        for fn, t, c in ((ours, times, cpu), (base, btimes, bcpu)):
            prepare()
            wall, peak, status, used = fn()
            if status != 0:
                sys.exit(f"{name}: exit status {status}")
            t.append(wall)
            c.append(used)
            if fn is ours:
                rss.append(peak)
    mo, mb = statistics.median(times), statistics.median(btimes)
    co, cb = statistics.median(cpu), statistics.median(bcpu)
    print(f"{name:40} {mo * 1000:8.1f} ms {size / mo / 1e6:6.0f} MB/s  peak {max(rss) / MIB:6.1f} MiB"
          f" | baseline {mb * 1000:8.1f} ms {size / mb / 1e6:6.0f} MB/s | ratio {mo / mb:5.2f}", flush=True)
    print(f"{'':40} CPU {co * 1000:8.1f} ms | baseline {cb * 1000:8.1f} ms | CPU ratio {co / cb:5.2f}",
          flush=True)
    return Result(mo / mb, co / cb, max(rss), mo, mb)


def make_frame(path, w, s, e, deep=False):
    """A w x w frame whose first row is lit from column s to column e; with
    deep, of two-byte samples (maximum 65535)."""
    px = 6 if deep else 3
    if os.path.exists(path) and os.path.getsize(path) > px * w * w:
        return
    rng = random.Random(w)
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n%d\n" % (w, w, 65535 if deep else 255))
        first = bytearray(px * w)
        first[px * s:px * (e + 1)] = b"\x80" * (px * (e - s + 1))
        f.write(first)
        block = rng.randbytes(px * w * 64)
        for r in range(1, w, 64):
            f.write(block[:px * w * min(64, w - r)])


def frame(w, deep=False):
    """The bench's frame of side w: a picture 1.2 w wide and about 0.8 w high,
    as in a real camera's frame."""
    e = w * 3 // 5
    s = e - 5
    path = os.path.join(OUT, f"frame{w}{'-16bit' if deep else ''}.ppm")
    make_frame(path, w, s, e, deep)
    return path, 2 * e, 2 * (w - s) - 4


def report_memory(anon, w, rows, width, px):
    """Prints the peak anonymous memory of a run against the bound: the
    middle array, one frame row and 8 MiB."""
    bound = px * rows * width // 2 + px * w + 8 * MIB
    print(f"{'':40} anonymous memory {anon / MIB:.1f} MiB; bound middle array + row + 8 MiB ="
          f" {bound / MIB:.1f} MiB: {'within' if anon <= bound else 'OVER'}", flush=True)


def bench_diagonix(build, runs):
    prog = os.path.join(build, "diagonix")
    result = os.path.join(OUT, "result.ppm")
    for w, deep in ((4000, False), (8000, False), (4000, True)):
        path, width, rows = frame(w, deep)
        args = ["--16-bit"] if deep else []
        ratio = compare(f"diagonix {w}x{w}{' 16-bit' if deep else ''} -> {width}x{rows}",
                                 os.path.getsize(path),
                                 lambda: run([prog] + args, stdin=path, stdout=result),
                                 lambda: run(["cat", path], stdout=result), runs).ratio
        print(f"{'':40} time target ratio <= 1.25: {'met' if ratio <= 1.25 else 'MISSED'}")
        with open(path, "rb") as fin:
            anon = sample_anonymous(subprocess.Popen([prog] + args, stdin=fin, stdout=subprocess.DEVNULL))
        report_memory(anon, w, rows, width, 6 if deep else 3)


def bench_edge(build, runs):
    """The 4000 x 4000 frame file to file with the edge fill: against cat,
    and against the default fill in 8 and 16 bits, each pair alternating in
    the same run."""
    prog = os.path.join(build, "diagonix")
    result = os.path.join(OUT, "result.ppm")
    path, width, rows = frame(4000)
    ratio = compare(f"diagonix --fill=edge 4000x4000 -> {width}x{rows}", os.path.getsize(path),
                    lambda: run([prog, "--fill=edge"], stdin=path, stdout=result),
                    lambda: run(["cat", path], stdout=result), runs).ratio
    print(f"{'':40} time target ratio <= 1.5: {'met' if ratio <= 1.5 else 'MISSED'}")
    for deep, target in ((False, 1.25), (True, 1.5)):
        path, _, _ = frame(4000, deep)
        args = ["--16-bit"] if deep else []
        ratio = compare(f"--fill=edge{' --16-bit' if deep else ''} against the average", os.path.getsize(path),
                        lambda: run([prog, "--fill=edge"] + args, stdin=path, stdout=result),
                        lambda: run([prog] + args, stdin=path, stdout=result), runs).ratio
        print(f"{'':40} time target ratio <= {target}: {'met' if ratio <= target else 'MISSED'}")


def bench_batch(build, runs):
    """Eight 4000 x 4000 frames, file to file, two at a time with xargs -P2,
    as a photographer turning an archive would keep both processors busy;
    with each fill, against cat copying the same files the same way."""
    prog = os.path.join(build, "diagonix")
    path, _, _ = frame(4000)
    frames = [os.path.join(OUT, f"batch{i}.ppm") for i in range(8)]
    for copy in frames:
        if not os.path.exists(copy) or os.path.getsize(copy) != os.path.getsize(path):
            shutil.copyfile(path, copy)
    names = os.path.join(OUT, "batch.txt")
    with open(names, "w") as f:
        f.write("".join(name + "\n" for name in frames))

    def batch(command):
        return run(["xargs", "-P2", "-I@", "sh", "-c", f"exec {command} < @ > @.out"], stdin=names)

    for fill, target in (("average", 1.1), ("edge", 1.3)):
        r = compare(f"8 x diagonix --fill={fill}, xargs -P2", 8 * os.path.getsize(path),
                    lambda: batch(f"{prog} --fill={fill}"), lambda: batch("cat"), runs)
        print(f"{'':40} time target ratio <= {target}: {'met' if r.ratio <= target else 'MISSED'}")


def bench_settled(build, runs):
    """The 4000 x 4000 frame file to file, with the output emptied before each
    timed run, so that no run waits on the blocks of the file the run before
    wrote."""
    prog = os.path.join(build, "diagonix")
    result = os.path.join(OUT, "result.ppm")
    path, width, rows = frame(4000)

    def empty_output():
        with open(result, "w"):
            pass

    compare(f"diagonix 4000x4000 -> {width}x{rows}, settled", os.path.getsize(path),
            lambda: run([prog], stdin=path, stdout=result),
            lambda: run(["cat", path], stdout=result), runs, empty_output)


def bench_pipes(build, runs):
    prog = os.path.join(build, "diagonix")
    result = os.path.join(OUT, "result.ppm")
    path, width, rows = frame(4000)
    ratio = compare("cat | diagonix | cat 4000x4000", os.path.getsize(path),
                    lambda: run(f"cat {path} | {prog} | cat > {result}", shell=True),
                    lambda: run(f"cat {path} | cat | cat > {result}", shell=True), runs).ratio
    print(f"{'':40} time target ratio <= 1.25: {'met' if ratio <= 1.25 else 'MISSED'}")
    # From a pipe the middle array is held whole.
    with subprocess.Popen(["cat", path], stdout=subprocess.PIPE) as cat:
        anon = sample_anonymous(subprocess.Popen([prog], stdin=cat.stdout, stdout=subprocess.DEVNULL))
    report_memory(anon, 4000, rows, width, 3)


def real_convert():
    """ImageMagick's convert, when the one on the path is the real one."""
    for cand in ("/usr/bin/convert", shutil.which("convert")):
        if cand and os.path.exists(cand):
            try:
                out = subprocess.run([cand, "-version"], capture_output=True, text=True, timeout=20).stdout
            except (OSError, subprocess.TimeoutExpired):
                continue
            if "ImageMagick" in out:
                return cand
    return None


def bench_tools(build, runs):
    prog = os.path.join(build, "diagonix")
    path, width, rows = frame(4000)
    result = os.path.join(OUT, "result.ppm")
    tools = [("diagonix", lambda: run([prog], stdin=path, stdout=result))]
    if shutil.which("vips"):
        tools.append(("vips rotate 45", lambda: run(["vips", "rotate", path, result, "45"])))
    convert = real_convert()
    if convert:
        tools.append(("convert -rotate 45", lambda: run([convert, path, "-rotate", "45", result])))
    if shutil.which("pnmrotate"):
        tools.append(("pnmrotate 45", lambda: run(["pnmrotate", "45", path], stdout=result)))
    missing = [name for name, found in (("vips", shutil.which("vips")), ("ImageMagick", convert),
                                         ("pnmrotate", shutil.which("pnmrotate"))) if not found]
    if missing:
        print(f"not installed: {', '.join(missing)} (bench/setup.sh installs them)")
    tools.append(("cat", lambda: run(["cat", path], stdout=result)))
    times = {name: [] for name, _ in tools}
    for _ in range(max(3, runs // 3)):
        for name, fn in tools:
            wall, _, status, _ = fn()
            if status != 0:
                sys.exit(f"{name}: exit status {status}")
            times[name].append(wall)
    base = statistics.median(times["diagonix"])
    for name, _ in tools:
        m = statistics.median(times[name])
        print(f"{name + ' 4000x4000':40} {m * 1000:8.1f} ms   {m / base:6.1f} x diagonix", flush=True)


def bench_plot(build, runs):
    prog = os.path.join(build, "diagonix")
    result = os.path.join(OUT, "result.ppm")
    rows = []
    for w in (2000, 4000, 6000, 8000):
        path, _, _ = frame(w)
        r = compare(f"diagonix {w}x{w} ({w * w // 10**6} MP)", os.path.getsize(path),
                    lambda: run([prog], stdin=path, stdout=result),
                    lambda: run(["cat", path], stdout=result), runs)
        mo, mb = r.ours, r.base
        rows.append((w * w / 1e6, mo * 1000, mb * 1000))
    data = os.path.join(OUT, "sizes.dat")
    with open(data, "w") as f:
        for mp, ours, cat in rows:
            f.write(f"{mp:.0f} {ours:.1f} {cat:.1f}\n")
    png = os.path.join(OUT, "sizes.png")
    script = f"""
set terminal pngcairo size 720,440 font ",11"
set output "{png}"
set title "diagonix and cat, frame file to file (median of {runs} runs)"
set xlabel "frame size, megapixels"
set ylabel "wall time, ms"
set key top left
set grid
set xrange [0:70]
set yrange [0:*]
plot "{data}" using 1:2 with linespoints lw 2 pt 7 title "diagonix", \\
     "{data}" using 1:3 with linespoints lw 2 pt 5 title "cat"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"plot written to {png}")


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

        # Replacing an earlier copy: written out first (a sync before each
        # run), or still dirty in the page cache from the run before.
        for case, prepare in (("new copy", remove_outputs), ("replacing, settled", os.sync),
                              ("replacing, just made", lambda: None)):
            ratio, _, peak, _, _ = compare(f"tailsnip {mb} MB + 300 KB, {case}", os.path.getsize(crw),
                                           lambda: run([prog, crw]),
                                           lambda: run(["cp", "--reflink=never", crw, crw + ".cp"]), runs,
                                           prepare)
            print(f"{'':40} memory target 16 MiB: {'within' if peak <= 16 * MIB else 'OVER'};"
                  f" time target ratio <= 1.1: {'met' if ratio <= 1.1 else 'MISSED'}")
    # Cutting a file in place against cp making a new copy of it: each run
    # starts from a fresh, written-out copy of the file with its trailer.
    crw = os.path.join(OUT, "big250.crw")
    work, copy = os.path.join(OUT, "inplace.crw"), os.path.join(OUT, "inplace.cp")

    def fresh_work():
        for path in (work, copy):
            if os.path.exists(path):
                os.remove(path)
        shutil.copyfile(crw, work)
        os.sync()

    ratio = compare("tailsnip --in-place 250 MB + 300 KB", os.path.getsize(crw),
                    lambda: run([prog, "--in-place", work]),
                    lambda: run(["cp", "--reflink=never", work, copy]), runs, fresh_work).ratio
    print(f"{'':40} time target ratio <= 1.1: {'met' if ratio <= 1.1 else 'MISSED'}")
    # A file with nothing trailing: only its tail is read.
    clean = os.path.join(OUT, "clean250.crw")
    make_crw(clean, 250 * 1000 * 1000, 0)
    compare("tailsnip --in-place 250 MB, nothing trails", os.path.getsize(clean),
            lambda: run([prog, "--in-place", clean]),
            lambda: run(["cp", "--reflink=never", clean, copy]), runs, os.sync)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    which = sys.argv[3:] or ["diagonix", "edge", "batch", "pipes", "tools", "tailsnip"]
    os.makedirs(OUT, exist_ok=True)
    benches = {"diagonix": bench_diagonix, "edge": bench_edge, "batch": bench_batch, "settled": bench_settled,
               "pipes": bench_pipes, "tools": bench_tools, "plot": bench_plot, "tailsnip": bench_tailsnip}
    for name in which:
        benches[name](build, runs)


if __name__ == "__main__":
    main()
