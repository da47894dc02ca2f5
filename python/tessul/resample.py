"""Putting a CT phantom, its structures and doses on another (usually coarser) grid.

Nothing here runs by itself: :func:`tessul.recalc.recalculate_plan` resamples
only when the user asks for a dose grid other than the CT's, and says so.

Rules, for a target voxel overlapping the phantom's voxels (weights: the
overlap volumes, computed axis by axis):

- density: the mean mass density over the overlap (mass conserved), never
  an average of Hounsfield units;
- medium: the medium holding the largest mass in the overlap (majority by
  mass), so a voxel mostly of lung with a sliver of bone stays lung, and the
  mass of the sliver is kept in the density;
- a structure: a target voxel belongs to it when at least half of its
  volume (within the phantom) does;
- a target voxel outside the phantom is air at 0.0012 g/cm^3.

Target grids are regular: (lower corner, voxel size, number of voxels) per
axis, in the phantom's frame (cm), as :class:`Grid` holds them.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .phantom import MAX_MEDIA, VoxelPhantom

AIR_DENSITY = 0.0012


@dataclass(frozen=True)
class Grid:
    """A regular grid: ``origin`` the lower corner of voxel (0, 0, 0), ``spacing`` the voxel
    size and ``shape`` the voxels along x, y, z (cm)."""

    origin: tuple[float, float, float]
    spacing: tuple[float, float, float]
    shape: tuple[int, int, int]

    @property
    def bounds(self) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
        """Voxel boundaries along x, y and z (cm)."""
        return tuple(  # type: ignore[return-value]
            o + s * np.arange(n + 1, dtype=np.float64)
            for o, s, n in zip(self.origin, self.spacing, self.shape, strict=True)
        )

    @property
    def centers(self) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
        """Voxel centres along x, y and z (cm)."""
        return tuple(0.5 * (b[1:] + b[:-1]) for b in self.bounds)  # type: ignore[return-value]

    @classmethod
    def of_centres(cls, x: ArrayLike, y: ArrayLike, z: ArrayLike) -> Grid:
        """The grid whose voxel centres are the evenly spaced ``x``, ``y``, ``z`` (cm)."""
        axes = [np.asarray(a, dtype=np.float64) for a in (x, y, z)]
        steps = []
        for name, a in zip("xyz", axes, strict=True):
            d = np.diff(a) if a.size > 1 else np.array([1.0])
            if np.any(d <= 0) or not np.allclose(d, d[0], rtol=1e-4, atol=1e-6):
                raise ValueError(f"the grid's {name} centres must ascend evenly")
            steps.append(float(d.mean()))
        return cls(
            tuple(float(a[0] - 0.5 * s) for a, s in zip(axes, steps, strict=True)),  # type: ignore[arg-type]
            (steps[0], steps[1], steps[2]),
            (axes[0].size, axes[1].size, axes[2].size),
        )

    @classmethod
    def covering(cls, phantom: VoxelPhantom, voxel: float | Sequence[float]) -> Grid:
        """A grid of ``voxel`` cm covering the phantom, centred on it."""
        size = np.broadcast_to(np.asarray(voxel, dtype=float), (3,))
        if np.any(~np.isfinite(size)) or np.any(size <= 0):
            raise ValueError(f"voxel must be positive sizes in cm, got {voxel!r}")
        lo = np.array([b[0] for b in phantom.bounds])
        hi = np.array([b[-1] for b in phantom.bounds])
        n = np.maximum(1, np.ceil((hi - lo) / size - 1e-6)).astype(int)
        start = 0.5 * (lo + hi) - 0.5 * n * size
        return cls(
            (float(start[0]), float(start[1]), float(start[2])),
            (float(size[0]), float(size[1]), float(size[2])),
            (int(n[0]), int(n[1]), int(n[2])),
        )


def overlap(fine: NDArray[np.float64], coarse: NDArray[np.float64]) -> NDArray[np.float64]:
    """Lengths of overlap (n_coarse, n_fine) between two sets of ascending boundaries."""
    lo = np.maximum(coarse[:-1, None], fine[None, :-1])
    hi = np.minimum(coarse[1:, None], fine[None, 1:])
    return np.asarray(np.maximum(hi - lo, 0.0))


def _apply(weights: Sequence[NDArray[np.float64]], cube: NDArray[Any]) -> NDArray[np.float64]:
    """The cube with each axis k multiplied by weights[k] (n_target, n_source): x first, as
    one matrix product on the Fortran-ordered cube (the largest reduction, done without
    copying the cube), then y and z on what is left."""
    nx, ny, nz = cube.shape
    flat = np.asfortranarray(cube).reshape(nx, ny * nz, order="F")
    out = (weights[0].astype(flat.dtype) @ flat).reshape(-1, ny, nz, order="F")
    out = np.einsum("yj,xjz->xyz", weights[1], out, optimize=True)
    return np.asarray(np.einsum("zk,xyk->xyz", weights[2], out, optimize=True), dtype=np.float64)


def _weights(phantom_bounds: Sequence[NDArray[np.float64]], grid: Grid) -> list[NDArray[np.float64]]:
    return [overlap(f, c) for f, c in zip(phantom_bounds, grid.bounds, strict=True)]


def resample_phantom(phantom: VoxelPhantom, grid: Grid) -> VoxelPhantom:
    """The phantom on ``grid``: density averaged by volume, medium by majority of mass
    (see the module's description)."""
    w = _weights(phantom.bounds, grid)
    covered = _apply(w, np.ones(phantom.shape))
    mass = _apply(w, phantom.density)
    names = list(phantom.materials)
    best = np.full(grid.shape, -1.0)
    material = np.zeros(grid.shape, dtype=np.int32)
    for k in range(1, len(names) + 1):
        m = _apply(w, np.where(phantom.material == k, phantom.density, 0.0))
        take = m > best
        material[take], best[take] = k, m[take]
    with np.errstate(invalid="ignore", divide="ignore"):
        density = np.where(covered > 0, mass / np.where(covered > 0, covered, 1.0), AIR_DENSITY)
    empty = covered <= 1e-12 * float(np.prod(grid.spacing))
    if np.any(empty):
        if "AIR" not in names:
            if len(names) >= MAX_MEDIA:
                raise ValueError("the grid reaches beyond the phantom and there is no room for AIR among its media")
            names.append("AIR")
        material[empty] = names.index("AIR") + 1
        density[empty] = AIR_DENSITY
    b = grid.bounds
    return VoxelPhantom(np.asfortranarray(density), np.asfortranarray(material), b[0], b[1], b[2], names)


def resample_mask(mask: ArrayLike, bounds: Sequence[NDArray[np.float64]], grid: Grid) -> NDArray[np.bool_]:
    """A structure mask on ``grid``: voxels at least half inside it (within the phantom)."""
    m = np.asarray(mask, dtype=np.float32)
    w = _weights(bounds, grid)
    inside = _apply(w, m)
    covered = _apply(w, np.ones(m.shape, dtype=np.float32))
    return np.asarray(inside >= 0.5 * covered - 1e-12) & (covered > 0) & (inside > 0)


def trilinear(
    cube: NDArray[np.float64], axes: Sequence[NDArray[np.float64]], points: NDArray[np.float64]
) -> NDArray[np.float64]:
    """Values of ``cube`` (given at the voxel centres ``axes``, evenly spaced) at ``points``
    (n, 3), by trilinear interpolation; NaN outside the centres' span."""
    pts = np.asarray(points, dtype=np.float64)
    idx, frac, ok = [], [], np.ones(pts.shape[0], dtype=bool)
    for k, a in enumerate(axes):
        n = a.size
        if n == 1:
            f = np.zeros(pts.shape[0])
            ok &= np.abs(pts[:, k] - a[0]) < 1e-9
        else:
            f = (pts[:, k] - a[0]) / (a[1] - a[0])
            ok &= (f >= -1e-9) & (f <= n - 1 + 1e-9)
        f = np.clip(f, 0.0, max(n - 1, 0))
        i = np.minimum(np.floor(f).astype(np.intp), max(n - 2, 0))
        idx.append(i)
        frac.append(f - i if n > 1 else np.zeros_like(f))
    out = np.zeros(pts.shape[0])
    for dx in (0, 1):
        for dy in (0, 1):
            for dz in (0, 1):
                wx = frac[0] if dx else 1 - frac[0]
                wy = frac[1] if dy else 1 - frac[1]
                wgt = wx * wy * (frac[2] if dz else 1 - frac[2])
                ii = np.minimum(idx[0] + dx, cube.shape[0] - 1)
                jj = np.minimum(idx[1] + dy, cube.shape[1] - 1)
                kk = np.minimum(idx[2] + dz, cube.shape[2] - 1)
                out += wgt * cube[ii, jj, kk]
    out[~ok] = np.nan
    return out


__all__: Sequence[str] = ["Grid", "resample_mask", "resample_phantom", "trilinear"]
