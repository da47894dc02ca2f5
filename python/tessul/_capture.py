"""Capture of what a calculation prints below Python, so that helpers can stay quiet.

A calculation prints its set-up (the data files it reads, the variance
reduction in force) with the C library straight to the process's standard
output (file descriptor 1), whatever the verbosity, and the random-number
generator announces its key on the C standard error (descriptor 2).
:func:`engine_output` catches both descriptors for the length of a ``with``
block and, at its end, writes what it caught if asked (``show=True``, the
``--verbose`` case) or keeps it in the returned record.  Lines that carry a
warning ("Warning!, ...") are always written: a quiet helper must not hide a
warning about the run.

Python's own ``sys.stdout`` and ``sys.stderr`` keep writing to the terminal
during the block: the engine's leveled messages (which ``verbosity``
filters; level 0 are warnings and always shown), progress bars and the
caller's prints are not caught.  The redirect of the two descriptors is
process-wide: C-level output of other threads during the block is caught as
well.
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
    """What a :func:`engine_output` block printed below Python (filled when the
    block ends): ``text`` went to standard output, ``errors`` to standard
    error; ``warnings`` are the lines of both that mention a warning."""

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


def _writes_to(stream: object, fd: int) -> bool:
    """True if the Python stream writes to descriptor ``fd``."""
    try:
        return int(stream.fileno()) == fd  # type: ignore[attr-defined]
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return False


# Python's view of what descriptors 1 and 2 pointed at before a block
# redirected them: duplicates kept open for the life of the process (one per
# file they pointed at), so that a progress bar opened inside a block may
# outlive it.
_terminals: dict[tuple[int, int, int], TextIO] = {}


def _terminal(fd: int) -> TextIO:
    st = os.fstat(fd)
    key = (fd, st.st_dev, st.st_ino)
    if key not in _terminals:
        _terminals[key] = open(os.dup(fd), "w", buffering=1, encoding="utf-8", errors="replace")  # noqa: SIM115
    return _terminals[key]


def _is_warning(line: str) -> bool:
    return "warning" in line.lower()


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
    """Catch what the block writes below Python to standard output and error.

    ``show``: write everything caught when the block ends (standard output to
    ``stream``, default ``sys.stdout``; standard error to ``sys.stderr``);
    otherwise only the lines that mention a warning are written.  If the block
    raises, everything caught is written to ``sys.stderr`` before the
    exception goes on, since it may explain it.
    """
    record = Captured()
    for s in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            s.flush()
    _flush_c_streams()
    # Python streams that write to the descriptors go on writing to where the
    # descriptors pointed before the block.
    keep_out = _terminal(1) if _open_fd(1) and _writes_to(sys.stdout, 1) else None
    keep_err = _terminal(2) if _open_fd(2) and _writes_to(sys.stderr, 2) else None
    out_redirect = _Redirect(1)
    err_redirect: _Redirect | None = None
    failed = False
    try:
        err_redirect = _Redirect(2)
        with contextlib.ExitStack() as stack:
            if keep_out is not None:
                stack.enter_context(contextlib.redirect_stdout(keep_out))
            if keep_err is not None:
                stack.enter_context(contextlib.redirect_stderr(keep_err))
            yield record
    except BaseException:
        failed = True
        raise
    finally:
        for s in (keep_out, keep_err):
            if s is not None:
                with contextlib.suppress(Exception):
                    s.flush()
        _flush_c_streams()
        record.text = out_redirect.restore()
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
