"""A Pillow plugin: after :func:`register`, ``PIL.Image.open`` reads
Windows bitmaps through a reader that starts from Pillow's own reading of
the headers, so that no file reads worse than with Pillow alone.

Every file Pillow's BMP reader opens keeps Pillow's mode, palette and
``info``; those it decodes as the module does (uncompressed 1-, 4-, 8-,
24- and 32-bit files, the 32-bit bit fields of its list) keep Pillow's
decoder too, and gain the embedded ICC profile of V5 headers as
``info["icc_profile"]``. The module decodes the rest: run-length files
(Pillow's decoder is slow and misreads RLE4), 16-bit files (channels
rounded to full range, where Pillow truncates) and the files Pillow
refuses. A file the module cannot read is left to Pillow's reader, at
open or, for run-length codes that stop early, at ``load()``.
``ImageFile.Parser`` reads every file Pillow's Parser reads, and the
run-length files it cannot.

Images are :class:`QzbmpImageFile`, a ``BmpImageFile`` with the format
name ``"BMP"`` (saving stays with Pillow's writer); ``reader`` says whose
code decodes the pixels. :func:`register` is opt-in and
:func:`unregister` undoes it. Pillow is needed: without it importing this
module raises ImportError.
"""
import io
import os
import struct
from typing import IO, Any, Dict, List, Optional, Tuple

import numpy

try:
    from PIL import BmpImagePlugin, Image, ImageFile, ImagePalette
except ImportError as missing:
    raise ImportError(
        "qzbmp.pillow needs Pillow, which is not installed (Debian: "
        "apt install python3-pil; pip: pip install Pillow); qzbmp itself "
        "reads bitmaps into numpy arrays without it") from missing

import qzbmp

#: The format name images carry, Pillow's own.
FORMAT = "BMP"
# The name the plugin registers under, tried just before Pillow's reader.
_ID = "QZBMP"
_DECODER = "qzbmp"
# Rows a strip carries from the module to Pillow's image.
_STRIP_ROWS = 64
# Enough for any header and colour table.
_HEADER_BYTES = 65536
# Where a V5 header keeps its profile's offset (from the header) and size.
_PROFILE_FIELDS = 14 + 112


def _accept(prefix: bytes) -> bool:
    return prefix[:2] == b"BM"


def _set_mode(image: Image.Image, mode: str) -> None:
    # Newer Pillow keeps the mode behind a read-only property.
    if isinstance(getattr(type(image), "mode", None), property):
        setattr(image, "_mode", mode)
    else:
        setattr(image, "mode", mode)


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


def _pillow_reads_alike(facts: Dict[str, Any]) -> bool:
    # Of the files Pillow's reader opens, those whose pixels it gives as
    # the module does, straight from the file: uncompressed ones, and the
    # 32-bit bit fields of its list (plain, swapped, with alpha).
    code, bits = int(facts["compression_code"]), int(facts["bit_count"])
    if code == 0:
        return bits in (1, 4, 8, 24, 32)
    return code == 3 and bits == 32


class _Ahead:
    """The stream as Pillow's reader sees it, its first bytes served from
    what was read already: the headers are read once."""

    def __init__(self, head: bytes, stream: Any, start: int) -> None:
        self.head = head
        self.stream = stream
        self.start = start
        self.at = start

    def tell(self) -> int:
        return self.at

    def seek(self, offset: int, whence: int = 0) -> int:
        if whence == os.SEEK_CUR:
            offset += self.at
        elif whence == os.SEEK_END:
            self.stream.seek(offset, os.SEEK_END)
            offset = self.stream.tell()
        self.at = offset
        return offset

    def read(self, size: int = -1) -> bytes:
        inside = self.at - self.start
        if 0 <= inside < len(self.head) and (
                0 <= size <= len(self.head) - inside):
            out = self.head[inside:inside + size]
        else:
            self.stream.seek(self.at)
            out = self.stream.read(size)
        self.at += len(out)
        return out


class QzbmpImageFile(BmpImagePlugin.BmpImageFile):
    """A bitmap opened with the plugin registered; ``format`` is ``"BMP"``.

    ``reader`` says whose code decodes the pixels: ``"pillow"`` (Pillow's
    reader, for files it reads as the module does) or ``"qzbmp"``.
    """

    format = FORMAT
    format_description = "Windows bitmap"
    reader = "pillow"
    fp: Any
    tile: List[Any]
    info: Dict[str, Any]
    # Alpha that is 0 everywhere means an opaque picture, as the module
    # reads it (Pillow's reader keeps it transparent).
    _opaque_if_clear = False

    def _open(self) -> None:
        # Declining with SyntaxError makes Image.open try Pillow's reader.
        start = self.fp.tell()
        head = self.fp.read(_HEADER_BYTES)
        if not _accept(head):
            raise SyntaxError("not a bitmap")
        # Pillow's own reading of the headers: what the image is wherever
        # Pillow opens the file (its mode, palette, tile and info).
        stream = self.fp
        self.fp = _Ahead(head, stream, start)
        pillow_mode: Optional[str] = None
        try:
            BmpImagePlugin.BmpImageFile._open(self)
            pillow_mode = self.mode
        except Exception:  # noqa: BLE001: whatever Pillow's reader raises
            self.info = {}
            self.tile = []
            self.palette = None
        finally:
            self.fp = stream
        if self.tile and self.tile[0][0] == "bmp_rle":
            # Pillow's run-length decoder reads the file itself, which
            # ImageFile.Parser never gives it: the Parser, seeing this,
            # keeps what it is fed and opens it whole when closed.
            self.load_seek = self.fp.seek
        length: Optional[int] = len(head)
        if length == _HEADER_BYTES:
            length = _stream_length(self.fp, start)
        try:
            if length is None:
                raise SyntaxError("the stream does not seek")
            facts, kind, palette = qzbmp._ready().header(head)
        except (qzbmp.Error, SyntaxError) as error:
            if pillow_mode is not None:
                return
            raise SyntaxError(str(error)) from error
        self._profile(facts, head, start)
        run_length = facts["pixels_cut"] is None
        cut = not run_length and length < facts["pixel_bytes_needed"]
        if pillow_mode is not None and (cut or _pillow_reads_alike(facts)):
            self._opaque_if_clear = pillow_mode == "RGBA"
            return
        if cut:
            raise SyntaxError("the file ends inside its pixels")
        if facts["bit_count"] == 24 and facts["compression_code"] == 3:
            raise SyntaxError("24-bit bit fields are not read")
        self.reader = "qzbmp"
        self._size = (facts["width"], facts["height"])
        mode = pillow_mode or self._mode_of(facts, kind, palette)
        rawmode = {"1": "1", "L": "L", "RGBA": "RGBA", "RGB": "RGB"}.get(
            mode, "P")
        if kind == "grey1" and mode == "P":
            rawmode = "P;1"
        elif kind == "rgba" and mode == "RGB":
            # Pillow's reader drops the alpha of 16-bit bit fields.
            rawmode = "RGBX"
        _set_mode(self, mode)
        if mode == "P" and pillow_mode is None:
            self.palette = ImagePalette.raw("RGB", palette.tobytes())
        if pillow_mode is None:
            self.info["compression"] = facts["compression_code"]
            ppm = (facts["x_pixels_per_metre"], facts["y_pixels_per_metre"])
            if ppm != (0, 0):
                self.info["dpi"] = tuple(x / 39.3701 for x in ppm)
        # Strips spare the decoded copy of the whole picture; alpha that
        # is 0 everywhere is found once they are in.
        self._opaque_if_clear = mode == "RGBA"
        self.tile = [(_DECODER, (0, 0) + self.size, start,
                      (self, start, rawmode))]
        # Image.load reads the whole file here; ImageFile.Parser, seeing
        # this, keeps what it is fed and opens it whole when closed.
        self.load_seek = self.fp.seek

    @staticmethod
    def _mode_of(facts: Dict[str, Any], kind: str, palette: Any) -> str:
        # The modes Pillow's reader would choose, for files it refuses.
        if kind == "grey1":
            black_white = palette.tobytes() == b"\0\0\0\xff\xff\xff"
            return "1" if black_white else "P"
        if kind == "indexed":
            grey = facts["bit_count"] == 8 and _is_grey_ramp(
                palette, facts["palette_entries"])
            return "L" if grey else "P"
        return "RGBA" if kind == "rgba" else "RGB"

    def _profile(self, facts: Dict[str, Any], head: bytes,
                 start: int) -> None:
        # The embedded ICC profile, as Pillow's other readers give theirs.
        size = facts["colour_profile_bytes"]
        if facts["colour_profile"] != "embedded" or not size:
            return
        offset = struct.unpack_from("<I", head, _PROFILE_FIELDS)[0] + 14
        where = self.fp.tell()
        self.fp.seek(start + offset)
        profile = self.fp.read(size)
        self.fp.seek(where)
        if len(profile) == size:
            self.info["icc_profile"] = profile

    def load(self) -> Any:
        pixels = super().load()
        if self._opaque_if_clear and self.im is not None and not self.tile:
            self._opaque_if_clear = False
            # One pixel with alpha settles it for most pictures; the rest
            # are counted in place (the histogram's alpha bins follow the
            # three colours' 768).
            width, height = self.size
            if (self.im.getpixel((0, 0))[3] == 0 and
                    self.im.histogram()[768] == width * height):
                self.im.fillband(3, 255)
        return pixels


class _Decoder(ImageFile.PyDecoder):
    # Reads the whole file from the image's stream itself.
    _pulls_fd = True

    def decode(self, buffer: bytes) -> Tuple[int, int]:
        image, start, rawmode = self.args
        # A file opened by name is read by the toolkit itself, sparing a
        # copy of its bytes.
        source: Any = image.filename if start == 0 and isinstance(
            image.filename, str) and image.filename else None
        if source is None:
            self.fd.seek(start)
            source = self.fd.read()
        try:
            self._decode_strips(source, rawmode)
        except (qzbmp.Error, OSError) as error:
            if not isinstance(source, bytes):
                self.fd.seek(start)
                source = self.fd.read()
            self._read_with_pillow(image, source, error)
        return -1, 0

    def _decode_strips(self, source: Any, rawmode: str) -> None:
        # Pillow's raw decoder takes the rows a strip at a time, as the
        # module's thread decodes them, in the order the reader gives them
        # (bottom-first strips upside down into their place), so that no
        # copy of the picture is kept beside Pillow's image.
        left, top = self.state.xoff, self.state.yoff
        width = self.state.xsize
        taken = 0
        for y, step, strip in qzbmp._ready().rows(source, qzbmp._PACKED,
                                                  _STRIP_ROWS, True):
            count = len(strip)
            first = y if step > 0 else y - count + 1
            unpack = Image._getdecoder(self.mode, "raw", (rawmode, 0, step))
            unpack.setimage(self.im, (left, top + first, left + width,
                                      top + first + count))
            unpack.decode(strip)
            taken += count
        if taken < self.state.ysize:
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
