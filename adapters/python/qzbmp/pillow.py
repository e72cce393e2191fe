"""A Pillow plugin: after register(), PIL.Image.open reads Windows bitmaps
through the qzbmprd80 module instead of Pillow's own BMP reader.

Images keep the format name "BMP", so saving as BMP still goes to
Pillow's writer. Palette bitmaps open in mode "P", the others in "RGB". A
bitmap the module refuses raises OSError with the toolkit's reason, as
Pillow's own readers do for broken files.
"""
from PIL import Image, ImageFile, ImagePalette

import qzbmp

FORMAT = "BMP"


def _accept(prefix):
    return prefix[:2] == b"BM"


def _set_mode(image, mode):
    # Newer Pillow keeps the mode behind a read-only property.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


class QzbmpImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "Windows bitmap (qzbmprd80)"

    def _open(self):
        # The module reads through a stream it seeks in: it gets the file's
        # bytes, decoded here, so a broken file fails at open.
        data = self.fp.read()
        try:
            facts, pixels, palette = qzbmp._decode(data)
        except qzbmp.Error as error:
            raise OSError(str(error)) from error
        self._size = (facts["width"], facts["height"])
        if palette is None:
            alpha = pixels.ndim == 3 and pixels.shape[2] == 4
            _set_mode(self, "RGBA" if alpha else "RGB")
        else:
            _set_mode(self, "P")
            self.palette = ImagePalette.raw("RGB", palette.tobytes())
        if facts["xPixelsPerMetre"] > 0 and facts["yPixelsPerMetre"] > 0:
            self.info["dpi"] = (facts["xPixelsPerMetre"] * 0.0254,
                                facts["yPixelsPerMetre"] * 0.0254)
        self.tile = [("qzbmp", (0, 0) + self.size, 0,
                      (pixels.tobytes(), self.mode))]


class _Decoder(ImageFile.PyDecoder):
    # The pixels came with the tile; nothing is read from the file.
    _pulls_fd = True

    def decode(self, buffer):
        raw, mode = self.args
        self.set_as_raw(raw, mode)
        return -1, 0


def register():
    """Make PIL.Image.open read bitmaps through the module."""
    # Pillow's own plugins register first, so this registration replaces
    # its BMP reader rather than being replaced by it.
    Image.preinit()
    Image.register_open(FORMAT, QzbmpImageFile, _accept)
    Image.register_decoder("qzbmp", _Decoder)
    Image.register_extensions(FORMAT, [".bmp", ".dib", ".rle"])
    Image.register_mime(FORMAT, "image/bmp")
