"""Which module file the package loads."""
import importlib
import os
from typing import Iterator

MODULE_FILE = "libqzbmprd80.so"


def _candidates() -> Iterator[str]:
    here = os.path.dirname(os.path.abspath(__file__))
    # A package built with pip carries the module it was built with, in a
    # folder that is not a package.
    yield os.path.join(here, "_module", MODULE_FILE)
    # One installed by CMake finds the module in the same prefix.
    try:
        layout = importlib.import_module(__name__.rsplit(".", 1)[0] +
                                         "._layout")
    except ImportError:
        return
    relative: str = layout.MODULE_RELATIVE
    yield os.path.normpath(os.path.join(here, relative, MODULE_FILE))


def module_path() -> str:
    """The module to load: $QZBMP_MODULE when set, else the first of the
    package's own places that holds it."""
    given = os.environ.get("QZBMP_MODULE")
    if given:
        return given
    looked = []
    for path in _candidates():
        if os.path.isfile(path):
            return path
        looked.append(path)
    raise RuntimeError(
        "no bitmap module %s found (looked in %s); set QZBMP_MODULE to its "
        "path" % (MODULE_FILE, ", ".join(looked) or "nothing"))
