"""Types of the qzbmp package's C extension (use the qzbmp package)."""
from typing import Any, Dict, Iterator, Optional, Tuple

import numpy
import numpy.typing

_Pixels = numpy.typing.NDArray[numpy.uint8]

from ._errors import Error as Error

def load_module(path: Any) -> None: ...

# (info, kind, palette or None) from the headers and colour table only.
def header(
    source: Any,
) -> Tuple[Dict[str, Any], str, Optional[_Pixels]]: ...

# (info, pixels, kind, palette or None, icc_profile or None); form 0
# keeps indices, 1 gives RGB, 2 keeps 1-bit rows packed.
def decode(
    source: Any, form: int
) -> Tuple[Dict[str, Any], _Pixels, str, Optional[_Pixels],
           Optional[bytes]]: ...

# (y, row) pairs, or with strip_rows (y, block of up to strip_rows rows),
# or with any_order too (y, step, block) as the reader delivers rows.
def rows(source: Any, form: int, strip_rows: int = 0,
         any_order: bool = False) -> Iterator[Any]: ...
