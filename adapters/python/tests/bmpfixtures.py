"""Small Windows bitmaps built in memory for the package's tests, so that
they need no committed binaries: the same layout rules as the C++ tests'
BmpBuilder, in Python."""
import struct
from typing import Optional, Sequence

import numpy

V4_BYTES = 108
V5_BYTES = 124
# V5 colour spaces naming an embedded profile ('MBED') or a linked one's
# file name ('LINK').
PROFILE_EMBEDDED = 0x4D424544
PROFILE_LINKED = 0x4C494E4B


def row_bytes(width: int, bits: int) -> int:
    return (width * bits + 31) // 32 * 4


def pack_rows(pixels: numpy.ndarray, bits: int) -> bytes:
    """Rows top row first as stored: indices packed for <= 8 bits, uint16
    words for 16 bits, B, G, R (and a fourth byte) for 24 and 32 bits."""
    height, width = pixels.shape[:2]
    stride = row_bytes(width, bits)
    out = bytearray()
    for y in range(height):
        row = pixels[y]
        if bits <= 8:
            per = 8 // bits
            packed = bytearray((width + per - 1) // per)
            for x, v in enumerate(row):
                packed[x // per] |= int(v) << (8 - bits * (x % per + 1))
            data = bytes(packed)
        elif bits == 16:
            data = row.astype("<u2").tobytes()
        elif bits == 24:
            data = row[:, ::-1].astype(numpy.uint8).tobytes()
        else:
            data = row.astype("<u4").tobytes()
        out += data + bytes(stride - len(data))
    return bytes(out)


def bmp(width: int, height: int, bits: int, pixel_bytes: bytes, *,
        compression: int = 0, palette: Sequence[Sequence[int]] = (),
        masks: Optional[Sequence[int]] = None, header: int = 40,
        top_down: bool = False, rows_top_first: bool = True,
        ppm: int = 2835, profile: bytes = b"",
        colour_space: Optional[int] = None) -> bytes:
    """A whole file. pixel_bytes holds stored rows top row first (they are
    turned bottom-up unless top_down) or, with rows_top_first False, the
    pixel data as it is to be stored (run-length codes). profile is the
    embedded profile's bytes, or with colour_space PROFILE_LINKED the
    linked profile's name."""
    if rows_top_first and pixel_bytes:
        stride = row_bytes(width, bits)
        rows = [pixel_bytes[i:i + stride]
                for i in range(0, len(pixel_bytes), stride)]
        if not top_down:
            rows.reverse()
        pixel_bytes = b"".join(rows)
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    info = struct.pack("<IiiHHIIiiII", header, width,
                       -height if top_down else height, 1, bits, compression,
                       len(pixel_bytes), ppm, ppm, len(palette), 0)
    extra = b""
    after = b""
    if masks is not None and header == 40:
        # Compression 6 keeps its alpha mask after the other three.
        kept = 4 if compression == 6 else 3
        after = struct.pack("<%dI" % kept, *masks[:kept])
    elif header > 40:
        m = list(masks or ()) + [0] * (4 - len(masks or ()))
        extra = struct.pack("<4I", *m)
        if header >= V4_BYTES:
            space = colour_space if colour_space is not None else (
                PROFILE_EMBEDDED if profile else 0x73524742)  # 'sRGB'
            extra += struct.pack("<I", space) + bytes(48)
        if header >= V5_BYTES:
            extra += struct.pack("<IIII", 4, 0, len(profile), 0)
        extra = extra[:header - 40]
        extra += bytes(header - 40 - len(extra))
    offset = 14 + header + len(after) + len(table)
    body = info + extra + after + table
    data = bytearray(b"BM" + struct.pack("<IHHI", 0, 0, 0, offset) + body +
                     pixel_bytes)
    if profile:
        # The profile follows the pixels; its offset counts from the
        # start of the bitmap header.
        at = len(data) - 14
        data[14 + 112:14 + 116] = struct.pack("<I", at)
        data += profile
    data[2:6] = struct.pack("<I", len(data))
    return bytes(data)


def rle8(rows: Sequence[Sequence[int]], end_of_bitmap: bool = True) -> bytes:
    """Run-length codes of rows top row first (stored bottom row first):
    each row as runs of equal indices."""
    out = bytearray()
    for row in reversed(rows):
        x = 0
        while x < len(row):
            n = 1
            while x + n < len(row) and row[x + n] == row[x] and n < 255:
                n += 1
            out += bytes((n, row[x]))
            x += n
        out += b"\0\0"
    if end_of_bitmap:
        out += b"\0\1"
    return bytes(out)


def grey_palette(entries: int):
    return [(i * 255 // max(entries - 1, 1),) * 3 for i in range(entries)]
