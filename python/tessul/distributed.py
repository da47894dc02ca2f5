"""Large ``calc_dij`` and ``calc_forward`` jobs on a Dask cluster.

The engine runs one calculation at a time per process, so a job scales out
over worker processes: a beamlet set is cut into chunks of consecutive
beamlets, every chunk's ``calc_dij`` runs on some worker, and the columns are
put back together in beamlet order; a forward run is split into independent
runs whose doses are combined.

Random streams.  Every chunk (or forward part) gets its own seed pair,
derived from the caller's two seeds and the chunk index by a fixed mixing
function.  A result is therefore reproducible for a given chunking, and
statistically equivalent to an unsplit run, but not bit-identical to it: the
engine numbers a beamlet's histories from the start of *its* call, so beamlet
j of a chunk starting at beamlet s uses the streams the unsplit run gives
beamlet j - s, under a different key.

Data.  The phantom arrays are scattered to every worker once and shared by
all the tasks there.  The interaction data are read by each worker from the
"data folder" and the file paths of the input items: with the default data
(shipped inside the package) every worker has them; custom data must sit on
a file system all workers see, under the same path.

Workers need the same Tessul installation as the client.  A local cluster is
started with one OpenMP thread team per worker sized so that the workers
together use the machine's cores.
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .beams import Beamlets, rectangular_field
from .calc import DijResult, DoseResult, _check_counts, dij_matrix
from .phantom import VoxelPhantom, box_phantom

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


def _seeds_of(items: Mapping[str, Any]) -> tuple[int, int]:
    text = str(items.get("rng seeds", "")).split()
    try:
        return int(text[0]), int(text[1])
    except (IndexError, ValueError):
        raise ValueError("input_items needs an 'rng seeds' item of two integers") from None


# ---------------------------------------------------------------------------
# Worker-side functions (module level, so that workers can import them)
# ---------------------------------------------------------------------------


def _dij_chunk(
    phantom_args: dict[str, Any],
    beamlet_args: dict[str, Any],
    options: dict[str, Any],
    items: dict[str, Any],
    spectrum: dict[str, Any],
) -> tuple[Any, ...]:
    import _tessul  # noqa: PLC0415

    return tuple(
        _tessul.calc_dij(
            **phantom_args,
            **beamlet_args,
            options=options,
            input_items=items,
            spectrum=spectrum,
            progress=None,
            verbosity=0,
        )
    )


def _forward_part(
    phantom_args: dict[str, Any],
    beamlet_args: dict[str, Any],
    weights: np.ndarray,
    options: dict[str, Any],
    items: dict[str, Any],
    spectrum: dict[str, Any],
    collimator: dict[str, Any] | None,
) -> tuple[Any, ...]:
    import _tessul  # noqa: PLC0415

    return tuple(
        _tessul.calc_forward(
            **phantom_args,
            **beamlet_args,
            weights=weights,
            options=options,
            input_items=items,
            spectrum=spectrum,
            collimator=collimator,
            progress=None,
            verbosity=0,
        )
    )


# ---------------------------------------------------------------------------
# Client side
# ---------------------------------------------------------------------------


class ChunkFailed(RuntimeError):
    """A chunk failed on its worker; the message carries the worker's engine message."""


def make_client(scheduler: str | None = None, workers: int | None = None) -> Any:
    """A Dask client: to ``scheduler`` if given, else a local cluster of ``workers``
    processes (default: one per two cores, at least one) with one thread each."""
    from dask.distributed import Client, LocalCluster  # noqa: PLC0415

    if scheduler:
        return Client(scheduler)
    cores = os.cpu_count() or 1
    n = workers or max(1, cores // 2)
    threads = max(1, cores // n)
    cluster = LocalCluster(
        n_workers=n,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        env={"OMP_NUM_THREADS": str(threads)},
    )
    return Client(cluster)


def _gather_in_order(client: Any, futures: list[Any], labels: list[str], progress: bool, description: str) -> list[Any]:
    from dask.distributed import as_completed  # noqa: PLC0415

    bar = None
    if progress:
        from tqdm.auto import tqdm  # noqa: PLC0415

        bar = tqdm(total=len(futures), desc=description, unit="chunk")
    index = {f.key: k for k, f in enumerate(futures)}
    results: list[Any] = [None] * len(futures)
    try:
        for fut in as_completed(futures):
            k = index[fut.key]
            if fut.status == "error":
                exc = fut.exception()
                raise ChunkFailed(f"{labels[k]} failed on its worker: {exc}") from exc
            results[k] = fut.result()
            if bar is not None:
                bar.update(1)
    except BaseException:
        # A failure or Ctrl-C cancels everything still queued or running.
        client.cancel(futures)
        raise
    finally:
        if bar is not None:
            bar.close()
    return results


def _with_client(client: Any, scheduler: str | None, workers: int | None) -> tuple[Any, bool]:
    if client is not None:
        return client, False
    return make_client(scheduler, workers), True


def _close(client: Any) -> None:
    cluster = getattr(client, "cluster", None)
    client.close()
    if cluster is not None:
        cluster.close()


def _items(input_items: Mapping[str, Any] | None) -> dict[str, Any]:
    from .defaults import default_input_items  # noqa: PLC0415

    items = default_input_items()
    if input_items:
        items.update(input_items)
    return items


def dij_distributed(
    phantom: VoxelPhantom,
    beamlets: Beamlets,
    spectrum: Mapping[str, Any],
    n_histories: int = 10_000,
    n_batches: int = 4,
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
    progress: bool = True,
) -> DijResult:
    """The dose influence matrix of ``beamlets``, computed chunk by chunk on Dask workers.

    Chunk k holds beamlets ``k * chunk`` to ``(k + 1) * chunk - 1`` and runs with
    the seed pair :func:`chunk_seeds` (seeds, k).  The matrix has one column per
    beamlet, in beamlet order.
    """
    import time  # noqa: PLC0415

    _check_counts(n_histories, n_batches)
    n = len(beamlets)
    if n == 0:
        raise ValueError("there are no beamlets to calculate")
    items = _items(input_items)
    seeds = _seeds_of(items)
    options = {
        "n_histories": int(n_histories),
        "n_batches": int(n_batches),
        "charge": int(charge),
        "rel_dose_threshold": float(rel_dose_threshold),
        "gaussian_source": bool(gaussian_source),
        "source_width": float(source_width),
        "want_variance": bool(want_variance),
    }
    cl, owned = _with_client(client, scheduler, workers)
    try:
        n_workers = max(1, len(cl.scheduler_info().get("workers", {})))
        size = int(chunk) if chunk else max(1, -(-n // (4 * n_workers)))
        starts = list(range(0, n, size))
        t0 = time.perf_counter()
        phantom_future = cl.scatter(phantom.args(), broadcast=True)
        spectrum_d = dict(spectrum)
        futures, labels = [], []
        for k, s in enumerate(starts):
            e = min(n, s + size)
            sub = {
                "i_beam": beamlets.i_beam[s:e],
                "source": beamlets.source,
                "corner": np.asfortranarray(beamlets.corner[s:e]),
                "side1": np.asfortranarray(beamlets.side1[s:e]),
                "side2": np.asfortranarray(beamlets.side2[s:e]),
            }
            a, b = chunk_seeds(seeds, k)
            chunk_items = dict(items)
            chunk_items["rng seeds"] = f"{a} {b}"
            futures.append(cl.submit(_dij_chunk, phantom_future, sub, options, chunk_items, spectrum_d, pure=False))
            labels.append(f"chunk {k} (beamlets {s} to {e - 1})")
        parts = _gather_in_order(cl, futures, labels, progress, "calc_dij chunks")
    finally:
        if owned:
            _close(cl)
    values, rows, variances, indptr = [], [], [], [np.zeros(1, dtype=np.int64)]
    offset = 0
    columns = 0
    for v, r, p, var, cols in parts:
        values.append(np.asarray(v))
        rows.append(np.asarray(r))
        variances.append(np.asarray(var))
        indptr.append(np.asarray(p[1:], dtype=np.int64) + offset)
        offset += int(p[-1])
        columns += int(cols)
    data = np.concatenate(values)
    idx = np.concatenate(rows)
    ptr = np.concatenate(indptr)
    matrix = dij_matrix(data, idx, ptr, phantom.n_voxels, n)
    var_m = dij_matrix(np.concatenate(variances), idx, ptr, phantom.n_voxels, n) if want_variance else None
    return DijResult(matrix, var_m, columns, time.perf_counter() - t0)


def combine_doses(doses: Sequence[np.ndarray], uncertainties: Sequence[np.ndarray], histories: Sequence[int]):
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
    var = sum((wk * np.asarray(sk) * np.asarray(dk)) ** 2 for wk, sk, dk in zip(w, uncertainties, doses, strict=True))
    with np.errstate(divide="ignore", invalid="ignore"):
        rel = np.where(d > 0, np.sqrt(var) / np.where(d > 0, d, 1.0), 0.0)
    return np.asarray(d), np.asarray(rel)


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
    progress: bool = True,
) -> DoseResult:
    """A ``calc_forward`` run split into ``parts`` independent runs on Dask workers,
    combined by :func:`combine_doses`."""
    import time  # noqa: PLC0415

    _check_counts(n_histories, n_batches)
    w = np.ascontiguousarray(weights, dtype=np.float64).reshape(-1)
    if w.size != len(beamlets):
        raise ValueError(f"weights has {w.size} entries but there are {len(beamlets)} beamlets")
    items = _items(input_items)
    seeds = _seeds_of(items)
    cl, owned = _with_client(client, scheduler, workers)
    try:
        n_workers = max(1, len(cl.scheduler_info().get("workers", {})))
        k_parts = int(parts) if parts else n_workers
        if k_parts < 1 or n_histories // k_parts < n_batches:
            raise ValueError(f"cannot split {n_histories} histories into {k_parts} runs of {n_batches} batches")
        per = [n_histories // k_parts + (1 if k < n_histories % k_parts else 0) for k in range(k_parts)]
        t0 = time.perf_counter()
        phantom_future = cl.scatter(phantom.args(), broadcast=True)
        futures, labels = [], []
        for k, nh in enumerate(per):
            a, b = chunk_seeds(seeds, k)
            part_items = dict(items)
            part_items["rng seeds"] = f"{a} {b}"
            options = {
                "n_histories": int(nh),
                "n_batches": int(n_batches),
                "output_dose": bool(output_dose),
                "charge": int(charge),
                "gaussian_source": bool(gaussian_source),
                "source_width": float(source_width),
            }
            futures.append(
                cl.submit(
                    _forward_part,
                    phantom_future,
                    beamlets.args(),
                    w,
                    options,
                    part_items,
                    dict(spectrum),
                    None if collimator is None else dict(collimator),
                    pure=False,
                )
            )
            labels.append(f"part {k} ({nh} histories)")
        results = _gather_in_order(cl, futures, labels, progress, "calc_forward parts")
    finally:
        if owned:
            _close(cl)
    hist = [int(r[3]) for r in results]
    dose, unc = combine_doses([r[0] for r in results], [r[1] for r in results], hist)
    total_fraction = sum(h * float(r[7]) for h, r in zip(hist, results, strict=True)) / max(sum(hist), 1)
    return DoseResult(
        phantom.cube(dose),
        phantom.cube(unc),
        sum(hist),
        total_fraction,
        time.perf_counter() - t0,
        completed=all(bool(r[2]) for r in results),
        extra={"parts": len(results), "stopped_by_collimator": sum(int(r[8]) for r in results)},
    )


# ---------------------------------------------------------------------------
# Job files for the command line
# ---------------------------------------------------------------------------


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


def load_job(path: str | Path) -> DijJob:
    """Reads a dij job file (TOML or JSON).  Sections:

    ``[phantom]``: either ``npz`` (a file with density, material, x_bounds,
    y_bounds, z_bounds and materials) or ``size``, ``voxel``, ``material`` and an
    optional list ``slabs`` of {start, stop, material, density};
    ``[beam]``: ``field_size``, ``beamlet_size``, ``gantry_angles``, ``sad``,
    ``isocenter``; ``[run]``: ``n_histories`` (per beamlet), ``n_batches``,
    ``charge``, ``rel_dose_threshold``, ``want_variance``, ``seeds``, and
    ``spectrum`` ("6MV" or a dict as the engine takes it); ``[input_items]``
    optionally overrides engine input items.
    """
    p = Path(path)
    try:
        job = _load_mapping(p)
    except FileNotFoundError:
        raise ValueError(f"job file {p} does not exist") from None
    except (ValueError, TypeError) as exc:
        raise ValueError(f"job file {p} could not be read: {exc}") from None
    ph = job.get("phantom")
    if not isinstance(ph, dict):
        raise ValueError("the job file needs a [phantom] section")
    if "npz" in ph:
        npz = (p.parent / str(ph["npz"])).resolve()
        with np.load(npz, allow_pickle=False) as z:
            phantom = VoxelPhantom(
                z["density"],
                z["material"],
                z["x_bounds"],
                z["y_bounds"],
                z["z_bounds"],
                [str(m) for m in z["materials"]],
            )
    else:
        phantom = box_phantom(ph.get("size", 30.0), ph.get("voxel", 0.5), ph.get("material", "WATER"))
        for slab in ph.get("slabs", []):
            phantom.add_slab(float(slab["start"]), float(slab["stop"]), str(slab["material"]), slab.get("density"))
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
    items = dict(job.get("input_items", {}))
    if "seeds" in run:
        s = run["seeds"]
        if not (isinstance(s, list) and len(s) == 2 and all(isinstance(v, int) for v in s)):
            raise ValueError("run.seeds must be two integers")
        items["rng seeds"] = f"{s[0]} {s[1]}"
    options = {
        k: run[k] for k in ("n_histories", "n_batches", "charge", "rel_dose_threshold", "want_variance") if k in run
    }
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
    """Runs a dij job file and writes the matrix to ``out`` (.npz); returns the path."""
    job = load_job(path)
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
    target = Path(out) if out is not None else Path(path).with_suffix(".dij.npz")
    m = result.matrix
    np.savez_compressed(
        target,
        data=m.data,
        indices=m.indices,
        indptr=m.indptr,
        shape=np.array(m.shape),
        phantom_shape=np.array(job.phantom.shape),
    )
    echo(f"{m.shape[0]} voxels x {m.shape[1]} beamlets, {m.nnz} entries, {result.seconds:.1f} s -> {target}")
    return target
