#!/usr/bin/env bash
# The installed adapters find the installed module by themselves: install
# into a scratch prefix, move the prefix elsewhere (so no path compiled in
# can help), then read a sample through a GdkPixbufLoader that asks for the
# installed loader by name, with a loaders.cache for it, and through the installed Python
# package, with QZBMP_MODULE unset; both must give the installed tool's
# pixels.
# Usage: install_test.sh BUILD_DIR EXAMPLES QUERY_LOADERS THUMBNAILER PYTHON
#        PYTHONDIR (the package's directory relative to the prefix, or "")
set -euo pipefail
build=$1 examples=$2 query=$3 thumbnailer=$4 python=$5 pythondir=$6
unset QZBMP_MODULE GDK_PIXBUF_MODULE_FILE PYTHONPATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/moved"
prefix=$work/moved

qzbmp=$prefix/bin/qzbmp
sample=$examples/rle8.bmp
"$qzbmp" convert "$sample" "$work/want.png"

compare() {  # PNG_A PNG_B: same size and pixels
  "$python" - "$1" "$2" <<'PY'
import sys
from PIL import Image
a, b = (Image.open(p).convert("RGB") for p in sys.argv[1:3])
if a.size != b.size or a.tobytes() != b.tobytes():
    sys.exit("%s and %s differ" % (sys.argv[1], sys.argv[2]))
PY
}

if [ -n "$query" ]; then
  loader=$(find "$prefix" -name libpixbufloader-qzbmp.so)
  [ -n "$loader" ] || { echo "no loader installed under $prefix" >&2; exit 1; }
  "$query" "$loader" >"$work/loaders.cache"
  # gdk-pixbuf picks its own loader for a .bmp; this one is asked for by
  # name, as a program that wants it does.
  GDK_PIXBUF_MODULE_FILE=$work/loaders.cache \
    "$build/adapters/gdk-pixbuf/qzbmp_pixbuf_probe" feed qzbmp 4096 \
    "$sample" "$work/thumb.png" | grep -q '^ok'
  [ -n "$thumbnailer" ]
  compare "$work/want.png" "$work/thumb.png"
  echo "gdk-pixbuf loader: found the module from $loader"
fi

if [ -n "$pythondir" ]; then
  PYTHONPATH=$prefix/$pythondir "$python" - "$sample" "$work/py.png" \
    "$prefix" <<'PY'
import sys
from PIL import Image
import qzbmp
sample, out, prefix = sys.argv[1:4]
assert qzbmp.__file__.startswith(prefix), qzbmp.__file__
module = qzbmp.module_path()
assert module.startswith(prefix), module
Image.fromarray(qzbmp.read(sample, as_rgb=True)).save(out)
print("Python package: found the module at", module)
PY
  compare "$work/want.png" "$work/py.png"
fi
