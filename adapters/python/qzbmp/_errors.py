"""The exceptions the package raises for bitmaps it cannot read."""
from typing import Any, Optional, Tuple


class Error(OSError, ValueError):
    """A bitmap the module cannot read; ``str()`` is the toolkit's reason.

    Both an ``OSError`` (what Pillow raises for bad image files, so
    ``except OSError`` around image code catches it) and a ``ValueError``,
    as ``io.UnsupportedOperation`` is. ``reason`` is the text and
    ``filename`` the path read, or None for bytes and file objects. It
    pickles with both, so worker processes can send it back.
    """

    __module__ = "qzbmp"
    reason: str
    filename: Optional[str]

    def __init__(self, reason: str, filename: Optional[str] = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.filename = filename

    def __str__(self) -> str:
        return self.reason

    def __reduce__(self) -> Tuple[Any, Tuple[str, Optional[str]]]:
        return type(self), (self.reason, self.filename)


class NotABitmapError(Error):
    """The data does not start with a bitmap's ``BM`` signature."""

    __module__ = "qzbmp"


class RefusedError(Error):
    """The headers are not read: a layout the module refuses, or a picture
    above the pixel limit."""

    __module__ = "qzbmp"


class TruncatedError(Error):
    """Rows are missing: the file ends, or its run-length codes stop,
    before the picture does."""

    __module__ = "qzbmp"
