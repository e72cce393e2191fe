#!/usr/bin/env bash
# The gdk-pixbuf loader against gdk-pixbuf's own bitmap loader on 4096 x
# 3072 bitmaps, each read in a fresh process (adapters/gdk-pixbuf/test/
# pixbuf_probe.cpp), time and peak resident memory, through the two paths
# programs use, naming no type: gdk_pixbuf_new_from_file and a
# GdkPixbufLoader fed 64 KiB writes. Three caches: gdk-pixbuf's loaders
# without its bitmap loader, this one added (this loader reads); gdk-pixbuf's
# own loaders (its bitmap loader reads); both, this one listed last as a
# folder scan lists it (this loader hands the file to gdk-pixbuf's own).
# Prints one Markdown table of medians over RUNS reads (7 unless given).
# Kinds: 24 (24-bit), 565 (16-bit bit fields 5-6-5), 32a (32-bit with an
# alpha mask, V4 header), 8 (8-bit palette), rle8 (run-length, 8-bit); all
# by default. Rows are stored bottom row first, as most writers store them.
# Usage: bench/pixbuf_loaders.sh BUILD_DIR [RUNS] [KIND...]
set -euo pipefail
build=$(cd "$1" && pwd) runs=${2:-7}
shift $(($# < 2 ? $# : 2))
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(24 565 32a 8 rle8)
probe=$build/adapters/gdk-pixbuf/qzbmp_pixbuf_probe
loader=$build/adapters/gdk-pixbuf/libpixbufloader-qzbmp.so
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$query" >"$work/own.cache" 2>/dev/null
"$query" "$loader" >"$work/ours.cache" 2>/dev/null
# A folder scan lists loaders by file name: this one after gdk-pixbuf's own.
cat "$work/own.cache" "$work/ours.cache" >"$work/both.cache"
# Without gdk-pixbuf's own bitmap loader: its entry left out.
awk -v RS= -v ORS='\n\n' '!/libpixbufloader-bmp\.so"/' "$work/own.cache" \
  >"$work/no-own.cache"
cat "$work/ours.cache" >>"$work/no-own.cache"
export QZBMP_MODULE=$build/qzfiler/libqzbmprd80.so
[ -f "$QZBMP_MODULE" ] || QZBMP_MODULE=$(find "$build" -name libqzbmprd80.so | head -n1)

# Writes a 4096 x 4096 bitmap of KIND to PATH.
make_bitmap() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
path, kind = sys.argv[1], sys.argv[2]
w, h = 4096, 3072
bits = {"24": 24, "8": 8, "rle8": 8, "565": 16, "32a": 32}[kind]
compression = {"rle8": 1, "565": 3, "32a": 3}.get(kind, 0)
palette = b"".join(bytes((i, 255 - i, i // 2, 0)) for i in range(256)) if bits == 8 else b""
masks = struct.pack("<III", 0xF800, 0x07E0, 0x001F) if kind == "565" else b""
header = 40
if kind == "32a":
    # A V4 header: red, green, blue and alpha masks, then the colour space.
    header = 108
    masks = struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF,
                        0xFF000000) + b"BGRs" + bytes(48)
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
    f.write(struct.pack("<IiiHHIIiiII", header, w, h, 1, bits, compression,
                        len(pixels), 2835, 2835, 0, 0))
    f.write(masks + palette + pixels)
PY
}

# "MS ms, MB MB": medians of RUNS probe runs with ARGS under CACHE; the
# probe's loader is checked to be FORMAT when given.
measure() {
  local cache=$1 format=$2 ms=() kib=() out
  shift 2
  for _ in $(seq "$runs"); do
    out=$(GDK_PIXBUF_MODULE_FILE=$work/$cache.cache "$probe" "$@")
    case $out in ok*) ;; *) echo "probe $*: $out" >&2; exit 1 ;; esac
    if [ -n "$format" ] && ! grep -qx "format $format" <<<"$out"; then
      echo "probe $* under $cache: not read by $format" >&2
      exit 1
    fi
    ms+=("$(sed -n 's/^ms //p' <<<"$out")")
    kib+=("$(sed -n 's/^peak-kib //p' <<<"$out")")
  done
  local mid=$(( (runs + 1) / 2 ))
  printf '%s ms, %s MB' \
    "$(printf '%s\n' "${ms[@]}" | sort -n | sed -n "${mid}p" | xargs printf '%.0f')" \
    "$(printf '%s\n' "${kib[@]}" | sort -n | sed -n "${mid}p" | awk '{printf "%.0f", $1 / 1024}')"
}

echo "| 4096 x 3072 | path | this loader (no gdk-pixbuf bitmap loader) | gdk-pixbuf's own | both, this one handing over |"
echo "|---|---|--:|--:|--:|"
for kind in "${kinds[@]}"; do
  case $kind in
    24) name="24-bit" ;;
    565) name="5-6-5" ;;
    32a) name="32-bit alpha" ;;
    8) name="8-bit" ;;
    rle8) name="RLE8" ;;
    *) echo "unknown kind $kind (24, 565, 32a, 8, rle8)" >&2; exit 2 ;;
  esac
  big=$work/$kind.bmp
  make_bitmap "$big" "$kind"
  size="$(( $(stat -c %s "$big") / 1048576 )) MB"
  echo "| $name ($size) | \`gdk_pixbuf_new_from_file\` | $(measure no-own "" file "$big") | $(measure own "" file "$big") | $(measure both "" file "$big") |"
  echo "| | \`GdkPixbufLoader\`, 64 KiB writes | $(measure no-own qzbmp feed "" 65536 "$big") | $(measure own bmp feed "" 65536 "$big") | $(measure both qzbmp feed "" 65536 "$big") |"
  rm -f "$big"
done
