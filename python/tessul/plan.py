"""Planning with a dose influence matrix: structures, dose-volume metrics, beams aimed at a target.

Voxel order.  A dose influence matrix has one row per voxel in the engine's
order ix + nx * (iy + ny * iz): the (nx, ny, nz) cube flattened in *Fortran*
order.  A C-order flatten of a mask has the same length and silently picks the
wrong voxels, so the functions here take masks only as (nx, ny, nz) cubes and
do the flattening themselves: :func:`rows` gives the matrix rows of a mask,
:func:`to_flat` and :func:`to_cube` convert, and anything of another shape is
refused with a message.  Doses may be given as cubes or as flat vectors of
matrix rows (``D.matrix @ w``).

Structures are boolean cubes on the phantom's grid; a voxel belongs to a
shape when its centre lies inside it (:func:`box_mask`, :func:`sphere_mask`,
:func:`cylinder_mask`, :func:`medium_mask`, or any boolean cube through
:func:`voxel_mask`); :func:`tessul.dicom.read_rt_structures` gives them from
the RT Structure Set of a CT.

Beams: :func:`beams_to_target` takes gantry and couch angles in the engine's
frame, or, with ``patient_position``, the IEC 61217 angles of a phantom read
from DICOM.

Dose-volume metrics weigh every voxel by its volume.  ``Vx`` is the percentage
of the structure's volume receiving at least x Gy; ``Dx`` the largest dose d
such that at least x % of the volume receives d or more (so D0 is the maximum
and D100 the minimum, without interpolation); the homogeneity index is
(D2 - D98) / D50 (ICRU report 83).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .beams import Beamlets, beam_axes
from .calc import DijResult, DoseResult
from .phantom import VoxelPhantom

# ---------------------------------------------------------------------------
# Voxel order
# ---------------------------------------------------------------------------


def _shape_of(where: VoxelPhantom | DijResult | Sequence[int]) -> tuple[int, int, int]:
    if isinstance(where, VoxelPhantom):
        return where.shape
    if isinstance(where, DijResult):
        if where.shape is None:
            raise ValueError("this DijResult does not know its phantom's shape; pass the phantom")
        return where.shape
    s = tuple(int(v) for v in where)
    if len(s) != 3:
        raise ValueError(f"a phantom shape has 3 entries, got {where!r}")
    return s[0], s[1], s[2]


def to_flat(where: VoxelPhantom | DijResult | Sequence[int], cube: ArrayLike) -> NDArray[Any]:
    """A (nx, ny, nz) cube as a vector of matrix rows (Fortran order)."""
    shape = _shape_of(where)
    a = np.asarray(cube)
    if a.shape != shape:
        raise ValueError(f"expected a cube of shape {shape}, got an array of shape {a.shape}")
    return a.reshape(-1, order="F")


def to_cube(where: VoxelPhantom | DijResult | Sequence[int], flat: ArrayLike) -> NDArray[Any]:
    """A vector of matrix rows as a (nx, ny, nz) cube (Fortran order)."""
    shape = _shape_of(where)
    a = np.asarray(flat)
    n = shape[0] * shape[1] * shape[2]
    if a.ndim != 1 or a.size != n:
        raise ValueError(f"expected a flat vector of {n} matrix rows, got an array of shape {a.shape}")
    return a.reshape(shape, order="F")


def flat_index(where: VoxelPhantom | DijResult | Sequence[int], ix: ArrayLike, iy: ArrayLike, iz: ArrayLike) -> Any:
    """Matrix row of voxel (ix, iy, iz): ix + nx * (iy + ny * iz)."""
    nx, ny, nz = _shape_of(where)
    i, j, k = (np.asarray(v) for v in (ix, iy, iz))
    for name, v, n in (("ix", i, nx), ("iy", j, ny), ("iz", k, nz)):
        if np.any(v < 0) or np.any(v >= n):
            raise IndexError(f"{name} out of range 0..{n - 1}")
    out = i + nx * (j + ny * k)
    return int(out) if out.ndim == 0 else out


def cube_index(where: VoxelPhantom | DijResult | Sequence[int], row: ArrayLike) -> tuple[Any, Any, Any]:
    """Voxel (ix, iy, iz) of matrix row ``row``."""
    nx, ny, nz = _shape_of(where)
    r = np.asarray(row)
    if np.any(r < 0) or np.any(r >= nx * ny * nz):
        raise IndexError(f"row out of range 0..{nx * ny * nz - 1}")
    ix, rest = r % nx, r // nx
    out = (ix, rest % ny, rest // ny)
    return tuple(int(v) for v in out) if r.ndim == 0 else out  # type: ignore[return-value]


def rows(where: VoxelPhantom | DijResult | Sequence[int], mask: ArrayLike) -> NDArray[np.intp]:
    """The matrix rows (ascending) of the voxels of a boolean (nx, ny, nz) mask."""
    return np.flatnonzero(to_flat(where, _bool_cube(mask, _shape_of(where))))


# ---------------------------------------------------------------------------
# Structures
# ---------------------------------------------------------------------------


def _bool_cube(mask: ArrayLike, shape: tuple[int, int, int]) -> NDArray[np.bool_]:
    m = np.asarray(mask)
    if m.shape != shape:
        hint = " (a flat mask is refused: its voxel order would be a guess)" if m.ndim == 1 else ""
        raise ValueError(f"a mask must be a cube of shape {shape}, got shape {m.shape}{hint}")
    if m.dtype != bool:
        raise ValueError(f"a mask must be boolean, got dtype {m.dtype}")
    return m


def _grids(phantom: VoxelPhantom) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    cx, cy, cz = phantom.centers
    return cx[:, None, None], cy[None, :, None], cz[None, None, :]


def _point(v: ArrayLike, name: str) -> NDArray[np.float64]:
    p = np.asarray(v, dtype=float)
    if p.shape != (3,) or not np.all(np.isfinite(p)):
        raise ValueError(f"{name} must be 3 finite coordinates (cm)")
    return p


def voxel_mask(phantom: VoxelPhantom, mask: ArrayLike) -> NDArray[np.bool_]:
    """A boolean cube checked against the phantom's shape (a copy)."""
    return np.array(_bool_cube(mask, phantom.shape))


def box_mask(phantom: VoxelPhantom, lower: ArrayLike, upper: ArrayLike) -> NDArray[np.bool_]:
    """Voxels whose centre lies in the box [lower, upper) (cm)."""
    lo, hi = _point(lower, "lower"), _point(upper, "upper")
    if np.any(hi <= lo):
        raise ValueError("upper must exceed lower along every axis")
    x, y, z = _grids(phantom)
    return np.asarray((x >= lo[0]) & (x < hi[0]) & (y >= lo[1]) & (y < hi[1]) & (z >= lo[2]) & (z < hi[2]))


def sphere_mask(phantom: VoxelPhantom, center: ArrayLike, radius: float) -> NDArray[np.bool_]:
    """Voxels whose centre lies within ``radius`` cm of ``center``."""
    c = _point(center, "center")
    if not (np.isfinite(radius) and radius > 0):
        raise ValueError(f"radius must be positive, got {radius!r}")
    x, y, z = _grids(phantom)
    return np.asarray((x - c[0]) ** 2 + (y - c[1]) ** 2 + (z - c[2]) ** 2 <= radius * radius)


def cylinder_mask(
    phantom: VoxelPhantom, center: ArrayLike, radius: float, axis: str = "y", length: float | None = None
) -> NDArray[np.bool_]:
    """Voxels whose centre lies within ``radius`` cm of the line along ``axis`` through
    ``center``, and, if ``length`` is given, within length / 2 of ``center`` along it."""
    c = _point(center, "center")
    if axis not in ("x", "y", "z"):
        raise ValueError(f"axis must be 'x', 'y' or 'z', got {axis!r}")
    if not (np.isfinite(radius) and radius > 0):
        raise ValueError(f"radius must be positive, got {radius!r}")
    if length is not None and not (np.isfinite(length) and length > 0):
        raise ValueError(f"length must be positive, got {length!r}")
    g = _grids(phantom)
    k = "xyz".index(axis)
    r2 = sum((g[i] - c[i]) ** 2 for i in range(3) if i != k)
    m = np.broadcast_to(r2 <= radius * radius, phantom.shape)
    if length is not None:
        m = m & (np.abs(g[k] - c[k]) <= 0.5 * length)
    return np.array(m)


def medium_mask(phantom: VoxelPhantom, name: str) -> NDArray[np.bool_]:
    """Voxels of the medium ``name``."""
    if name not in phantom.materials:
        raise ValueError(f"the phantom holds no medium {name!r}; it holds {', '.join(phantom.materials)}")
    return np.asarray(phantom.material == phantom.materials.index(name) + 1)


def voxel_volumes(phantom: VoxelPhantom) -> NDArray[np.float64]:
    """Volume of every voxel (cm^3), shaped (nx, ny, nz)."""
    dx, dy, dz = (np.diff(b) for b in phantom.bounds)
    return np.asarray(dx[:, None, None] * dy[None, :, None] * dz[None, None, :])


def centroid(phantom: VoxelPhantom, mask: ArrayLike) -> NDArray[np.float64]:
    """Volume-weighted centre of a structure (cm)."""
    m = _bool_cube(mask, phantom.shape)
    if not m.any():
        raise ValueError("the structure holds no voxel")
    vol = voxel_volumes(phantom) * m
    x, y, z = _grids(phantom)
    total = vol.sum()
    return np.array([(vol * x).sum(), (vol * y).sum(), (vol * z).sum()]) / total


# ---------------------------------------------------------------------------
# Dose-volume metrics
# ---------------------------------------------------------------------------


def _dose_and_volumes(
    dose: ArrayLike, mask: ArrayLike, phantom: VoxelPhantom | None
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    m = np.asarray(mask)
    if m.ndim != 3:
        raise ValueError(f"a mask must be an (nx, ny, nz) cube, got shape {m.shape}")
    shape = (int(m.shape[0]), int(m.shape[1]), int(m.shape[2]))
    m = _bool_cube(m, shape)
    d = np.asarray(dose, dtype=np.float64)
    if d.ndim == 1:
        d = to_cube(shape, d)
    elif d.shape != shape:
        raise ValueError(f"dose of shape {d.shape} does not match the mask's {shape}")
    if not m.any():
        raise ValueError("the structure holds no voxel")
    if phantom is not None and phantom.shape != shape:
        raise ValueError(f"the phantom's shape {phantom.shape} does not match the mask's {shape}")
    vol = voxel_volumes(phantom)[m] if phantom is not None else np.ones(int(m.sum()))
    return d[m], vol


def dvh(
    dose: ArrayLike, mask: ArrayLike, phantom: VoxelPhantom | None = None, levels: ArrayLike | None = None
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Cumulative dose-volume histogram: (levels, % of the volume receiving at least
    each level).  Levels default to 200 steps from 0 to the structure's maximum;
    volumes are the voxels' (equal weights without ``phantom``)."""
    d, vol = _dose_and_volumes(dose, mask, phantom)
    lv = np.linspace(0.0, float(d.max()), 201) if levels is None else np.asarray(levels, dtype=float).reshape(-1)
    order = np.argsort(d)
    ds, vs = d[order], vol[order]
    above = np.concatenate([np.cumsum(vs[::-1])[::-1], [0.0]])  # volume with dose >= ds[i]
    idx = np.searchsorted(ds, lv, side="left")
    return lv, 100.0 * above[idx] / vol.sum()


def d_at(dose: ArrayLike, mask: ArrayLike, percent: float, phantom: VoxelPhantom | None = None) -> float:
    """Dx: the largest dose d that at least ``percent`` % of the structure receives."""
    if not 0.0 <= percent <= 100.0:
        raise ValueError(f"percent must lie between 0 and 100, got {percent!r}")
    d, vol = _dose_and_volumes(dose, mask, phantom)
    order = np.argsort(-d, kind="stable")
    cum = np.cumsum(vol[order]) / vol.sum()
    k = int(np.searchsorted(cum, percent / 100.0 - 1e-12, side="left"))
    return float(d[order][min(k, d.size - 1)])


def v_at(dose: ArrayLike, mask: ArrayLike, level: float, phantom: VoxelPhantom | None = None) -> float:
    """Vx: the percentage of the structure's volume receiving at least ``level`` Gy."""
    d, vol = _dose_and_volumes(dose, mask, phantom)
    return float(100.0 * vol[d >= level].sum() / vol.sum())


def mean_dose(dose: ArrayLike, mask: ArrayLike, phantom: VoxelPhantom | None = None) -> float:
    """Volume-weighted mean dose of the structure."""
    d, vol = _dose_and_volumes(dose, mask, phantom)
    return float(np.dot(d, vol) / vol.sum())


def homogeneity_index(dose: ArrayLike, mask: ArrayLike, phantom: VoxelPhantom | None = None) -> float:
    """(D2 - D98) / D50 (ICRU 83); 0 for a perfectly uniform dose."""
    d50 = d_at(dose, mask, 50.0, phantom)
    if d50 <= 0:
        raise ValueError("D50 is 0: the homogeneity index is not defined")
    return (d_at(dose, mask, 2.0, phantom) - d_at(dose, mask, 98.0, phantom)) / d50


@dataclass
class DoseStats:
    """Dose-volume figures of one structure (Gy, or the dose's unit)."""

    mean: float
    minimum: float
    maximum: float
    d2: float
    d50: float
    d95: float
    d98: float
    hi: float


def dose_stats(dose: ArrayLike, mask: ArrayLike, phantom: VoxelPhantom | None = None) -> DoseStats:
    """Mean, min, max, D2, D50, D95, D98 and the homogeneity index of a structure."""
    d, _ = _dose_and_volumes(dose, mask, phantom)
    d50 = d_at(dose, mask, 50, phantom)
    d2, d98 = d_at(dose, mask, 2, phantom), d_at(dose, mask, 98, phantom)
    return DoseStats(
        mean_dose(dose, mask, phantom),
        float(d.min()),
        float(d.max()),
        d2,
        d50,
        d_at(dose, mask, 95, phantom),
        d98,
        (d2 - d98) / d50 if d50 > 0 else float("nan"),
    )


# ---------------------------------------------------------------------------
# Dose from the matrix, and the forward check
# ---------------------------------------------------------------------------


def plan_dose(dij: DijResult, weights: ArrayLike) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """D.w and its standard uncertainty sqrt(sum_j w_j^2 var_ij), as (nx, ny, nz) cubes.

    Weights are in the matrix's unit (``dij.unit``); the dose is in Gy.  The
    uncertainty needs the matrix's variances (``want_variance=True``); it treats
    the columns as independent, which they are (every beamlet has its own
    histories)."""
    w = np.asarray(weights, dtype=np.float64).reshape(-1)
    if w.size != dij.matrix.shape[1]:
        raise ValueError(f"weights has {w.size} entries but the matrix has {dij.matrix.shape[1]} columns")
    if dij.variances is None:
        raise ValueError("the matrix has no variances: compute it with want_variance=True")
    dose = dij.matrix @ w
    std = np.sqrt(dij.variances @ (w * w))
    return to_cube(dij, dose), to_cube(dij, std)


def z_scores(forward_result: DoseResult, dij: DijResult, weights: ArrayLike) -> NDArray[np.float64]:
    """(forward - D.w) / sqrt(s_forward^2 + s_Dw^2) per voxel, NaN where both are 0.

    With independent histories in the two runs these are close to a standard normal
    where the dose is well sampled; a forward run that replays the matrix's
    histories gives z-scores far narrower than that."""
    dw, sdw = plan_dose(dij, weights)
    f = np.asarray(forward_result.dose)
    sf = f * np.asarray(forward_result.uncertainty)
    s = np.sqrt(sf * sf + sdw * sdw)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(s > 0, (f - dw) / np.where(s > 0, s, 1.0), np.nan)


# ---------------------------------------------------------------------------
# Beams aimed at a target
# ---------------------------------------------------------------------------


def beam_frame(
    gantry: float, couch: float = 0.0, patient_position: str | None = None
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """Unit vectors (direction, field x, field y) of a beam at ``gantry`` and ``couch`` degrees.

    Engine frame (``patient_position`` None, for box phantoms): the gantry turns
    the beam about the y axis (gantry 0 travels along +z, 90 along +x, as
    :func:`tessul.beams.beam_axes`); the couch angle then turns the whole beam
    about the z axis through the isocentre, from +x towards +y.

    IEC 61217 (``patient_position`` "HFS", "HFP", "FFS" or "FFP", the CT's
    PatientPosition), for a phantom in DICOM patient axes
    (:mod:`tessul.dicom`): the angles are the machine's, as
    :func:`tessul.iec.beam_geometry` places them at collimator 0; field x and y
    are the beam limiting device's X_b and Y_b.  On a supine patient gantry 0
    enters anteriorly; couch 90 with gantry 90 enters a head-first patient
    from the feet."""
    if patient_position is not None:
        from .iec import beam_geometry  # noqa: PLC0415

        geo = beam_geometry(gantry, couch=couch, patient_position=patient_position)
        return geo.direction, geo.x_axis, geo.y_axis
    d, ex, ey = beam_axes(gantry)
    c, s = np.cos(np.deg2rad(couch)), np.sin(np.deg2rad(couch))
    rz = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    return rz @ d, rz @ ex, rz @ ey


def _structure_points(phantom: VoxelPhantom, mask: NDArray[np.bool_], spacing: float) -> NDArray[np.float64]:
    """Points filling the structure's voxels (their corners, pulled a hair inwards,
    and enough points between them that no gap is wider than ``spacing``)."""
    ii, jj, kk = np.nonzero(mask)
    lo = [b[i] for b, i in zip(phantom.bounds, (ii, jj, kk), strict=True)]
    hi = [b[i + 1] for b, i in zip(phantom.bounds, (ii, jj, kk), strict=True)]
    widest = max(float(np.max(h - lo_)) for lo_, h in zip(lo, hi, strict=True))
    n = max(1, int(np.ceil(widest / spacing)))
    f = np.linspace(1e-4, 1.0 - 1e-4, n + 1)
    fx, fy, fz = (a.ravel() for a in np.meshgrid(f, f, f, indexing="ij"))
    pts = [lo_[:, None] + (h - lo_)[:, None] * g[None, :] for lo_, h, g in zip(lo, hi, (fx, fy, fz), strict=True)]
    return np.stack([p.ravel() for p in pts], axis=1)


def beams_to_target(
    phantom: VoxelPhantom,
    target: ArrayLike,
    gantry_angles: Sequence[float],
    couch_angles: Sequence[float] | None = None,
    beamlet_size: float | Sequence[float] = 1.0,
    margin: float = 0.5,
    sad: float = 100.0,
    isocenter: ArrayLike | None = None,
    patient_position: str | None = None,
) -> Beamlets:
    """Beamlets of one beam per gantry (and couch) angle, each beam holding the beamlets
    that the target's projection plus ``margin`` reaches.

    The angles are in the engine's frame by default (:func:`beam_frame`: gantry 0
    along +z), which suits box phantoms.  For a phantom read from DICOM give
    ``patient_position`` (``ct.patient_position``: HFS, HFP, FFS or FFP): the
    angles are then the IEC 61217 gantry and couch angles of the treatment
    machine (:mod:`tessul.iec`, collimator 0), so gantry 0 enters a supine
    patient anteriorly.  The isocentre stays in the phantom's cm (DICOM patient
    coordinates / 10).

    Every beam's beamlets tile its isocentre plane on a grid with a corner at the
    isocentre (default: the target's centroid): beamlet (i, j) covers field x in
    [i, i + 1) and field y in [j, j + 1) times ``beamlet_size`` cm.  The target
    is projected from the source point onto that plane (with the beam's
    divergence), widened by ``margin`` cm in field x and y, and every beamlet it
    touches is kept; its ``grid`` entry is (i, j).  Beamlets are ordered by
    beam, then row j, then column i.
    """
    mask = _bool_cube(target, phantom.shape)
    if not mask.any():
        raise ValueError("the target holds no voxel")
    angles = [float(a) for a in gantry_angles]
    couches = [0.0] * len(angles) if couch_angles is None else [float(a) for a in couch_angles]
    if not angles or len(couches) != len(angles):
        raise ValueError("give one couch angle per gantry angle (or none)")
    bs = np.broadcast_to(np.asarray(beamlet_size, dtype=float), (2,))
    if np.any(~np.isfinite(bs)) or np.any(bs <= 0):
        raise ValueError(f"beamlet_size must be positive, got {beamlet_size!r}")
    if not (np.isfinite(margin) and margin >= 0):
        raise ValueError(f"margin must be 0 or more, got {margin!r}")
    if not (np.isfinite(sad) and sad > 0):
        raise ValueError(f"sad must be positive, got {sad!r}")
    frames = [beam_frame(g, c, patient_position) for g, c in zip(angles, couches, strict=True)]
    iso = centroid(phantom, mask) if isocenter is None else _point(isocenter, "isocenter")
    pts = _structure_points(phantom, mask, 0.5 * float(bs.min()))
    sources, corners, side1, side2, grid, i_beam = [], [], [], [], [], []
    for b, (g, c, (d, ex, ey)) in enumerate(zip(angles, couches, frames, strict=True)):
        src = iso - sad * d
        r = pts - src
        depth = r @ d
        if np.any(depth <= 0):
            raise ValueError(f"beam {b} (gantry {g}, couch {c}): the target reaches behind the source")
        q = src + r * (sad / depth)[:, None] - iso
        u, v = q @ ex, q @ ey
        i_lo, i_hi = np.floor((u - margin) / bs[0]).astype(int), np.floor((u + margin) / bs[0]).astype(int)
        j_lo, j_hi = np.floor((v - margin) / bs[1]).astype(int), np.floor((v + margin) / bs[1]).astype(int)
        i0, j0 = int(i_lo.min()), int(j_lo.min())
        sel = np.zeros((int(i_hi.max()) - i0 + 1, int(j_hi.max()) - j0 + 1), dtype=bool)
        for di in range(int((i_hi - i_lo).max()) + 1):
            for dj in range(int((j_hi - j_lo).max()) + 1):
                ok = (i_lo + di <= i_hi) & (j_lo + dj <= j_hi)
                sel[i_lo[ok] + di - i0, j_lo[ok] + dj - j0] = True
        jj, ii = np.nonzero(sel.T)  # rows j ascending, columns i fastest
        ii, jj = ii + i0, jj + j0
        sources.append(src)
        corners.append(iso[None, :] + (ii * bs[0])[:, None] * ex[None, :] + (jj * bs[1])[:, None] * ey[None, :])
        side1.append(np.tile(bs[0] * ex, (ii.size, 1)))
        side2.append(np.tile(bs[1] * ey, (ii.size, 1)))
        grid.append(np.column_stack([ii, jj]))
        i_beam.append(np.full(ii.size, b, dtype=np.int32))
    return Beamlets(
        np.concatenate(i_beam),
        np.array(sources),
        np.vstack(corners),
        np.vstack(side1),
        np.vstack(side2),
        grid=np.vstack(grid),
    )
