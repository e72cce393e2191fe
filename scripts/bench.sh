#!/usr/bin/env bash
# Reproduces the README's benchmark summary: installs what the benchmark
# needs, builds it, writes the photographs in every form
# (bench/photo_forms.py), runs the benchmark pinned to one CPU and prints a
# markdown table of medians with each file's range of repetitions
# (bench/bench_table.py). The run's JSON stays in OUT; two runs compare
# with bench/bench_table.py RUN1.json RUN2.json, which also gives the
# README's summary. Extra arguments go to the benchmark binary (e.g.
# --qz_size=1024 or --benchmark_filter=rgb).
#   SET: summary (default: the README's real photographs and encoders'
#     files, the reader, the floor and gdk-pixbuf) or all (every generated
#     and photographed file, every decoder)
#   CPU: the CPU the run is pinned to (default the last one)
#   BUILD_DIR (default build-bench), REPS (default 7), MIN_TIME (default
#     0.5 s a repetition), OUT (default $BUILD_DIR/results)
#   POLICIES: the buffer policies to run (default kept; "kept fresh")
#   PHOTOS=0: leave the photographs out
#   BASELINE: another build of libqzbmprd80.so, timed in the same run
#   PEER: a library another decoder is timed through in the same run
#     (see PeerDecodeFn in bench/BmpBench.cpp)
#   CONVERT: ImageMagick's convert for the im_ pictures (default
#     /usr/bin/convert; without it those pictures are left out, said so)
#   NO_INSTALL=1: install nothing
# Repetitions of all benchmarks run interleaved in random order, so slow
# phases of a shared machine fall on every column alike; pinning keeps the
# run on one core's caches, and fewer, longer repetitions than Google
# Benchmark's default average out the shared machine's short stalls.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
reps=${REPS:-7}
min_time=${MIN_TIME:-0.5}
policies=${POLICIES:-kept}
convert=${CONVERT:-/usr/bin/convert}
set_=${SET:-summary}
cpu=${CPU:-$(($(nproc) - 1))}
out=${OUT:-$build/results}
case "$set_" in
  summary)
    # Real photographs in the forms encoders write, and real encoders'
    # run-length files; nothing generated for the reader.
    filter='^(qz_image|copy_fill|gdk)/(path4096x2560_|moss6000x4000_im_rgb(24|32)$|.*_gimp_|rle._im_(garden|dune))'
    ;;
  all) filter='' ;;
  *)
    echo "SET is summary or all" >&2
    exit 2
    ;;
esac

if [ "${NO_INSTALL:-0}" != 1 ]; then
  packages=(cmake ninja-build g++ pkg-config libbenchmark-dev libstb-dev
    libgdk-pixbuf-2.0-dev imagemagick python3 python3-pil util-linux)
  if [ "${PHOTOS:-1}" != 0 ]; then
    # The uncompressed photographs; the RLE8 ones come from mate-backgrounds.
    packages+=(plasma-workspace-wallpapers mate-backgrounds gimp)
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
if [ -n "$filter" ]; then
  extra+=("--benchmark_filter=$filter")
fi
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

model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
cxx=$(c++ --version | head -1)
mkdir -p "$out"
for policy in $policies; do
  json="$out/$(date -u +%Y%m%dT%H%M%S)-$set_-$policy.json"
  taskset -c "$cpu" "$build/bench/qzbmp_bench" --qz_buffers="$policy" \
    --benchmark_repetitions="$reps" \
    --benchmark_display_aggregates_only=true \
    --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$json" --benchmark_out_format=json "${extra[@]}" "$@" >&2
  echo "**Buffers: $policy.** Machine: $model, $(nproc) logical CPUs, the run" \
    "pinned to CPU $cpu; $cxx; -O2, baseline x86-64, one thread. Medians" \
    "of $reps repetitions of at least $min_time s, run interleaved; MB/s of" \
    "decoded output (10^6 bytes of qzbmprd80's output for that file, the" \
    "same count in every column); spread: half the reader's range of" \
    "repetitions over its median. $json"
  [ -x "$convert" ] || echo "ImageMagick ($convert) is missing: the im_" \
    "pictures were not run."
  echo
  /usr/bin/python3 bench/bench_table.py "$json"
done
