#!/usr/bin/env bash
# The end-to-end benchmark of the main job: the same generated bitmaps
# converted to PNG by qzbmp, ImageMagick, libvips and Pillow, in alternating
# runs; prints a markdown table (wall, CPU, peak RSS, output size and its
# ratio to the smaller of ImageMagick's and Pillow's). desktop-base gives
# the flat wallpaper.
#   BUILD_DIR (default build-bench), WORK (default $BUILD_DIR/bench-convert),
#   REPS (default 5); extra arguments go to scripts/bench_convert.py
#   (--only photo24,pal8  --quick  --qz-args "-j 1").
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
need=()
for p in imagemagick libvips-tools python3-pil time desktop-base gcc pkg-config \
  libgdk-pixbuf-2.0-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${need[@]}"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target qzbmp qzbmprd80 >/dev/null
exec /usr/bin/python3 scripts/bench_convert.py "$build/tools/qzbmp/qzbmp" \
  "${WORK:-$build/bench-convert}" --reps "${REPS:-5}" "$@"
