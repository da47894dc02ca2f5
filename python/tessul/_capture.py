"""Capture of the engine's plain lines, so that helpers can stay quiet.

A calculation writes its set-up (the data files it reads, the variance
reduction in force), the transport's rare warnings and the random-number
generator's key as plain lines which, left alone, the compiled module writes
to the process's standard output and standard error, whatever the verbosity.
:func:`engine_output` routes them through Python for the length of a ``with``
block (``_tessul.route_engine_text``) and, at its end, writes what it caught if
asked (``show=True``, the ``--verbose`` case) or keeps it in the returned
record.  Lines that carry a warning ("Warning!, ...") are always written: a
quiet helper must not hide a warning about the run.  Every caught line is also
logged on the ``tessul.engine`` logger (level DEBUG; WARNING for warnings
where logging has a handler), so an application can send them wherever its
logging goes.

No file descriptor changes: Python's own ``sys.stdout`` and ``sys.stderr``, the
engine's leveled messages (which ``verbosity`` filters; level 0 are warnings
and always shown), progress bars, the caller's prints and other threads'
output are not touched.  The route is process-wide, as the engine is: a
calculation another thread runs during the block is caught as well.
"""

from __future__ import annotations

import contextlib
import logging
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import TextIO

_LOG = logging.getLogger("tessul.engine")

# The stream numbers of the engine's plain lines.
STDOUT, STDERR = 1, 2


@dataclass
class Captured:
    """What a :func:`engine_output` block caught of the engine's plain lines
    (filled when the block ends): ``text`` was meant for standard output,
    ``errors`` for standard error; ``warnings`` are the lines of both that
    mention a warning."""

    text: str = ""
    errors: str = ""
    shown: bool = False
    warnings: list[str] = field(default_factory=list)

    @property
    def lines(self) -> list[str]:
        return self.text.splitlines() + self.errors.splitlines()


@contextlib.contextmanager
def routed_engine_text(route: Callable[[int, str], None]) -> Iterator[None]:
    """Sends the engine's plain lines to ``route(stream, text)`` (stream 1 for
    standard output, 2 for standard error; the text ends with its own line
    feed) for the length of the block, then restores the route before it."""
    import _tessul  # noqa: PLC0415 - the compiled module is needed only while a block runs

    previous = _tessul.route_engine_text(route)
    try:
        yield
    finally:
        _tessul.route_engine_text(previous)


def _is_warning(line: str) -> bool:
    return "warning" in line.lower()


def _log_line(line: str) -> None:
    # A warning is logged as one where the application configured logging;
    # without a handler, logging's last resort would print it a second time.
    if _is_warning(line) and _LOG.hasHandlers():
        _LOG.warning("%s", line)
    else:
        _LOG.debug("%s", line)


@contextlib.contextmanager
def engine_output(show: bool = False, stream: TextIO | None = None) -> Iterator[Captured]:
    """Catch the engine's plain lines while the block runs.

    ``show``: write everything caught when the block ends (standard output to
    ``stream``, default ``sys.stdout``; standard error to ``sys.stderr``);
    otherwise only the lines that mention a warning are written.  If the block
    raises, everything caught is written to ``sys.stderr`` before the
    exception goes on, since it may explain it.
    """
    record = Captured()
    parts: dict[int, list[str]] = {STDOUT: [], STDERR: []}

    def route(number: int, text: str) -> None:
        parts[STDERR if number == STDERR else STDOUT].append(text)
        for line in text.splitlines():
            _log_line(line)

    failed = False
    try:
        with routed_engine_text(route):
            yield record
    except KeyboardInterrupt:
        raise  # the user stopped the run: the engine's set-up lines explain nothing
    except BaseException:
        failed = True
        raise
    finally:
        record.text = "".join(parts[STDOUT])
        record.errors = "".join(parts[STDERR])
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
