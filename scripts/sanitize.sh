#!/usr/bin/env bash
# The whole unit suite built with AddressSanitizer, UndefinedBehaviorSanitizer
# (every finding fatal) and LeakSanitizer.
# Usage: scripts/sanitize.sh   (ASAN_BUILD_DIR defaults to build-asan;
# SANITIZE_CC/SANITIZE_CXX pick the compiler, gcc by default: it links the
# sanitizer runtime into the shared module too, which the module's -z defs
# link needs)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh ci
build=${ASAN_BUILD_DIR:-build-asan}
export CC=${SANITIZE_CC:-gcc} CXX=${SANITIZE_CXX:-g++}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQZBMP_SANITIZE=ON -DQZBMP_BUILD_TOOLS=ON -DQZBMP_BUILD_TESTS=ON \
  -DQZBMP_BUILD_BENCH=OFF -DQZBMP_BUILD_FUZZERS=OFF
cmake --build "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-}"
# host_install_and_consume builds a consumer outside this build's flags; an
# uninstrumented program cannot load the instrumented module.
# The tool writes in the locale's character set; the tests compare its
# messages with the toolkit's UTF-8 text.
export LC_ALL=C.UTF-8
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" \
  -E '^host_install_and_consume$'
