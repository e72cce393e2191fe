"""A Pillow plugin: after :func:`register`, ``PIL.Image.open`` reads
Windows bitmaps through the qzbmprd80 module, ahead of Pillow's own BMP
reader, which still takes every file this plugin leaves.

What it adds to Pillow: the bitmaps Pillow's reader refuses or reads
otherwise (bit fields of any contiguous masks, alpha bit fields as RGBA,
16-bit channels scaled to full range, OS/2 headers the reader takes), the
embedded ICC profile of V5 headers as ``info["icc_profile"]``, and the
toolkit's reason in the error when a bitmap cannot be read.

What stays as Pillow does it: ``Image.open`` reads the headers only (size,
mode, palette) and the pixels are decoded on ``load()``; images keep the
format name ``"BMP"``, so saving goes to Pillow's writer; modes are
Pillow's ("1" for black-and-white 1-bit bitmaps, "L" for 8-bit ones with a
grey ramp, "P" for other palettes, "RGB", "RGBA"). A file whose headers
the module refuses, or whose pixels the file cuts short, is left to
Pillow's own reader at open; one whose decoding fails later (a run-length
file that stops early) is read by Pillow's reader at ``load()``, so
Pillow reads every file it read before, as it read it.

:func:`register` is opt-in and :func:`unregister` undoes it.
"""
import io
import os
from typing import IO, Any, Dict, Optional, Tuple

import numpy
from PIL import BmpImagePlugin, Image, ImageFile, ImagePalette

import qzbmp

#: The format name images carry, Pillow's own.
FORMAT = "BMP"
# The name the plugin registers under, tried just before Pillow's reader.
_ID = "QZBMP"
_DECODER = "qzbmp"
# Uncompressed bit counts Pillow's own reader reads itself, straight from
# the file and faster than a decode and a copy: left to it.
_PLAIN = (4, 8, 24, 32)
# 32-bit bit fields Pillow's reader takes as plain BGRX.
_PLAIN_MASKS = "FF0000/FF00/FF"
# Rows a strip carries from the module to Pillow's image.
_STRIP_ROWS = 64
# Enough for any header and colour table.
_HEADER_BYTES = 65536


def _accept(prefix: bytes) -> bool:
    return prefix[:2] == b"BM"


def _set_mode(image: Image.Image, mode: str) -> None:
    # Newer Pillow keeps the mode behind a read-only property.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


def _stream_length(fp: IO[bytes], start: int) -> Optional[int]:
    try:
        fp.seek(0, os.SEEK_END)
        length = fp.tell() - start
        fp.seek(start)
        return length
    except (OSError, AttributeError, ValueError):
        return None


def _is_grey_ramp(palette: Any, entries: int) -> bool:
    # Pillow's reader opens 8-bit bitmaps whose table is entry i = grey i
    # as "L", the indices being the greys.
    if palette is None or not 0 < entries <= len(palette):
        return False
    used = palette[:entries]
    return bool((used == numpy.arange(entries)[:, None]).all())


def _pillow_reads_alike(facts: Dict[str, Any], kind: str) -> bool:
    if facts["compression_code"] == 0:
        return facts["bit_count"] in _PLAIN
    return (facts["compression_code"] == 3 and facts["bit_count"] == 32 and
            facts["masks"] == _PLAIN_MASKS and kind == "rgb")


class QzbmpImageFile(ImageFile.ImageFile):
    """A bitmap the module reads; ``format`` is ``"BMP"``."""

    format = FORMAT
    format_description = "Windows bitmap (qzbmprd80)"

    def _open(self) -> None:
        # Declining with SyntaxError makes Image.open try Pillow's reader.
        start = self.fp.tell()
        head = self.fp.read(_HEADER_BYTES)
        if not _accept(head):
            raise SyntaxError("not a bitmap")
        length = len(head)
        if length == _HEADER_BYTES:
            length = _stream_length(self.fp, start)
            if length is None:
                raise SyntaxError("the stream does not seek")
        try:
            facts, kind, palette = qzbmp._ready().header(head)
        except qzbmp.Error as error:
            raise SyntaxError(str(error)) from error
        run_length = facts["pixels_cut"] is None
        if not run_length and length < facts["pixel_bytes_needed"]:
            raise SyntaxError("the file ends inside its pixels")
        if facts["bit_count"] == 24 and facts["compression_code"] == 3:
            raise SyntaxError("24-bit bit fields are not read")
        if _pillow_reads_alike(facts, kind):
            raise SyntaxError("Pillow's reader reads these as well, faster")
        self._size = (facts["width"], facts["height"])
        if kind == "grey1":
            black_white = palette.tobytes() == b"\0\0\0\xff\xff\xff"
            mode, rawmode = ("1", "1") if black_white else ("P", "P;1")
        elif kind == "indexed":
            grey = facts["bit_count"] == 8 and _is_grey_ramp(
                palette, facts["palette_entries"])
            mode, rawmode = ("L", "L") if grey else ("P", "P")
        elif kind == "rgba":
            mode, rawmode = "RGBA", "RGBA"
        else:
            mode, rawmode = "RGB", "RGB"
        _set_mode(self, mode)
        if mode == "P":
            self.palette = ImagePalette.raw("RGB", palette.tobytes())
        self.info["compression"] = facts["compression_code"]
        ppm = (facts["x_pixels_per_metre"], facts["y_pixels_per_metre"])
        if ppm != (0, 0):
            self.info["dpi"] = tuple(x / 39.3701 for x in ppm)
        # Strips spare the decoded copy of the whole picture; a whole
        # decode gives what strips do not: the alpha decision and the
        # embedded colour profile (V5 headers without one stream as
        # strips). Rows delivered bottom row first still come whole to
        # the strips, from a copy the toolkit keeps: a whole decode would
        # put them straight into its array, but takes as much memory and
        # loses the strips' decoding beside Pillow's copy.
        whole = mode == "RGBA" or facts["colour_profile"] == "embedded"
        self.tile = [(_DECODER, (0, 0) + self.size, start,
                      (self, start, rawmode, whole))]


class _Decoder(ImageFile.PyDecoder):
    # Reads the whole file from the image's stream itself.
    _pulls_fd = True

    def decode(self, buffer: bytes) -> Tuple[int, int]:
        image, start, rawmode, whole = self.args
        # A file opened by name is read by the toolkit itself, sparing a
        # copy of its bytes.
        source: Any = image.filename if start == 0 and isinstance(
            image.filename, str) and image.filename else None
        if source is None:
            self.fd.seek(start)
            source = self.fd.read()
        try:
            if not whole:
                self._decode_strips(source, rawmode)
                return -1, 0
            picture = qzbmp._decode(source, qzbmp._PACKED)
        except (qzbmp.Error, OSError) as error:
            if not isinstance(source, bytes):
                self.fd.seek(start)
                source = self.fd.read()
            self._read_with_pillow(image, source, error)
            return -1, 0
        pixels = picture.pixels
        if picture.kind == "rgb" and image.mode == "RGBA":
            # Alpha declared, every value 0: an opaque picture.
            opaque = numpy.full(pixels.shape[:2] + (1,), 255, numpy.uint8)
            pixels = numpy.concatenate([pixels, opaque], axis=2)
        self.set_as_raw(pixels, rawmode)
        if image.mode == "P":
            image.palette = ImagePalette.raw("RGB", picture.palette.tobytes())
        if picture.icc_profile is not None:
            image.info["icc_profile"] = picture.icc_profile
        return -1, 0

    def _decode_strips(self, source: Any, rawmode: str) -> None:
        # Pillow's raw decoder takes the rows a strip at a time, as the
        # module's thread decodes them.
        unpack = Image._getdecoder(self.mode, "raw", rawmode)
        unpack.setimage(self.im, self.state.extents())
        status = 0
        for _, strip in qzbmp._ready().rows(source, qzbmp._PACKED,
                                            _STRIP_ROWS):
            status = unpack.decode(strip)[0]
        if status >= 0:
            raise ValueError("not enough image data")

    def _read_with_pillow(self, image: Image.Image, data: bytes,
                          error: Exception) -> None:
        try:
            other = BmpImagePlugin.BmpImageFile(io.BytesIO(data))
        except (SyntaxError, OSError, ValueError) as refused:
            raise OSError(str(error)) from refused
        if other.size != image.size:
            raise OSError(str(error))
        other.load()
        if other.mode != image.mode:
            other = other.convert(image.mode)
        self.im.paste(other.im, self.state.extents())
        if image.mode == "P":
            image.palette = ImagePalette.raw("RGB", bytes(other.getpalette()))


def register() -> None:
    """Make ``PIL.Image.open`` try the module before Pillow's BMP reader.

    Loads the module now, so a missing one fails here rather than in
    ``Image.open``. Calling it again changes nothing.
    """
    qzbmp._ready()
    Image.preinit()
    Image.register_decoder(_DECODER, _Decoder)
    if _ID in Image.OPEN:
        return
    Image.register_open(_ID, QzbmpImageFile, _accept)
    # Just before Pillow's own reader, which takes what this one declines.
    Image.ID.remove(_ID)
    at = Image.ID.index(FORMAT) if FORMAT in Image.ID else 0
    Image.ID.insert(at, _ID)


def unregister() -> None:
    """Undo :func:`register`: Pillow's BMP reader alone reads bitmaps."""
    if _ID in Image.ID:
        Image.ID.remove(_ID)
    Image.OPEN.pop(_ID, None)
    Image.DECODERS.pop(_DECODER, None)


def registered() -> bool:
    """Whether :func:`register` is in effect."""
    return _ID in Image.OPEN and _ID in Image.ID
