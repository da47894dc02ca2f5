"""Convenience wrappers over the compiled calculations.

Each wrapper keeps the meaning of the compiled function it calls, fills in the
default interaction data and options, shows a progress bar if asked, and
returns a small result record with the arrays shaped as the phantom is.
The compiled functions stay available unchanged in :mod:`_tessul`.

Shared arguments of every helper:

- ``seeds``: the two integers of the generator's "rng seeds" item.  Left at
  None, the item comes from ``input_items`` if it holds one, else from the
  calculation kind's default in :data:`DEFAULT_SEEDS`: the forward
  calculations use another key than ``dij``, so that a forward check of a
  matrix is made of fresh histories, not of the matrix's own.
- ``transport_mode``: "standard" (default) or "fast"; any other mode than
  "standard" is passed to the engine as the "transport mode" item.
- ``input_items``: engine items over the defaults; an item given as None is
  removed.
- ``progress``: None (default) shows a bar when stderr is a terminal (or in a
  notebook) once a run has taken 3 s; True always shows one, False never; a
  callable gets the fraction done.
- ``verbosity``: the engine's set-up lines (data file paths, the generator's
  key, the variance-reduction summary), which the engine writes straight to
  the process's standard output and error, are captured
  (:mod:`tessul._capture`) and shown only when ``verbosity`` is 1 or more;
  the engine's warnings (level 0 messages, and the transport's "Warning!"
  lines) are always shown.
"""

from __future__ import annotations

import json
import sys
import time
import warnings
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .beams import Beamlets
from .phantom import VoxelPhantom
from .progress import Progress, make_progress

ProgressArg = bool | Callable[[float], Any] | None

#: Default "rng seeds" of each calculation kind (used when neither ``seeds`` nor an
#: "rng seeds" input item is given).  ``forward`` differs from ``dij`` so that a
#: forward check does not replay the histories of the matrix it checks.
DEFAULT_SEEDS: dict[str, tuple[int, int]] = {
    "cube": (33, 97),
    "dij": (33, 97),
    "forward": (34, 97),
    "forward_phsp": (35, 97),
    "radial": (36, 97),
}

#: Transport modes the helpers accept; "standard" is the engine's own default.
TRANSPORT_MODES = ("standard", "fast")

#: Version of the npz layout written by the ``save`` methods and :func:`save_dij`.
FILE_FORMAT_VERSION = 1


# ---------------------------------------------------------------------------
# Spectra
# ---------------------------------------------------------------------------


def mono(energy: float) -> dict[str, Any]:
    """A monoenergetic spectrum of ``energy`` MeV."""
    if not np.isfinite(energy) or energy <= 0:
        raise ValueError(f"energy must be positive, got {energy!r}")
    return {"mono_energy": float(energy)}


def histogram(upper_edges: ArrayLike, counts: ArrayLike, e_min: float = 0.0, per_mev: bool = False) -> dict[str, Any]:
    """A histogram spectrum: bin i runs from the previous upper edge (``e_min`` for
    bin 0) to ``upper_edges[i]`` MeV; ``counts`` per bin, or per MeV if ``per_mev``."""
    e = np.ascontiguousarray(upper_edges, dtype=np.float64).reshape(-1)
    c = np.ascontiguousarray(counts, dtype=np.float64).reshape(-1)
    if e.size == 0 or e.size != c.size:
        raise ValueError("upper_edges and counts must be non-empty and of the same length")
    if not np.all(np.isfinite(e)) or not np.all(np.isfinite(c)):
        raise ValueError("upper_edges and counts must be finite")
    if np.any(np.diff(np.concatenate([[e_min], e])) <= 0):
        raise ValueError("upper_edges must ascend above e_min")
    if np.any(c < 0) or not np.any(c > 0):
        raise ValueError("counts must be zero or positive, and not all zero")
    return {"energy": e, "fluence": c, "e_min": float(e_min), "mode": 1 if per_mev else 0}


def spectrum_file(path: str) -> dict[str, Any]:
    """A spectrum read by the engine from a spectrum file."""
    return {"file": str(path)}


SPECTRUM_6MV_KINDS = {"commissioned": "linac_6MV_commissioned.spectrum", "legacy": "linac_6MV.spectrum"}


def spectrum_6mv(kind: str = "commissioned") -> dict[str, Any]:
    """A shipped 6 MV linac photon spectrum (see docs/data.md): ``"commissioned"`` (the default),
    the thick-target and flattening-filter model fitted to the published depth dose of a 6 MV
    beam (docs/validation.md), or ``"legacy"``, the earlier, softer approximation."""
    from .defaults import DATA_FOLDER  # noqa: PLC0415

    if kind not in SPECTRUM_6MV_KINDS:
        raise ValueError(f"kind must be one of {', '.join(map(repr, SPECTRUM_6MV_KINDS))}, got {kind!r}")
    return spectrum_file(DATA_FOLDER + SPECTRUM_6MV_KINDS[kind])


def spectrum_6mv_legacy() -> dict[str, Any]:
    """The earlier approximate 6 MV spectrum (``spectrum_6mv("legacy")``): PDD(10) about 65.5 %."""
    return spectrum_6mv("legacy")


# ---------------------------------------------------------------------------
# Results
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class DoseUnit:
    """The unit of a beamlet weight: ``particles`` source particles of the beamlet.

    A matrix in this unit holds Gy per ``name`` (Gy per particle times
    ``particles``), and a weight of 1 in :func:`forward` means ``particles``
    particles.  Entries in Gy per particle are of order 1e-12, which stops a
    gradient optimiser at once (its tolerances are absolute); a matrix in Gy
    per 1e9 particles has entries of order 1e-3.  Once a calibration run in
    reference conditions has given the particles per monitor unit, ``per_mu``
    makes the clinical unit.
    """

    particles: float = 1.0
    name: str = "particle"

    def __post_init__(self) -> None:
        if not (np.isfinite(self.particles) and self.particles > 0):
            raise ValueError(f"particles must be positive and finite, got {self.particles!r}")

    @property
    def label(self) -> str:
        """The matrix unit in words, for example "Gy per 1e9 particles"."""
        return f"Gy per {self.name}"

    @property
    def weights(self) -> str:
        """What a weight of 1 is, in words: "particles", "1e9 particles", "MU"."""
        return "particles" if self.name == "particle" else self.name

    @classmethod
    def per_mu(cls, particles_per_mu: float) -> DoseUnit:
        """Gy per monitor unit, given the source particles per monitor unit of a calibration."""
        return cls(float(particles_per_mu), "MU")


PER_PARTICLE = DoseUnit(1.0, "particle")
PER_1E9_PARTICLES = DoseUnit(1e9, "1e9 particles")


def _geometry(phantom: VoxelPhantom) -> dict[str, Any]:
    return {
        "x_bounds": np.array(phantom.x_bounds),
        "y_bounds": np.array(phantom.y_bounds),
        "z_bounds": np.array(phantom.z_bounds),
        "media": list(phantom.materials),
    }


def _jsonable(value: Any) -> Any:
    if isinstance(value, Mapping):
        return {str(k): _jsonable(v) for k, v in value.items()}
    if isinstance(value, list | tuple):
        return [_jsonable(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if value is None or isinstance(value, bool | int | float | str):
        return value
    return str(value)


def _write_npz(path: str | Path, kind: str, arrays: Mapping[str, Any], meta: Mapping[str, Any]) -> None:
    np.savez_compressed(
        path,
        tessul_kind=np.array(kind),
        format_version=np.array(FILE_FORMAT_VERSION),
        meta=np.array(json.dumps(_jsonable(meta))),
        **arrays,
    )


def _read_npz(path: str | Path, kind: str) -> tuple[dict[str, NDArray[Any]], dict[str, Any]]:
    with np.load(path, allow_pickle=False) as z:
        arrays = {k: z[k] for k in z.files}
    found = str(arrays.pop("tessul_kind", "")) or None
    version = int(arrays.pop("format_version", 0))
    if found is not None and found != kind:
        raise ValueError(f"{path} holds a {found} result, not a {kind} result")
    if version > FILE_FORMAT_VERSION:
        raise ValueError(f"{path} has format version {version}; this Tessul reads up to {FILE_FORMAT_VERSION}")
    meta = json.loads(str(arrays.pop("meta"))) if "meta" in arrays else {}
    return arrays, meta


def _geometry_arrays(geometry: Mapping[str, Any] | None) -> dict[str, Any]:
    if not geometry:
        return {}
    out = {k: np.asarray(geometry[k]) for k in ("x_bounds", "y_bounds", "z_bounds") if k in geometry}
    out["media"] = np.array([str(m) for m in geometry.get("media", [])], dtype=str)
    return out


def _geometry_from(arrays: Mapping[str, NDArray[Any]]) -> dict[str, Any]:
    if "x_bounds" not in arrays:
        return {}
    geo: dict[str, Any] = {k: np.asarray(arrays[k], dtype=np.float64) for k in ("x_bounds", "y_bounds", "z_bounds")}
    geo["media"] = [str(m) for m in arrays.get("media", np.zeros(0, dtype=str))]
    return geo


@dataclass
class DoseResult:
    """Dose and its relative uncertainty, shaped (nx, ny, nz).

    ``unit`` says what the dose is: "Gy per history" (``dose_cube``,
    ``forward_phsp``), "Gy" for the weights given (``forward``: the weighted sum
    of the beamlets' doses, the weights in the :class:`DoseUnit` of the call),
    or "MeV ..." when ``output_dose`` is off.  ``geometry`` holds the voxel
    bounds and medium names, ``settings`` the run's options, seeds and items;
    :meth:`save` and :meth:`load` keep all of it in one npz file.
    """

    dose: NDArray[np.float64]
    uncertainty: NDArray[np.float64]
    histories: int
    deposited_fraction: float
    seconds: float
    completed: bool = True
    extra: dict[str, Any] = field(default_factory=dict)
    unit: str = "Gy per history"
    geometry: dict[str, Any] = field(default_factory=dict)
    settings: dict[str, Any] = field(default_factory=dict)

    def efficiency(self, level: float = 0.5) -> float:
        """1 / (s^2 T): s the mean relative uncertainty of the voxels above ``level``
        times the maximum dose, T the wall time in seconds."""
        m = self.dose >= level * float(np.max(self.dose)) if self.dose.size else np.zeros(0, bool)
        if not np.any(m) or self.seconds <= 0:
            return 0.0
        s = float(np.mean(self.uncertainty[m]))
        return 1.0 / (s * s * self.seconds) if s > 0 else float("inf")

    def save(self, path: str | Path) -> None:
        """Writes the result to an npz file (arrays, unit, geometry, settings, format version)."""
        meta = {
            "histories": self.histories,
            "deposited_fraction": self.deposited_fraction,
            "seconds": self.seconds,
            "completed": self.completed,
            "extra": self.extra,
            "unit": self.unit,
            "settings": self.settings,
        }
        arrays = {"dose": self.dose, "uncertainty": self.uncertainty, **_geometry_arrays(self.geometry)}
        _write_npz(path, "dose", arrays, meta)

    @classmethod
    def load(cls, path: str | Path) -> DoseResult:
        """Reads a result written by :meth:`save`."""
        arrays, meta = _read_npz(path, "dose")
        return cls(
            np.asarray(arrays["dose"]),
            np.asarray(arrays["uncertainty"]),
            int(meta["histories"]),
            float(meta["deposited_fraction"]),
            float(meta["seconds"]),
            completed=bool(meta["completed"]),
            extra=dict(meta.get("extra", {})),
            unit=str(meta.get("unit", "")),
            geometry=_geometry_from(arrays),
            settings=dict(meta.get("settings", {})),
        )


@dataclass
class DijResult:
    """A dose influence matrix (voxels x beamlets) and, on request, its variances.

    Rows are voxels in the engine's order ix + nx * (iy + ny * iz), that is the
    (nx, ny, nz) cube flattened in Fortran order (``phantom.cube`` and
    :mod:`tessul.plan` convert); columns are beamlets.  Entries are in
    ``unit.label`` (Gy per particle unless another :class:`DoseUnit` was
    asked for) and variances in its square.  ``matrix`` and ``variances``
    own separate index arrays, so pruning one leaves the other intact.
    ``beamlets``, ``seeds``, ``histories`` (per beamlet), ``shape`` and
    ``geometry`` describe the run; :func:`save_dij` and :func:`load_dij` keep
    them.
    """

    matrix: Any  # scipy.sparse.csc_matrix
    variances: Any | None
    columns: int
    seconds: float
    unit: DoseUnit = PER_PARTICLE
    shape: tuple[int, int, int] | None = None
    beamlets: Beamlets | None = None
    seeds: tuple[int, int] | None = None
    histories: int = 0
    geometry: dict[str, Any] = field(default_factory=dict)
    settings: dict[str, Any] = field(default_factory=dict)

    def in_unit(self, unit: DoseUnit) -> DijResult:
        """The same matrix in another unit (a scaled copy: Gy per ``unit.name``)."""
        f = unit.particles / self.unit.particles
        var = None if self.variances is None else self.variances * (f * f)
        return replace(self, matrix=self.matrix * f, variances=var, unit=unit)

    def save(self, path: str | Path) -> None:
        """Same as :func:`save_dij` (path, self)."""
        save_dij(path, self)


def dij_matrix(
    values: ArrayLike, rows: ArrayLike, indptr: ArrayLike, n_voxels: int, n_columns: int | None = None
) -> Any:
    """The raw CSC arrays of ``calc_dij`` as a ``scipy.sparse.csc_matrix``.

    ``n_columns`` defaults to the number of delivered columns (``len(indptr) - 1``);
    pass the number of beamlets to keep the full shape of a stopped run.  The
    matrix gets its own copy of ``rows`` and ``indptr``, so two matrices made
    from the same index arrays (values and variances) stay independent.
    """
    from scipy.sparse import csc_matrix  # noqa: PLC0415 - keep `import tessul` light

    indptr = np.array(indptr, dtype=np.int64)
    delivered = indptr.size - 1
    if delivered < 0:
        raise ValueError("indptr must hold at least one entry")
    ncol = delivered if n_columns is None else int(n_columns)
    if ncol < delivered:
        raise ValueError(f"n_columns ({ncol}) is below the {delivered} columns delivered")
    if ncol > delivered:
        indptr = np.concatenate([indptr, np.full(ncol - delivered, indptr[-1], dtype=np.int64)])
    return csc_matrix(
        (np.asarray(values, dtype=np.float64), np.array(rows, dtype=np.int32), indptr),
        shape=(int(n_voxels), ncol),
    )


def save_dij(path: str | Path, result: DijResult, phantom_shape: Sequence[int] | None = None) -> None:
    """Writes a matrix to an npz file that ``scipy.sparse.load_npz`` also reads.

    Beside scipy's arrays it holds the variances (same sparsity pattern), the
    phantom's shape and geometry, the beamlets, the seeds, the histories per
    beamlet, the unit, the run's settings and a format version; :func:`load_dij`
    reads all of it back.  ``phantom_shape`` overrides the result's own shape.
    """
    m = result.matrix.tocsc()
    arrays: dict[str, Any] = {
        "format": np.array(b"csc"),
        "data": m.data,
        "indices": m.indices,
        "indptr": m.indptr,
        "shape": np.array(m.shape),
    }
    if result.variances is not None:
        v = result.variances.tocsc()
        if v.nnz != m.nnz or not (np.array_equal(v.indices, m.indices) and np.array_equal(v.indptr, m.indptr)):
            raise ValueError("the variances no longer share the matrix's sparsity pattern; prune both alike")
        arrays["variances"] = v.data
    shape = phantom_shape if phantom_shape is not None else result.shape
    if shape is not None:
        arrays["phantom_shape"] = np.array(shape)
    arrays.update(_geometry_arrays(result.geometry))
    if result.beamlets is not None:
        arrays.update({f"beamlets_{k}": v for k, v in result.beamlets.args().items()})
        arrays["beamlets_grid"] = result.beamlets.grid
    meta = {
        "columns": result.columns,
        "seconds": result.seconds,
        "unit": {"particles": result.unit.particles, "name": result.unit.name},
        "seeds": result.seeds,
        "histories": result.histories,
        "settings": result.settings,
    }
    _write_npz(path, "dij", arrays, meta)


def load_dij(path: str | Path) -> DijResult:
    """Reads a matrix written by :func:`save_dij` (or by the older layout of
    ``tessul.distributed.save_dij``, which kept the matrix and shapes only)."""
    from scipy.sparse import csc_matrix  # noqa: PLC0415

    a, meta = _read_npz(path, "dij")
    shape = tuple(int(v) for v in a["shape"])
    m = csc_matrix((a["data"], a["indices"], a["indptr"]), shape=shape)
    var = None
    if "variances" in a:
        var = csc_matrix((a["variances"], a["indices"].copy(), a["indptr"].copy()), shape=shape)
    beamlets = None
    if "beamlets_i_beam" in a:
        beamlets = Beamlets(
            a["beamlets_i_beam"],
            a["beamlets_source"],
            a["beamlets_corner"],
            a["beamlets_side1"],
            a["beamlets_side2"],
            grid=a.get("beamlets_grid"),
        )
    unit = meta.get("unit", {"particles": 1.0, "name": "particle"})
    seeds = meta.get("seeds")
    ps = a.get("phantom_shape")
    return DijResult(
        m,
        var,
        int(meta.get("columns", shape[1])),
        float(meta.get("seconds", 0.0)),
        unit=DoseUnit(float(unit["particles"]), str(unit["name"])),
        shape=None if ps is None else (int(ps[0]), int(ps[1]), int(ps[2])),
        beamlets=beamlets,
        seeds=None if seeds is None else (int(seeds[0]), int(seeds[1])),
        histories=int(meta.get("histories", 0)),
        geometry=_geometry_from(a),
        settings=dict(meta.get("settings", {})),
    )


# ---------------------------------------------------------------------------
# Calculations
# ---------------------------------------------------------------------------


def _items(input_items: Mapping[str, Any] | None) -> dict[str, Any]:
    """The default items updated by ``input_items``; an item given as None is removed
    (so that the engine does not receive the text "None")."""
    from .defaults import default_input_items  # noqa: PLC0415

    items: dict[str, Any] = default_input_items()
    for key, value in (input_items or {}).items():
        if value is None:
            items.pop(key, None)
        else:
            items[key] = value
    return items


def _seed_pair(seeds: Any) -> tuple[int, int]:
    if isinstance(seeds, str):
        seeds = seeds.split()
    try:
        a, b = (int(v) for v in seeds)
    except (TypeError, ValueError):
        raise ValueError(f"seeds must be two integers, got {seeds!r}") from None
    for v in (a, b):
        if not -(2**31) <= v < 2**32:
            raise ValueError(f"seeds must fit in 32 bits, got {seeds!r}")
    return a, b


def run_items(
    kind: str,
    input_items: Mapping[str, Any] | None,
    seeds: Sequence[int] | None,
    transport_mode: str,
) -> tuple[dict[str, Any], tuple[int, int]]:
    """The engine items of a helper call and the seeds they hold.

    ``seeds`` wins; else an "rng seeds" item of ``input_items``; else the kind's
    :data:`DEFAULT_SEEDS`.  A ``transport_mode`` other than "standard" becomes the
    "transport mode" item."""
    if transport_mode not in TRANSPORT_MODES:
        raise ValueError(f"transport_mode must be one of {', '.join(TRANSPORT_MODES)}, got {transport_mode!r}")
    given = dict(input_items or {})
    if seeds is not None and given.get("rng seeds") is not None:
        raise ValueError("give the seeds once: either seeds= or the 'rng seeds' input item")
    items = _items(given)
    if seeds is not None:
        pair = _seed_pair(seeds)
    elif given.get("rng seeds") is not None:
        pair = _seed_pair(str(given["rng seeds"]))
    else:
        pair = DEFAULT_SEEDS[kind]
    items["rng seeds"] = f"{pair[0]} {pair[1]}"
    if transport_mode != "standard":
        items["transport mode"] = transport_mode
    return items, pair


def _check_counts(n_histories: int, n_batches: int) -> None:
    if not isinstance(n_histories, int | np.integer) or n_histories < 1:
        raise ValueError(f"n_histories must be a positive integer, got {n_histories!r}")
    if not isinstance(n_batches, int | np.integer) or n_batches < 2:
        raise ValueError(f"n_batches must be an integer of at least 2, got {n_batches!r}")
    if n_histories > 2**31 - 1:
        raise ValueError("n_histories must fit in 32 bits; run several calculations for more")


def forward_options(
    n_histories: int, n_batches: int, output_dose: bool, charge: int, gaussian_source: bool, source_width: float
) -> dict[str, Any]:
    """The ``options`` dict of ``calc_forward``."""
    return {
        "n_histories": int(n_histories),
        "n_batches": int(n_batches),
        "output_dose": bool(output_dose),
        "charge": int(charge),
        "gaussian_source": bool(gaussian_source),
        "source_width": float(source_width),
    }


def dij_options(
    n_histories: int,
    n_batches: int,
    charge: int,
    rel_dose_threshold: float,
    gaussian_source: bool,
    source_width: float,
    want_variance: bool,
) -> dict[str, Any]:
    """The ``options`` dict of ``calc_dij``."""
    return {
        "n_histories": int(n_histories),
        "n_batches": int(n_batches),
        "charge": int(charge),
        "rel_dose_threshold": float(rel_dose_threshold),
        "gaussian_source": bool(gaussian_source),
        "source_width": float(source_width),
        "want_variance": bool(want_variance),
    }


def _auto_progress() -> bool:
    """A bar by default when someone is watching: stderr is a terminal, or a notebook runs us."""
    isatty = getattr(sys.stderr, "isatty", None)
    try:
        tty = bool(isatty()) if isatty is not None else False
    except (OSError, ValueError):
        tty = False
    return tty or "ipykernel" in sys.modules


def _progress_callback(progress: ProgressArg, description: str) -> Any:
    if progress is None:
        return Progress(description, delay=3.0) if _auto_progress() else None
    return make_progress(progress, description)


def _run(
    fn: Callable[..., Any], progress: ProgressArg, description: str, verbosity: int = 0, **kwargs: Any
) -> tuple[Any, float]:
    from ._capture import engine_output  # noqa: PLC0415

    cb = _progress_callback(progress, description)
    t0 = time.perf_counter()
    with engine_output(show=int(verbosity) >= 1):
        try:
            out = fn(progress=cb, verbosity=int(verbosity), **kwargs)
            if isinstance(cb, Progress) and (cb.stop_after is None or cb.last < cb.stop_after):
                cb(1.0)  # a finished run ends its bar at 100 %
        finally:
            if hasattr(cb, "close"):
                cb.close()
    return out, time.perf_counter() - t0


def _settings(options: Mapping[str, Any], items: Mapping[str, Any], **more: Any) -> dict[str, Any]:
    return {"options": dict(options), "input_items": {k: str(v) for k, v in items.items()}, **more}


def dose_cube(
    phantom: VoxelPhantom,
    spectrum: Mapping[str, Any],
    field_size: Sequence[float] = (10.0, 10.0),
    ssd: float = 100.0,
    n_histories: int = 100_000,
    n_batches: int = 10,
    charge: int = 0,
    output_dose: bool = True,
    input_items: Mapping[str, Any] | None = None,
    progress: ProgressArg = None,
    verbosity: int = 0,
    seeds: Sequence[int] | None = None,
    transport_mode: str = "standard",
) -> DoseResult:
    """Dose of one beam on the phantom's front face (``calc_cube``).

    The point source sits on the z axis ``ssd`` cm before the front face; the
    field is ``field_size`` (x, y) cm at the front face, centred on the axis.
    """
    import _tessul  # noqa: PLC0415

    _check_counts(n_histories, n_batches)
    fx, fy = (float(v) for v in np.broadcast_to(np.asarray(field_size, dtype=float), (2,)))
    if not (fx > 0 and fy > 0):
        raise ValueError(f"field_size must be positive, got {field_size!r}")
    if not (np.isfinite(ssd) and ssd > 0):
        raise ValueError(f"ssd must be positive, got {ssd!r}")
    items, pair = run_items("cube", input_items, seeds, transport_mode)
    options = {
        "ssd": float(ssd),
        "x_min": -0.5 * fx,
        "x_max": 0.5 * fx,
        "y_min": -0.5 * fy,
        "y_max": 0.5 * fy,
        "n_histories": int(n_histories),
        "n_batches": int(n_batches),
        "charge": int(charge),
        "output_dose": bool(output_dose),
    }
    out, seconds = _run(
        _tessul.calc_cube,
        progress,
        "calc_cube",
        verbosity,
        **phantom.args(),
        options=options,
        input_items=items,
        spectrum=dict(spectrum),
    )
    dose, unc, hist, frac = out
    return DoseResult(
        phantom.cube(dose),
        phantom.cube(unc),
        int(hist),
        float(frac),
        seconds,
        unit="Gy per history" if output_dose else "MeV per history",
        geometry=_geometry(phantom),
        settings=_settings(options, items, seeds=pair, spectrum=spectrum, calculation="cube"),
    )


def forward(
    phantom: VoxelPhantom,
    beamlets: Beamlets,
    weights: ArrayLike,
    spectrum: Mapping[str, Any],
    n_histories: int = 100_000,
    n_batches: int = 10,
    charge: int = 0,
    output_dose: bool = True,
    gaussian_source: bool = False,
    source_width: float = 0.0,
    collimator: Mapping[str, Any] | None = None,
    input_items: Mapping[str, Any] | None = None,
    progress: ProgressArg = None,
    verbosity: int = 0,
    seeds: Sequence[int] | None = None,
    transport_mode: str = "standard",
    unit: DoseUnit = PER_PARTICLE,
) -> DoseResult:
    """Dose of a weighted set of beamlets (``calc_forward``).

    ``weights`` are in ``unit`` (a weight of 1 is ``unit.particles`` particles
    of the beamlet), the unit of a matrix from :func:`dij`, so that the
    expected dose is ``D.matrix @ weights`` for a matrix ``D`` in the same
    unit; the dose is in Gy (MeV without ``output_dose``).  The default seeds
    differ from those of :func:`dij`, so the check is made of fresh histories.
    """
    import _tessul  # noqa: PLC0415

    _check_counts(n_histories, n_batches)
    if not isinstance(unit, DoseUnit):
        raise TypeError(f"unit must be a DoseUnit, got {type(unit).__name__}")
    w = np.ascontiguousarray(weights, dtype=np.float64).reshape(-1)
    if w.size != len(beamlets):
        raise ValueError(f"weights has {w.size} entries but there are {len(beamlets)} beamlets")
    items, pair = run_items("forward", input_items, seeds, transport_mode)
    options = forward_options(n_histories, n_batches, output_dose, charge, gaussian_source, source_width)
    out, seconds = _run(
        _tessul.calc_forward,
        progress,
        "calc_forward",
        verbosity,
        **phantom.args(),
        **beamlets.args(),
        weights=w * unit.particles,
        options=options,
        input_items=items,
        spectrum=dict(spectrum),
        collimator=None if collimator is None else dict(collimator),
    )
    dose, unc, completed, hist, n_sampled, n_weighted, wfrac, frac, stopped = out
    return DoseResult(
        phantom.cube(dose),
        phantom.cube(unc),
        int(hist),
        float(frac),
        seconds,
        completed=bool(completed),
        extra={
            "beamlets_sampled": int(n_sampled),
            "beamlets_with_weight": int(n_weighted),
            "sampled_weight_fraction": float(wfrac),
            "stopped_by_collimator": int(stopped),
        },
        unit=("Gy" if output_dose else "MeV") + f" for weights in {unit.weights}",
        geometry=_geometry(phantom),
        settings=_settings(
            options, items, seeds=pair, spectrum=spectrum, calculation="forward", weight_unit=unit.particles
        ),
    )


THRESHOLD_MODES = ("roulette", "cut")


def roulette_columns(
    values: NDArray[np.float64],
    rows: NDArray[np.int32],
    indptr: NDArray[np.int64],
    variances: NDArray[np.float64] | None,
    rel_dose_threshold: float,
    rng: np.random.Generator,
) -> tuple[NDArray[np.float64], NDArray[np.int32], NDArray[np.int64], NDArray[np.float64] | None]:
    """Unbiased thinning of CSC columns: an entry d at or below t = rel_dose_threshold
    times its column's largest entry survives with probability d / t, with the value t.

    Its expected value stays d.  The roulette adds the variance t d - d^2; a kept
    entry reports (v + t d - d^2) t / d, v its own variance, whose expectation over
    the roulette is the entry's whole variance v + t d - d^2 (the dropped entries
    report nothing), so sums of variances over many entries stay unbiased.
    """
    n_col = indptr.size - 1
    counts = np.diff(indptr)
    col = np.repeat(np.arange(n_col), counts)
    colmax = np.zeros(n_col)
    np.maximum.at(colmax, col, values)
    t = rel_dose_threshold * colmax[col]
    low = values <= t
    u = rng.random(values.size)
    keep = ~low | (u * t < values)
    kept_low = low[keep]
    v_out = np.where(low, t, values)[keep]
    var_out = None
    if variances is not None:
        d = values[keep]
        tk = t[keep]
        with np.errstate(divide="ignore", invalid="ignore"):
            boosted = (variances[keep] + tk * d - d * d) * np.where(kept_low, tk / np.where(d > 0, d, 1.0), 1.0)
        var_out = np.where(kept_low, boosted, variances[keep])
    new_ptr = np.zeros(n_col + 1, dtype=np.int64)
    np.cumsum(np.bincount(col[keep], minlength=n_col), out=new_ptr[1:])
    return v_out, rows[keep], new_ptr, var_out


def _roulette_rng(seeds: tuple[int, int]) -> np.random.Generator:
    # its own stream, keyed by the run's seeds: the same run thins the same entries
    return np.random.default_rng([seeds[0] & 0xFFFFFFFF, seeds[1] & 0xFFFFFFFF, 0x726F756C])


def _warn_empty(indptr: NDArray[np.int64], delivered: int) -> None:
    empty = np.flatnonzero(np.diff(indptr[: delivered + 1]) == 0)
    if empty.size:
        shown = ", ".join(str(int(j)) for j in empty[:20]) + (" ..." if empty.size > 20 else "")
        warnings.warn(
            f"{empty.size} beamlet(s) put no dose in the phantom (empty columns): {shown}. "
            "Check that they are aimed at it.",
            stacklevel=3,
        )


def dij(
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
    progress: ProgressArg = None,
    verbosity: int = 0,
    seeds: Sequence[int] | None = None,
    transport_mode: str = "standard",
    threshold_mode: str = "roulette",
    unit: DoseUnit = PER_PARTICLE,
) -> DijResult:
    """Dose influence matrix of the beamlets (``calc_dij``), ``n_histories`` per beamlet.

    ``rel_dose_threshold`` thins each column relative to its largest entry t_max,
    in one of two ``threshold_mode`` s:

    - "roulette" (default): an entry d at or below t = rel_dose_threshold * t_max
      is kept with probability d / t at the value t (Russian roulette with a
      generator keyed by the seeds).  The matrix shrinks and every entry keeps its
      expected value, so the integral dose and D @ w are unbiased; the variance
      the roulette adds is in ``variances``.  (The engine is run without a
      threshold and the thinning is done here.)
    - "cut": the engine's own cut drops every entry at or below t, which loses
      the low-dose tail of each beamlet (over a tenth of the integral dose at
      0.01 in a plan-sized phantom).

    The default ``n_batches`` (10) gives variances with 9 degrees of freedom.
    ``unit`` sets the matrix unit (Gy per ``unit.name``); a beamlet whose
    column is empty is named in a warning.
    """
    import _tessul  # noqa: PLC0415

    _check_counts(n_histories, n_batches)
    if not (np.isfinite(rel_dose_threshold) and 0.0 <= rel_dose_threshold < 1.0):
        raise ValueError(f"rel_dose_threshold must lie in [0, 1), got {rel_dose_threshold!r}")
    if threshold_mode not in THRESHOLD_MODES:
        raise ValueError(f"threshold_mode must be 'roulette' or 'cut', got {threshold_mode!r}")
    if not isinstance(unit, DoseUnit):
        raise TypeError(f"unit must be a DoseUnit, got {type(unit).__name__}")
    items, pair = run_items("dij", input_items, seeds, transport_mode)
    roulette = threshold_mode == "roulette" and rel_dose_threshold > 0
    engine_threshold = 0.0 if roulette else rel_dose_threshold
    options = dij_options(
        n_histories, n_batches, charge, engine_threshold, gaussian_source, source_width, want_variance
    )
    out, seconds = _run(
        _tessul.calc_dij,
        progress,
        "calc_dij",
        verbosity,
        **phantom.args(),
        **beamlets.args(),
        options=options,
        input_items=items,
        spectrum=dict(spectrum),
    )
    values, rows, indptr, variances, columns = out
    _warn_empty(np.asarray(indptr), int(columns))
    var_in = np.asarray(variances) if want_variance else None
    if roulette:
        values, rows, indptr, var_in = roulette_columns(
            np.asarray(values), np.asarray(rows), np.asarray(indptr), var_in, rel_dose_threshold, _roulette_rng(pair)
        )
    f = unit.particles
    matrix = dij_matrix(np.asarray(values) * f, rows, indptr, phantom.n_voxels, len(beamlets))
    var = dij_matrix(var_in * (f * f), rows, indptr, phantom.n_voxels, len(beamlets)) if var_in is not None else None
    per_batch = max(int(n_histories) // int(n_batches), 1)
    return DijResult(
        matrix,
        var,
        int(columns),
        seconds,
        unit=unit,
        shape=phantom.shape,
        beamlets=beamlets,
        seeds=pair,
        histories=per_batch * int(n_batches),
        geometry=_geometry(phantom),
        settings=_settings(
            {**options, "rel_dose_threshold": float(rel_dose_threshold)},
            items,
            threshold_mode=threshold_mode,
            spectrum=spectrum,
            calculation="dij",
        ),
    )


@dataclass
class RadialResult:
    """Dose per ring and depth slab of a cylinder, shaped (rings, slabs)."""

    dose: NDArray[np.float64]
    uncertainty: NDArray[np.float64]
    histories: int
    entered: int
    deposited_fraction: float
    seconds: float
    completed: bool = True
    unit: str = "Gy per history"
    geometry: dict[str, Any] = field(default_factory=dict)
    settings: dict[str, Any] = field(default_factory=dict)

    def save(self, path: str | Path) -> None:
        """Writes the result to an npz file (arrays, ring and slab bounds, medium, settings)."""
        geo = dict(self.geometry)
        arrays = {"dose": self.dose, "uncertainty": self.uncertainty}
        for k in ("r_bounds", "z_bounds"):
            if k in geo:
                arrays[k] = np.asarray(geo.pop(k))
        meta = {
            "histories": self.histories,
            "entered": self.entered,
            "deposited_fraction": self.deposited_fraction,
            "seconds": self.seconds,
            "completed": self.completed,
            "unit": self.unit,
            "geometry": geo,
            "settings": self.settings,
        }
        _write_npz(path, "radial", arrays, meta)

    @classmethod
    def load(cls, path: str | Path) -> RadialResult:
        """Reads a result written by :meth:`save`."""
        a, meta = _read_npz(path, "radial")
        geo = dict(meta.get("geometry", {}))
        geo.update({k: np.asarray(a[k]) for k in ("r_bounds", "z_bounds") if k in a})
        return cls(
            np.asarray(a["dose"]),
            np.asarray(a["uncertainty"]),
            int(meta["histories"]),
            int(meta["entered"]),
            float(meta["deposited_fraction"]),
            float(meta["seconds"]),
            completed=bool(meta["completed"]),
            unit=str(meta.get("unit", "")),
            geometry=geo,
            settings=dict(meta.get("settings", {})),
        )


def forward_phsp(
    phantom: VoxelPhantom,
    path: str,
    n_histories: int = 100_000,
    n_batches: int = 10,
    random_order: bool = False,
    first: int = 0,
    rotation: Sequence[float] = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0),
    translation: Sequence[float] = (0.0, 0.0, 0.0),
    output_dose: bool = True,
    collimator: Mapping[str, Any] | None = None,
    input_items: Mapping[str, Any] | None = None,
    progress: ProgressArg = None,
    verbosity: int = 0,
    seeds: Sequence[int] | None = None,
    transport_mode: str = "standard",
) -> DoseResult:
    """Dose of the particles of an IAEA phase space (``calc_forward_phsp``).

    ``path`` names the file with or without its ``.IAEAheader``/``.IAEAphsp``
    extension; ``rotation`` (9 values, row by row) and ``translation`` (cm) move
    the particles into the phantom's frame.
    """
    import _tessul  # noqa: PLC0415

    _check_counts(n_histories, n_batches)
    rot = [float(v) for v in rotation]
    tr = [float(v) for v in translation]
    if len(rot) != 9 or len(tr) != 3:
        raise ValueError("rotation needs 9 values and translation 3")
    if not isinstance(first, int | np.integer) or first < 0:
        raise ValueError(f"first must be a whole number of at least 0, got {first!r}")
    items, pair = run_items("forward_phsp", input_items, seeds, transport_mode)
    options = {"n_histories": int(n_histories), "n_batches": int(n_batches), "output_dose": bool(output_dose)}
    phsp = {
        "path": str(path),
        "order": 1 if random_order else 0,
        "first": int(first),
        "rotation": rot,
        "translation": tr,
    }
    out, seconds = _run(
        _tessul.calc_forward_phsp,
        progress,
        "calc_forward_phsp",
        verbosity,
        **phantom.args(),
        phsp=phsp,
        options=options,
        input_items=items,
        collimator=None if collimator is None else dict(collimator),
    )
    dose, unc, completed, hist, entered, stopped, frac = out
    return DoseResult(
        phantom.cube(dose),
        phantom.cube(unc),
        int(hist),
        float(frac),
        seconds,
        completed=bool(completed),
        extra={"entered": int(entered), "stopped_by_collimator": int(stopped)},
        unit="Gy per history" if output_dose else "MeV per history",
        geometry=_geometry(phantom),
        settings=_settings(options, items, seeds=pair, phsp=phsp, calculation="forward_phsp"),
    )


def radial(
    r_bounds: ArrayLike,
    z_bounds: ArrayLike,
    source: Mapping[str, Any],
    spectrum: Mapping[str, Any] | None = None,
    material: str = "WATER",
    density: float | None = None,
    n_histories: int = 100_000,
    n_batches: int = 10,
    charge: int = 0,
    output_dose: bool = True,
    collimator: Mapping[str, Any] | None = None,
    input_items: Mapping[str, Any] | None = None,
    progress: ProgressArg = None,
    verbosity: int = 0,
    seeds: Sequence[int] | None = None,
    transport_mode: str = "standard",
) -> RadialResult:
    """Dose per ring and depth slab of a cylinder (``calc_radial``).

    ``source`` is the engine's source dict: a pencil or point beam (``kind``,
    ``ssd``, ``field_radius``, ``spot_sigma``, ``divergence_sigma``,
    ``correlation``) with a ``spectrum``, or a phase space (``path``, ...).
    ``material`` is spelled as the phantoms spell it: a default medium in any
    case (``"water"``) is passed on in upper case (``"WATER"``).
    """
    import _tessul  # noqa: PLC0415

    from .phantom import medium_name, nominal_density  # noqa: PLC0415

    _check_counts(n_histories, n_batches)
    material = medium_name(material)
    rb = np.ascontiguousarray(r_bounds, dtype=np.float64).reshape(-1)
    zb = np.ascontiguousarray(z_bounds, dtype=np.float64).reshape(-1)
    rho = nominal_density(material) if density is None else float(density)
    items, pair = run_items("radial", input_items, seeds, transport_mode)
    options = {
        "n_histories": int(n_histories),
        "n_batches": int(n_batches),
        "output_dose": bool(output_dose),
        "charge": int(charge),
    }
    out, seconds = _run(
        _tessul.calc_radial,
        progress,
        "calc_radial",
        verbosity,
        r_bounds=rb,
        z_bounds=zb,
        material=material,
        density=rho,
        source=dict(source),
        options=options,
        input_items=items,
        spectrum=None if spectrum is None else dict(spectrum),
        collimator=None if collimator is None else dict(collimator),
    )
    dose, unc, completed, hist, entered, _stopped, frac = out
    shape = (max(rb.size - 1, 0), max(zb.size - 1, 0))
    return RadialResult(
        np.asarray(dose).reshape(shape, order="F"),
        np.asarray(unc).reshape(shape, order="F"),
        int(hist),
        int(entered),
        float(frac),
        seconds,
        completed=bool(completed),
        unit="Gy per history" if output_dose else "MeV per history",
        geometry={"r_bounds": rb.copy(), "z_bounds": zb.copy(), "material": material, "density": rho},
        settings=_settings(options, items, seeds=pair, source=source, spectrum=spectrum, calculation="radial"),
    )
