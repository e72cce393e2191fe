"""Windows bitmaps (.bmp, .dib, .rle) read through the qzbmprd80 module.

A *source* is any of:

* a path, as ``str`` or ``os.PathLike`` (``pathlib.Path``);
* the whole file as ``bytes``, ``bytearray``, ``memoryview`` or any other
  bytes-like object (a numpy ``uint8`` array, an ``mmap``);
* a readable binary file object (``open(path, "rb")``, ``io.BytesIO``):
  what its ``read()`` gives from the current position is the file.
  :func:`info` of a seekable object reads only the headers and puts the
  position back; :func:`read` and the others read it up to where the
  headers say its pixels end (to its end for run-length files, files cut
  short and V5 headers with a profile) and leave it there. An object that
  cannot seek is read to its end.

Functions::

    info(source) -> dict                  the header facts, headers only
    read(source, as_rgb=False)            the picture as a numpy uint8 array
    read_palette(source)                  the colour map read()'s indices use
    read_all(source, as_rgb=False)        Picture: pixels, palette, info, ...
    rows(source, as_rgb=False)            (y, row) pairs, top row first

``read`` gives H x W x 3 RGB for 16-, 24- and 32-bit bitmaps, H x W x 4
RGBA for bit-field bitmaps whose alpha channel holds values (straight, not
premultiplied), and H x W palette indices for 1-, 2-, 4- and 8-bit ones
(0 and 1 for 1-bit). ``read_palette`` gives the N x 3 RGB colour map those
indices select from (a 1-bit bitmap's two colours as its table stores
them; None for RGB and RGBA bitmaps), so ``read_palette(s)[read(s)]`` is
the RGB picture. With ``as_rgb=True`` every bitmap comes back H x W x 3.
Pixels a run-length file leaves undefined read as palette entry 0.

Errors: a bitmap the module cannot read raises :class:`Error`, both an
``OSError`` (as Pillow's errors for bad image files are) and a
``ValueError``, whose text is the host toolkit's reason:
:class:`NotABitmapError` (no ``BM`` signature), :class:`RefusedError`
(headers refused, or a picture above the pixel limit) or
:class:`TruncatedError` (rows missing). Each has ``reason`` and
``filename`` and pickles with them. A file that cannot be opened or read
raises the ``OSError`` subclass its errno names (``FileNotFoundError``,
``PermissionError``, ``IsADirectoryError`` ...) with ``errno``,
``strerror`` and ``filename`` set.

Threads: decoding, and the copy into the array, run without the GIL for
inputs of 256 KiB or more (and for pipes), so threads reading different
bitmaps run side by side; smaller ones take less time than handing the GIL
over would.

The module used is the file $QZBMP_MODULE names, else the one the package
carries or the one installed beside it (see :func:`module_path`).
:func:`qzbmp.pillow.register` lets ``PIL.Image.open`` read through it.
"""
import os
import threading
from typing import IO, Any, Dict, Iterator, NamedTuple, Optional, Tuple, Union

import numpy
import numpy.typing

from . import _qzbmp
from ._errors import Error, NotABitmapError, RefusedError, TruncatedError
from ._locate import module_path

__all__ = ["Error", "NotABitmapError", "Picture", "Pixels", "RefusedError",
           "Source",
           "TruncatedError", "info", "read", "read_all", "read_palette",
           "rows", "module_path"]
__version__ = "8.0.0.0"

#: What the arrays hold.
Pixels = numpy.typing.NDArray[numpy.uint8]

#: What the functions take: a path, the file's bytes, or a binary file.
Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview,
               IO[bytes]]

# Forms the extension hands rows out in.
_INDICES, _RGB, _PACKED = 0, 1, 2

_loaded = False
_lock = threading.Lock()


def _ready() -> Any:
    global _loaded
    if not _loaded:
        with _lock:
            if not _loaded:
                _qzbmp.load_module(module_path())
                _loaded = True
    return _qzbmp


class Picture(NamedTuple):
    """One decode: what :func:`read_all` gives."""

    #: As :func:`read` gives them.
    pixels: Pixels
    #: As :func:`read_palette` gives it: N x 3 RGB, or None.
    palette: Optional[Pixels]
    #: As :func:`info` gives it.
    info: Dict[str, Any]
    #: "grey1" (1-bit), "indexed", "rgb" or "rgba": how the pixels came.
    kind: str
    #: The ICC colour profile a V5 header embeds, as stored, else None.
    icc_profile: Optional[bytes]


def _is_buffer(source: Any) -> bool:
    try:
        memoryview(source).release()
    except TypeError:
        return False
    return True


def _pixels_end(facts: Dict[str, Any]) -> Optional[int]:
    # Where the file's bytes stop mattering, when the headers say so:
    # run-length codes end only where decoding ends, a cut file is all
    # there is, and a V5 profile may lie past the pixels.
    if facts["pixels_cut"] is not False or facts["colour_profile"] is not None:
        return None
    end: int = facts["pixel_bytes_needed"]
    return end


def _held(source: Source) -> Tuple[Any, Optional[Dict[str, Any]]]:
    """What the extension decodes: a seekable file object becomes its bytes
    up to where the headers say its pixels end (all of it when they do not
    say), with the header facts of the object itself."""
    if (isinstance(source, (str, os.PathLike)) or _is_buffer(source) or
            not hasattr(source, "read")):
        return source, None
    file: Any = source
    seekable = getattr(file, "seekable", None)
    if seekable is None or not seekable():
        return source, None
    facts = _ready().header(file)[0]
    end = _pixels_end(facts)
    return (file.read() if end is None else file.read(end)), facts


def _decode(source: Source, form: int) -> Picture:
    data, header = _held(source)
    facts, pixels, kind, palette, profile = _ready().decode(data, form)
    if header is not None:
        # The bytes decoded stop where the pixels do; the file goes on.
        facts["file_bytes"] = header["file_bytes"]
    return Picture(pixels, palette, facts, kind, profile)


def info(source: Source) -> Dict[str, Any]:
    """The header facts of a bitmap; only the headers are read.

    The keys are those of ``qzbmp info --json`` in snake_case, in its
    order:

    ``width``, ``height``
        pixels
    ``bit_count``
        bits a pixel as stored (1, 2, 4, 8, 16, 24, 32)
    ``bits_per_sample``, ``samples_per_pixel``, ``photometric``
        the reader's tags (photometric as in TIFF: 1 grey, 2 RGB,
        3 palette)
    ``colour_model``
        ``"palette"``, ``"RGB"``, ``"grey (black is zero)"`` ...
    ``palette_entries``
        colour table entries (0 above 8 bits)
    ``sixteen_bit_layout``
        ``"5-5-5"`` or ``"5-6-5"`` for 16-bit bitmaps, else None
    ``masks``
        the red/green/blue bit-field masks as text, else None
    ``compression``, ``compression_code``
        the reader's name (``"UNCOMPRESSED"``, ``"BI_RLE8"`` ...) and the
        stored number
    ``header_kind``, ``header_bytes``
        the bitmap header's kind (``"info"``, ``"v4"``, ``"v5"``,
        ``"os2"`` ...) and stored size
    ``row_order``, ``top_down``
        ``"bottom-up"`` or ``"top-down"``, and the same as a bool
    ``x_pixels_per_metre``, ``y_pixels_per_metre``
        the resolution as stored (0 when the file gives none)
    ``x_dpi``, ``y_dpi``
        the same in dots per inch, to one decimal
    ``x_resolution``, ``y_resolution``, ``resolution_unit``
        the reader's resolution tags, pixels per ``"cm"``
    ``file_bytes``, ``pixel_bytes_needed``
        the file's length, and where its pixels must reach
    ``pixels_cut``
        whether the file ends before its pixels do (None for run-length
        files, whose end shows only when decoded)
    ``missing_rows``
        what is missing, as text, else None
    ``pixel_kind``
        what :func:`read` gives: ``"grey1"`` (1-bit), ``"indexed"``,
        ``"rgb"`` or ``"rgba"`` (alpha declared; :func:`read` gives RGB
        when every stored alpha value is 0)
    ``alpha_mask``
        the alpha bit-field mask as hex text (``"FF000000"``), else None
    ``read_by``, ``read_by_reason``
        which code reads the pixels, ``"module"`` or ``"toolkit"`` (the
        host toolkit's own bit-field rows), and why the toolkit does
        (``"alpha"``, ``"masks the reader does not take"`` ...), else None
    ``colour_profile``
        a V5 header's profile: ``"embedded"``, ``"linked"`` or None
    ``colour_profile_bytes``
        an embedded profile's size, else None
    ``linked_profile``
        a linked profile's file name as stored (never opened), else None
    ``bilevel_colours``
        a 1-bit bitmap's two colours as RGB hex, ``"0000FF/00FF00"``
        (black and white too), else None
    ``colour_space``
        a V4 or V5 header's colour space other than a profile: ``"sRGB"``,
        ``"Windows (sRGB)"`` or ``"calibrated RGB"``, else None
    ``gamma``
        a calibrated space's exponent, ``"2.2"``, or the three when they
        differ, else None
    """
    facts: Dict[str, Any] = _ready().header(source)[0]
    return facts


def read(source: Source, as_rgb: bool = False) -> Pixels:
    """The picture as a C-contiguous uint8 array, top row first.

    H x W x 3 RGB, H x W x 4 RGBA (alpha bit fields holding values), or
    H x W palette indices for palette and 1-bit bitmaps; with ``as_rgb``
    always H x W x 3 RGB (alpha dropped).
    """
    return _decode(source, _RGB if as_rgb else _INDICES).pixels


def read_palette(source: Source) -> Optional[Pixels]:
    """The N x 3 uint8 RGB colour map :func:`read`'s indices select from.

    It covers every index the picture uses (entries past the file's table
    are black); a 1-bit bitmap gives its table's two colours. None for RGB
    and RGBA bitmaps. The picture is decoded, since the map follows what
    the rows use: :func:`read_all` gives pixels and map from one decode.
    """
    return _decode(source, _INDICES).palette


def read_all(source: Source, as_rgb: bool = False) -> Picture:
    """Pixels, palette, info, pixel kind and colour profile of one decode."""
    return _decode(source, _RGB if as_rgb else _INDICES)


def rows(source: Source,
         as_rgb: bool = False) -> Iterator[Tuple[int, Pixels]]:
    """An iterator of ``(y, row)``, top row first; each row is what
    :func:`read` would give for it (a new array each time).

    The headers are read at the call, so a refused header raises here. The
    rows are decoded on a thread as the iterator is consumed, a few rows
    ahead: uncompressed files, and the bit fields the toolkit reads itself
    (alpha, masks the reader refuses), come top row first, so the first
    row is there after one row's work and memory stays a few rows.
    Run-length files and the bit fields the module's reader decodes come
    bottom row first (the top row is the last delivered), and palette
    files whose table has fewer entries than the bit count can index must
    be seen whole for their colour map: those are decoded completely
    before the first row is yielded (:func:`read` puts bottom-first rows
    straight into its array instead).
    Missing rows raise :class:`Error`; dropping the iterator stops the
    decoding.
    """
    data = _held(source)[0]
    pairs: Iterator[Tuple[int, Pixels]] = _ready().rows(
        data, _RGB if as_rgb else _INDICES)
    return pairs
