"""Capture of what a calculation prints, so that helpers can stay quiet.

A calculation prints its set-up (the data files it reads, the variance
reduction in force, the random-number generator) in two ways: the data
readers write straight to the process's standard output (file descriptor 1,
below Python), and the engine's leveled messages go through ``sys.stdout``.
:func:`engine_output` catches both for the length of a ``with`` block and,
at its end, writes the text to ``stream`` if asked (``show=True``, the
``--verbose`` / ``verbosity`` case), or keeps it in the returned record.
Lines that carry a warning are always written: a quiet helper must not hide
a warning about the run.

The redirect of descriptor 1 is process-wide: output of other threads during
the block is caught as well.  Progress bars write to standard error and are
not touched.
"""

from __future__ import annotations

import contextlib
import ctypes
import io
import os
import sys
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import TextIO


@dataclass
class Captured:
    """What a :func:`engine_output` block printed (filled when the block ends)."""

    text: str = ""
    shown: bool = False
    warnings: list[str] = field(default_factory=list)

    @property
    def lines(self) -> list[str]:
        return self.text.splitlines()


def _flush_c_stdout() -> None:
    # The C library buffers stdout when it is not a terminal: flush it so that
    # its lines land in the file they were written for.
    try:
        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):  # pragma: no cover - no C library to call
        pass


def _stdout_fd() -> int | None:
    try:
        os.fstat(1)
    except OSError:
        return None
    return 1


def _is_warning(line: str) -> bool:
    low = line.lower()
    return "warning" in low or "error" in low


@contextlib.contextmanager
def engine_output(show: bool = False, stream: TextIO | None = None) -> Iterator[Captured]:
    """Catch the standard output of the block (Python and C level).

    ``show``: write everything caught to ``stream`` (default ``sys.stdout``)
    when the block ends; otherwise only the lines that mention a warning or an
    error are written.  If the block raises, everything caught is written to
    ``sys.stderr`` before the exception goes on, since it may explain it.
    """
    record = Captured()
    fd = _stdout_fd()
    py_buffer = io.StringIO()
    saved_fd: int | None = None
    tmp = tempfile.TemporaryFile(mode="w+b")
    failed = False
    try:
        with contextlib.suppress(Exception):
            sys.stdout.flush()
        _flush_c_stdout()
        if fd is not None:
            saved_fd = os.dup(fd)
            os.dup2(tmp.fileno(), fd)
        try:
            with contextlib.redirect_stdout(py_buffer):
                yield record
        except BaseException:
            failed = True
            raise
        finally:
            _flush_c_stdout()
            if saved_fd is not None and fd is not None:
                os.dup2(saved_fd, fd)
                os.close(saved_fd)
            tmp.seek(0)
            c_text = tmp.read().decode("utf-8", errors="replace")
            record.text = c_text + py_buffer.getvalue()
            record.warnings = [ln for ln in record.lines if _is_warning(ln)]
            _replay(record, show, stream, failed)
    finally:
        tmp.close()


def _replay(record: Captured, show: bool, stream: TextIO | None, failed: bool) -> None:
    if not record.text:
        return
    if failed:
        out: TextIO = sys.stderr
        text = record.text
    else:
        out = stream if stream is not None else sys.stdout
        text = record.text if show else "".join(ln + "\n" for ln in record.warnings)
    if not text:
        return
    if not text.endswith("\n"):
        text += "\n"
    with contextlib.suppress(Exception):
        out.write(text)
        out.flush()
    record.shown = True
