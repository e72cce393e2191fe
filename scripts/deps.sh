#!/usr/bin/env bash
# Installs the Debian packages a job needs, when missing. Three tiers, each
# including the one before:
#   main  building and running the module, the host toolkit and qzbmp
#   test  what scripts/test.sh needs: GoogleTest, ImageMagick, Pillow
#   ci    what .ci/run needs: sanitizer runtime, fuzzing, lint, format
#         check, benchmark peers, cross builds, adapters, Debian packaging
# Usage: scripts/deps.sh [main|test|ci]   (default ci)
#        scripts/deps.sh --list TIER      (print the tier's packages)
# No name is tied to one Debian release: the clang runtime is the
# unversioned libclang-rt-dev that follows the default clang.
set -euo pipefail

list_only=0
if [ "${1:-}" = "--list" ]; then
  list_only=1
  shift
fi
tier=${1:-ci}

main_packages=(
  cmake ninja-build g++ make pkg-config
  libpng-dev zlib1g-dev libjpeg-dev
)
test_packages=(
  libgtest-dev libgmock-dev binutils
  imagemagick python3 python3-pil netpbm
)
ci_packages=(
  # sanitizers and fuzzing (libFuzzer ships in the clang runtime)
  clang libclang-rt-dev valgrind
  # lint and the format check
  clang-tidy clang-format cppcheck
  # benchmark and its peers
  libbenchmark-dev libstb-dev libgdk-pixbuf-2.0-dev
  # cross builds run under qemu, GoogleTest built from source for them
  g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user googletest
  # adapters: the gdk-pixbuf loader's tools and the Python package
  libgdk-pixbuf2.0-bin python3-dev python3-numpy python3-pytest
  python3-setuptools python3-venv python3-pip
  # the Python package's cluster test and type check
  python3-distributed python3-mypy
  xvfb xauth python3-gi gir1.2-gtk-3.0  # the gdk-pixbuf loader's GTK 3 test
  # the Debian package and its checks
  debhelper dh-python dpkg-dev fakeroot lintian groff-base man-db
)

case $tier in
  main) packages=("${main_packages[@]}") ;;
  test) packages=("${main_packages[@]}" "${test_packages[@]}") ;;
  ci) packages=("${main_packages[@]}" "${test_packages[@]}" "${ci_packages[@]}") ;;
  *)
    echo "usage: scripts/deps.sh [--list] [main|test|ci]" >&2
    exit 2
    ;;
esac

if [ $list_only -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "deps.sh ($tier): installing ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
# env passes the setting through sudo, which would otherwise drop it.
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
