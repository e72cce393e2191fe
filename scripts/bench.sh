#!/usr/bin/env bash
# Reproduces the README's decoder tables: installs what the benchmark needs,
# builds it, writes the photographs in every form (bench/photo_forms.py),
# and runs the benchmark twice, once per buffer policy (kept output
# buffers for every decoder, then fresh ones for every decoder), printing a
# markdown table of medians for each. Extra arguments go to the benchmark
# binary (e.g. --qz_size=1024 or --benchmark_filter=rgb).
#   BUILD_DIR (default build-bench), REPS (default 5), MIN_TIME (default 0.2)
#   POLICIES: the buffer policies to run (default "kept fresh")
#   PHOTOS=0: leave the photographs out
#   BASELINE: another build of libqzbmprd80.so, timed in the same run for a
#     "before ÷ floor" column
#   PEER: a library another decoder is timed through in the same run
#     (see PeerDecodeFn in bench/BmpBench.cpp), for a "÷ peer" column
#   CONVERT: ImageMagick's convert for the im_ pictures (default
#     /usr/bin/convert; without it those pictures are left out, said so)
#   NO_INSTALL=1: install nothing
# Repetitions of all benchmarks run interleaved in random order, so slow
# phases of a shared machine fall on every column alike. Ratios are of
# medians; the range is each repetition's time over the floor's median.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
reps=${REPS:-5}
min_time=${MIN_TIME:-0.2}
policies=${POLICIES:-kept fresh}
convert=${CONVERT:-/usr/bin/convert}

if [ "${NO_INSTALL:-0}" != 1 ]; then
  packages=(cmake ninja-build g++ pkg-config libbenchmark-dev libstb-dev
    libgdk-pixbuf-2.0-dev imagemagick python3 python3-pil util-linux)
  if [ "${PHOTOS:-1}" != 0 ]; then
    # The uncompressed photographs; the RLE8 ones come from mate-backgrounds.
    packages+=(plasma-workspace-wallpapers mate-backgrounds)
  fi
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
      missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    SUDO=()
    [ "$(id -u)" -ne 0 ] && SUDO=(sudo)
    echo "bench.sh: installing ${missing[*]}" >&2
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
fi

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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
extra=("--qz_convert=$convert")
if [ "${PHOTOS:-1}" != 0 ]; then
  mkdir "$work/photos"
  echo "bench.sh: writing the photographs' bitmaps" >&2
  /usr/bin/python3 bench/photo_forms.py "$work/photos" "$convert" >/dev/null
  extra+=("--qz_files=$work/photos")
fi
if [ -n "${BASELINE:-}" ]; then
  extra+=("--qz_baseline=$BASELINE")
fi
if [ -n "${PEER:-}" ]; then
  extra+=("--qz_peer=$PEER")
fi

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
cxx=$(c++ --version | head -1)
have_convert=1
[ -x "$convert" ] || have_convert=0
for policy in $policies; do
  json="$work/$policy.json"
  "$build/bench/qzbmp_bench" --qz_buffers="$policy" \
    --benchmark_repetitions="$reps" \
    --benchmark_display_aggregates_only=true \
    --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$json" --benchmark_out_format=json "${extra[@]}" "$@" >&2
  /usr/bin/python3 - "$json" "$cpu" "$(nproc)" "$cxx" "$reps" "$have_convert" \
    "$convert" "$policy" <<'PY'
import json, statistics, sys
path, cpu, cores, cxx, reps, have_convert, convert, policy = sys.argv[1:]
data = json.load(open(path))
peer_name = data.get("context", {}).get("peer", "peer")
times = {}
mb = {}
# Inputs in the order the benchmark registered them (the run interleaves).
first = {}
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
for b in data["benchmarks"]:
    if "bytes_per_second" not in b or b.get("run_type") != "iteration":
        continue
    kind, fmt = b["run_name"].split("/", 1)
    first[fmt] = min(first.get(fmt, 1 << 30), b.get("family_index", 0))
    # Wall time throughout; the bytes of one iteration are the same in
    # every column of a file.
    unit = scale[b.get("time_unit", "ns")]
    mb[fmt] = b["bytes_per_second"] * b["cpu_time"] * unit / 1e6
    times.setdefault((kind, fmt), []).append(b["real_time"] * unit)
med = {k: mb[k[1]] / statistics.median(v) for k, v in times.items()}
order = sorted(first, key=first.get)
baseline = any(k == "base_image" for k, _ in med)
peer = any(k == "peer" for k, _ in med)

def mbs(kind, fmt):
    v = med.get((kind, fmt))
    return "—" if v is None else f"{v:,.0f}"

def ratio(num, den, fmt):
    a, b = med.get((num, fmt)), med.get((den, fmt))
    return "—" if a is None or b is None else f"{a / b:.2f}"

def spread(kind, fmt):
    # Each repetition's time over the floor's median time.
    t, fl = times.get((kind, fmt)), times.get(("copy_fill", fmt))
    if not t or not fl:
        return "—"
    fl = statistics.median(fl)
    return f"{min(t) / fl:.2f}–{max(t) / fl:.2f}"

def own_spread(kind, fmt):
    t = times.get((kind, fmt))
    return "—" if not t else f"{100 * (max(t) / min(t) - 1):.0f} %"

ours = "qzbmprd80, the floor and the peer" if peer else "qzbmprd80 and the floor"
if policy == "kept":
    rule_text = ("every decoder's output goes to a buffer kept for the whole "
                 f"run: {ours} get one kept "
                 "buffer, stb_image and gdk-pixbuf allocate their own, with "
                 "glibc told never to map big blocks apart nor to return "
                 "freed memory, so each iteration gets the pages its last "
                 "one freed, already mapped")
else:
    rule_text = ("every decoder's output goes to a freshly mapped buffer "
                 "each iteration (glibc's mmap threshold fixed at 128 KiB): "
                 f"{ours} get a new buffer, "
                 "stb_image and gdk-pixbuf allocate theirs as usual")
print(f"**Buffers: {policy}.** Machine: {cpu}, {cores} logical CPUs; {cxx}; "
      "-O2, baseline x86-64, one thread.")
print(f"Medians of {reps} repetitions run interleaved, MB/s of decoded output "
      "(1 MB = 10^6 bytes of qzbmprd80's output for that file, the same count "
      f"in every column); {rule_text}. The floor (*copy+fill*) is a memcpy "
      "of the file into a kept buffer plus a memset of the output's bytes.")
if have_convert == "0":
    print(f"ImageMagick ({convert}) is missing: the im_ pictures were not run.")
print()
head = ("| file | qzbmprd80 readImage | readRow loop | copy+fill | "
        "stb_image | gdk-pixbuf |")
rule = "|---|--:|--:|--:|--:|--:|"
if peer:
    head += f" {peer_name} |"
    rule += "--:|"
head += " time ÷ copy+fill | range | spread |"
rule += "--:|--:|--:|"
if peer:
    head += f" time ÷ {peer_name} |"
    rule += "--:|"
if baseline:
    head += " before ÷ copy+fill | before range |"
    rule += "--:|--:|"
print(head + " × stb_image | × gdk-pixbuf |")
print(rule + "--:|--:|")
for f in order:
    row = (f"| {f} | {mbs('qz_image', f)} | {mbs('qz_rows', f)} | "
           f"{mbs('copy_fill', f)} | {mbs('stb', f)} | {mbs('gdk', f)} |")
    if peer:
        row += f" {mbs('peer', f)} |"
    row += (f" {ratio('copy_fill', 'qz_image', f)} | {spread('qz_image', f)} |"
            f" {own_spread('qz_image', f)} |")
    if peer:
        row += f" {ratio('peer', 'qz_image', f)} |"
    if baseline:
        row += (f" {ratio('copy_fill', 'base_image', f)} |"
                f" {spread('base_image', f)} |")
    print(row + f" {ratio('qz_image', 'stb', f)} | "
          f"{ratio('qz_image', 'gdk', f)} |")
print()
PY
done
