#!/usr/bin/env bash
# The gdk-pixbuf loader against gdk-pixbuf's own bitmap loader on one
# 4096 x 4096 24-bit bitmap: time and peak resident memory of a whole-file
# load and of a GdkPixbufLoader fed 64 KiB pieces, each read in a fresh
# process (adapters/gdk-pixbuf/test/pixbuf_probe.cpp). Prints a Markdown
# table of medians over RUNS reads (5 unless given).
# Usage: bench/pixbuf_loaders.sh BUILD_DIR [RUNS] [BITS]
set -euo pipefail
build=$(cd "$1" && pwd) runs=${2:-5} bits=${3:-24}
probe=$build/adapters/gdk-pixbuf/qzbmp_pixbuf_probe
loader=$build/adapters/gdk-pixbuf/libpixbufloader-qzbmp.so
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# gdk-pixbuf's own loaders and this one in one cache, as installed.
{ "$query"; "$query" "$loader"; } >"$work/loaders.cache" 2>/dev/null
export GDK_PIXBUF_MODULE_FILE=$work/loaders.cache
export QZBMP_MODULE=$build/qzfiler/libqzbmprd80.so
[ -f "$QZBMP_MODULE" ] || QZBMP_MODULE=$(find "$build" -name libqzbmprd80.so | head -n1)

python3 - "$work/big.bmp" "$bits" <<'PY'
import struct, sys
path, bits = sys.argv[1], int(sys.argv[2])
w = h = 4096
row = (w * bits // 8 + 3) & ~3
palette = b"".join(bytes((i, 255 - i, i // 2, 0)) for i in range(256)) if bits == 8 else b""
offset = 54 + len(palette)
with open(path, "wb") as f:
    f.write(b"BM" + struct.pack("<IHHI", offset + row * h, 0, 0, offset))
    f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, row * h, 2835, 2835, 0, 0))
    f.write(palette)
    line = bytes((x * 7 + y) & 255 for x in range(row) for y in (0,))
    for y in range(h):
        f.write(line[y % 61:] + line[:y % 61])
PY

# median ms and median peak MB of RUNS probe runs with ARGS.
measure() {
  local ms=() kib=() out
  for _ in $(seq "$runs"); do
    out=$("$probe" "$@")
    case $out in ok*) ;; *) echo "probe $*: $out" >&2; exit 1 ;; esac
    ms+=("$(sed -n 's/^ms //p' <<<"$out")")
    kib+=("$(sed -n 's/^peak-kib //p' <<<"$out")")
  done
  local mid=$(( (runs + 1) / 2 ))
  printf '%s ms, %s MB' \
    "$(printf '%s\n' "${ms[@]}" | sort -n | sed -n "${mid}p" | xargs printf '%.0f')" \
    "$(printf '%s\n' "${kib[@]}" | sort -n | sed -n "${mid}p" | awk '{printf "%.0f", $1 / 1024}')"
}

big=$work/big.bmp
echo "| 4096 x 4096, ${bits}-bit | this loader | gdk-pixbuf's own |"
echo "|---|--:|--:|"
echo "| whole file | $(measure load "$loader" "$big") | $(measure file "$big") |"
echo "| GdkPixbufLoader, 64 KiB pieces | $(measure feed qzbmp 65536 "$big") | $(measure feed bmp 65536 "$big") |"
