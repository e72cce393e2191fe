#!/usr/bin/env bash
# The Debian packages: builds them from debian/ with dpkg-buildpackage in a
# copy of the tree under build-deb/, checks them with lintian (any error
# or warning fails), unpacks them with dpkg -x into a scratch root and uses
# them from there: the unpacked qzbmp on the samples with its default
# module, its man page, a host built against the -dev package's unpacked
# headers through pkg-config and through find_package (the runtime package
# holding none of them), the unpacked gdk-pixbuf loader
# through gdk-pixbuf's own programs, and the unpacked Python package.
# Usage: scripts/deb.sh   (DEB_BUILD_DIR defaults to build-deb; the
# packages end up there as <package>_<version>_<arch>.deb)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh ci
root_dir=$(pwd)
out=${DEB_BUILD_DIR:-build-deb}
version=$(dpkg-parsechangelog -S Version)
# The module's own version: the package's without a packaging revision
# ("+1").
upstream=${version%%+*}
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
triplet=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
deb=qzbmprd80_${version}_${arch}.deb
dev_deb=qzbmprd80-dev_${version}_${arch}.deb
loader_deb=qzbmprd80-pixbuf-loader_${version}_${arch}.deb
python_deb=python3-qzbmp_${version}_${arch}.deb

fail() { echo "deb: $*" >&2; exit 1; }

# A copy of the tree without build directories or git metadata, so the
# package builds from what is checked out and leaves the tree alone.
rm -rf "$out"
src=$out/src/qzbmprd80-$version
mkdir -p "$src"
tar -C "$root_dir" -c --exclude='./build*' --exclude=./.git \
  --exclude='./obj-*' . | tar -C "$src" -x
echo "deb: dpkg-buildpackage (log: $out/build.log)"
(cd "$src" && dpkg-buildpackage -b -us -uc -j"$(nproc)") \
  >"$out/build.log" 2>&1 || { tail -40 "$out/build.log" >&2; fail "build failed"; }
changes=$(ls "$out"/src/qzbmprd80_"${version}"_*.changes)

echo "deb: lintian"
lintian --fail-on error,warning --display-level '>=warning' --info "$changes" |
  tee "$out/lintian.log"
# Errors and warnings fail; info-level tags are only shown.
echo "deb: lintian: no errors or warnings"
for d in "$deb" "$dev_deb" "$loader_deb" "$python_deb"; do
  cp "$out/src/$d" "$out/"
done

echo "deb: contents and dependencies"
dpkg-deb --info "$out/$deb" | sed -n 's/^ Depends: /  Depends: /p'
# dpkg-shlibdeps names the libraries the binaries link, versioned.
for lib in libc6 libstdc++6; do
  dpkg-deb --field "$out/$deb" Depends | grep -q "$lib (>= " ||
    fail "no versioned $lib dependency from dpkg-shlibdeps"
done
# The -dev package needs the module its files name, and takes over the
# files the runtime package held before it.
dpkg-deb --field "$out/$dev_deb" Depends | grep -q "qzbmprd80 (= $version)" ||
  fail "the -dev package does not depend on qzbmprd80 (= $version)"
# The first version of the -dev package.
dev_split=8.0.0.0+1~
for field in Breaks Replaces; do
  dpkg-deb --field "$out/$dev_deb" "$field" | grep -qxF "qzbmprd80 (<< $dev_split)" ||
    fail "the -dev package has no $field: qzbmprd80 (<< $dev_split)"
done
dpkg-deb --field "$out/$loader_deb" Depends | grep -q 'libgdk-pixbuf-2.0-0' ||
  fail "the loader does not depend on gdk-pixbuf"
dpkg-deb --field "$out/$python_deb" Depends | grep -q 'python3-numpy' ||
  fail "the Python package does not depend on numpy"
# Each package's files: the runtime package's and the -dev package's
# apart, so nothing both hold (dpkg would refuse the pair).
dpkg -c "$out/$deb" | grep -E '/usr/include/|/pkgconfig/|/cmake/' &&
  fail "qzbmprd80 still holds development files"
dev_dir=$out/dev-only
dpkg -x "$out/$dev_deb" "$dev_dir"
for f in usr/include/qzfiler/interfaces/QzModule.h \
  "usr/lib/$triplet/pkgconfig/qzbmprd80.pc" \
  "usr/lib/$triplet/cmake/qzbmprd80/qzbmprd80Config.cmake" \
  usr/share/doc/qzbmprd80-dev/copyright; do
  [ -e "$dev_dir/$f" ] || fail "qzbmprd80-dev has no /$f"
done
unpacked=$out/root
for d in "$deb" "$dev_deb" "$loader_deb" "$python_deb"; do
  dpkg -x "$out/$d" "$unpacked"
done
module=usr/lib/$triplet/qzbmprd80/libqzbmprd80.so
for f in "$module" usr/bin/qzbmp usr/share/man/man1/qzbmp.1.gz \
  usr/share/bash-completion/completions/qzbmp \
  usr/share/doc/qzbmprd80/copyright usr/share/doc/qzbmprd80/changelog.gz; do
  [ -e "$unpacked/$f" ] || fail "the package has no /$f"
done
[ ! -e "$unpacked/usr/lib/$triplet/libqzbmprd80.so" ] ||
  fail "the module is on the linker's search path"

echo "deb: the unpacked qzbmp on the samples"
qzbmp=$unpacked/usr/bin/qzbmp
"$qzbmp" --version | grep -qx "BMP Reader DLL $upstream" || fail "qzbmp --version"
"$qzbmp" info "$root_dir"/examples/*.bmp >/dev/null
pngs=$out/examples-png
"$qzbmp" convert "$root_dir"/examples/*.bmp -o "$pngs"
samples=("$root_dir"/examples/*.bmp)
converted=("$pngs"/*.png)
[ ${#converted[@]} -eq ${#samples[@]} ] || fail "not every sample converted"
bash tests/packaging/man_page_test.sh "$qzbmp" <(gzip -dc "$unpacked/usr/share/man/man1/qzbmp.1.gz")

echo "deb: a host against the unpacked headers"
consumer=$root_dir/tests/host/consumer
# pkg-config: the .pc file finds its prefix from its own place.
export PKG_CONFIG_PATH=$unpacked/usr/lib/$triplet/pkgconfig
[ "$(pkg-config --modversion qzbmprd80)" = "$upstream" ] || fail "pc version"
pc_module=$(pkg-config --variable=module qzbmprd80)
[ "$(realpath "$pc_module")" = "$(realpath "$unpacked/$module")" ] ||
  fail "pkg-config names the module $pc_module"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror $(pkg-config --cflags qzbmprd80) \
  -DQZBMP_MODULE="\"$pc_module\"" "$consumer/consumer.cpp" \
  -o "$out/pc-consumer" $(pkg-config --libs qzbmprd80)
"$out/pc-consumer" "$root_dir/examples/rgb24.bmp" |
  grep -q "47 x 32 UNCOMPRESSED, 32 rows read" || fail "pkg-config consumer"
# find_package.
cmake -S "$consumer" -B "$out/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$(realpath "$unpacked/usr")" >/dev/null
cmake --build "$out/consumer" >/dev/null
"$out/consumer/consumer" "$root_dir/examples/rle4.bmp" |
  grep -q "47 x 32 BI_RLE4, 32 rows read" || fail "find_package consumer"
echo "deb: the unpacked gdk-pixbuf loader"
# The loader claims image/bmp, as gdk-pixbuf's own does, and reads 2-bit
# bitmaps, which gdk-pixbuf's own refuses (then also by name).
loader=$(find "$unpacked/usr/lib/$triplet/gdk-pixbuf-2.0" -name libpixbufloader-qzbmp.so)
[ -n "$loader" ] || fail "the loader package has no libpixbufloader-qzbmp.so"
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
"$query" "$loader" >"$out/loaders.cache"
grep -q '"qzbmp"' "$out/loaders.cache" || fail "gdk-pixbuf-query-loaders: no qzbmp format"
grep -q '"image/bmp"' "$out/loaders.cache" || fail "the loader does not claim image/bmp"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags gdk-pixbuf-2.0) \
  "$root_dir/tests/packaging/pixbuf_by_name.c" -o "$out/pixbuf_by_name" \
  $(pkg-config --libs gdk-pixbuf-2.0)
size=$(GDK_PIXBUF_MODULE_FILE=$out/loaders.cache "$out/pixbuf_by_name" qzbmp \
  "$root_dir/examples/pal-2bit.bmp") || fail "the loader did not read pal-2bit.bmp"
[ "$size" = "47 x 32" ] || fail "pal-2bit.bmp read as $size"

echo "deb: the unpacked Python package"
PYTHONPATH=$unpacked/usr/lib/python3/dist-packages /usr/bin/python3 - \
  "$root_dir/examples" "$unpacked" <<'PY'
import os, sys
import qzbmp
examples, unpacked = sys.argv[1:]
assert os.path.realpath(qzbmp.__file__).startswith(os.path.realpath(unpacked)), qzbmp.__file__
picture = qzbmp.read(os.path.join(examples, "rgb24.bmp"))
assert picture.shape == (32, 47, 3), picture.shape
info = qzbmp.info(os.path.join(examples, "rle8.bmp"))
print("  python3-qzbmp:", picture.shape, info.get("compression"))
PY
echo "deb: $out/{$deb,$dev_deb,$loader_deb,$python_deb} built, lint-clean, unpacked and used"
