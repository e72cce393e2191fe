"""Windows bitmaps (.bmp, .dib, .rle) read through the qzbmprd80 module.

A source is a path (str or os.PathLike) or a bytes-like object holding the
whole file.

    info(source) -> dict             the header facts `qzbmp info --json` gives
    read(source, as_rgb=False)       the picture as a numpy uint8 array
    read_palette(source)             the colour map of a palette picture
    rows(source, as_rgb=False)       (y, row) pairs, top row first

`read` gives H x W x 3 RGB for 16-, 24- and 32-bit bitmaps and H x W palette
indices for 1-, 2-, 4- and 8-bit ones; `read_palette` then gives the N x 3
RGB colour map those indices select from (black and white for 1-bit
bitmaps; None for RGB ones), so `read_palette(s)[read(s)]` is the RGB
picture. With as_rgb=True every bitmap comes back H x W x 3.

A bitmap the module cannot read raises qzbmp.Error (a ValueError) whose
text is the host toolkit's reason; a file that cannot be opened or read
raises OSError.

The module used is the file QZBMP_MODULE names, else the one the package
carries or the one installed beside it (see qzbmp.module_path()).
`qzbmp.pillow.register()` makes PIL.Image.open read bitmaps through it.
"""
import threading

from . import _qzbmp
from ._locate import module_path

__all__ = ["Error", "info", "read", "read_palette", "rows", "module_path"]
__version__ = "8.0.0.0"

Error = _qzbmp.Error

_loaded = False
_lock = threading.Lock()


def _ready():
    global _loaded
    if not _loaded:
        with _lock:
            if not _loaded:
                _qzbmp.load_module(module_path())
                _loaded = True
    return _qzbmp


def _decode(source, as_rgb=False):
    """(info, pixels, palette or None) of one decode."""
    return _ready().decode(source, bool(as_rgb))


def info(source):
    """The header facts and tags of a bitmap, as `qzbmp info --json` names
    them (width, height, bitCount, compression, xResolution in pixels per
    centimetre ...); only the headers are read."""
    return _ready().info(source)


def read(source, as_rgb=False):
    """The picture, top row first: H x W x 3 uint8 RGB, or H x W palette
    indices for palette and 1-bit bitmaps unless as_rgb is set."""
    return _decode(source, as_rgb)[1]


def read_palette(source):
    """The N x 3 uint8 RGB colour map that read()'s indices select from
    (it covers every index the picture uses), or None for an RGB bitmap.
    Decodes the picture, since the colour map follows what the rows use."""
    return _decode(source)[2]


def rows(source, as_rgb=False):
    """An iterator of (y, row) in picture order, top row first; each row is
    what read() would give for it. The bitmap is decoded here, so a broken
    one raises before the first row."""
    pixels = read(source, as_rgb)
    return ((y, pixels[y]) for y in range(pixels.shape[0]))
