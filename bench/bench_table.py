#!/usr/bin/python3
"""Markdown tables from qzbmp_bench's JSON output (scripts/bench.sh).

  bench_table.py RUN.json
      one run: per file the median MB/s of each decoder, the reader's
      repetitions' range, its time over the floor's and gdk-pixbuf's
  bench_table.py RUN1.json RUN2.json [SPREAD]
      two runs of the same benchmark: each file's reader median in both,
      whether each falls inside the other run's range of repetitions, and
      the README's summary: the files whose reader medians in both runs
      are within SPREAD percent (default 5) of the figure stated (the mean
      of the two medians), every ratio stated reproduced the same way
"""
import json
import statistics
import sys

SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load(path):
    """(times, megabytes, order, context): the repetitions' wall times of
    each (decoder, file), the megabytes of one iteration of each file."""
    data = json.load(open(path))
    times, mb, first = {}, {}, {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or "bytes_per_second" not in b:
            continue
        kind, f = b["run_name"].split("/", 1)
        unit = SCALE[b.get("time_unit", "ns")]
        first[f] = min(first.get(f, 1 << 30), b.get("family_index", 0))
        mb[f] = b["bytes_per_second"] * b["cpu_time"] * unit / 1e6
        times.setdefault((kind, f), []).append(b["real_time"] * unit)
    return times, mb, sorted(first, key=first.get), data.get("context", {})


def rate(run, kind, f):
    times, mb, _, _ = run
    t = times.get((kind, f))
    return None if not t else mb[f] / statistics.median(t)


def rate_range(run, kind, f):
    times, mb, _, _ = run
    t = times[(kind, f)]
    return mb[f] / max(t), mb[f] / min(t)


def ratio(run, num, den, f):
    times = run[0]
    a, b = times.get((num, f)), times.get((den, f))
    if not a or not b:
        return None
    return statistics.median(a) / statistics.median(b)


def fmt(v, pattern=",.0f"):
    return "—" if v is None else format(v, pattern)


def one(run):
    times, _, order, context = run
    known = ("qz_image", "qz_rows", "copy_fill", "stb", "gdk")
    # A baseline build or a peer, when the run had one.
    others = sorted({k for k, _ in times} - set(known))
    names = {"base_image": "before", "peer": context.get("peer", "peer")}
    head = ("| file | qzbmprd80 readImage MB/s | its repetitions | spread | "
            "readRow loop | copy+fill | stb_image | gdk-pixbuf | "
            "time ÷ copy+fill | × gdk-pixbuf |")
    rule = "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
    for k in others:
        head += f" time ÷ {names.get(k, k)} |"
        rule += "--:|"
    print(head)
    print(rule)
    for f in order:
        if ("qz_image", f) not in times:
            continue
        lo, hi = rate_range(run, "qz_image", f)
        med = rate(run, "qz_image", f)
        gdk = ratio(run, "gdk", "qz_image", f)
        row = (f"| {f} | {fmt(med)} | {lo:,.0f}–{hi:,.0f} | "
               f"±{50 * (hi - lo) / med:.1f} % | "
               f"{fmt(rate(run, 'qz_rows', f))} | "
               f"{fmt(rate(run, 'copy_fill', f))} | "
               f"{fmt(rate(run, 'stb', f))} | {fmt(rate(run, 'gdk', f))} | "
               f"{fmt(ratio(run, 'qz_image', 'copy_fill', f), '.2f')} | "
               f"{fmt(gdk, '.2f')} |")
        for k in others:
            row += f" {fmt(ratio(run, 'qz_image', k, f), '.2f')} |"
        print(row)
    print()


def within(v, figure, spread):
    return v is not None and abs(v - figure) <= figure * spread / 100


def two(a, b, spread):
    order = [f for f in a[2] if ("qz_image", f) in a[0] and
             ("qz_image", f) in b[0]]
    print("| file | run 1 MB/s | run 1 range | run 2 MB/s | run 2 range | "
          "run 2 ÷ run 1 | in the other's range | time ÷ copy+fill, run 1 | "
          "run 2 | × gdk-pixbuf, run 1 | run 2 |")
    print("|---|--:|--:|--:|--:|--:|---|--:|--:|--:|--:|")
    inside = 0
    kept = []
    for f in order:
        ma, mb_ = rate(a, "qz_image", f), rate(b, "qz_image", f)
        la, ha = rate_range(a, "qz_image", f)
        lb, hb = rate_range(b, "qz_image", f)
        both = la <= mb_ <= ha and lb <= ma <= hb
        inside += both
        fa = ratio(a, "qz_image", "copy_fill", f)
        fb = ratio(b, "qz_image", "copy_fill", f)
        ga, gb = ratio(a, "gdk", "qz_image", f), ratio(b, "gdk", "qz_image", f)
        print(f"| {f} | {ma:,.0f} | {la:,.0f}–{ha:,.0f} | {mb_:,.0f} | "
              f"{lb:,.0f}–{hb:,.0f} | {mb_ / ma:.2f} | "
              f"{'both' if both else 'no'} | {fmt(fa, '.2f')} | "
              f"{fmt(fb, '.2f')} | {fmt(ga, '.2f')} | {fmt(gb, '.2f')} |")
        figure = (ma + mb_) / 2
        if within(ma, figure, spread) and within(mb_, figure, spread):
            gdk = None
            if ga is not None and gb is not None:
                g = (ga + gb) / 2
                if within(ga, g, spread) and within(gb, g, spread):
                    gdk = g
            kept.append((f, figure, gdk))
    print()
    print(f"{inside} of {len(order)} reader medians fall inside the other "
          f"run's range of repetitions; {len(kept)} are within ±{spread:g} % "
          "of the mean of the two in both runs.")
    print()
    print(f"README summary (±{spread:g} % in both runs):")
    print()
    print("| file | MB/s | × gdk-pixbuf |")
    print("|---|--:|--:|")
    for f, figure, gdk in kept:
        print(f"| {f} | {figure:,.0f} | {fmt(gdk, '.1f')} |")
    print()


def main():
    args = sys.argv[1:]
    if len(args) == 1:
        one(load(args[0]))
    elif len(args) in (2, 3):
        two(load(args[0]), load(args[1]),
            float(args[2]) if len(args) == 3 else 5.0)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
