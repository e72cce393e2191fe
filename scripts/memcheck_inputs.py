#!/usr/bin/env python3
"""Writes the bitmaps scripts/memcheck.sh runs under valgrind: files whose
rows the reader leaves partly unwritten (cut short, run-length end-of-line,
end-of-bitmap and delta codes in mid-row, runs past the row), hostile
headers, and the odd sample forms (1-bit with two colours, bit fields with
odd and alpha masks).

Usage: scripts/memcheck_inputs.py DIR   (prints the names written)
"""
import struct
import sys
import zlib
from pathlib import Path


def file_header(file_bytes, pixel_offset):
    return b"BM" + struct.pack("<IHHI", file_bytes, 0, 0, pixel_offset)


def info_header(width, height, bit_count, compression=0, colours_used=0,
                header_bytes=40, masks=()):
    """An info header of header_bytes (40, 52, 56 or 108); masks (red,
    green, blue[, alpha]) go inside it when it is 52 bytes or more."""
    h = struct.pack("<IiiHHIIiiII", header_bytes, width, height, 1, bit_count,
                    compression, 0, 2835, 2835, colours_used, 0)
    if header_bytes > 40:
        m = list(masks) + [0] * (4 - len(masks))
        h += struct.pack("<IIII", *m)
        if header_bytes >= 108:
            h += b"sRGB"
    return h[:header_bytes].ljust(header_bytes, b"\0")


def palette(entries):
    """Colour table from 0xRRGGBB values, stored blue, green, red, 0."""
    return b"".join(
        struct.pack("<BBBB", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, 0)
        for c in entries)


def grey_ramp(count):
    step = 255 // max(count - 1, 1)
    return [(i * step) * 0x010101 for i in range(count)]


def bitmap(width, height, bit_count, pixels, compression=0, colours=None,
           header_bytes=40, masks=(), colours_used=None):
    """A whole file; masks for compression 3 follow a 40-byte header."""
    table = palette(colours) if colours is not None else b""
    header = info_header(width, height, bit_count, compression,
                         len(colours) if colours_used is None and colours
                         else (colours_used or 0), header_bytes, masks)
    extra = b""
    if compression == 3 and header_bytes == 40:
        extra = struct.pack("<III", *masks[:3])
    offset = 14 + len(header) + len(extra) + len(table)
    body = header + extra + table + pixels
    return file_header(14 + len(body), offset) + body


def stored_rows(width, height, bit_count, seed):
    """Uncompressed rows padded to 4 bytes, every byte set."""
    row_bytes = ((width * bit_count + 31) // 32) * 4
    return bytes((seed + 7 * y + 13 * x) & 0xFF
                 for y in range(height) for x in range(row_bytes))


def rle_run(count, value):
    return bytes([count, value])


EOL = b"\0\0"
EOB = b"\0\1"


def delta(dx, dy):
    return bytes([0, 2, dx, dy])


def absolute(values, rle4=False):
    """An absolute run: values are indices (RLE8) or nibble pairs (RLE4),
    padded to an even byte count."""
    if rle4:
        count = len(values)
        data = bytes((values[i] << 4) | (values[i + 1] if i + 1 < count
                                         else 0)
                     for i in range(0, count, 2))
    else:
        count = len(values)
        data = bytes(values)
    if len(data) % 2:
        data += b"\0"
    return bytes([0, count]) + data


def inputs():
    files = {}
    pal256 = grey_ramp(256)
    pal16 = [0x102030 * i & 0xFFFFFF for i in range(16)]

    # Uncompressed and bit-field files cut in mid-row.
    for bits in (1, 4, 8, 24, 32):
        colours = grey_ramp(min(1 << bits, 16)) if bits <= 8 else None
        f = bitmap(13, 9, bits, stored_rows(13, 9, bits, bits),
                   colours=colours)
        files["cut-%d.bmp" % bits] = f[:len(f) - len(f) // 3 - 1]
    for bits, masks in ((16, (0xF800, 0x07E0, 0x001F)),
                        (32, (0xFF0000, 0xFF00, 0xFF))):
        f = bitmap(11, 8, bits, stored_rows(11, 8, bits, 3), compression=3,
                   masks=masks)
        files["cut-bitfield%d.bmp" % bits] = f[:len(f) - 17]

    # Run-length rows cut in mid-row and in the middle of a code.
    rle8 = b"".join(rle_run(5, y) + absolute([1, 2, 3, 4, 5], False)
                    + rle_run(6, 200 + y) + EOL for y in range(8)) + EOB
    f = bitmap(16, 8, 8, rle8, compression=1, colours=pal256)
    head = len(f) - len(rle8)
    files["cut-rle8-midrow.bmp"] = f[:head + 3 * 16 + 2]   # after a run
    files["cut-rle8-midcode.bmp"] = f[:head + 3 * 16 + 5]  # inside absolute
    files["cut-rle8-count.bmp"] = f[:head + 3 * 16 + 1]    # count, no value
    rle4 = b"".join(rle_run(5, 0x12) + absolute([3, 4, 5, 6, 7], True)
                    + rle_run(6, 0x9A) + EOL for y in range(8)) + EOB
    f = bitmap(16, 8, 4, rle4, compression=2, colours=pal16)
    head = len(f) - len(rle4)
    files["cut-rle4-midrow.bmp"] = f[:head + 3 * 14 + 2]
    files["cut-rle4-midcode.bmp"] = f[:head + 3 * 14 + 5]
    files["cut-rle4-count.bmp"] = f[:head + 3 * 14 + 1]

    # End-of-line in mid-row: the rest of each row is never written.
    rows = b"".join(rle_run(3 + y, 10 + y) + EOL for y in range(6)) + EOB
    files["rle8-eol-midrow.bmp"] = bitmap(20, 6, 8, rows, 1, pal256)
    rows = b"".join(rle_run(3 + y, 0x5A) + EOL for y in range(6)) + EOB
    files["rle4-eol-midrow.bmp"] = bitmap(21, 6, 4, rows, 2, pal16)
    # End-of-bitmap in mid-picture, and in mid-row.
    rows = rle_run(20, 7) + EOL + rle_run(20, 9) + EOL + rle_run(4, 11) + EOB
    files["rle8-eob-midpicture.bmp"] = bitmap(20, 7, 8, rows, 1, pal256)
    rows = rle_run(20, 0x34) + EOL + rle_run(5, 0x56) + EOB
    files["rle4-eob-midpicture.bmp"] = bitmap(20, 7, 4, rows, 2, pal16)
    # Deltas skip pixels within a row and across rows.
    rows = (rle_run(2, 40) + delta(5, 0) + rle_run(3, 41) + delta(3, 2)
            + rle_run(4, 42) + EOL + rle_run(18, 43) + EOB)
    files["rle8-delta.bmp"] = bitmap(18, 6, 8, rows, 1, pal256)
    rows = (rle_run(2, 0x12) + delta(6, 0) + rle_run(3, 0x34) + delta(2, 3)
            + rle_run(5, 0x56) + EOB)
    files["rle4-delta.bmp"] = bitmap(19, 6, 4, rows, 2, pal16)
    # Runs and absolute runs longer than the row.
    rows = (rle_run(200, 5) + EOL + absolute(list(range(30))) + EOL
            + rle_run(255, 6) + rle_run(255, 7) + EOB)
    files["rle8-overflow.bmp"] = bitmap(10, 4, 8, rows, 1, pal256)
    rows = (rle_run(200, 0x12) + EOL + absolute(list(range(16)) * 2, True)
            + EOL + rle_run(255, 0x34) + EOB)
    files["rle4-overflow.bmp"] = bitmap(9, 4, 4, rows, 2, pal16)
    # No end-of-bitmap: the data just stops after a row and a half.
    rows = rle_run(12, 3) + EOL + rle_run(6, 4)
    files["rle8-no-eob.bmp"] = bitmap(12, 5, 8, rows, 1, pal256)

    # Hostile headers.
    files["huge-declared.bmp"] = bitmap(100000, 100000, 24, b"\x55" * 30)
    files["large-rle8.bmp"] = bitmap(4000, 3000, 8, rle_run(9, 1) + EOB, 1,
                                    pal256)
    files["negative-width.bmp"] = bitmap(-8, 4, 24, stored_rows(8, 4, 24, 1))
    files["zero-height.bmp"] = bitmap(8, 0, 24, b"")
    files["zero-width.bmp"] = bitmap(0, 5, 8, b"\0" * 20, colours=pal256)
    for bits in (0, 3, 7, 64):
        files["bits-%d.bmp" % bits] = bitmap(6, 3, bits, b"\x33" * 96)
    f = bitmap(7, 3, 8, stored_rows(7, 3, 8, 5), colours=pal256)
    files["colour-table-cut.bmp"] = f[:54 + 4 * 100 + 2]
    files["colours-used-huge.bmp"] = bitmap(
        4, 2, 8, stored_rows(4, 2, 8, 2), colours=grey_ramp(4),
        colours_used=0x7FFFFFFF)

    # 1-bit with two colours that are not black and white, odd width.
    files["bilevel-two-colours.bmp"] = bitmap(
        13, 5, 1, stored_rows(13, 5, 1, 0x35), colours=[0xC02040, 0x10E0A0])
    # Bit fields: odd masks the reader takes (a red mask with bits above
    # the 16 a pixel has, channels of 11 and 10 bits, red and blue swapped)
    # and ones it refuses, alpha masks in 56- and 108-byte headers.
    for name, bits, masks, header in (
            ("bitfield16-555", 16, (0x7C00, 0x03E0, 0x001F), 40),
            ("bitfield16-565-highred", 16, (0xFFFFF800, 0x07E0, 0x001F), 40),
            ("bitfield16-odd", 16, (0x7000, 0x0F80, 0x003E), 40),
            ("bitfield16-alpha", 16, (0x7C00, 0x03E0, 0x001F, 0x8000), 56),
            ("bitfield32-odd", 32, (0xFFE00000, 0x0000FF00, 0x000007FF), 40),
            ("bitfield32-swapped", 32, (0x000000FF, 0x0000FF00, 0x00FF0000),
             40),
            ("bitfield32-refused", 32, (0x3FF00000, 0x000FFC00, 0x3FF), 40),
            ("bitfield32-alpha", 32,
             (0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000), 108),
            ("bitfield32-alpha-rgba", 32,
             (0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000), 56)):
        files[name + ".bmp"] = bitmap(
            7, 5, bits, stored_rows(7, 5, bits, len(name)), 3,
            header_bytes=header, masks=masks)
    files["bitfield32-alpha-cut.bmp"] = files["bitfield32-alpha.bmp"][:-30]
    # Pictures the toolkit reads whole, whole and cut: a PNG inside (and a
    # JPEG where Pillow can write one), OS/2's 24-bit codes, 64-bit pixels.
    png = tiny_png(11, 7)
    f = bitmap(11, 7, 0, png, 5)
    files["embedded-png.bmp"] = f
    files["cut-embedded-png.bmp"] = f[:len(f) - 40]
    try:
        import io
        from PIL import Image
        out = io.BytesIO()
        Image.frombytes("RGB", (64, 64), bytes(range(256)) * 48).save(
            out, "JPEG")
        f = bitmap(64, 64, 0, out.getvalue(), 4)
        files["embedded-jpeg.bmp"] = f
        files["cut-embedded-jpeg.bmp"] = f[:len(f) - len(out.getvalue()) // 4]
    except ImportError:
        pass
    codes = (bytes([3, 1, 2, 3, 0, 3, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0])
             + EOL + delta(2, 0) + bytes([2, 9, 8, 7]) + EOB)
    f = bitmap(6, 2, 24, codes, 4, header_bytes=64)
    files["os2-rle24.bmp"] = f
    files["cut-os2-rle24.bmp"] = f[:len(f) - 9]
    f = bitmap(5, 4, 64, stored_rows(5, 4, 64, 9))
    files["cut-64.bmp"] = f[:len(f) - 50]
    return files


def tiny_png(width, height):
    """An 8-bit RGB PNG of varied samples, written with zlib."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    rows = b"".join(b"\0" + bytes((x * 23 + y * 41 + c * 67) & 0xFF
                                  for x in range(width) for c in range(3))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0,
                                       0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: memcheck_inputs.py DIR\n")
        return 2
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in sorted(inputs().items()):
        (out / name).write_bytes(data)
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
