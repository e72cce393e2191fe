#!/usr/bin/env bash
# Runs the whole benchmark with repetitions and prints a markdown table of
# medians: MB/s of decoded output for the reader, the bandwidth floor and
# the peers, and the ratios between them. Extra arguments go to the
# benchmark binary (e.g. --qz_size=1024 or --benchmark_filter=rgb).
#   BUILD_DIR (default build-bench), REPS (default 5), MIN_TIME (default 0.2)
#   BASELINE: another build of libqzbmprd80.so, timed in the same run for a
#     "before ÷ floor" column
#   CONVERT: ImageMagick's convert for the im_ pictures (default
#     /usr/bin/convert; without it those pictures are left out, said so)
# Repetitions of all benchmarks run interleaved in random order, so slow
# phases of a shared machine fall on every column alike. Ratios are of
# medians; the range is each repetition's time over the floor's median.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
reps=${REPS:-5}
min_time=${MIN_TIME:-0.2}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQZBMP_BUILD_BENCH=ON \
  -DQZBMP_BUILD_TESTS=OFF -DQZBMP_BUILD_TOOLS=OFF -DQZBMP_BUILD_ADAPTERS=OFF \
  >/dev/null
log=$(mktemp)
if ! cmake --build "$build" --target qzbmp_bench >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
convert=${CONVERT:-/usr/bin/convert}
extra=("--qz_convert=$convert")
if [ -n "${BASELINE:-}" ]; then
  extra+=("--qz_baseline=$BASELINE")
fi
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/qzbmp_bench" --benchmark_repetitions="$reps" \
  --benchmark_display_aggregates_only=true --benchmark_min_time="$min_time" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$json" --benchmark_out_format=json "${extra[@]}" "$@" >&2

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
cxx=$(c++ --version | head -1)
have_convert=1
[ -x "$convert" ] || have_convert=0
/usr/bin/python3 - "$json" "$cpu" "$(nproc)" "$cxx" "$reps" "$have_convert" \
  "$convert" <<'PY'
import json, statistics, sys
path, cpu, cores, cxx, reps, have_convert, convert = sys.argv[1:]
data = json.load(open(path))
med = {}
times = {}
# Formats in the order the benchmark registered them (the run interleaves).
first = {}
for b in data["benchmarks"]:
    if "bytes_per_second" not in b:
        continue
    kind, fmt = b["run_name"].split("/", 1)
    first[fmt] = min(first.get(fmt, 1 << 30), b.get("family_index", 0))
    if b.get("run_type") == "iteration":
        times.setdefault((kind, fmt), []).append(b["real_time"])
        continue
    if b.get("aggregate_name") != "median":
        continue
    med[(kind, fmt)] = b["bytes_per_second"] / 1e6
order = sorted(first, key=first.get)
baseline = any(k == "base_image" for k, _ in med)

def mbs(kind, fmt):
    v = med.get((kind, fmt))
    return "—" if v is None else f"{v:,.0f}"

def ratio(num, den, fmt, suffix=""):
    a, b = med.get((num, fmt)), med.get((den, fmt))
    return "—" if a is None or b is None else f"{a / b:.2f}{suffix}"

def spread(kind, fmt):
    # Each repetition's time over the floor's median time.
    t, fl = times.get((kind, fmt)), times.get(("floor", fmt))
    if not t or not fl:
        return "—"
    fl = statistics.median(fl)
    return f"{min(t) / fl:.2f}–{max(t) / fl:.2f}"

print(f"Machine: {cpu}, {cores} logical CPUs; {cxx}; -O2, baseline x86-64.")
print(f"Medians of {reps} repetitions run interleaved, MB/s of decoded output "
      "(1 MB = 10^6 bytes of qzbmprd80's output for that file, the same count "
      "in every column); decoding into a kept image buffer.")
if have_convert == "0":
    print(f"ImageMagick ({convert}) is missing: the im_ pictures were not run.")
print()
head = ("| format | qzbmprd80 readImage | readRow loop | floor | stb_image | "
        "gdk-pixbuf | time ÷ floor | range |")
rule = "|---|--:|--:|--:|--:|--:|--:|--:|"
if baseline:
    head += " before ÷ floor | before range |"
    rule += "--:|--:|"
print(head + " × stb_image | × gdk-pixbuf |")
print(rule + "--:|--:|")
for f in order:
    row = (f"| {f} | {mbs('qz_image', f)} | {mbs('qz_rows', f)} | "
           f"{mbs('floor', f)} | {mbs('stb', f)} | {mbs('gdk', f)} | "
           f"{ratio('floor', 'qz_image', f)} | {spread('qz_image', f)} |")
    if baseline:
        row += (f" {ratio('floor', 'base_image', f)} |"
                f" {spread('base_image', f)} |")
    print(row + f" {ratio('qz_image', 'stb', f)} | "
          f"{ratio('qz_image', 'gdk', f)} |")
PY
