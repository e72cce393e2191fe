#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers, leak detection on), generates the seed corpus, replays the
# committed regression inputs, then fuzzes every target (the reader, the
# stream protocol, and the toolkit's convert path) for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 60)
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (parallel workers per
# target, default half the cores split over the targets), FUZZ_TARGETS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh ci
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(${FUZZ_TARGETS:-reader stream convert})
cores=$(nproc)
jobs=${FUZZ_JOBS:-$(( cores / (2 * ${#targets[@]}) ))}
[ "$jobs" -ge 1 ] || jobs=1

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZBMP_BUILD_FUZZERS=ON \
  -DQZBMP_BUILD_TESTS=OFF -DQZBMP_BUILD_BENCH=OFF -DQZBMP_BUILD_TOOLS=OFF \
  -DQZBMP_BUILD_ADAPTERS=OFF
cmake --build "$build" --target qzbmp_make_corpus \
  $(printf 'qzbmp_fuzz_%s ' "${targets[@]}")

seeds="$build/corpus-seed"
rm -rf "$seeds"
"$build/fuzz/qzbmp_make_corpus" "$seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# Every committed crash input must now pass.
for t in "${targets[@]}"; do
  if [ -d "tests/regressions/$t" ] && [ -n "$(ls -A "tests/regressions/$t")" ]; then
    "$build/fuzz/qzbmp_fuzz_$t" -runs=0 "tests/regressions/$t"/*
  fi
done

pids=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  log="$build/fuzz-$t.log"
  echo "fuzzing $t for ${seconds}s with $jobs workers (log: $log)"
  "$build/fuzz/qzbmp_fuzz_$t" "$corpus" "$seeds/$t" \
    -dict=fuzz/bmp.dict -max_total_time="$seconds" -fork="$jobs" \
    -artifact_prefix="$artifacts" -print_final_stats=1 >"$log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$t: $(grep -E '^#[0-9]+' "$build/fuzz-$t.log" | tail -1)"
  else
    status=1
    echo "$t: FAILED, see $build/fuzz-$t.log and $build/artifacts/$t/" >&2
    tail -40 "$build/fuzz-$t.log" >&2
  fi
done
exit $status
