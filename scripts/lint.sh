#!/usr/bin/env bash
# Static analysis of the module (qzfiler/), the host toolkit (host/) and the
# tools (tools/):
# clang-tidy with the root .clang-tidy (every finding an error) over the
# compile database of build-lint, and cppcheck. Suppressions stand inline,
# each with its reason.
# Usage: scripts/lint.sh   (LINT_BUILD_DIR defaults to build-lint)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh ci
build=${LINT_BUILD_DIR:-build-lint}
root=$(pwd)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DQZBMP_BUILD_TOOLS=ON -DQZBMP_BUILD_TESTS=OFF -DQZBMP_BUILD_BENCH=OFF \
  -DQZBMP_BUILD_FUZZERS=OFF >/dev/null

echo "clang-tidy: qzfiler/ host/ tools/"
run-clang-tidy -quiet -p "$build" -j "$(nproc)" \
  "$root/(qzfiler|host|tools)/.*\\.cpp\$" >"$build/clang-tidy.log" 2>&1 || {
  grep -E "(warning|error):" "$build/clang-tidy.log" | sort -u >&2 || true
  echo "clang-tidy found problems (full log: $build/clang-tidy.log)" >&2
  exit 1
}

echo "cppcheck: qzfiler/ host/ tools/"
cppcheck --enable=warning,performance,portability --error-exitcode=1 \
  --inline-suppr --std=c++17 --language=c++ --quiet -j "$(nproc)" \
  -I . --suppress=missingIncludeSystem qzfiler host tools
# The module's internals have one face in the toolkit: only its header
# reading includes a module header; the tool and the adapters none.
echo "module headers: only in host/reading/HeaderReading.cpp"
if grep -rlE '#include "qzfiler/qzbmprd/' host tools adapters |
  grep -vx host/reading/HeaderReading.cpp >&2; then
  echo "module headers included outside host/reading/HeaderReading.cpp" >&2
  exit 1
fi
echo "lint: clean"
