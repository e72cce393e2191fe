#!/usr/bin/env python3
"""End-to-end benchmark of the main job: bitmaps converted to PNG by qzbmp,
ImageMagick's convert, libvips' `vips copy`, Pillow and gdk-pixbuf (a small
program built in the run: gdk_pixbuf_new_from_file and gdk_pixbuf_save,
default settings), timed as whole processes in alternating runs of one
session. A tool that cannot read a picture is left out of its rows.

Usage: bench_convert.py QZBMP WORKDIR [--reps N] [--only NAME,...] [--quick]
                        [--qz-args ARGS] [--before QZBMP [--before-args ARGS]]

Pictures are generated in WORKDIR by ImageMagick (plasma fractals, their
palette, RLE8, 1-bit and 5-6-5 forms, a 6000 x 4000 photo-like picture, a
batch of 200 small mixed files; flat artwork: Debian's wallpaper with flat
areas (desktop-base) quantised to 256 colours as RLE8 and 8-bit, dithered to
16 colours and to 1 bit, and cut to 1 bit; generated stripes with flat
shapes as RLE8, and a quantised drawing); nothing is committed. Every figure is a
median over the repetitions: wall time, CPU time (user + system of the
process and its children), peak RSS and the output's size. Prints a
markdown table. qzbmp runs with its defaults and with -j 1; --before adds
another qzbmp build (e.g. the one before a change) to the same runs.
"""
import argparse
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

IM = "/usr/bin/convert"
# Debian's wallpaper with flat areas (package desktop-base).
WALLPAPER = "/usr/share/desktop-base/emerald-theme/grub/grub-16x9.png"
MOGRIFY = "/usr/bin/mogrify"
PY = "/usr/bin/python3"

PILLOW_ONE = (
    "import sys\n"
    "from PIL import Image\n"
    "Image.open(sys.argv[1]).save(sys.argv[2])\n")
PILLOW_BATCH = (
    "import os, sys\n"
    "from PIL import Image\n"
    "out = sys.argv[1]\n"
    "for f in sys.argv[2:]:\n"
    "    name = os.path.splitext(os.path.basename(f))[0] + '.png'\n"
    "    Image.open(f).save(os.path.join(out, name))\n")

# gdk-pixbuf with its default settings: one file to one PNG, or with -d DIR
# every file into DIR.
PIXBUF_SAVE = r"""
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <string.h>
static int one(const char* in, const char* out) {
  GError* error = NULL;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(in, &error);
  if (!pixbuf || !gdk_pixbuf_save(pixbuf, out, "png", &error, NULL)) {
    fprintf(stderr, "%s: %s\n", in, error ? error->message : "failed");
    return 1;
  }
  g_object_unref(pixbuf);
  return 0;
}
int main(int argc, char** argv) {
  if (argc == 3) return one(argv[1], argv[2]);
  if (argc < 3 || strcmp(argv[1], "-d") != 0) return 2;
  for (int i = 3; i < argc; ++i) {
    const char* base = strrchr(argv[i], '/');
    base = base ? base + 1 : argv[i];
    char out[4096];
    snprintf(out, sizeof out, "%s/%.*s.png", argv[2],
             (int)(strlen(base) > 4 ? strlen(base) - 4 : strlen(base)), base);
    if (one(argv[i], out) != 0) return 1;
  }
  return 0;
}
"""


def build_pixbuf_save(work):
    """Builds the gdk-pixbuf program in work; returns its path or None."""
    src = os.path.join(work, "pixbuf_save.c")
    exe = os.path.join(work, "pixbuf_save")
    with open(src, "w") as f:
        f.write(PIXBUF_SAVE)
    try:
        flags = subprocess.run(
            ["pkg-config", "--cflags", "--libs", "gdk-pixbuf-2.0"],
            check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-o", exe, src, *flags], check=True)
    except (OSError, subprocess.CalledProcessError):
        print("gdk-pixbuf's headers are missing (install "
              "libgdk-pixbuf-2.0-dev): no gdk-pixbuf column", file=sys.stderr)
        return None
    return exe


def run(argv, **kw):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)


def im(*args):
    run([IM, *args])


def make_pictures(work, quick):
    """Generates the bitmaps once; returns [(name, path or list)]."""
    size = "1024x1024" if quick else "4096x4096"
    big = "1500x1000" if quick else "6000x4000"
    pics = []

    def gen(name, make):
        path = os.path.join(work, name + ".bmp")
        if not os.path.exists(path):
            make(path)
        pics.append((name, path))
        return path

    photo = gen("photo24", lambda p: im(
        "-seed", "7", "-size", size, "plasma:fractal", "-type", "TrueColor",
        "BMP3:" + p))
    # ImageMagick run-length encodes palette bitmaps unless told not to.
    pal = gen("pal8", lambda p: im(
        photo, "-dither", "FloydSteinberg", "-colors", "256", "-type",
        "Palette", "-compress", "None", "BMP3:" + p))
    gen("rle8", lambda p: im(pal, "-compress", "RLE", "BMP3:" + p))
    gen("dither1", lambda p: im(
        photo, "-colorspace", "Gray", "-dither", "FloydSteinberg",
        "-monochrome", "-type", "Bilevel", "BMP3:" + p))
    gen("rgb565", lambda p: im(
        photo, "-define", "bmp:subtype=RGB565", "BMP:" + p))
    gen("photo24_6000x4000", lambda p: im(
        "-seed", "11", "-size", big, "plasma:fractal", "-type", "TrueColor",
        "BMP3:" + p))

    # Flat artwork, where filters and the strategy trial decide the size.
    if os.path.exists(WALLPAPER):
        wall = gen("wall_pal8", lambda p: im(
            WALLPAPER, "-colors", "256", "-type", "Palette", "-compress",
            "None", "BMP3:" + p))
        gen("wall_rle8", lambda p: im(wall, "-compress", "RLE", "BMP3:" + p))
        gen("wall_dither4", lambda p: im(
            WALLPAPER, "-dither", "FloydSteinberg", "-colors", "16", "-type",
            "Palette", "-compress", "None", "BMP3:" + p))
        gen("wall_dither1", lambda p: im(
            WALLPAPER, "-colorspace", "Gray", "-dither", "FloydSteinberg",
            "-monochrome", "-type", "Bilevel", "BMP3:" + p))
        gen("wall_1bit", lambda p: im(
            WALLPAPER, "-colorspace", "Gray", "-threshold", "50%", "-type",
            "Bilevel", "BMP3:" + p))
    else:
        print(f"{WALLPAPER} is missing (install desktop-base): no wallpaper "
              "pictures", file=sys.stderr)
    gen("stripes_rle8", lambda p: im(
        "-size", "150x100", "tile:pattern:left30", "-scale", "1600%",
        "+level-colors", "#203a5c,#e8a33d", "-fill", "#f2f2f2", "-draw",
        "rectangle 200,200 900,700", "-fill", "#c0392b", "-draw",
        "circle 1600,1000 1600,1400", "-fill", "#27ae60", "-draw",
        "polygon 100,1500 700,900 1300,1500", "-colors", "256", "-type",
        "Palette", "-compress", "RLE", "BMP3:" + p))
    gen("drawing_pal8", lambda p: im(
        "-size", "2000x1500", "xc:white", "-stroke", "#333333",
        "-strokewidth", "6", "-fill", "#ffd54f", "-draw",
        "circle 500,500 500,850", "-fill", "#4fc3f7", "-draw",
        "roundrectangle 900,200 1800,900 60,60", "-fill", "none", "-stroke",
        "#d32f2f", "-strokewidth", "12", "-draw",
        "bezier 100,1400 600,900 1200,1500 1900,1000", "-stroke", "#388e3c",
        "-draw", "line 100,1100 1900,1300", "-fill", "#ab47bc", "-stroke",
        "#333333", "-strokewidth", "4", "-draw",
        "ellipse 1300,1200 300,150 0,360", "-colors", "256", "-type",
        "Palette", "-compress", "None", "BMP3:" + p))

    small = os.path.join(work, "small")
    if not os.path.isdir(small):
        os.makedirs(small)
        kinds = [("rgb", ["-type", "TrueColor"], "BMP3:"),
                 ("pal", ["-colors", "200", "-type", "Palette"], "BMP3:"),
                 ("rle", ["-colors", "200", "-type", "Palette", "-compress",
                          "RLE"], "BMP3:"),
                 ("565", ["-define", "bmp:subtype=RGB565"], "BMP:")]
        n = 0
        tile = 256
        side = 1024 if quick else 4096
        while n < 200:
            x = (n * 7 * tile) % (side - tile)
            y = (n * 3 * tile // 2) % (side - tile)
            kind, opts, fmt = kinds[n % len(kinds)]
            im(photo, "-crop", f"{tile}x{tile}+{x}+{y}", "+repage", *opts,
               fmt + os.path.join(small, f"s{n:03d}-{kind}.bmp"))
            n += 1
    files = sorted(os.path.join(small, f) for f in os.listdir(small))
    pics.append(("batch_200_small", files))
    return pics


TIME = "/usr/bin/time"


def measure(argv, env=None):
    """Runs argv once; returns (wall s, cpu s, peak RSS kB).

    A child forked from Python starts with Python's pages, which its peak
    RSS keeps after exec; GNU time, small itself, reports the program's own
    peak when it is there."""
    rss_file = None
    if os.path.exists(TIME):
        fd, rss_file = tempfile.mkstemp(prefix="bench-rss-")
        os.close(fd)
        argv = [TIME, "-f", "%M", "-o", rss_file, *argv]
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("failed: " + " ".join(argv))
    rss = usage.ru_maxrss
    if rss_file:
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
        os.remove(rss_file)
    return wall, usage.ru_utime + usage.ru_stime, rss


def qz_tool(qzbmp, qz_args):
    return (lambda i, o: [qzbmp, "convert", *qz_args, i, o],
            lambda fs, d: [qzbmp, "convert", *qz_args, *fs, "-o", d])


def tools(qzbmp, qz_args, before, before_args, pixbuf_save):
    """name -> (single-file argv maker, batch argv maker)."""
    qz = {"qzbmp": qz_tool(qzbmp, qz_args),
          "qzbmp -j 1": qz_tool(qzbmp, qz_args + ["-j", "1"])}
    if before:
        qz["qzbmp before"] = qz_tool(before, before_args)
        qz["qzbmp before -j 1"] = qz_tool(before, before_args + ["-j", "1"])
    peers = {}
    if pixbuf_save:
        peers["gdk-pixbuf"] = (lambda i, o: [pixbuf_save, i, o],
                               lambda fs, d: [pixbuf_save, "-d", d, *fs])
    return {
        **qz,
        **peers,
        "ImageMagick": (lambda i, o: [IM, i, o],
                        lambda fs, d: [MOGRIFY, "-path", d, "-format", "png",
                                       *fs]),
        "vips": (lambda i, o: ["vips", "copy", i, o],
                 lambda fs, d: ["bash", "-c",
                                'd=$1; shift; for f; do b=${f##*/}; '
                                'vips copy "$f" "$d/${b%.bmp}.png"; done',
                                "loop", d, *fs]),
        "Pillow": (lambda i, o: [PY, "-c", PILLOW_ONE, i, o],
                   lambda fs, d: [PY, "-c", PILLOW_BATCH, d, *fs]),
    }


def output_bytes(path):
    if os.path.isdir(path):
        return sum(os.path.getsize(os.path.join(path, f))
                   for f in os.listdir(path))
    return os.path.getsize(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("qzbmp")
    ap.add_argument("work")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--only", default="")
    ap.add_argument("--quick", action="store_true",
                    help="small pictures, for checking the script")
    ap.add_argument("--qz-args", default="",
                    help="extra qzbmp convert arguments, space-separated")
    ap.add_argument("--before", default="",
                    help="another qzbmp to time beside (e.g. an older build)")
    ap.add_argument("--before-args", default="",
                    help="its extra arguments (e.g. --module PATH)")
    args = ap.parse_args()
    for need in (IM, MOGRIFY, PY):
        if not os.path.exists(need):
            sys.exit(f"{need} is missing (install imagemagick, python3-pil)")
    have_vips = shutil.which("vips") is not None
    os.makedirs(args.work, exist_ok=True)
    pics = make_pictures(args.work, args.quick)
    only = set(filter(None, args.only.split(",")))
    table = tools(os.path.abspath(args.qzbmp), args.qz_args.split(),
                  os.path.abspath(args.before) if args.before else "",
                  args.before_args.split(), build_pixbuf_save(args.work))
    names = [t for t in table if t != "vips" or have_vips]
    baseline = statistics.median(
        measure([args.qzbmp, "--version"])[2] for _ in range(3))

    results = {}
    failed = set()
    for pic, src in pics:
        if only and pic not in only:
            continue
        batch = isinstance(src, list)
        for rep in range(args.reps):
            # Alternate the order, so that no tool always runs first.
            order = names if rep % 2 == 0 else list(reversed(names))
            for t in order:
                if (pic, t) in failed:
                    continue
                out = os.path.join(args.work, "out", t, pic)
                shutil.rmtree(out, ignore_errors=True)
                if batch:
                    os.makedirs(out)
                    argv = table[t][1](src, out)
                    target = out
                else:
                    os.makedirs(os.path.dirname(out), exist_ok=True)
                    target = out + ".png"
                    if os.path.exists(target):
                        os.remove(target)
                    argv = table[t][0](src, target)
                try:
                    wall, cpu, rss = measure(argv)
                except RuntimeError:
                    if t.startswith("qzbmp"):
                        raise
                    failed.add((pic, t))
                    continue
                r = results.setdefault((pic, t), {"wall": [], "cpu": [],
                                                  "rss": [], "bytes": 0})
                r["wall"].append(wall)
                r["cpu"].append(cpu)
                r["rss"].append(rss)
                r["bytes"] = output_bytes(target)
        print(f"{pic}: done", file=sys.stderr)

    cpu_model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu_model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    print(f"Machine: {cpu_model}, {os.cpu_count()} logical CPUs "
          f"({len(os.sched_getaffinity(0))} usable), {platform.system()} "
          f"{platform.release()}. Medians of {args.reps} alternating runs. "
          f"qzbmp's own baseline (`--version`): {baseline / 1024:.1f} MB "
          "peak RSS.")
    print()
    print("| picture | tool | wall s | CPU s | peak RSS MB | RSS above "
          "baseline MB | output MB | size × ImageMagick | size × smaller "
          "peer | wall × fastest peer | wall × fastest of ImageMagick, "
          "Pillow, gdk-pixbuf |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    notes = []
    for pic, _ in pics:
        rows = [(t, results.get((pic, t))) for t in names]
        rows = [(t, r) for t, r in rows if r]
        if not rows:
            continue
        med = {t: statistics.median(r["wall"]) for t, r in rows}
        peers = [med[t] for t, _ in rows if not t.startswith("qzbmp")]
        fastest = min(peers) if peers else None
        # libvips is left out of the second: its PNGs are far larger.
        small_peers = [med[t] for t, _ in rows
                       if t in ("ImageMagick", "Pillow", "gdk-pixbuf")]
        fastest_small = min(small_peers) if small_peers else None
        im_bytes = results.get((pic, "ImageMagick"), {}).get("bytes")
        # The smaller PNG of ImageMagick's and Pillow's.
        peer_bytes = [results[(pic, t)]["bytes"]
                      for t in ("ImageMagick", "Pillow")
                      if (pic, t) in results]
        smaller = min(peer_bytes) if peer_bytes else None
        for t, r in rows:
            rel = "" if fastest is None else f"{med[t] / fastest:.2f}"
            rel_small = ("" if fastest_small is None
                         else f"{med[t] / fastest_small:.2f}")
            rss = statistics.median(r["rss"])
            above = (f"{(rss - baseline) / 1024:.1f}"
                     if t.startswith("qzbmp") else "")
            size = f"{r['bytes'] / im_bytes:.3f}" if im_bytes else ""
            peer = f"{r['bytes'] / smaller:.3f}" if smaller else ""
            print(f"| {pic} | {t} | {med[t]:.3f} | "
                  f"{statistics.median(r['cpu']):.3f} | "
                  f"{rss / 1024:.1f} | {above} | "
                  f"{r['bytes'] / 1e6:.4f} | {size} | {peer} | {rel} | "
                  f"{rel_small} |")
        if "qzbmp" in med and "qzbmp -j 1" in med:
            cpus = len(os.sched_getaffinity(0))
            speedup = med["qzbmp -j 1"] / med["qzbmp"]
            notes.append(f"{pic}: default over -j 1 {speedup:.2f}× on "
                         f"{cpus} CPUs ({speedup / cpus:.2f} × N)")
        for t in names:
            if (pic, t) in failed:
                notes.append(f"{pic}: {t} could not read it")
    print()
    for note in notes:
        print(f"- {note}")


if __name__ == "__main__":
    main()
