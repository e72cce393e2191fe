#!/usr/bin/python3
"""Keep-or-drop runs: a speed choice of the module against the module
without it, in one benchmark run, interleaved.

Each variant is two builds of the module from the committed tree (git
archive HEAD), each with a few lines of source replaced: "with" is the
choice as a processor that runs it takes it, "without" the same with the
choice left out. Both are built with bench.sh's flags (Release, -O2) and
timed by one qzbmp_bench run pinned to one CPU, qz_image against
base_image on the files the choice is for, repetitions interleaved in
random order. A choice stays when its slowest repetition is faster than
the other build's fastest on the files it is for.

Usage: kernel_variants.py BENCH_BINARY PHOTO_DIR OUTDIR VARIANT...
  (VARIANT: a name below, or all; CPU=n pins the run, REPS and MIN_TIME
  as in bench.sh)
"""
import json
import os
import statistics
import subprocess
import sys

SRC = "qzfiler/qzbmprd/"
# The processor as one with AVX2 and not AVX-512.
NO_AVX512 = (SRC + "arch/x86/X86Features.cpp",
             "  f.avx512 = __builtin_cpu_supports(\"avx512f\") &&",
             "  f.avx512 = false && __builtin_cpu_supports(\"avx512f\") &&")
RUN_LENGTH = "rle"
VARIANTS = {
    # Nine in ten codes or wait 64 rows, against short-fill rows always.
    "nine_in_ten": ([], [(SRC + "RunLengthRows.cpp",
                          "constexpr int kShortFillsRetry = 64;",
                          "constexpr int kShortFillsRetry = 0;")], RUN_LENGTH),
    # Blocks of eight short fills in plain rows, against one code a step,
    # on a processor without AVX-512, whose rows of short fills are plain.
    "blocks": ([NO_AVX512], [NO_AVX512, (
        SRC + "RowKernels.cpp",
        "baselineLoop<Codec, RunTarget::kWide, false, true>",
        "baselineLoop<Codec, RunTarget::kWide, false, false>")], RUN_LENGTH),
    # Rows around the cache from 32 MiB, against never and always.
    "around": ([], [(SRC + "BmpFileReader.cpp",
                     "constexpr size_t kWriteAroundBytes = size_t{32} << 20;",
                     "constexpr size_t kWriteAroundBytes = SIZE_MAX;")],
               "_im_(rgb|bf|pal4)|_pil_rgb|pal2"),
    "around_always": ([], [(SRC + "BmpFileReader.cpp",
                            "constexpr size_t kWriteAroundBytes = "
                            "size_t{32} << 20;",
                            "constexpr size_t kWriteAroundBytes = 0;")],
                      "_im_(rgb|bf|pal4)|_pil_rgb|pal2|small"),
}


def build(tree, edits, where):
    os.makedirs(where, exist_ok=True)
    subprocess.run(f"git -C {tree} archive HEAD | tar -x -C {where}",
                   shell=True, check=True)
    for path, old, new in edits:
        p = os.path.join(where, path)
        text = open(p).read()
        if old not in text:
            sys.exit(f"{path}: the text to replace is gone: {old!r}")
        open(p, "w").write(text.replace(old, new, 1))
    b = os.path.join(where, "build")
    subprocess.run(["cmake", "-S", where, "-B", b, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release",
                    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG",
                    "-DQZBMP_BUILD_BENCH=OFF", "-DQZBMP_BUILD_TESTS=OFF",
                    "-DQZBMP_BUILD_TOOLS=OFF", "-DQZBMP_BUILD_ADAPTERS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", b, "qzbmprd80"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(b, "qzfiler/qzbmprd/libqzbmprd80.so")


def main():
    bench, photos, outdir = sys.argv[1:4]
    names = sys.argv[4:]
    if names == ["all"]:
        names = list(VARIANTS)
    tree = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    cpu = os.environ.get("CPU", str(os.cpu_count() - 1))
    reps = os.environ.get("REPS", "9")
    min_time = os.environ.get("MIN_TIME", "0.3")
    for name in names:
        with_edits, without_edits, files = VARIANTS[name]
        a = build(tree, with_edits, os.path.join(outdir, name, "with"))
        b = build(tree, without_edits, os.path.join(outdir, name, "without"))
        out = os.path.join(outdir, name + ".json")
        subprocess.run(["taskset", "-c", cpu, bench, "--qz_module=" + a,
                        "--qz_baseline=" + b, "--qz_files=" + photos,
                        f"--benchmark_filter=^(qz_image|base_image)/.*({files})",
                        f"--benchmark_repetitions={reps}",
                        f"--benchmark_min_time={min_time}",
                        "--benchmark_enable_random_interleaving=true",
                        "--benchmark_display_aggregates_only=true",
                        "--benchmark_out=" + out,
                        "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL)
        report(name, out)


def report(name, path):
    data = json.load(open(path))
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        kind, f = b["run_name"].split("/", 1)
        times.setdefault(f, {}).setdefault(kind, []).append(b["real_time"])
    print(f"### {name}\n")
    print("| file | with ÷ without (medians) | with: range ÷ its median | "
          "without: range ÷ its median | verdict |")
    print("|---|--:|--:|--:|---|")
    for f, t in times.items():
        w, o = t.get("qz_image"), t.get("base_image")
        if not w or not o:
            continue
        mw, mo = statistics.median(w), statistics.median(o)
        if max(w) < min(o):
            verdict = "faster beyond the spread"
        elif max(o) < min(w):
            verdict = "slower beyond the spread"
        else:
            verdict = "within the spread"
        print(f"| {f} | {mw / mo:.2f} | {min(w) / mw:.2f}–{max(w) / mw:.2f} | "
              f"{min(o) / mo:.2f}–{max(o) / mo:.2f} | {verdict} |")
    print()
    sys.stdout.flush()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--report":
        report(os.path.basename(sys.argv[2]), sys.argv[2])
    elif len(sys.argv) < 5:
        sys.exit(__doc__)
    else:
        main()
