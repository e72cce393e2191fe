#!/usr/bin/python3
"""Times bitmaps read into numpy arrays by qzbmp, by Pillow alone, by Pillow
with qzbmp.pillow registered, and by imageio (where installed), each in a
fresh interpreter, with its peak memory over the interpreter's.

Usage: read_bench.py [--runs N] FILE...
       read_bench.py --pool DIR [--workers N]   (many files: a serial loop,
                                                 a process pool, Dask)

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



def mean_of(path):
    """A reduction done where the file is read: only a number travels."""
    import qzbmp
    return float(qzbmp.read(path).mean())


def pool_figures(folder, workers):
    """Every bitmap in folder read by a serial loop, a process pool and,
    where distributed is installed, a local Dask cluster of processes."""
    import concurrent.futures
    import glob
    import multiprocessing
    import time

    import qzbmp
    paths = sorted(glob.glob(os.path.join(folder, "*.bmp")))
    figures = {"files": len(paths),
               "file_mb": sum(os.path.getsize(p) for p in paths) / 1e6}
    start = time.perf_counter()
    serial = sum(qzbmp.read(p).nbytes for p in paths)
    figures["serial_ms"] = (time.perf_counter() - start) * 1000
    figures["array_mb"] = serial / 1e6
    start = time.perf_counter()
    means = [mean_of(p) for p in paths]
    figures["serial_mean_ms"] = (time.perf_counter() - start) * 1000
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(workers,
                                                mp_context=context) as pool:
        list(pool.map(abs, range(workers)))  # the workers are up
        start = time.perf_counter()
        pooled = sum(a.nbytes for a in pool.map(qzbmp.read, paths,
                                                chunksize=8))
        figures["pool_ms"] = (time.perf_counter() - start) * 1000
        start = time.perf_counter()
        pooled_means = list(pool.map(mean_of, paths, chunksize=8))
        figures["pool_mean_ms"] = (time.perf_counter() - start) * 1000
        start = time.perf_counter()
        list(pool.map(qzbmp.info, paths, chunksize=8))
        figures["pool_info_ms"] = (time.perf_counter() - start) * 1000
    assert pooled == serial and pooled_means == means
    try:
        import dask.bag
        import distributed
    except ImportError:
        return figures
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                  processes=True, dashboard_address=None,
                                  host="127.0.0.1") as cluster, \
            distributed.Client(cluster) as client:
        client.submit(abs, 1).result()
        start = time.perf_counter()
        bagged = dask.bag.from_sequence(paths, npartitions=4 * workers).map(
            qzbmp.read).compute()
        figures["dask_bag_ms"] = (time.perf_counter() - start) * 1000
        start = time.perf_counter()
        kept = client.gather(client.map(qzbmp.read, paths))
        figures["client_map_ms"] = (time.perf_counter() - start) * 1000
    assert sum(a.nbytes for a in bagged) == sum(a.nbytes for a in kept) == \
        serial
    return figures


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
        print(json.dumps(pool_figures(args.pool, args.workers)))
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
