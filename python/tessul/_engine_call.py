"""One engine call from the wrappers: the progress argument, the captured set-up lines,
and the matrix run whose columns are thinned as they come."""

from __future__ import annotations

import sys
import time
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

from .beams import Beamlets
from .phantom import VoxelPhantom
from .progress import Progress, make_progress
from .requests import DijRequest
from .results import DoseResult, phantom_geometry
from .thinning import ThinnedColumns, next_chunk, placeholder_beamlets, roulette_rng

ProgressArg = bool | Callable[[float], Any] | None


def _auto_progress() -> bool:
    """A bar by default when someone is watching: stderr is a terminal, or a notebook runs us."""
    isatty = getattr(sys.stderr, "isatty", None)
    try:
        tty = bool(isatty()) if isatty is not None else False
    except (OSError, ValueError):
        tty = False
    return tty or "ipykernel" in sys.modules


def progress_callback(progress: ProgressArg, description: str) -> Any:
    if progress is None:
        return Progress(description, delay=3.0) if _auto_progress() else None
    return make_progress(progress, description)


def finish_progress(cb: Any, completed: bool) -> None:
    if completed and isinstance(cb, Progress) and (cb.stop_after is None or cb.last < cb.stop_after):
        cb(1.0)  # a finished run ends its bar at 100 %
    if hasattr(cb, "close"):
        cb.close()


def engine_call(function: str, cb: Any, verbosity: int, arguments: Mapping[str, Any]) -> Any:
    """One call of ``_tessul.<function>``, its set-up lines captured (shown from verbosity 1)."""
    import _tessul  # noqa: PLC0415

    from ._capture import engine_output  # noqa: PLC0415

    with engine_output(show=int(verbosity) >= 1):
        return getattr(_tessul, function)(progress=cb, verbosity=int(verbosity), **arguments)


def _scaled(cb: Callable[[float], Any], factor: float, floor: float) -> Callable[[float], Any]:
    """The progress callback of one call that covers ``factor`` of the whole run from its
    start; the placeholders' part of the call (up to ``floor``) reports ``floor``."""
    return lambda fraction: cb(max(fraction * factor, floor))


def timed(description: str, progress: ProgressArg, run: Callable[[Any], Any]) -> tuple[Any, float]:
    """``run(progress callback)`` with the progress bar made and closed, and its wall time."""
    cb = progress_callback(progress, description)
    t0 = time.perf_counter()
    completed = False
    try:
        out = run(cb)
        completed = True
    finally:
        finish_progress(cb, completed)
    return out, time.perf_counter() - t0


def optional(value: Mapping[str, Any] | None) -> dict[str, Any] | None:
    """A copy of an optional dict argument (None stays None)."""
    return None if value is None else dict(value)


def dose_result(
    phantom: VoxelPhantom,
    out: Sequence[Any],
    seconds: float,
    unit: str,
    settings: dict[str, Any],
    totals: tuple[int, float, bool],
    extra: dict[str, Any] | None = None,
) -> DoseResult:
    """The dose record of a voxel calculation: dose and uncertainty shaped as the phantom;
    ``totals`` are the histories, the deposited fraction and whether the run completed."""
    histories, fraction, completed = totals
    return DoseResult(
        phantom.cube(out[0]),
        phantom.cube(out[1]),
        int(histories),
        float(fraction),
        seconds,
        completed=bool(completed),
        extra=extra or {},
        unit=unit,
        geometry=phantom_geometry(phantom),
        settings=settings,
    )


def dij_columns(
    phantom: VoxelPhantom, beamlets: Beamlets, spectrum: Mapping[str, Any], request: DijRequest, cb: Any, verbosity: int
) -> tuple[tuple[Any, ...], int]:
    """The matrix's CSC arrays and the columns delivered.  With the roulette, the engine
    runs over a few beamlets at a time (:func:`tessul.thinning.next_chunk`) and their
    columns are thinned before the next call, so that the unthinned matrix is never
    held whole; every beamlet keeps its own histories (see
    :func:`tessul.thinning.placeholder_beamlets`)."""
    arguments = {**phantom.args(), "options": request.options, "spectrum": dict(spectrum), "input_items": request.items}
    if not request.roulette or len(beamlets) == 0:  # (the engine names an empty set)
        values, rows, indptr, variances, columns = engine_call(
            "calc_dij", cb, verbosity, {**arguments, **beamlets.args()}
        )
        return (values, rows, indptr, variances if request.options["want_variance"] else None), int(columns)
    thinned = ThinnedColumns(request.rel_dose_threshold, roulette_rng(request.seeds), request.options["want_variance"])
    bounds = np.array([[b[0] for b in phantom.bounds], [b[-1] for b in phantom.bounds]])
    n, done = len(beamlets), 0
    while done < n:
        stop = done + next_chunk(thinned, done, n)
        call = placeholder_beamlets(beamlets, bounds, done, stop)
        report = None if cb is None else _scaled(cb, len(call) / n, done / n)
        # the set-up lines of the later calls repeat those of the first
        values, rows, indptr, variances, columns = engine_call(
            "calc_dij", report, verbosity if done == 0 else 0, {**arguments, **call.args()}
        )
        real = max(int(columns) - done, 0)
        if real:
            ptr = np.asarray(indptr)[done : done + real + 1]
            a, b = int(ptr[0]), int(ptr[-1])
            var = np.asarray(variances)[a:b] if request.options["want_variance"] else None
            thinned.add(np.asarray(values)[a:b], np.asarray(rows)[a:b], ptr - a, var)
        del values, rows, indptr, variances
        done += real
        if done < stop:  # the run was stopped
            break
    return thinned.arrays(), done
