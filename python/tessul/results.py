"""Result records of the calculations and their npz files.

Every ``save`` writes the whole file to a temporary file beside the target and
then renames it over the target, so a write that fails midway (a full disk, a
file-size limit) leaves the previous file as it was.  Every ``load`` checks
what it reads (format version, the arrays' shapes and agreement, indices,
counts, finiteness) and refuses a damaged file with a ValueError naming the
file and the field, before any array reaches a calculation.
"""

from __future__ import annotations

import json
import os
import secrets
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .beams import Beamlets

#: Version of the npz layout written by the ``save`` methods and :func:`save_dij`.
FILE_FORMAT_VERSION = 1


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


def relative_in_quadrature(total: ArrayLike, parts: Iterable[tuple[ArrayLike, ArrayLike]]) -> NDArray[np.float64]:
    """Relative standard error of ``total``, a sum of independent estimates given as
    (value, relative standard error) pairs: their absolute errors added in quadrature,
    over ``total`` (0 where ``total`` is not above 0)."""
    var = sum((np.asarray(value) * np.asarray(rel)) ** 2 for value, rel in parts)
    t = np.asarray(total, dtype=float)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.asarray(np.where(t > 0, np.sqrt(var) / np.where(t > 0, t, 1.0), 0.0))


def phantom_geometry(phantom: Any) -> dict[str, Any]:
    """The geometry record of a result: the voxel bounds and medium names of ``phantom``."""
    return {
        "x_bounds": np.array(phantom.x_bounds),
        "y_bounds": np.array(phantom.y_bounds),
        "z_bounds": np.array(phantom.z_bounds),
        "media": list(phantom.materials),
    }


# ---------------------------------------------------------------------------
# Files
# ---------------------------------------------------------------------------


def npz_path(path: str | Path) -> Path:
    """The file a save to ``path`` writes: ``path`` itself when it ends in ``.npz``,
    else ``path`` with ``.npz`` appended (as NumPy names its npz files)."""
    p = Path(path)
    return p if p.name.endswith(".npz") else p.with_name(p.name + ".npz")


def check_output_path(path: str | Path) -> Path:
    """The file a save to ``path`` would write, checked before any work is done:
    its folder exists and is writable, and the name is not a folder."""
    target = npz_path(path)
    if Path(path).is_dir() or target.is_dir():
        raise ValueError(f"{path} is a folder; give the name of the file to write")
    folder = target.parent
    if not folder.is_dir():
        raise ValueError(f"cannot write {target}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise ValueError(f"cannot write {target}: the folder {folder} is not writable")
    return target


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


def _write_npz(path: str | Path, kind: str, arrays: Mapping[str, Any], meta: Mapping[str, Any]) -> Path:
    """Writes the npz file atomically (a temporary file in the same folder, then a rename);
    returns the path written."""
    target = check_output_path(path)
    temporary = target.with_name(f".{target.name}.{os.getpid()}.{secrets.token_hex(4)}.part")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            np.savez_compressed(
                f,
                tessul_kind=np.array(kind),
                format_version=np.array(FILE_FORMAT_VERSION),
                meta=np.array(json.dumps(_jsonable(meta))),
                **arrays,
            )
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    return target


def _read_npz(path: str | Path, kind: str) -> tuple[dict[str, NDArray[Any]], dict[str, Any]]:
    try:
        with np.load(path, allow_pickle=False) as z:
            arrays = {k: z[k] for k in z.files}
    except (OSError, ValueError, EOFError) as exc:
        raise ValueError(f"{path}: not a readable npz file ({exc})") from None
    found = str(arrays.pop("tessul_kind", "")) or None
    if found is not None and found != kind:
        raise ValueError(f"{path} holds a {found} result, not a {kind} result")
    version = arrays.pop("format_version", None)
    if version is not None:  # the oldest matrix files have no version
        v = version.item() if version.ndim == 0 and version.dtype.kind in "iu" else None
        if v is None or v < 1:
            raise ValueError(f"{path}: format_version must be a whole number of at least 1, got {version!r}")
        if v > FILE_FORMAT_VERSION:
            raise ValueError(f"{path} has format version {v}; this Tessul reads up to {FILE_FORMAT_VERSION}")
    try:
        meta = json.loads(str(arrays.pop("meta"))) if "meta" in arrays else {}
    except json.JSONDecodeError as exc:
        raise ValueError(f"{path}: meta is not valid JSON ({exc})") from None
    if not isinstance(meta, dict):
        raise ValueError(f"{path}: meta must be a JSON object")
    return arrays, meta


class _Checker:
    """Checks of the fields of one file; every refusal names the file and the field."""

    def __init__(self, path: str | Path, arrays: Mapping[str, NDArray[Any]], meta: Mapping[str, Any]) -> None:
        self.path, self.arrays, self.meta = path, arrays, meta

    def fail(self, name: str, text: str) -> ValueError:
        return ValueError(f"{self.path}: {name} {text}")

    def array(self, name: str, kinds: str = "f", ndim: int | None = None) -> NDArray[Any]:
        if name not in self.arrays:
            raise self.fail(name, "is missing")
        a = self.arrays[name]
        if a.dtype.kind not in kinds:
            raise self.fail(name, f"has the wrong type ({a.dtype})")
        if ndim is not None and a.ndim != ndim:
            raise self.fail(name, f"must have {ndim} dimension(s), got shape {a.shape}")
        if a.dtype.kind == "f" and not np.all(np.isfinite(a)):
            raise self.fail(name, "holds values that are not finite")
        return a

    def whole(self, name: str, low: int = 0, default: Any = None) -> int:
        value = self.meta.get(name, default)
        if isinstance(value, float) and value.is_integer():  # a count a caller kept as a float
            value = int(value)
        if isinstance(value, bool) or not isinstance(value, int) or value < low:
            raise self.fail(name, f"must be a whole number of at least {low}, got {value!r}")
        return value

    def number(self, name: str, low: float | None = None, default: Any = None) -> float:
        value = self.meta.get(name, default)
        if isinstance(value, bool) or not isinstance(value, int | float) or not np.isfinite(value):
            raise self.fail(name, f"must be a finite number, got {value!r}")
        if low is not None and value < low:
            raise self.fail(name, f"must be at least {low}, got {value!r}")
        return float(value)

    def flag(self, name: str, default: Any = None) -> bool:
        value = self.meta.get(name, default)
        if not isinstance(value, bool):
            raise self.fail(name, f"must be true or false, got {value!r}")
        return value

    def bounds(self, names: Sequence[str], shape: Sequence[int]) -> None:
        """Each named bound array, if present, ascends strictly with one more entry than its cells."""
        for name, n in zip(names, shape, strict=True):
            if name not in self.arrays:
                continue
            b = self.array(name, "fiu", 1)
            if b.size != n + 1 or np.any(np.diff(b) <= 0):
                raise self.fail(name, f"must ascend strictly with {n + 1} entries (the cells are {tuple(shape)})")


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


def _dose_pair(c: _Checker, ndim: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    dose = c.array("dose", "f", ndim)
    unc = c.array("uncertainty", "f", ndim)
    if unc.shape != dose.shape:
        raise c.fail("uncertainty", f"has shape {unc.shape}, the dose {dose.shape}")
    if np.any(unc < 0):
        raise c.fail("uncertainty", "holds negative values")
    return dose, unc


def _check_geometry(c: _Checker, names: Sequence[str], shape: Sequence[int]) -> None:
    present = [n for n in names if n in c.arrays]
    if present and len(present) != len(names):
        missing = next(n for n in names if n not in c.arrays)
        raise c.fail(missing, f"is missing beside {present[0]}")
    c.bounds(names, shape)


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

    def save(self, path: str | Path) -> Path:
        """Writes the result to an npz file (arrays, unit, geometry, settings, format version),
        replacing ``path`` only once the whole file is written; returns the path written
        (``.npz`` is appended to a name without it)."""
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
        return _write_npz(path, "dose", arrays, meta)

    @classmethod
    def load(cls, path: str | Path) -> DoseResult:
        """Reads a result written by :meth:`save`, checking every field."""
        arrays, meta = _read_npz(path, "dose")
        c = _Checker(path, arrays, meta)
        dose, unc = _dose_pair(c, 3)
        _check_geometry(c, ("x_bounds", "y_bounds", "z_bounds"), dose.shape)
        return cls(
            dose,
            unc,
            c.whole("histories"),
            c.number("deposited_fraction"),
            c.number("seconds", 0.0),
            completed=c.flag("completed"),
            extra=dict(meta.get("extra", {})),
            unit=str(meta.get("unit", "")),
            geometry=_geometry_from(arrays),
            settings=dict(meta.get("settings", {})),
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

    def save(self, path: str | Path) -> Path:
        """Writes the result to an npz file (arrays, ring and slab bounds, medium, settings),
        replacing ``path`` only once the whole file is written; returns the path written."""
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
        return _write_npz(path, "radial", arrays, meta)

    @classmethod
    def load(cls, path: str | Path) -> RadialResult:
        """Reads a result written by :meth:`save`, checking every field."""
        a, meta = _read_npz(path, "radial")
        c = _Checker(path, a, meta)
        dose, unc = _dose_pair(c, 2)
        c.bounds(("r_bounds", "z_bounds"), dose.shape)
        geo = dict(meta.get("geometry", {}))
        geo.update({k: np.asarray(a[k]) for k in ("r_bounds", "z_bounds") if k in a})
        return cls(
            dose,
            unc,
            c.whole("histories"),
            c.whole("entered"),
            c.number("deposited_fraction"),
            c.number("seconds", 0.0),
            completed=c.flag("completed"),
            unit=str(meta.get("unit", "")),
            geometry=geo,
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

    def save(self, path: str | Path) -> Path:
        """Same as :func:`save_dij` (path, self)."""
        return save_dij(path, self)


def dij_matrix(
    values: ArrayLike,
    rows: ArrayLike,
    indptr: ArrayLike,
    n_voxels: int,
    n_columns: int | None = None,
    copy: bool = True,
) -> Any:
    """The raw CSC arrays of ``calc_dij`` as a ``scipy.sparse.csc_matrix``.

    ``n_columns`` defaults to the number of delivered columns (``len(indptr) - 1``);
    pass the number of beamlets to keep the full shape of a stopped run.  The
    matrix gets its own copy of ``rows`` and ``indptr``, so two matrices made
    from the same index arrays (values and variances) stay independent;
    ``copy=False`` lets it take ``rows`` as they are when the caller gives them up.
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
        (np.asarray(values, dtype=np.float64), np.array(rows, dtype=np.int32, copy=copy or None), indptr),
        shape=(int(n_voxels), ncol),
    )


def save_dij(path: str | Path, result: DijResult, phantom_shape: Sequence[int] | None = None) -> Path:
    """Writes a matrix to an npz file that ``scipy.sparse.load_npz`` also reads.

    Beside scipy's arrays it holds the variances (same sparsity pattern), the
    phantom's shape and geometry, the beamlets, the seeds, the histories per
    beamlet, the unit, the run's settings and a format version; :func:`load_dij`
    reads all of it back.  ``phantom_shape`` overrides the result's own shape.
    The file replaces ``path`` only once it is whole; returns the path written
    (``.npz`` is appended to a name without it).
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
    return _write_npz(path, "dij", arrays, meta)


def _check_csc(c: _Checker) -> tuple[int, int]:
    """The matrix arrays agree: indptr starts at 0, never decreases and ends at the entry
    count; every row index lies inside the matrix.  Returns the matrix shape."""
    shape = c.array("shape", "iu", 1)
    if shape.size != 2 or np.any(shape < 0) or np.any(shape >= 2**31):
        raise c.fail("shape", f"must be two whole numbers of at least 0 (voxels, beamlets), got {shape.tolist()}")
    rows, cols = int(shape[0]), int(shape[1])
    data = c.array("data", "f", 1)
    indices = c.array("indices", "iu", 1)
    indptr = c.array("indptr", "iu", 1)
    if indptr.size != cols + 1:
        raise c.fail("indptr", f"has {indptr.size} entries; {cols} columns need {cols + 1}")
    if indptr[0] != 0 or np.any(np.diff(indptr.astype(np.int64)) < 0):
        raise c.fail("indptr", "must start at 0 and never decrease")
    if indices.size != data.size or int(indptr[-1]) != data.size:
        raise c.fail("indptr", f"ends at {int(indptr[-1])}, but data has {data.size} and indices {indices.size}")
    if indices.size and (int(indices.min()) < 0 or int(indices.max()) >= rows):
        raise c.fail("indices", f"holds a row index outside 0 to {rows - 1}")
    if "variances" in c.arrays:
        var = c.array("variances", "f", 1)
        if var.size != data.size or np.any(var < 0):
            raise c.fail("variances", f"must hold {data.size} values of at least 0")
    return rows, cols


def _check_dij_description(c: _Checker, rows: int, cols: int) -> tuple[int, int, int] | None:
    ps = c.arrays.get("phantom_shape")
    shape = None
    if ps is not None:
        if ps.dtype.kind not in "iu" or ps.shape != (3,) or np.any(ps < 1) or int(np.prod(ps)) != rows:
            raise c.fail("phantom_shape", f"must be three positive whole numbers whose product is {rows}, got {ps!r}")
        shape = (int(ps[0]), int(ps[1]), int(ps[2]))
        _check_geometry(c, ("x_bounds", "y_bounds", "z_bounds"), shape)
    if "beamlets_i_beam" in c.arrays and c.arrays["beamlets_i_beam"].size != cols:
        raise c.fail("beamlets_i_beam", f"describes {c.arrays['beamlets_i_beam'].size} beamlets, not {cols}")
    columns = c.whole("columns", 0, cols)
    if columns > cols:
        raise c.fail("columns", f"is {columns}, more than the {cols} columns of the matrix")
    c.whole("histories", 0, 0)
    return shape


def _beamlets_from(c: _Checker) -> Beamlets | None:
    a = c.arrays
    if "beamlets_i_beam" not in a:
        return None
    try:
        return Beamlets(
            a["beamlets_i_beam"],
            a["beamlets_source"],
            a["beamlets_corner"],
            a["beamlets_side1"],
            a["beamlets_side2"],
            grid=a.get("beamlets_grid"),
        )
    except (KeyError, ValueError, TypeError) as exc:
        raise c.fail("beamlets", f"are damaged: {exc}") from None


def _unit_and_seeds(c: _Checker) -> tuple[DoseUnit, tuple[int, int] | None]:
    unit = c.meta.get("unit", {"particles": 1.0, "name": "particle"})
    try:
        dose_unit = DoseUnit(float(unit["particles"]), str(unit["name"]))
    except (KeyError, TypeError, ValueError) as exc:
        raise c.fail("unit", f"is damaged: {exc}") from None
    seeds = c.meta.get("seeds")
    if seeds is None:
        return dose_unit, None
    if not (isinstance(seeds, list) and len(seeds) == 2 and all(type(s) is int for s in seeds)):
        raise c.fail("seeds", f"must be two whole numbers, got {seeds!r}")
    return dose_unit, (seeds[0], seeds[1])


def load_dij(path: str | Path) -> DijResult:
    """Reads a matrix written by :func:`save_dij` (or by the older layout of
    ``tessul.distributed.save_dij``, which kept the matrix and shapes only).

    The file is checked before the matrix is built: the index arrays must agree
    with each other and with the shapes (a row index outside the matrix would
    make the first product with it read outside memory), the values and
    variances must be finite, the counts whole numbers of at least 0."""
    from scipy.sparse import csc_matrix  # noqa: PLC0415

    a, meta = _read_npz(path, "dij")
    c = _Checker(path, a, meta)
    rows, cols = _check_csc(c)
    phantom_shape = _check_dij_description(c, rows, cols)
    indices = a["indices"].astype(np.int32)
    indptr = a["indptr"].astype(np.int64)
    m = csc_matrix((a["data"].astype(np.float64), indices, indptr), shape=(rows, cols))
    var = None
    if "variances" in a:
        var = csc_matrix((a["variances"].astype(np.float64), indices.copy(), indptr.copy()), shape=(rows, cols))
    unit, seeds = _unit_and_seeds(c)
    return DijResult(
        m,
        var,
        c.whole("columns", 0, cols),
        c.number("seconds", 0.0, 0.0),
        unit=unit,
        shape=phantom_shape,
        beamlets=_beamlets_from(c),
        seeds=seeds,
        histories=c.whole("histories", 0, 0),
        geometry=_geometry_from(a),
        settings=dict(meta.get("settings", {})),
    )
