#!/usr/bin/env bash
# The main job: install the main tier of packages, build the module and the
# qzbmp tool (nothing else), then report on every sample bitmap in examples/
# and convert them all to PNG with the tool.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh main
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQZBMP_BUILD_TOOLS=ON -DQZBMP_BUILD_TESTS=OFF -DQZBMP_BUILD_BENCH=OFF \
  -DQZBMP_BUILD_FUZZERS=OFF -DQZBMP_BUILD_ADAPTERS=OFF
cmake --build "$build" --target qzbmp
qzbmp=$build/tools/qzbmp/qzbmp
out=$build/examples-png
"$qzbmp" --version
"$qzbmp" info examples/*.bmp
"$qzbmp" convert examples/*.bmp -o "$out"
echo "PNG files of the samples are in $(cd "$out" && pwd)/"
echo "The tool is $(cd "$(dirname "$qzbmp")" && pwd)/qzbmp" \
  "(cmake --install $build --prefix DIR installs it in DIR/bin)"
