#!/usr/bin/env bash
# The install paths the README's Installing section describes, each tried
# as written there:
#   1. the configured (default) prefix, staged under a scratch DESTDIR: the
#      Python package lands in a directory Debian's python3 searches under
#      that prefix, and imports from there with the module it finds itself;
#   2. a custom prefix: the tool, PYTHONPATH=<prefix>/<python dir> and a
#      loaders.cache for the prefix through GDK_PIXBUF_MODULE_FILE;
#   3. the uninstall steps for both: no file of the install is left, nor a
#      directory of its own, even after Python wrote its bytecode.
# Nothing is written outside the scratch directory.
# Usage: install_paths_test.sh BUILD_DIR PREFIX LIBDIR EXAMPLES PYTHON
#        HAVE_PYTHON HAVE_LOADER QUERY_LOADERS
set -euo pipefail
build=$1 configured_prefix=$2 libdir=$3 examples=$4 python=$5
have_python=$6 have_loader=$7 query=$8
unset QZBMP_MODULE GDK_PIXBUF_MODULE_FILE PYTHONPATH PYTHONDONTWRITEBYTECODE
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qzbmp-install-paths-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install paths: $*" >&2; exit 1; }
sample=$examples/rgb24.bmp

# cmake --install writes its manifest into the build directory, where the
# suite's other install tests write theirs at the same time: this copy of
# the install script writes it into the scratch directory instead.
sed "s|\"$build/\${CMAKE_INSTALL_MANIFEST}\"|\"$work/\${CMAKE_INSTALL_MANIFEST}\"|" \
  "$build/cmake_install.cmake" >"$work/cmake_install.cmake"
grep -q "\"$work/\${CMAKE_INSTALL_MANIFEST}\"" "$work/cmake_install.cmake" ||
  fail "cannot redirect the install manifest of $build/cmake_install.cmake"
install_to() {  # [PREFIX]: cmake --install build [--prefix PREFIX]
  local args=()
  [ $# -eq 0 ] || args=(-DCMAKE_INSTALL_PREFIX="$1")
  (cd "$build" && cmake "${args[@]}" -P "$work/cmake_install.cmake") >/dev/null
  [ -s "$work/install_manifest.txt" ] || fail "no install manifest"
}
# The manifest names the files without DESTDIR.
manifest() {  # [DESTDIR]
  sed "s|^|${1:-}|" "$work/install_manifest.txt"
}
# The directory the Python package went to, from the manifest.
python_site() {  # [DESTDIR]
  local init
  init=$(manifest "${1:-}" | grep '/qzbmp/__init__\.py$') ||
    fail "the install has no Python package"
  dirname "$(dirname "$init")"
}
# README, "Uninstalling": the manifest's files, then the package's own
# directories (the Python one with the bytecode Python wrote beside it)
# and the loader's directories if empty. ROOT is DESTDIR + prefix.
uninstall() {  # ROOT SITE [DESTDIR]
  local root=$1 site=$2
  # This test removes nothing outside its scratch directory.
  ! manifest "${3:-}" | grep -v "^$work/" || fail "the manifest leaves $work"
  manifest "${3:-}" | xargs rm -f
  rm -rf "$root/$libdir/qzbmprd80" "$root/$libdir/cmake/qzbmprd80" \
    "$root/include/qzfiler" "$site/qzbmp"
  local loaders
  loaders=$(find "$root" -type d -path '*/gdk-pixbuf-2.0/*/loaders')
  if [ -n "$loaders" ]; then
    rm -f "$(dirname "$loaders")/loaders.cache"
    # Relative, so rmdir -p stops at gdk-pixbuf-2.0.
    (cd "$loaders/../../.." &&
      rmdir -p --ignore-fail-on-non-empty gdk-pixbuf-2.0/*/loaders)
  fi
  (cd "$root" && rmdir --ignore-fail-on-non-empty "${shared[@]}" 2>/dev/null) ||
    true
}
# Directories shared with other software that the README's last line
# removes when the install left them empty.
triplet=$(gcc -print-multiarch 2>/dev/null || true)
shared=(lib/cmake lib/pkgconfig share/bash-completion/completions
  share/bash-completion share/man/man1)
[ -z "$triplet" ] || shared=("lib/$triplet" "${shared[@]}")
# No file, link or own directory left under DIR (which held nothing before).
check_nothing_left() {  # DIR WHAT
  local left
  left=$(find "$1" \( -type f -o -type l -o -name 'qzbmp*' -o -name qzfiler \
    -o -name 'gdk-pixbuf-2.0' \) -print 2>/dev/null || true)
  [ -z "$left" ] || fail "$2 left behind: $left"
  local d
  for d in "${shared[@]}"; do
    [ ! -d "$3/$d" ] || fail "$2 left the empty $3/$d"
  done
}

# Runs PYTHON with SITE searched in place of ENTRY (same position), imports
# qzbmp and reads the sample; the package and the module it finds must be
# under ROOT, the pixels those of the installed tool's PPM.
import_from() {  # ENTRY SITE ROOT QZBMP
  "$4" convert "$sample" "$work/want.ppm"
  "$python" -E - "$1" "$2" "$3" "$sample" "$work/want.ppm" <<'PY'
import os, sys
entry, site, root, sample, want = sys.argv[1:6]
if entry:
    assert entry in sys.path, "%s is not searched: %s" % (entry, sys.path)
    sys.path[sys.path.index(entry)] = site
else:
    sys.path.insert(0, site)
import numpy, qzbmp
real = os.path.realpath
assert real(qzbmp.__file__).startswith(real(root) + "/"), qzbmp.__file__
module = qzbmp.module_path()
assert real(module).startswith(real(root) + "/"), module
rgb = qzbmp.read(sample, as_rgb=True)
ppm = open(want, "rb").read()
# P6 header: magic, width, height, maxval, then the raw pixels.
fields = ppm.split(maxsplit=4)
assert (int(fields[2]), int(fields[1])) == rgb.shape[:2], (fields, rgb.shape)
expected = numpy.frombuffer(fields[4], dtype=numpy.uint8).reshape(rgb.shape)
assert (rgb == expected).all(), "pixels differ from the installed qzbmp's"
print("  python3 imported", real(qzbmp.__file__), "using", module)
PY
}

# 1. The configured prefix under a scratch DESTDIR.
root=$work/root
export DESTDIR=$root
install_to
unset DESTDIR
staged=$root$configured_prefix
"$staged/bin/qzbmp" --version >/dev/null || fail "staged qzbmp --version"
if [ "$have_python" = 1 ]; then
  site=$(python_site "$root")
  entry=${site#"$root"}
  echo "prefix $configured_prefix: the Python package in $entry"
  case $configured_prefix in
    /usr | /usr/local)
      # Debian's python3 searches these prefixes by itself.
      import_from "$entry" "$site" "$root" "$staged/bin/qzbmp" ;;
    *)
      import_from "" "$site" "$root" "$staged/bin/qzbmp" ;;
  esac
  [ -n "$(find "$site/qzbmp" -name '*.pyc')" ] ||
    fail "python3 wrote no bytecode, so the uninstall of it is untried"
else
  site=$root/none
fi
uninstall "$staged" "$site" "$root"
check_nothing_left "$root" "the uninstall of $configured_prefix" "$staged"

# 2. A custom prefix, used as the README says.
prefix=$work/opt
install_to "$prefix"
PATH=$prefix/bin:$PATH qzbmp convert "$sample" "$work/tool.png"
[ -s "$work/tool.png" ] || fail "qzbmp from $prefix/bin wrote nothing"
if [ "$have_python" = 1 ]; then
  site=$(python_site)
  PYTHONPATH=$site "$python" -c 'import qzbmp, sys
assert qzbmp.__file__.startswith(sys.argv[1]), qzbmp.__file__
assert qzbmp.module_path().startswith(sys.argv[1]), qzbmp.module_path()
assert qzbmp.read(sys.argv[2]).shape == (32, 47, 3)' "$prefix/" "$sample" ||
    fail "PYTHONPATH=$site: no working qzbmp"
  echo "prefix $prefix: PYTHONPATH=$site imports qzbmp"
else
  site=$work/none
fi
if [ "$have_loader" = 1 ]; then
  loader=$(manifest | grep '/libpixbufloader-qzbmp\.so$') ||
    fail "the install has no gdk-pixbuf loader"
  loaders=$(dirname "$loader")
  system=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
  cache=$(dirname "$loaders")/loaders.cache
  # README: a cache of this loader and gdk-pixbuf's own ones. Which of two
  # loaders claiming a file wins is the loaders' business, not the cache's.
  "$query" "$loaders"/libpixbufloader-qzbmp.so "$system"/*.so >"$cache"
  grep -q "^\"$loader\"" "$cache" || fail "$cache does not list $loader"
  for own in "$system"/*.so; do
    grep -q "^\"$own\"" "$cache" || fail "$cache does not list $own"
  done
  # A program that asks for the loader by name reads a 2-bit bitmap
  # (gdk-pixbuf's own BMP loader reads none) through that cache.
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags gdk-pixbuf-2.0) \
    "$here/pixbuf_by_name.c" -o "$work/pixbuf_by_name" \
    $(pkg-config --libs gdk-pixbuf-2.0)
  size=$(GDK_PIXBUF_MODULE_FILE=$cache "$work/pixbuf_by_name" qzbmp \
    "$examples/pal-2bit.bmp") || fail "no picture through $cache"
  [ "$size" = "47 x 32" ] || fail "pal-2bit.bmp through $cache: $size"
  echo "prefix $prefix: $cache lists $loader"
fi
uninstall "$prefix" "$site"
check_nothing_left "$prefix" "the uninstall of the custom prefix" "$prefix"
echo "install paths test passed"
