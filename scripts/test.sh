#!/usr/bin/env bash
# The whole test suite: install the test tier of packages, build with
# warnings as errors, then every ctest. Extra arguments go to the configure
# step (CI asks for every part with them, e.g. -DQZBMP_BUILD_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQZBMP_BUILD_TOOLS=ON -DQZBMP_BUILD_TESTS=ON -DQZBMP_BUILD_BENCH=AUTO \
  -DQZBMP_BUILD_FUZZERS=OFF -DQZBMP_BUILD_ADAPTERS=AUTO "$@"
cmake --build "$build"
# The tool writes in the locale's character set; the tests compare its
# messages with the toolkit's UTF-8 text.
export LC_ALL=C.UTF-8
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
