#!/usr/bin/env bash
# Runs the whole benchmark with repetitions and prints a markdown table of
# medians: MB/s of decoded output for the reader, the bandwidth floor and
# the peers, and the ratios between them. Extra arguments go to the
# benchmark binary (e.g. --qz_size=1024 or --benchmark_filter=rgb).
#   BUILD_DIR (default build-bench), REPS (default 5), MIN_TIME (default 0.2)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
reps=${REPS:-5}
min_time=${MIN_TIME:-0.2}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQZBMP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target qzbmp_bench >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/qzbmp_bench" --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true --benchmark_min_time="$min_time" \
  --benchmark_out="$json" --benchmark_out_format=json "$@" >&2

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
cxx=$(c++ --version | head -1)
/usr/bin/python3 - "$json" "$cpu" "$(nproc)" "$cxx" "$reps" <<'PY'
import json, sys
path, cpu, cores, cxx, reps = sys.argv[1:]
data = json.load(open(path))
med = {}
order = []
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median" or "bytes_per_second" not in b:
        continue
    kind, fmt = b["run_name"].split("/", 1)
    if fmt not in order:
        order.append(fmt)
    med[(kind, fmt)] = b["bytes_per_second"] / 1e6

def mbs(kind, fmt):
    v = med.get((kind, fmt))
    return "—" if v is None else f"{v:,.0f}"

def ratio(num, den, fmt, suffix=""):
    a, b = med.get((num, fmt)), med.get((den, fmt))
    return "—" if a is None or b is None else f"{a / b:.2f}{suffix}"

print(f"Machine: {cpu}, {cores} logical CPUs; {cxx}; -O2, baseline x86-64.")
print(f"Medians of {reps} repetitions, MB/s of decoded output (1 MB = 10^6 "
      "bytes of qzbmprd80's output for that file, the same count in every "
      "column); decoding into a kept image buffer.")
print()
print("| format | qzbmprd80 readImage | readRow loop | floor | stb_image | "
      "gdk-pixbuf | time ÷ floor | × stb_image | × gdk-pixbuf |")
print("|---|--:|--:|--:|--:|--:|--:|--:|--:|")
for f in order:
    print(f"| {f} | {mbs('qz_image', f)} | {mbs('qz_rows', f)} | "
          f"{mbs('floor', f)} | {mbs('stb', f)} | {mbs('gdk', f)} | "
          f"{ratio('floor', 'qz_image', f)} | {ratio('qz_image', 'stb', f)} | "
          f"{ratio('qz_image', 'gdk', f)} |")
PY
