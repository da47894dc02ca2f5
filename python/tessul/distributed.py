"""Large ``calc_dij`` and ``calc_forward`` jobs on a Dask cluster.

The engine keeps its state per process and runs one calculation at a time in
a process, so a job scales out over worker *processes*: a beamlet set is cut
into chunks of consecutive beamlets, every chunk's ``calc_dij`` runs on some
worker, and the columns are put back together in beamlet order; a forward run
is split into independent runs whose doses are combined.

Chunks and seeds.  Chunk k holds beamlets ``k * chunk`` to
``(k + 1) * chunk - 1`` and runs with its own seed pair
``chunk_seeds(seeds, k)``: the caller's two seeds (``seeds``, else the
"rng seeds" item, else the calculation's default of
``tessul.calc.DEFAULT_SEEDS``, which differs between dij and forward runs
so that a forward check is made of fresh histories) are packed
into 64 bits, mixed with the SplitMix64 hash of k + 1 and hashed again, and
the two 32-bit halves of the result are the chunk's seeds.  Forward part k
takes its seeds the same way.  A result is therefore reproducible for a given
chunking (same seeds, same chunk size, same result bit for bit, whichever
worker ran which chunk), and statistically equivalent to an unsplit run, but
not bit-identical to it: the engine numbers the histories of a call from the
call's first beamlet (history index (j * n_batches + batch) * per_batch + i
for the call's beamlet j), so beamlet s + j of a chunk starting at s draws
from the streams the unsplit run gives beamlet j, under the chunk's key
instead of the caller's.  Within a chunk, bit-for-bit repetition also needs a
fixed summation order of the dose deposits, which one OpenMP thread per
worker gives; with several threads the last bits vary from run to run, as
they do for a local run.

Combining forward parts.  Part k is a run of N_k histories with mean dose
D_k (per history) and relative standard error s_k.  The combined dose is the
history-weighted mean D = sum_k (N_k / N) D_k with N = sum_k N_k, which is the
mean over all N histories, and its standard error is
sqrt(sum_k (N_k / N)^2 (s_k D_k)^2), returned relative to D (0 where D is 0).
The deposited fraction is combined with the same weights.

Data.  The phantom (and, for forward runs, the beamlets and weights) is
scattered to every worker once, before the tasks are submitted; a task refers
to it by key and carries only its own beamlet slice, options and items.  The
interaction data are read by every worker from the paths in the input items:
paths inside the client's default data folder are mapped to the worker's own
installation, so the shipped data need nothing; custom data (another "pegs
file", "data folder" or spectrum file) must sit on a file system all workers
see, under the same path.

Workers.  Each engine call on a worker runs under a process-wide lock, so one
calculation runs per worker process at a time even when a worker has several
threads; start workers with one thread each (``dask worker ADDRESS
--nthreads 1``) and size the engine's OpenMP team with OMP_NUM_THREADS (the
Dask nanny sets it to 1 unless told otherwise).  A local cluster made here has
one thread per worker and OMP_NUM_THREADS = cores // workers.  Workers need
the same Tessul version as the client.  The engine's data-reading lines on
standard output are dropped on the workers; its messages (through the
``verbosity`` level) are sent back and printed by the client.

Progress, failures, cancel.  A tqdm bar counts completed chunks; a failing
chunk raises :class:`ChunkFailed` on the client with the worker's message
("Tessul:...: ..."), after cancelling the outstanding chunks; so does any
exception on the client while waiting (Ctrl-C included).  A chunk already
running on a remote worker cannot be interrupted and runs to its end there;
a local cluster made by the call is shut down with its workers.
"""

from __future__ import annotations

import contextlib
import io
import json
import logging
import os
import sys
import threading
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from functools import partial
from pathlib import Path
from typing import Any

import numpy as np

from .beams import Beamlets, rectangular_field
from .requests import (
    DijArguments,
    check_batches,
    check_counts,
    check_unit,
    dij_request,
    forward_options,
    merged_items,
    run_items,
    run_settings,
)
from .results import (
    PER_PARTICLE,
    DijResult,
    DoseResult,
    DoseUnit,
    check_output_path,
    dij_matrix,
    phantom_geometry,
    relative_in_quadrature,
    save_dij,
)
from .thinning import roulette_columns, roulette_rng, warn_empty_columns

__all__ = [
    "ChunkFailed",
    "DijJob",
    "assemble_columns",
    "chunk_seeds",
    "combine_doses",
    "dij_distributed",
    "forward_distributed",
    "job_output_path",
    "load_job",
    "make_client",
    "run_job_file",
    "save_dij",
]
from .phantom import VoxelPhantom, box_phantom

ProgressArg = bool | Callable[[float], Any] | None

_MASK64 = (1 << 64) - 1


def _splitmix64(x: int) -> int:
    """One step of the SplitMix64 mixing function (Steele, Lea and Flood 2014)."""
    x = (x + 0x9E3779B97F4A7C15) & _MASK64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & _MASK64
    return x ^ (x >> 31)


def chunk_seeds(seeds: Sequence[int], index: int) -> tuple[int, int]:
    """The seed pair of chunk ``index`` derived from the caller's ``seeds``.

    Both values are 32-bit signed integers, as the engine's "rng seeds" item takes them.
    """
    if len(seeds) != 2:
        raise ValueError(f"seeds must be two integers, got {seeds!r}")
    a, b = (int(s) & 0xFFFFFFFF for s in seeds)
    x = _splitmix64(((a << 32) | b) ^ _splitmix64(int(index) + 1))

    def signed(w: int) -> int:
        return w - (1 << 32) if w >= 1 << 31 else w

    return signed(x & 0xFFFFFFFF), signed(x >> 32)


def _items(input_items: Mapping[str, Any] | None) -> dict[str, Any]:
    """The default items updated by ``input_items``; an item given as None is removed
    (as :func:`tessul.calc` does)."""
    return merged_items(input_items)


def _with_seeds(items: Mapping[str, Any], seeds: tuple[int, int], index: int) -> dict[str, Any]:
    a, b = chunk_seeds(seeds, index)
    out = dict(items)
    out["rng seeds"] = f"{a} {b}"
    return out


# ---------------------------------------------------------------------------
# Worker side (module level, so that workers can import it)
# ---------------------------------------------------------------------------

# One engine call per process at a time, with its output redirection: the
# engine's state is process-wide, and so is the route of its plain lines.
_ENGINE_LOCK = threading.Lock()


@contextlib.contextmanager
def _captured_output() -> Iterator[list[str]]:
    """Collects the engine's messages (written to ``sys.stdout``) and its plain lines
    for standard error, except the generator's key line, and drops its plain lines
    for standard output (the data readers' lines).  No file descriptor changes."""
    from ._capture import STDERR, routed_engine_text  # noqa: PLC0415

    lines: list[str] = []
    errors: list[str] = []
    python_stdout = sys.stdout
    buffer = io.StringIO()

    def route(stream: int, text: str) -> None:
        if stream == STDERR:
            errors.append(text)

    try:
        sys.stdout = buffer
        with routed_engine_text(route):
            yield lines
    finally:
        sys.stdout = python_stdout
        lines += buffer.getvalue().splitlines()
        lines += [line for line in "".join(errors).splitlines() if line.strip() and not line.startswith("RNG :")]


def _localise(value: Any, client_folder: str) -> Any:
    """A path inside the client's default data folder, moved to this process's one."""
    from .defaults import DATA_FOLDER  # noqa: PLC0415

    if isinstance(value, str) and client_folder != DATA_FOLDER and value.startswith(client_folder):
        return DATA_FOLDER + value[len(client_folder) :]
    return value


def _engine_task(
    function: str,
    phantom: VoxelPhantom,
    beamlets: Beamlets,
    arguments: dict[str, Any],
    items: dict[str, Any],
    spectrum: dict[str, Any],
    client_folder: str,
    verbosity: int,
) -> tuple[tuple[Any, ...], list[str]]:
    """Runs ``_tessul.<function>`` on this worker; returns its result tuple and messages."""
    import _tessul  # noqa: PLC0415

    items = {k: _localise(v, client_folder) for k, v in items.items()}
    spectrum = {k: _localise(v, client_folder) for k, v in spectrum.items()}
    with _ENGINE_LOCK, _captured_output() as messages:
        result = getattr(_tessul, function)(
            **phantom.args(),
            **beamlets.args(),
            **arguments,
            input_items=items,
            spectrum=spectrum,
            progress=None,
            verbosity=verbosity,
        )
    return tuple(result), messages


# ---------------------------------------------------------------------------
# Client side
# ---------------------------------------------------------------------------


class ChunkFailed(RuntimeError):
    """A chunk failed on its worker; the message carries the worker's engine message."""


def make_client(scheduler: str | None = None, workers: int | None = None, threads: int | None = None) -> Any:
    """A Dask client: to ``scheduler`` if given, else a local cluster of ``workers``
    processes (default: one per two cores, at least one) with one Dask thread each
    and ``threads`` OpenMP threads each (default: the cores shared out)."""
    from dask.distributed import Client, LocalCluster  # noqa: PLC0415

    if scheduler:
        return Client(scheduler)
    cores = os.cpu_count() or 1
    n = workers or max(1, cores // 2)
    omp = threads or max(1, cores // n)
    cluster = LocalCluster(
        n_workers=n,
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",  # a free port: several clusters may run side by side
        silence_logs=logging.ERROR,
        env={"OMP_NUM_THREADS": str(omp)},
    )
    client = Client(cluster)
    client.wait_for_workers(n)
    return client


def _close(client: Any) -> None:
    cluster = getattr(client, "cluster", None)
    client.close()
    if cluster is not None:
        cluster.close()


@contextlib.contextmanager
def _session(client: Any, scheduler: str | None, workers: int | None) -> Iterator[Any]:
    """The caller's client, or a new one that is closed (with its local cluster) at the end."""
    if client is not None:
        yield client
        return
    own = make_client(scheduler, workers)
    try:
        yield own
    finally:
        _close(own)


def _n_workers(client: Any) -> int:
    return max(1, len(client.nthreads()))


class _Bar:
    """Progress over completed chunks: a tqdm bar, a callable given the fraction done, or nothing."""

    def __init__(self, progress: ProgressArg, total: int, description: str) -> None:
        self.total = total
        self.done = 0
        self.callback: Callable[[float], Any] | None = None
        self.bar: Any = None
        if progress is True:
            from tqdm.auto import tqdm  # noqa: PLC0415

            self.bar = tqdm(total=total, desc=description, unit="chunk")
        elif callable(progress):
            self.callback = progress
        elif progress not in (False, None):
            raise TypeError(f"progress must be a bool, None or a callable, got {type(progress).__name__}")

    def step(self) -> None:
        self.done += 1
        if self.bar is not None:
            self.bar.update(1)
        if self.callback is not None:
            self.callback(self.done / self.total)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _gather(
    client: Any, futures: list[Any], labels: list[str], progress: ProgressArg, description: str
) -> list[tuple[Any, ...]]:
    """The chunks' results in submission order, as they complete; engine messages are
    printed with the chunk's label.  A failure, or any exception while waiting
    (Ctrl-C included), cancels every chunk still queued or running."""
    from concurrent.futures import CancelledError  # noqa: PLC0415

    from dask.distributed import as_completed  # noqa: PLC0415

    index = {f.key: k for k, f in enumerate(futures)}
    results: list[Any] = [None] * len(futures)
    bar: _Bar | None = None
    try:
        bar = _Bar(progress, len(futures), description)
        for fut in as_completed(futures):
            k = index[fut.key]
            if fut.status != "finished":
                raise _chunk_failure(labels[k], fut)
            results[k], messages = fut.result()
            fut.release()
            for line in messages:
                print(f"{labels[k]}: {line}")
            bar.step()
    except BaseException as exc:
        client.cancel(futures)
        if isinstance(exc, CancelledError):  # the cluster dropped the chunks (its workers died)
            raise ChunkFailed(f"the chunks were lost on the cluster: {_one_line(exc)}") from exc
        raise
    finally:
        if bar is not None:
            bar.close()
    return results


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__


def _chunk_failure(label: str, fut: Any) -> ChunkFailed:
    """The failure of a chunk that did not finish: its worker's error, or, for a chunk the
    cluster cancelled or lost (all workers killed, the scheduler gone), the reason given."""
    try:
        exc = fut.exception()
    except Exception as lost:  # a cancelled future has no error of its own to give
        failure = ChunkFailed(f"{label} did not finish: {_one_line(lost)} (were the workers stopped?)")
        failure.__cause__ = lost
        return failure
    failure = ChunkFailed(f"{label} failed on its worker: {exc}")
    failure.__cause__ = exc
    return failure


def _submit(
    client: Any,
    function: str,
    phantom: Any,
    beamlets: Any,
    arguments: dict[str, Any],
    items: dict[str, Any],
    spectrum: Mapping[str, Any],
    verbosity: int,
) -> Any:
    from .defaults import DATA_FOLDER  # noqa: PLC0415

    return client.submit(
        _engine_task,
        function,
        phantom,
        beamlets,
        arguments,
        items,
        dict(spectrum),
        DATA_FOLDER,
        int(verbosity),
        pure=False,
        retries=0,
    )


def _chunk_sizes(n: int, chunk: int | None, n_workers: int) -> list[tuple[int, int]]:
    """(start, stop) of every chunk; by default about four chunks per worker."""
    size = int(chunk) if chunk else max(1, -(-n // (4 * n_workers)))
    if size < 1:
        raise ValueError(f"chunk must be a positive number of beamlets, got {chunk!r}")
    return [(s, min(n, s + size)) for s in range(0, n, size)]


def _slice(beamlets: Beamlets, start: int, stop: int) -> Beamlets:
    return beamlets[start:stop]


def assemble_columns(parts: Sequence[Sequence[Any]], n_voxels: int, n_columns: int, want_variance: bool) -> DijResult:
    """One CSC matrix from the ``calc_dij`` results of consecutive chunks, in chunk order."""
    values, rows, variances, indptr = [], [], [], [np.zeros(1, dtype=np.int64)]
    offset = 0
    columns = 0
    for v, r, p, var, cols in parts:
        p = np.asarray(p, dtype=np.int64)
        values.append(np.asarray(v, dtype=np.float64))
        rows.append(np.asarray(r, dtype=np.int32))
        variances.append(np.asarray(var, dtype=np.float64))
        indptr.append(p[1:] + offset)
        offset += int(p[-1])
        columns += int(cols)
    idx = np.concatenate(rows)
    ptr = np.concatenate(indptr)
    matrix = dij_matrix(np.concatenate(values), idx, ptr, n_voxels, n_columns)
    var_m = dij_matrix(np.concatenate(variances), idx, ptr, n_voxels, n_columns) if want_variance else None
    return DijResult(matrix, var_m, columns, 0.0)


def dij_distributed(
    phantom: VoxelPhantom,
    beamlets: Beamlets,
    spectrum: Mapping[str, Any],
    n_histories: int = 10_000,
    n_batches: int = 10,
    charge: int = 0,
    rel_dose_threshold: float = 0.0,
    gaussian_source: bool = False,
    source_width: float = 0.0,
    want_variance: bool = False,
    input_items: Mapping[str, Any] | None = None,
    chunk: int | None = None,
    client: Any = None,
    scheduler: str | None = None,
    workers: int | None = None,
    progress: ProgressArg = True,
    verbosity: int = 0,
    seeds: Sequence[int] | None = None,
    transport_mode: str = "standard",
    threshold_mode: str = "roulette",
    unit: DoseUnit = PER_PARTICLE,
    magnetic_field: Sequence[float] | None = None,
) -> DijResult:
    """The dose influence matrix of ``beamlets``, computed chunk by chunk on Dask workers.

    Arguments as for :func:`tessul.calc.dij` (seeds, transport mode, the
    roulette or cut threshold, the unit, the magnetic field); an input item given as None is
    removed from the defaults.  ``chunk`` beamlets per task (default: about
    four tasks per worker); chunk k runs with the seed pair
    :func:`chunk_seeds` (seeds, k).  The roulette thinning is done on the
    assembled matrix, with a generator keyed by the seeds.  The cluster: ``client`` if given, else a
    new client to ``scheduler``, else a new local cluster of ``workers``
    processes (closed at the end).  ``progress``: True for a bar over the
    completed chunks, or a callable given the fraction of chunks done.  The
    matrix has one column per beamlet, in beamlet order.
    """
    request = dij_request(DijArguments.of(locals()))
    n = len(beamlets)
    if n == 0:
        raise ValueError("there are no beamlets to calculate")
    items, seeds, options = request.items, request.seeds, request.options
    t0 = time.perf_counter()
    with _session(client, scheduler, workers) as cl:
        chunks = _chunk_sizes(n, chunk, _n_workers(cl))
        shared = cl.scatter(phantom, broadcast=True, hash=False)
        submit = partial(_submit, cl, "calc_dij", shared, spectrum=spectrum, verbosity=verbosity)
        futures = [
            submit(_slice(beamlets, s, e), {"options": options}, _with_seeds(items, seeds, k))
            for k, (s, e) in enumerate(chunks)
        ]
        labels = [f"chunk {k} (beamlets {s} to {e - 1})" for k, (s, e) in enumerate(chunks)]
        parts = _gather(cl, futures, labels, progress, "calc_dij chunks")
        del shared
    result = _thinned(assemble_columns(parts, phantom.n_voxels, n, want_variance), request, phantom.n_voxels)
    if request.unit.particles != 1.0:
        result = result.in_unit(request.unit)
    result.seconds = time.perf_counter() - t0
    result.shape = phantom.shape
    result.beamlets = beamlets
    result.seeds = seeds
    result.histories = request.histories
    result.geometry = phantom_geometry(phantom)
    result.settings = request.settings(spectrum=spectrum, chunks=len(chunks))
    return result


def _thinned(result: DijResult, request: Any, n_voxels: int) -> DijResult:
    """The assembled matrix, its empty columns named, thinned by the roulette if asked."""
    warn_empty_columns(result.matrix.indptr, result.columns)
    if not request.roulette:
        return result
    var = None if result.variances is None else result.variances.data
    m, n = result.matrix, result.matrix.shape[1]
    rng = roulette_rng(request.seeds)
    values, rows, ptr, var = roulette_columns(m.data, m.indices, m.indptr, var, request.rel_dose_threshold, rng)
    result.matrix = dij_matrix(values, rows, ptr, n_voxels, n)
    result.variances = None if var is None else dij_matrix(var, rows, ptr, n_voxels, n)
    return result


def combine_doses(
    doses: Sequence[np.ndarray], uncertainties: Sequence[np.ndarray], histories: Sequence[int]
) -> tuple[np.ndarray, np.ndarray]:
    """Combine independent runs of the same calculation.

    Each run k gives a mean dose D_k over N_k histories with relative standard
    error s_k.  The combined estimate is the history-weighted mean
    D = sum_k (N_k / N) D_k, and its variance sum_k (N_k / N)^2 (s_k D_k)^2;
    the returned uncertainty is relative, like the engine's (0 where D is 0).
    """
    n = np.asarray(histories, dtype=float)
    if n.size == 0 or np.any(n <= 0):
        raise ValueError("every run must have a positive number of histories")
    w = n / n.sum()
    d = sum(wk * np.asarray(dk) for wk, dk in zip(w, doses, strict=True))
    rel = relative_in_quadrature(
        d, ((wk * np.asarray(dk), sk) for wk, sk, dk in zip(w, uncertainties, doses, strict=True))
    )
    return np.asarray(d), rel


def forward_distributed(
    phantom: VoxelPhantom,
    beamlets: Beamlets,
    weights: Any,
    spectrum: Mapping[str, Any],
    n_histories: int = 1_000_000,
    n_batches: int = 10,
    parts: int | None = None,
    charge: int = 0,
    output_dose: bool = True,
    gaussian_source: bool = False,
    source_width: float = 0.0,
    collimator: Mapping[str, Any] | None = None,
    input_items: Mapping[str, Any] | None = None,
    client: Any = None,
    scheduler: str | None = None,
    workers: int | None = None,
    progress: ProgressArg = True,
    verbosity: int = 0,
    seeds: Sequence[int] | None = None,
    transport_mode: str = "standard",
    unit: DoseUnit = PER_PARTICLE,
) -> DoseResult:
    """A ``calc_forward`` run split into ``parts`` independent runs on Dask workers
    (default: one per worker), combined by :func:`combine_doses`.

    The ``n_histories`` are shared out as evenly as possible (they may exceed
    2**31 - 1 as long as every part stays below it); every part runs
    ``n_batches`` batches with the seed pair :func:`chunk_seeds` (seeds, k).
    ``seeds``, ``transport_mode`` and ``unit`` (of the weights) as for
    :func:`tessul.calc.forward`, whose default seeds it shares.
    """
    check_batches(n_batches)
    check_unit(unit)
    if not isinstance(n_histories, int | np.integer) or n_histories < 1:
        raise ValueError(f"n_histories must be a positive integer, got {n_histories!r}")
    w = np.ascontiguousarray(weights, dtype=np.float64).reshape(-1)
    if w.size != len(beamlets):
        raise ValueError(f"weights has {w.size} entries but there are {len(beamlets)} beamlets")
    w = w * unit.particles
    items, seeds = run_items("forward", input_items, seeds, transport_mode)
    t0 = time.perf_counter()
    with _session(client, scheduler, workers) as cl:
        per = _split_histories(n_histories, int(parts) if parts else _n_workers(cl), n_batches)
        shared_phantom, shared_beamlets, shared_weights = cl.scatter([phantom, beamlets, w], broadcast=True, hash=False)
        submit = partial(_submit, cl, "calc_forward", shared_phantom, shared_beamlets, spectrum=spectrum)
        collimator = None if collimator is None else dict(collimator)
        futures = [
            submit(
                {"weights": shared_weights, "options": options, "collimator": collimator},
                _with_seeds(items, seeds, k),
                verbosity=verbosity,
            )
            for k, options in enumerate(
                forward_options(nh, n_batches, output_dose, charge, gaussian_source, source_width) for nh in per
            )
        ]
        labels = [f"part {k} ({nh} histories)" for k, nh in enumerate(per)]
        results = _gather(cl, futures, labels, progress, "calc_forward parts")
        del shared_phantom, shared_beamlets, shared_weights
    options = forward_options(n_histories, n_batches, output_dose, charge, gaussian_source, source_width)
    settings = run_settings(options, items, seeds=seeds, spectrum=spectrum, calculation="forward")
    settings.update(parts=len(results), weight_unit=unit.particles)
    dose_unit = ("Gy" if output_dose else "MeV") + f" for weights in {unit.weights}"
    return _combined(phantom, results, time.perf_counter() - t0, dose_unit, settings)


def _combined(
    phantom: VoxelPhantom, results: list[tuple[Any, ...]], seconds: float, unit: str, settings: dict[str, Any]
) -> DoseResult:
    """The dose record of the forward parts' results combined (:func:`combine_doses`)."""
    hist = [int(r[3]) for r in results]
    dose, unc = combine_doses([r[0] for r in results], [r[1] for r in results], hist)
    extra = {"parts": len(results), "part_histories": hist, "stopped_by_collimator": sum(int(r[8]) for r in results)}
    return DoseResult(
        phantom.cube(dose),
        phantom.cube(unc),
        sum(hist),
        float(np.dot(hist, [float(r[7]) for r in results])) / sum(hist),
        seconds,
        completed=all(bool(r[2]) for r in results),
        extra=extra,
        unit=unit,
        geometry=phantom_geometry(phantom),
        settings=settings,
    )


def _split_histories(n_histories: int, k_parts: int, n_batches: int) -> list[int]:
    """The histories of each of ``k_parts`` runs, shared out as evenly as possible."""
    if k_parts < 1 or n_histories // k_parts < n_batches:
        raise ValueError(f"cannot split {n_histories} histories into {k_parts} runs of {n_batches} batches")
    per = [n_histories // k_parts + (1 if k < n_histories % k_parts else 0) for k in range(k_parts)]
    check_counts(per[0], n_batches)  # every part must fit the engine's 32-bit count
    return per


# ---------------------------------------------------------------------------
# Job files for the command line
# ---------------------------------------------------------------------------

_JOB_KEYS = {
    "phantom": {"npz", "size", "voxel", "material", "density", "slabs"},
    "beam": {"field_size", "beamlet_size", "gantry_angles", "sad", "isocenter"},
    "run": {
        "n_histories",
        "n_batches",
        "charge",
        "rel_dose_threshold",
        "threshold_mode",
        "want_variance",
        "seeds",
        "spectrum",
        "transport_mode",
    },
    "input_items": None,
}


@dataclass
class DijJob:
    phantom: VoxelPhantom
    beamlets: Beamlets
    spectrum: dict[str, Any]
    options: dict[str, Any]
    input_items: dict[str, Any]


def _load_mapping(path: Path) -> dict[str, Any]:
    text = path.read_text(encoding="utf-8")
    if path.suffix.lower() == ".json":
        return dict(json.loads(text))
    try:
        import tomllib  # noqa: PLC0415
    except ModuleNotFoundError:  # Python 3.10
        import tomli as tomllib  # type: ignore[no-redef]  # noqa: PLC0415
    return dict(tomllib.loads(text))


def _check_keys(job: Mapping[str, Any]) -> None:
    for section, value in job.items():
        if section not in _JOB_KEYS:
            raise ValueError(f"unknown section [{section}]; expected one of {', '.join(_JOB_KEYS)}")
        if not isinstance(value, dict):
            raise ValueError(f"[{section}] must be a table")
        allowed = _JOB_KEYS[section]
        unknown = sorted(set(value) - allowed) if allowed is not None else []
        if unknown:
            raise ValueError(f"unknown key {section}.{unknown[0]}; expected one of {', '.join(sorted(allowed or ()))}")


def _job_phantom(ph: Mapping[str, Any], folder: Path) -> VoxelPhantom:
    if "npz" in ph:
        npz = (folder / str(ph["npz"])).resolve()
        with np.load(npz, allow_pickle=False) as z:
            missing = [
                k for k in ("density", "material", "x_bounds", "y_bounds", "z_bounds", "materials") if k not in z
            ]
            if missing:
                raise ValueError(f"phantom file {npz} has no array {missing[0]!r}")
            return VoxelPhantom(
                z["density"],
                z["material"],
                z["x_bounds"],
                z["y_bounds"],
                z["z_bounds"],
                [str(m) for m in z["materials"]],
            )
    phantom = box_phantom(ph.get("size", 30.0), ph.get("voxel", 0.5), ph.get("material", "WATER"), ph.get("density"))
    for slab in ph.get("slabs", []):
        try:
            phantom.add_slab(float(slab["start"]), float(slab["stop"]), str(slab["material"]), slab.get("density"))
        except (KeyError, TypeError):
            raise ValueError("every phantom.slabs entry needs start, stop and material") from None
    return phantom


def load_job(path: str | Path) -> DijJob:
    """Reads a dij job file (TOML, or JSON for a ``.json`` suffix).  Sections:

    ``[phantom]``: either ``npz`` (a file, relative to the job file, with the
    arrays density, material, x_bounds, y_bounds, z_bounds and materials) or
    ``size``, ``voxel``, ``material``, ``density`` and an optional list
    ``slabs`` of {start, stop, material, density} along z;
    ``[beam]``: ``field_size``, ``beamlet_size``, ``gantry_angles`` (one field
    per angle), ``sad``, ``isocenter``; ``[run]``: ``n_histories`` (per
    beamlet), ``n_batches``, ``charge``, ``rel_dose_threshold``,
    ``want_variance``, ``seeds`` (two integers) and ``spectrum`` ("6MV" or a
    table as the engine takes it); ``[input_items]`` overrides engine input
    items.  Unknown sections and keys are refused.
    """
    p = Path(path)
    try:
        job = _load_mapping(p)
    except FileNotFoundError:
        raise ValueError(f"job file {p} does not exist") from None
    except (ValueError, TypeError, UnicodeDecodeError) as exc:
        raise ValueError(f"job file {p} could not be read: {exc}") from None
    _check_keys(job)
    ph = job.get("phantom")
    if ph is None:
        raise ValueError("the job file needs a [phantom] section")
    phantom = _job_phantom(ph, p.parent)
    beam = job.get("beam", {})
    angles = beam.get("gantry_angles", [0.0])
    if not isinstance(angles, list) or not angles:
        raise ValueError("beam.gantry_angles must be a non-empty list")
    beamlets: Beamlets | None = None
    for angle in angles:
        b = rectangular_field(
            beam.get("field_size", 10.0),
            beam.get("beamlet_size", 1.0),
            float(angle),
            float(beam.get("sad", 100.0)),
            beam.get("isocenter", (0.0, 0.0, 10.0)),
        )
        beamlets = b if beamlets is None else beamlets + b
    assert beamlets is not None
    run = job.get("run", {})
    spec = run.get("spectrum", "6MV")
    if spec == "6MV":
        from .calc import spectrum_6mv  # noqa: PLC0415

        spectrum = spectrum_6mv()
    elif isinstance(spec, dict):
        spectrum = dict(spec)
    else:
        raise ValueError(f"run.spectrum must be '6MV' or a table, got {spec!r}")
    items = {str(k): str(v) for k, v in job.get("input_items", {}).items()}
    if "seeds" in run:
        s = run["seeds"]
        if not (isinstance(s, list) and len(s) == 2 and all(isinstance(v, int) for v in s)):
            raise ValueError("run.seeds must be two integers")
        items["rng seeds"] = f"{s[0]} {s[1]}"
    options = {k: v for k, v in run.items() if k not in ("seeds", "spectrum")}
    return DijJob(phantom, beamlets, spectrum, options, items)


def run_job_file(
    path: str | Path,
    out: str | Path | None = None,
    scheduler: str | None = None,
    workers: int | None = None,
    chunk: int | None = None,
    progress: bool = True,
    echo: Callable[[str], None] = print,
) -> Path:
    """Runs a dij job file and writes the matrix to ``out`` (default: the job file
    with the suffix ``.dij.npz``; a folder: that file name in the folder; ``.npz``
    is appended to a name without it); returns the path written.  The job and the
    output path are checked before the run, so a mistake costs no calculation."""
    job = load_job(path)
    target = job_output_path(path, out)
    result = dij_distributed(
        job.phantom,
        job.beamlets,
        job.spectrum,
        input_items=job.input_items,
        chunk=chunk,
        scheduler=scheduler,
        workers=workers,
        progress=progress,
        **job.options,
    )
    written = save_dij(target, result, job.phantom.shape)
    m = result.matrix
    echo(f"{m.shape[0]} voxels x {m.shape[1]} beamlets, {m.nnz} entries, {result.seconds:.1f} s -> {written}")
    return written


def job_output_path(job: str | Path, out: str | Path | None = None) -> Path:
    """The file the matrix of job file ``job`` is written to (see :func:`run_job_file`),
    checked: its folder exists and is writable."""
    default = Path(job).with_suffix(".dij.npz")
    if out is None:
        target = default
    elif Path(out).is_dir():
        target = Path(out) / default.name
    else:
        target = Path(out)
    return check_output_path(target)
