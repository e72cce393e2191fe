#!/usr/bin/env bash
# The module and its unit tests away from the usual x86-64 build:
#   novec    native, vector paths off (QZBMP_VECTOR=OFF), in build-novec
#   aarch64  64-bit Arm, little-endian, in build-aarch64
#   s390x    IBM Z, big-endian, in build-s390x
# The two foreign builds use Debian's cross compilers (toolchain files in
# cmake/toolchains/) and run their tests under qemu-user, the dlopen tests
# included; GoogleTest is built for each target from Debian's sources in
# /usr/src/googletest, as the cross sysroots do not package it.
# Usage: scripts/cross.sh [novec] [aarch64] [s390x]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(novec aarch64 s390x)
fi

# Installs the Debian packages the chosen builds need, when missing.
packages=(cmake ninja-build g++ make binutils)
for t in "${targets[@]}"; do
  case "$t" in
    novec) packages+=(libgtest-dev) ;;
    aarch64 | s390x)
      packages+=("g++-$t-linux-gnu" googletest)
      # Any qemu-user flavour will do: qemu-user-static names its
      # emulators with a -static suffix.
      if ! command -v "qemu-$t" >/dev/null && ! command -v "qemu-$t-static" >/dev/null; then
        packages+=(qemu-user)
      fi
      ;;
    *)
      echo "unknown target: $t (novec, aarch64, s390x)" >&2
      exit 2
      ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
# Only the module and its unit tests: no host toolkit, tool, benchmark,
# fuzzers or adapters.
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZBMP_BUILD_TESTS=ON
  -DQZBMP_BUILD_TOOLS=OFF -DQZBMP_BUILD_BENCH=OFF -DQZBMP_BUILD_FUZZERS=OFF
  -DQZBMP_BUILD_ADAPTERS=OFF)

for t in "${targets[@]}"; do
  start=$SECONDS
  build="build-$t"
  echo "== $t: $build"
  if [ "$t" = novec ]; then
    cmake -S . -B "$build" "${common[@]}" -DQZBMP_VECTOR=OFF
  else
    toolchain="$PWD/cmake/toolchains/$t-linux-gnu.cmake"
    gtest="$PWD/$build/googletest-install"
    cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest"
    cmake --build "$build/googletest"
    cmake --install "$build/googletest" >/dev/null
    cmake -S . -B "$build" "${common[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DGTest_DIR="$gtest/lib/cmake/GTest"
  fi
  cmake --build "$build"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
  echo "== $t: passed in $((SECONDS - start)) s"
done
