#!/usr/bin/env bash
# The main job: build the module and show what it announces.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
nm -D --defined-only "$build/qzfiler/qzbmprd/libqzbmprd80.so"
