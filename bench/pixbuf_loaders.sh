#!/usr/bin/env bash
# The gdk-pixbuf loader against gdk-pixbuf's own bitmap loader on 4096 x
# 4096 bitmaps: time and peak resident memory of a whole-file load (the
# loader's load entry, as gdk_pixbuf_new_from_file calls it; gdk-pixbuf's
# own through gdk_pixbuf_new_from_file) and of a GdkPixbufLoader fed 64 KiB
# pieces, each read in a fresh process (adapters/gdk-pixbuf/test/
# pixbuf_probe.cpp). Prints one Markdown table per kind of medians over
# RUNS reads (5 unless given). Kinds: 24 (24-bit), 8 (8-bit palette),
# rle8 (run-length, 8-bit), 565 (16-bit bit fields 5-6-5); all but 8 by
# default. Rows are stored bottom row first, as most writers store them.
# Usage: bench/pixbuf_loaders.sh BUILD_DIR [RUNS] [KIND...]
set -euo pipefail
build=$(cd "$1" && pwd) runs=${2:-5}
shift $(($# < 2 ? $# : 2))
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(24 rle8 565)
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

# Writes a 4096 x 4096 bitmap of KIND to PATH.
make_bitmap() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
path, kind = sys.argv[1], sys.argv[2]
w = h = 4096
bits = {"24": 24, "8": 8, "rle8": 8, "565": 16}[kind]
compression = {"rle8": 1, "565": 3}.get(kind, 0)
palette = b"".join(bytes((i, 255 - i, i // 2, 0)) for i in range(256)) if bits == 8 else b""
masks = struct.pack("<III", 0xF800, 0x07E0, 0x001F) if kind == "565" else b""
if kind == "rle8":
    # Each row: 32 runs of 64 pixels between 32 literal groups of 64, the
    # mix of fills and detail a drawing gives; an end of line each.
    rows = []
    for y in range(h):
        row = bytearray()
        for s in range(32):
            row += bytes((64, (y + s * 8) & 255, 0, 64))
            row += bytes(((x * 7 + y + s) & 255) for x in range(64))
        rows.append(bytes(row) + b"\0\0")
    pixels = b"".join(rows[:-1]) + rows[-1][:-2] + b"\0\1"
else:
    row = (w * bits // 8 + 3) & ~3
    line = bytes((x * 7) & 255 for x in range(row))
    pixels = b"".join(line[y % 61:] + line[:y % 61] for y in range(h))
offset = 54 + len(masks) + len(palette)
with open(path, "wb") as f:
    f.write(b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset))
    f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, compression,
                        len(pixels), 2835, 2835, 0, 0))
    f.write(masks + palette + pixels)
PY
}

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

for kind in "${kinds[@]}"; do
  case $kind in
    24) name="24-bit" ;;
    8) name="8-bit" ;;
    rle8) name="RLE8" ;;
    565) name="16-bit 5-6-5 bit fields" ;;
    *) echo "unknown kind $kind (24, 8, rle8, 565)" >&2; exit 2 ;;
  esac
  big=$work/$kind.bmp
  make_bitmap "$big" "$kind"
  echo "| 4096 x 4096, $name ($(( $(stat -c %s "$big") / 1048576 )) MB) | this loader | gdk-pixbuf's own |"
  echo "|---|--:|--:|"
  echo "| whole file | $(measure load "$loader" "$big") | $(measure file "$big") |"
  echo "| GdkPixbufLoader, 64 KiB pieces | $(measure feed qzbmp 65536 "$big") | $(measure feed bmp 65536 "$big") |"
  echo
  rm -f "$big"
done
