"""Convenience wrappers over the compiled calculations.

Each wrapper keeps the meaning of the compiled function it calls, fills in the
default interaction data and options, shows a progress bar if asked, and
returns a small result record with the arrays shaped as the phantom is.
The compiled functions stay available unchanged in :mod:`_tessul`.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .beams import Beamlets
from .phantom import VoxelPhantom
from .progress import make_progress

ProgressArg = bool | Callable[[float], Any] | None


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


@dataclass
class DoseResult:
    """Dose (Gy per history, or MeV per history when not ``output_dose``) and its
    relative uncertainty, shaped (nx, ny, nz)."""

    dose: NDArray[np.float64]
    uncertainty: NDArray[np.float64]
    histories: int
    deposited_fraction: float
    seconds: float
    completed: bool = True
    extra: dict[str, Any] = field(default_factory=dict)

    def efficiency(self, level: float = 0.5) -> float:
        """1 / (s^2 T): s the mean relative uncertainty of the voxels above ``level``
        times the maximum dose, T the wall time in seconds."""
        m = self.dose >= level * float(np.max(self.dose)) if self.dose.size else np.zeros(0, bool)
        if not np.any(m) or self.seconds <= 0:
            return 0.0
        s = float(np.mean(self.uncertainty[m]))
        return 1.0 / (s * s * self.seconds) if s > 0 else float("inf")


@dataclass
class DijResult:
    """A dose influence matrix (voxels x beamlets) and, on request, its variances."""

    matrix: Any  # scipy.sparse.csc_matrix
    variances: Any | None
    columns: int
    seconds: float


def dij_matrix(
    values: ArrayLike, rows: ArrayLike, indptr: ArrayLike, n_voxels: int, n_columns: int | None = None
) -> Any:
    """The raw CSC arrays of ``calc_dij`` as a ``scipy.sparse.csc_matrix``.

    ``n_columns`` defaults to the number of delivered columns (``len(indptr) - 1``);
    pass the number of beamlets to keep the full shape of a stopped run.
    """
    from scipy.sparse import csc_matrix  # noqa: PLC0415 - keep `import tessul` light

    indptr = np.asarray(indptr, dtype=np.int64)
    delivered = indptr.size - 1
    if delivered < 0:
        raise ValueError("indptr must hold at least one entry")
    ncol = delivered if n_columns is None else int(n_columns)
    if ncol < delivered:
        raise ValueError(f"n_columns ({ncol}) is below the {delivered} columns delivered")
    if ncol > delivered:
        indptr = np.concatenate([indptr, np.full(ncol - delivered, indptr[-1], dtype=np.int64)])
    return csc_matrix(
        (np.asarray(values, dtype=np.float64), np.asarray(rows, dtype=np.int32), indptr),
        shape=(int(n_voxels), ncol),
    )


# ---------------------------------------------------------------------------
# Calculations
# ---------------------------------------------------------------------------


def _items(input_items: Mapping[str, Any] | None) -> dict[str, Any]:
    from .defaults import default_input_items  # noqa: PLC0415

    items = default_input_items()
    if input_items:
        items.update(input_items)
    return items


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


def _run(fn: Callable[..., Any], progress: ProgressArg, description: str, **kwargs: Any) -> tuple[Any, float]:
    cb = make_progress(progress, description)
    t0 = time.perf_counter()
    try:
        out = fn(progress=cb, **kwargs)
    finally:
        if hasattr(cb, "close"):
            cb.close()
    return out, time.perf_counter() - t0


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
    progress: ProgressArg = False,
    verbosity: int = 0,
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
        **phantom.args(),
        options=options,
        input_items=_items(input_items),
        spectrum=dict(spectrum),
        verbosity=int(verbosity),
    )
    dose, unc, hist, frac = out
    return DoseResult(phantom.cube(dose), phantom.cube(unc), int(hist), float(frac), seconds)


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
    progress: ProgressArg = False,
    verbosity: int = 0,
) -> DoseResult:
    """Dose of a weighted set of beamlets (``calc_forward``)."""
    import _tessul  # noqa: PLC0415

    _check_counts(n_histories, n_batches)
    w = np.ascontiguousarray(weights, dtype=np.float64).reshape(-1)
    if w.size != len(beamlets):
        raise ValueError(f"weights has {w.size} entries but there are {len(beamlets)} beamlets")
    options = forward_options(n_histories, n_batches, output_dose, charge, gaussian_source, source_width)
    out, seconds = _run(
        _tessul.calc_forward,
        progress,
        "calc_forward",
        **phantom.args(),
        **beamlets.args(),
        weights=w,
        options=options,
        input_items=_items(input_items),
        spectrum=dict(spectrum),
        collimator=None if collimator is None else dict(collimator),
        verbosity=int(verbosity),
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
    )


def dij(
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
    progress: ProgressArg = False,
    verbosity: int = 0,
) -> DijResult:
    """Dose influence matrix of the beamlets (``calc_dij``), ``n_histories`` per beamlet."""
    import _tessul  # noqa: PLC0415

    _check_counts(n_histories, n_batches)
    if not (np.isfinite(rel_dose_threshold) and 0.0 <= rel_dose_threshold < 1.0):
        raise ValueError(f"rel_dose_threshold must lie in [0, 1), got {rel_dose_threshold!r}")
    options = dij_options(
        n_histories, n_batches, charge, rel_dose_threshold, gaussian_source, source_width, want_variance
    )
    out, seconds = _run(
        _tessul.calc_dij,
        progress,
        "calc_dij",
        **phantom.args(),
        **beamlets.args(),
        options=options,
        input_items=_items(input_items),
        spectrum=dict(spectrum),
        verbosity=int(verbosity),
    )
    values, rows, indptr, variances, columns = out
    matrix = dij_matrix(values, rows, indptr, phantom.n_voxels, len(beamlets))
    var = dij_matrix(variances, rows, indptr, phantom.n_voxels, len(beamlets)) if want_variance else None
    return DijResult(matrix, var, int(columns), seconds)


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
    progress: ProgressArg = False,
    verbosity: int = 0,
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
        **phantom.args(),
        phsp=phsp,
        options=options,
        input_items=_items(input_items),
        collimator=None if collimator is None else dict(collimator),
        verbosity=int(verbosity),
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
    progress: ProgressArg = False,
    verbosity: int = 0,
) -> RadialResult:
    """Dose per ring and depth slab of a cylinder (``calc_radial``).

    ``source`` is the engine's source dict: a pencil or point beam (``kind``,
    ``ssd``, ``field_radius``, ``spot_sigma``, ``divergence_sigma``,
    ``correlation``) with a ``spectrum``, or a phase space (``path``, ...).
    """
    import _tessul  # noqa: PLC0415

    from .phantom import nominal_density  # noqa: PLC0415

    _check_counts(n_histories, n_batches)
    rb = np.ascontiguousarray(r_bounds, dtype=np.float64).reshape(-1)
    zb = np.ascontiguousarray(z_bounds, dtype=np.float64).reshape(-1)
    rho = nominal_density(material) if density is None else float(density)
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
        r_bounds=rb,
        z_bounds=zb,
        material=material,
        density=rho,
        source=dict(source),
        options=options,
        input_items=_items(input_items),
        spectrum=None if spectrum is None else dict(spectrum),
        collimator=None if collimator is None else dict(collimator),
        verbosity=int(verbosity),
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
    )
