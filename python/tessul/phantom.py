"""Voxel phantoms: boxes, slabs, cylinders, and phantoms made from CT data.

A :class:`VoxelPhantom` holds exactly what the compiled calculations take: a
density cube and a medium-number cube in column-major (Fortran) order, the
voxel boundaries along each axis in cm, and the list of medium names.  Medium
number ``n`` (1-based) in the ``material`` cube selects ``materials[n - 1]``;
a density of 0 means "the medium's own density".

Coordinates: the beam of :func:`_tessul.calc_cube` travels along +z and enters
at the front face ``z = z_bounds[0]``; the helpers below centre the phantom on
the z axis and put the front face at ``z = 0`` unless told otherwise.
"""

from __future__ import annotations

import importlib
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

MAX_MEDIA = 9  # the most medium names one calculation may carry


def _default_names() -> tuple[str, ...]:
    from .data.media import DEFAULT_MEDIUM_NAMES  # noqa: PLC0415

    return tuple(DEFAULT_MEDIUM_NAMES)


def medium_name(name: object, argument: str = "material") -> str:
    """``name`` as the data spell it: a default medium in any case (``water``)
    becomes its upper-case name (``WATER``); other names are kept as given
    (media of custom data sets).  ValueError, naming ``argument``, for a value
    that is not a medium name."""
    if not isinstance(name, str) or not name.strip():
        raise ValueError(
            f"{argument} must be a medium name (a string such as 'WATER'), got {name!r} of type {type(name).__name__}"
        )
    text = name.strip()
    upper = text.upper()
    return upper if upper in _default_names() else text


def nominal_density(material: str) -> float:
    """The density (g/cm^3) at which the default data describe ``material``."""
    from .data.media import default_medium  # noqa: PLC0415

    name = medium_name(material)
    try:
        return float(default_medium(name).density)
    except KeyError:
        raise ValueError(
            f"{material!r} is not a default medium (default media: {', '.join(_default_names())}); "
            "for a medium of your own data set give its density explicitly"
        ) from None


def _number_array(value: object, name: str) -> NDArray[np.float64]:
    try:
        return np.asarray(value, dtype=float)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be numbers, got {value!r}") from None


def _density_value(density: object) -> float | None:
    """A density argument: None (the medium's nominal density) or one number >= 0."""
    if density is None:
        return None
    if isinstance(density, bool) or not isinstance(density, int | float | np.integer | np.floating):
        raise ValueError(f"density must be one number in g/cm^3 (or None for the nominal density), got {density!r}")
    value = float(density)
    if not np.isfinite(value) or value < 0:
        raise ValueError(f"density must be finite and not negative, got {density!r}")
    return value


def _positive_triple(value: float | Sequence[float], name: str) -> tuple[float, float, float]:
    raw = _number_array(value, name)
    if raw.shape not in ((), (1,), (3,)):
        raise ValueError(f"{name} must be one number or three (x, y, z), got {value!r}")
    arr = np.broadcast_to(raw, (3,))
    if not np.all(np.isfinite(arr)) or np.any(arr <= 0):
        raise ValueError(f"{name} must be positive and finite, got {value!r}")
    return float(arr[0]), float(arr[1]), float(arr[2])


@dataclass
class VoxelPhantom:
    """A rectilinear voxel grid with a medium and a mass density per voxel.

    ``density`` (g/cm^3) and ``material`` (medium numbers, 0 for vacuum) are
    (nx, ny, nz) arrays, stored in Fortran order; the bounds have nx + 1,
    ny + 1 and nz + 1 ascending entries in cm; ``materials`` holds 1 to 9
    medium names.  The constructor checks all of this (ValueError).
    """

    density: NDArray[np.float64]
    material: NDArray[np.int32]
    x_bounds: NDArray[np.float64]
    y_bounds: NDArray[np.float64]
    z_bounds: NDArray[np.float64]
    materials: list[str] = field(default_factory=list)

    def __post_init__(self) -> None:
        if isinstance(self.materials, str):
            raise ValueError(f"materials must be a list of medium names, got the string {self.materials!r}")
        self.density = np.asfortranarray(_number_array(self.density, "density"))
        raw_material = _number_array(self.material, "material")
        if raw_material.size and not np.all(raw_material == np.round(raw_material)):
            raise ValueError("material must hold whole medium numbers (1 for materials[0], 0 for vacuum)")
        self.material = np.asfortranarray(raw_material, dtype=np.int32)
        self.x_bounds = np.ascontiguousarray(self.x_bounds, dtype=np.float64)
        self.y_bounds = np.ascontiguousarray(self.y_bounds, dtype=np.float64)
        self.z_bounds = np.ascontiguousarray(self.z_bounds, dtype=np.float64)
        self.materials = [medium_name(m, "materials entry") for m in self.materials]
        if self.density.ndim != 3:
            raise ValueError(f"density must be a 3-D array, got shape {self.density.shape}")
        if self.material.shape != self.density.shape:
            raise ValueError(f"material shape {self.material.shape} differs from density shape {self.density.shape}")
        for name, bounds, n in zip(("x_bounds", "y_bounds", "z_bounds"), self.bounds, self.density.shape, strict=True):
            if bounds.shape != (n + 1,):
                raise ValueError(f"{name} must have {n + 1} entries, got {bounds.shape[0]}")
            if not np.all(np.isfinite(bounds)) or np.any(np.diff(bounds) <= 0):
                raise ValueError(f"{name} must be finite and strictly ascending")
        if not 1 <= len(self.materials) <= MAX_MEDIA:
            raise ValueError(f"materials must hold 1 to {MAX_MEDIA} names, got {len(self.materials)}")
        if np.any(~np.isfinite(self.density)) or np.any(self.density < 0):
            raise ValueError("density must be finite and not negative")
        if self.material.size and (self.material.min() < 0 or self.material.max() > len(self.materials)):
            raise ValueError(f"material numbers must lie between 0 and {len(self.materials)}")

    # -- geometry ---------------------------------------------------------
    @property
    def shape(self) -> tuple[int, int, int]:
        """Voxels along x, y and z: (nx, ny, nz)."""
        nx, ny, nz = self.density.shape
        return int(nx), int(ny), int(nz)

    @property
    def bounds(self) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
        """(x_bounds, y_bounds, z_bounds), cm."""
        return self.x_bounds, self.y_bounds, self.z_bounds

    @property
    def centers(self) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
        """Voxel centres along x, y and z, cm."""
        return tuple(0.5 * (b[1:] + b[:-1]) for b in self.bounds)  # type: ignore[return-value]

    @property
    def n_voxels(self) -> int:
        """nx * ny * nz: the rows of a dose influence matrix."""
        return int(self.density.size)

    def voxel_index(self, x: float, y: float, z: float) -> tuple[int, int, int]:
        """Indices of the voxel holding the point (x, y, z); ValueError outside."""
        out = []
        for name, b, c in zip("xyz", self.bounds, (x, y, z), strict=True):
            i = int(np.searchsorted(b, c, side="right")) - 1
            if i < 0 or i >= b.size - 1:
                raise ValueError(f"{name} = {c} lies outside the phantom ({b[0]} to {b[-1]} cm)")
            out.append(i)
        return out[0], out[1], out[2]

    def medium_index(self, name: str) -> int:
        """1-based medium number of ``name``, adding it to ``materials`` if new."""
        name = medium_name(name)
        if name in self.materials:
            return self.materials.index(name) + 1
        if len(self.materials) >= MAX_MEDIA:
            raise ValueError(f"a phantom holds at most {MAX_MEDIA} media; {name!r} would be one more")
        self.materials.append(name)
        return len(self.materials)

    # -- editing ----------------------------------------------------------
    def _fill(self, mask: NDArray[np.bool_], material: str, density: float | None) -> VoxelPhantom:
        density = _density_value(density)
        material = medium_name(material)
        rho = nominal_density(material) if density is None else float(density)
        self.material[mask] = self.medium_index(material)
        self.density[mask] = rho
        return self

    def add_box(
        self,
        lower: Sequence[float],
        upper: Sequence[float],
        material: str,
        density: float | None = None,
    ) -> VoxelPhantom:
        """Fill every voxel whose centre lies inside the box [lower, upper) (cm)."""
        lo = np.asarray(lower, dtype=float)
        hi = np.asarray(upper, dtype=float)
        if lo.shape != (3,) or hi.shape != (3,) or np.any(hi <= lo):
            raise ValueError("lower and upper must be 3 coordinates with upper > lower")
        cx, cy, cz = self.centers
        mx = (cx >= lo[0]) & (cx < hi[0])
        my = (cy >= lo[1]) & (cy < hi[1])
        mz = (cz >= lo[2]) & (cz < hi[2])
        return self._fill(mx[:, None, None] & my[None, :, None] & mz[None, None, :], material, density)

    def add_slab(
        self, start: float, stop: float, material: str, density: float | None = None, axis: str = "z"
    ) -> VoxelPhantom:
        """Fill the voxels whose centres lie between ``start`` and ``stop`` along ``axis``."""
        if axis not in ("x", "y", "z"):
            raise ValueError(f"axis must be 'x', 'y' or 'z', got {axis!r}")
        if not stop > start:
            raise ValueError(f"stop ({stop}) must be greater than start ({start})")
        k = "xyz".index(axis)
        c = self.centers[k]
        m = (c >= start) & (c < stop)
        shape = [1, 1, 1]
        shape[k] = m.size
        return self._fill(np.broadcast_to(m.reshape(shape), self.shape), material, density)

    def add_cylinder(
        self,
        center: Sequence[float],
        radius: float,
        material: str,
        density: float | None = None,
        axis: str = "y",
    ) -> VoxelPhantom:
        """Fill the voxels whose centres lie within ``radius`` of a line along ``axis``
        through ``center`` (an infinite cylinder clipped by the phantom)."""
        if axis not in ("x", "y", "z"):
            raise ValueError(f"axis must be 'x', 'y' or 'z', got {axis!r}")
        if not radius > 0:
            raise ValueError(f"radius must be positive, got {radius!r}")
        c = np.asarray(center, dtype=float)
        if c.shape != (3,):
            raise ValueError("center must be 3 coordinates")
        grids = np.meshgrid(*self.centers, indexing="ij")
        k = "xyz".index(axis)
        r2 = sum((grids[i] - c[i]) ** 2 for i in range(3) if i != k)
        return self._fill(r2 <= radius * radius, material, density)

    # -- calling the engine ----------------------------------------------
    def args(self) -> dict[str, Any]:
        """The six phantom arguments of the voxel calculations, by keyword."""
        return {
            "density": self.density,
            "material": self.material,
            "x_bounds": self.x_bounds,
            "y_bounds": self.y_bounds,
            "z_bounds": self.z_bounds,
            "materials": list(self.materials),
        }

    def cube(self, flat: ArrayLike) -> NDArray[np.float64]:
        """Reshape a flat per-voxel result (dose, uncertainty) to (nx, ny, nz)."""
        a = np.asarray(flat)
        if a.size != self.n_voxels:
            raise ValueError(f"expected {self.n_voxels} values, got {a.size}")
        return a.reshape(self.shape, order="F")


def _axis_bounds(n: int, width: float, start: float) -> NDArray[np.float64]:
    return start + width * np.arange(n + 1, dtype=float)


def box_phantom(
    size: float | Sequence[float] = 30.0,
    voxel: float | Sequence[float] = 0.5,
    material: str = "WATER",
    density: float | None = None,
    front: float = 0.0,
) -> VoxelPhantom:
    """A homogeneous box of ``size`` cm (per axis) cut into ``voxel`` cm voxels,
    centred on the z axis with its front face at ``z = front``."""
    material = medium_name(material)
    sx, sy, sz = _positive_triple(size, "size")
    vx, vy, vz = _positive_triple(voxel, "voxel")
    n = [max(1, int(round(s / v))) for s, v in ((sx, vx), (sy, vy), (sz, vz))]
    for s, v, k in zip((sx, sy, sz), (vx, vy, vz), n, strict=True):
        if abs(k * v - s) > 1e-9 * max(s, 1.0):
            raise ValueError(f"size {s} cm is not a whole number of {v} cm voxels")
    density = _density_value(density)
    shape = (n[0], n[1], n[2])
    return VoxelPhantom(
        density=np.full(shape, nominal_density(material) if density is None else float(density), order="F"),
        material=np.ones(shape, dtype=np.int32, order="F"),
        x_bounds=_axis_bounds(n[0], vx, -0.5 * sx),
        y_bounds=_axis_bounds(n[1], vy, -0.5 * sy),
        z_bounds=_axis_bounds(n[2], vz, front),
        materials=[material],
    )


def water_phantom(size: float | Sequence[float] = 30.0, voxel: float | Sequence[float] = 0.5) -> VoxelPhantom:
    """A water box (see :func:`box_phantom`)."""
    return box_phantom(size, voxel, "WATER")


# ---------------------------------------------------------------------------
# CT data
# ---------------------------------------------------------------------------


@dataclass
class CTCalibration:
    """Conversion of Hounsfield units to mass density and medium.

    ``hu`` and ``density`` are the points of a piecewise-linear HU-to-density
    curve (clamped outside its range).  ``media`` lists (upper HU limit, medium
    name) in ascending order: a voxel takes the first medium whose limit is
    above its HU value; the last limit should be ``inf``.
    """

    hu: Sequence[float]
    density: Sequence[float]
    media: Sequence[tuple[float, str]]

    def __post_init__(self) -> None:
        h = np.asarray(self.hu, dtype=float)
        d = np.asarray(self.density, dtype=float)
        if h.ndim != 1 or h.shape != d.shape or h.size < 2:
            raise ValueError("hu and density must be 1-D sequences of the same length (at least 2)")
        if np.any(np.diff(h) <= 0):
            raise ValueError("hu points must ascend")
        if np.any(~np.isfinite(d)) or np.any(d < 0):
            raise ValueError("densities must be finite and not negative")
        limits = [m[0] for m in self.media]
        if not self.media or np.any(np.diff(limits) <= 0):
            raise ValueError("media must be (upper HU limit, name) pairs with ascending limits")
        if len(self.media) > MAX_MEDIA:
            raise ValueError(f"a calibration may name at most {MAX_MEDIA} media")

    def to_density(self, hu: ArrayLike) -> NDArray[np.float64]:
        """Mass densities (g/cm^3) of HU values, interpolated linearly on the curve."""
        return np.interp(np.asarray(hu, dtype=float), self.hu, self.density)

    def to_material(self, hu: ArrayLike) -> NDArray[np.int32]:
        """1-based positions in ``media`` of the media of HU values."""
        limits = np.array([m[0] for m in self.media], dtype=float)
        idx = np.searchsorted(limits, np.asarray(hu, dtype=float), side="right")
        return np.minimum(idx, len(limits) - 1).astype(np.int32) + 1


#: A generic calibration for a 120 kV CT scanner (approximate; measure your own).
DEFAULT_CT_CALIBRATION = CTCalibration(
    hu=[-1000.0, -800.0, -100.0, 0.0, 60.0, 1000.0, 3000.0],
    density=[0.00121, 0.20, 0.93, 1.00, 1.06, 1.61, 2.80],
    media=[
        (-950.0, "AIR"),
        (-150.0, "LUNG"),
        (-30.0, "ADIPOSE"),
        (100.0, "WATER"),
        (300.0, "MUSCLE"),
        (float("inf"), "CORTICAL_BONE"),
    ],
)


def from_ct(
    hu: ArrayLike,
    spacing: Sequence[float],
    origin: Sequence[float] = (0.0, 0.0, 0.0),
    calibration: CTCalibration = DEFAULT_CT_CALIBRATION,
) -> VoxelPhantom:
    """A phantom from a CT array in Hounsfield units indexed (x, y, z).

    ``spacing`` is the voxel size along x, y, z in cm and ``origin`` the
    position of the lower corner of voxel (0, 0, 0) in cm.
    """
    a = np.asarray(hu, dtype=float)
    if a.ndim != 3 or 0 in a.shape:
        raise ValueError(f"hu must be a non-empty 3-D array, got shape {a.shape}")
    if not np.all(np.isfinite(a)):
        raise ValueError("hu holds values that are not finite")
    sx, sy, sz = _positive_triple(spacing, "spacing")
    o = np.asarray(origin, dtype=float)
    if o.shape != (3,) or not np.all(np.isfinite(o)):
        raise ValueError("origin must be 3 finite coordinates")
    used = np.unique(calibration.to_material(a))
    names = [calibration.media[i - 1][1] for i in used]
    remap = np.zeros(len(calibration.media) + 1, dtype=np.int32)
    remap[used] = np.arange(1, used.size + 1, dtype=np.int32)
    nx, ny, nz = a.shape
    return VoxelPhantom(
        density=np.asfortranarray(calibration.to_density(a)),
        material=np.asfortranarray(remap[calibration.to_material(a)]),
        x_bounds=_axis_bounds(nx, sx, o[0]),
        y_bounds=_axis_bounds(ny, sy, o[1]),
        z_bounds=_axis_bounds(nz, sz, o[2]),
        materials=names,
    )


def from_dicom(folder: str | Path, calibration: CTCalibration = DEFAULT_CT_CALIBRATION) -> VoxelPhantom:
    """A phantom from a folder holding one axial CT series (needs ``pydicom``).

    The older name of ``tessul.dicom.phantom_from_dicom(folder, calibration=calibration)[0]``,
    kept so that code written for it runs; new code calls that one, which also
    returns the series (for beams and RT Dose) and chooses among several series.
    :mod:`tessul.dicom` builds on this module, so it is looked up when this is
    called rather than imported here.
    """
    dicom = importlib.import_module(f"{__package__}.dicom")
    phantom: VoxelPhantom = dicom.phantom_from_dicom(folder, calibration=calibration)[0]
    return phantom
