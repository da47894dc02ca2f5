"""Writing a file so that an interruption never leaves half of it.

Every file Tessul writes goes to a temporary name beside its target and is
renamed over it when complete: a crash or a Ctrl-C mid-write leaves the old
file (or none), and the temporary file is removed on the way out.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from pathlib import Path


def write_atomically(target: str | os.PathLike[str], write: Callable[[str], object], suffix: str = "") -> Path:
    """Calls ``write(temporary_path)`` (its return value is ignored) and renames the result over ``target``.  ``suffix``
    ends the temporary name, for writers that choose the format by it (".png", ".npz")."""
    target = Path(target).absolute()
    tmp = str(target.with_name(f".{target.name}.{os.getpid()}.tmp{suffix}"))
    try:
        write(tmp)
        os.replace(tmp, target)
    except BaseException:
        Path(tmp).unlink(missing_ok=True)
        raise
    return target
