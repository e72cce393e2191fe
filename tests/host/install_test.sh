#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a host
# against it through find_package and through pkg-config, and runs the
# installed qzbmp with its default module.
# usage: install_test.sh BUILD_DIR LIBDIR EXAMPLES_DIR CMAKE
set -euo pipefail
build=$1 libdir=$2 examples=$3 cmake=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qzbmp-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install test: $*" >&2; exit 1; }
# The module has a directory of its own (QZBMP_INSTALL_MODULEDIR's default).
module_file=$libdir/qzbmprd80/libqzbmprd80.so
for f in "$module_file" include/qzfiler/interfaces/QzModule.h \
  include/qzfiler/interfaces/Tags.h include/qzfiler/interfaces/HostStream.h \
  bin/qzbmp "$libdir/cmake/qzbmprd80/qzbmprd80Config.cmake" \
  "$libdir/cmake/qzbmprd80/qzbmprd80ConfigVersion.cmake" \
  "$libdir/pkgconfig/qzbmprd80.pc"; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
# Hosts load the plain file name: no versioned names beside it.
[ ! -L "$prefix/$module_file" ] || fail "libqzbmprd80.so is a link"
grep -q "FileDescription=BMP Reader DLL" "$prefix/$module_file" ||
  fail "the installed module carries no version record"

# The installed tool finds the installed module by itself.
"$prefix/bin/qzbmp" --version | grep -qx "BMP Reader DLL 8.0.0.0" ||
  fail "qzbmp --version"
"$prefix/bin/qzbmp" convert "$examples/rle8.bmp" "$work/rle8.png"
[ -s "$work/rle8.png" ] || fail "installed qzbmp wrote no PNG"

# find_package.
"$cmake" -S "$here/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake" --build "$work/consumer" >/dev/null
out=$("$work/consumer/consumer" "$examples/rle4.bmp")
echo "$out"
grep -q "QZ Image File Service / QZ Image File Reader" <<<"$out" ||
  fail "consumer did not name the interfaces"
grep -q "47 x 32 BI_RLE4, 32 rows read" <<<"$out" || fail "consumer output"

# pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion qzbmprd80)" = 8.0.0.0 ] || fail "pc version"
module=$(pkg-config --variable=module qzbmprd80)
[ -f "$module" ] || fail "pc module variable: $module"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror $(pkg-config --cflags qzbmprd80) \
  -DQZBMP_MODULE="\"$module\"" "$here/consumer/consumer.cpp" \
  -o "$work/pc-consumer" $(pkg-config --libs qzbmprd80)
out=$("$work/pc-consumer" "$examples/rgb24.bmp")
echo "$out"
grep -q "47 x 32 UNCOMPRESSED, 32 rows read" <<<"$out" || fail "pc consumer"
echo "install test passed"
