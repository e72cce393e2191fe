#!/usr/bin/python3
"""Times bitmaps read into numpy arrays by qzbmp, by Pillow alone, by Pillow
with qzbmp.pillow registered, and by imageio (where installed), each in a
fresh interpreter, with its peak memory over the interpreter's.

Usage: read_bench.py [--runs N] FILE...
       read_bench.py --pool DIR [--workers N]   (many files: serial loop
                                                 against a process pool)

Prints a Markdown table: median milliseconds of N runs after one warm-up,
and the peak resident memory in MB the reads added (ru_maxrss after the
runs less the resident size before the first). The environment must let the
interpreter import qzbmp (PYTHONPATH, QZBMP_MODULE).
"""
import argparse
import json
import os
import subprocess
import sys

ONE = r"""
import json, resource, statistics, sys, time
import numpy
reader, path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
if reader == "qzbmp":
    import qzbmp
    qzbmp._ready()
    def read():
        return qzbmp.read(path)
elif reader == "imageio":
    import imageio
    def read():
        return numpy.asarray(imageio.imread(path))
else:
    from PIL import Image
    Image.preinit()
    if reader == "plugin":
        import qzbmp.pillow
        qzbmp.pillow.register()
    def read():
        with Image.open(path) as im:
            if sys.argv[4] == "load":
                im.load()
                return im
            return numpy.asarray(im)
def rss_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
before = rss_kb()
times = []
try:
    for _ in range(runs + 1):
        start = time.perf_counter()
        out = read()
        times.append(time.perf_counter() - start)
        del out
except Exception as error:
    print(json.dumps({"error": type(error).__name__}))
    sys.exit()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"ms": statistics.median(times[1:]) * 1000,
                  "mb": peak / 1024}))
"""

POOL = r"""
import concurrent.futures, glob, json, multiprocessing, os, sys, time
import qzbmp
paths = sorted(glob.glob(os.path.join(sys.argv[1], "*.bmp")))
workers = int(sys.argv[2])
start = time.perf_counter()
serial = sum(qzbmp.read(p).nbytes for p in paths)
serial_s = time.perf_counter() - start
context = multiprocessing.get_context("spawn")
with concurrent.futures.ProcessPoolExecutor(workers,
                                            mp_context=context) as pool:
    list(pool.map(len, range(workers)))  # workers started
    start = time.perf_counter()
    pooled = sum(a.nbytes for a in pool.map(qzbmp.read, paths, chunksize=8))
    pool_s = time.perf_counter() - start
    start = time.perf_counter()
    sizes = sum(pool.map(os.path.getsize, paths, chunksize=8))
    shapes_s = time.perf_counter() - start
assert pooled == serial
print(json.dumps({"files": len(paths), "mb": serial / 1e6,
                  "file_mb": sizes / 1e6, "serial_ms": serial_s * 1000,
                  "pool_ms": pool_s * 1000, "pool_stat_ms": shapes_s * 1000}))
"""


def one(reader, path, runs, how="asarray"):
    out = subprocess.run([sys.executable, "-c", ONE, reader, path, str(runs),
                          how], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def cell(result):
    if "error" in result:
        return "fails (%s)" % result["error"], "–"
    return "%.0f" % result["ms"], "%.0f" % result["mb"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--pool")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if args.pool:
        out = subprocess.run([sys.executable, "-c", POOL, args.pool,
                              str(args.workers)], capture_output=True,
                             text=True, check=True)
        print(out.stdout.strip())
        return
    try:
        import imageio  # noqa: F401
        readers = ["qzbmp", "pillow", "plugin", "imageio"]
    except ImportError:
        readers = ["qzbmp", "pillow", "plugin"]
    print("| file | " + " | ".join(
        "%s ms | %s MB" % (r, r) for r in readers) +
          " | Pillow load ms | registered load ms |")
    print("|---|" + "--:|--:|" * len(readers) + "--:|--:|")
    for path in args.files:
        cells = []
        for reader in readers:
            cells += cell(one(reader, path, args.runs))
        cells.append(cell(one("pillow", path, args.runs, "load"))[0])
        cells.append(cell(one("plugin", path, args.runs, "load"))[0])
        print("| %s | %s |" % (os.path.basename(path), " | ".join(cells)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
