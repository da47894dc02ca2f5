"""Capture of what a calculation prints, so that helpers can stay quiet.

A calculation prints its set-up (the data files it reads, the variance
reduction in force, the random-number generator) in three ways: the data
readers write straight to the process's standard output (file descriptor 1,
below Python), the random-number generator announces its key on the C
standard error (descriptor 2), and the engine's leveled messages go through
``sys.stdout``.  :func:`engine_output` catches all three for the length of a
``with`` block and, at its end, writes the text out if asked (``show=True``,
the ``--verbose`` / ``verbosity`` case) or keeps it in the returned record.
Lines that carry a warning are always written: a quiet helper must not hide
a warning about the run.

Python's own ``sys.stderr`` keeps writing to the terminal during the block,
so progress bars and Python warnings stay visible.  The redirect of the two
descriptors is process-wide: output of other threads during the block is
caught as well.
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
    """What a :func:`engine_output` block printed (filled when the block ends).

    ``text`` is what went to standard output, ``errors`` what went to the C
    standard error; ``warnings`` the lines of both that mention a warning or an
    error.
    """

    text: str = ""
    errors: str = ""
    shown: bool = False
    warnings: list[str] = field(default_factory=list)

    @property
    def lines(self) -> list[str]:
        return self.text.splitlines() + self.errors.splitlines()


def _flush_c_streams() -> None:
    # The C library buffers stdout when it is not a terminal: flush it so that
    # its lines land in the file they were written for.
    try:
        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):  # pragma: no cover - no C library to call
        pass


def _open_fd(fd: int) -> bool:
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


# Python's view of the terminal's standard error while descriptor 2 is
# redirected: a duplicate of the descriptor, kept open for the life of the
# process so that a progress bar opened inside a block may outlive it.  A new
# one is made when descriptor 2 has been pointed elsewhere since.
_terminal_stderr: dict[tuple[int, int], TextIO] = {}


def _python_stderr() -> TextIO:
    st = os.fstat(2)
    key = (st.st_dev, st.st_ino)
    if key not in _terminal_stderr:
        _terminal_stderr[key] = open(os.dup(2), "w", buffering=1, encoding="utf-8", errors="replace")  # noqa: SIM115
    return _terminal_stderr[key]


def _is_warning(line: str) -> bool:
    low = line.lower()
    return "warning" in low or "error" in low


class _Redirect:
    """Descriptor ``fd`` pointed at a temporary file until :meth:`restore`."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.file = tempfile.TemporaryFile(mode="w+b")
        self.saved: int | None = None
        if _open_fd(fd):
            self.saved = os.dup(fd)
            os.dup2(self.file.fileno(), fd)

    def restore(self) -> str:
        if self.saved is not None:
            os.dup2(self.saved, self.fd)
            os.close(self.saved)
            self.saved = None
        self.file.seek(0)
        text = self.file.read().decode("utf-8", errors="replace")
        self.file.close()
        return text


@contextlib.contextmanager
def engine_output(show: bool = False, stream: TextIO | None = None) -> Iterator[Captured]:
    """Catch what the block prints on standard output (Python and C level) and
    on the C standard error.

    ``show``: write everything caught when the block ends (standard output to
    ``stream``, default ``sys.stdout``; the C standard error to ``sys.stderr``);
    otherwise only the lines that mention a warning or an error are written.
    If the block raises, everything caught is written to ``sys.stderr`` before
    the exception goes on, since it may explain it.
    """
    record = Captured()
    py_buffer = io.StringIO()
    for s in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            s.flush()
    _flush_c_streams()
    terminal_err = _python_stderr() if _open_fd(2) else sys.stderr
    out_redirect = _Redirect(1)
    err_redirect: _Redirect | None = None
    failed = False
    try:
        err_redirect = _Redirect(2)
        with contextlib.redirect_stdout(py_buffer), contextlib.redirect_stderr(terminal_err):
            yield record
    except BaseException:
        failed = True
        raise
    finally:
        _flush_c_streams()
        record.text = out_redirect.restore() + py_buffer.getvalue()
        record.errors = err_redirect.restore() if err_redirect is not None else ""
        record.warnings = [ln for ln in record.lines if _is_warning(ln)]
        _replay(record, show, stream, failed)


def _write(out: TextIO, text: str) -> None:
    if not text:
        return
    if not text.endswith("\n"):
        text += "\n"
    with contextlib.suppress(Exception):
        out.write(text)
        out.flush()


def _replay(record: Captured, show: bool, stream: TextIO | None, failed: bool) -> None:
    if failed:
        _write(sys.stderr, record.text + record.errors)
        record.shown = bool(record.text or record.errors)
    elif show:
        _write(stream if stream is not None else sys.stdout, record.text)
        _write(sys.stderr, record.errors)
        record.shown = bool(record.text or record.errors)
    elif record.warnings:
        _write(stream if stream is not None else sys.stdout, "".join(ln + "\n" for ln in record.warnings))
        record.shown = True
