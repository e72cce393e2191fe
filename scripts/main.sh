#!/usr/bin/env bash
# The main job: build everything, then convert every sample bitmap in
# examples/ to PNG with the qzbmp tool.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
qzbmp=$build/tools/qzbmp/qzbmp
out=$build/examples-png
"$qzbmp" --version
"$qzbmp" info examples/*.bmp
"$qzbmp" convert examples/*.bmp -o "$out"
echo "PNG files of the samples are in $(cd "$out" && pwd)/"
