"""Sending the engine's set-up lines (data file paths and the like) to a log file."""

import contextlib
import ctypes
import os
import sys

from tessul.calc import dose_cube, mono
from tessul.phantom import water_phantom

libc = ctypes.CDLL(None)


@contextlib.contextmanager
def stdout_to(path):
    """Everything written to the process's standard output (file descriptor 1) goes to ``path``:
    the engine's own lines, and Python's output too while the block runs."""
    sys.stdout.flush()
    libc.fflush(None)
    saved = os.dup(1)
    with open(path, "wb") as log:
        os.dup2(log.fileno(), 1)
        try:
            yield
        finally:
            sys.stdout.flush()
            libc.fflush(None)  # the engine's lines are buffered by the C library
            os.dup2(saved, 1)
            os.close(saved)


with stdout_to("engine.log"):
    result = dose_cube(
        water_phantom(size=10.0, voxel=1.0), mono(1.25), field_size=(4.0, 4.0), n_histories=5_000, n_batches=5
    )
log = open("engine.log").read()
print(f"dose maximum {result.dose.max():.3e} Gy per history; {len(log.splitlines())} engine lines in engine.log")
assert "Interaction data initialized successfully" in log
