"""Depth doses and profiles read off a voxel dose cube: the central axis, the depth
dose averaged over a band around it, and the transverse profile at a depth.  Used by
the calibration and by the plots."""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

from .phantom import VoxelPhantom


def central_axis(phantom: VoxelPhantom, cube: NDArray[np.float64]) -> NDArray[np.float64]:
    """Values along z through the voxel column that holds the z axis (x = y = 0)."""
    cx, cy, _ = phantom.centers
    i = int(np.argmin(np.abs(cx)))
    j = int(np.argmin(np.abs(cy)))
    return np.asarray(cube[i, j, :])


def _band(centers: NDArray[np.float64], middle: float, half_width: float) -> NDArray[np.intp]:
    """Indices of the voxels whose centres lie within ``half_width`` of ``middle``
    (the voxel nearest to ``middle`` when none does)."""
    idx = np.flatnonzero(np.abs(centers - middle) <= half_width + 1e-9)
    if idx.size == 0:
        idx = np.array([int(np.argmin(np.abs(centers - middle)))])
    return idx


def _span(bounds: NDArray[np.float64], idx: NDArray[np.intp]) -> tuple[float, float]:
    return float(bounds[idx.min()]), float(bounds[idx.max() + 1])


def _mean_with_uncertainty(
    dose: NDArray[np.float64], uncertainty: NDArray[np.float64], axes: tuple[int, ...]
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    # Mean of the voxels and its relative uncertainty, taking the voxels as
    # independent (neighbours share tracks, so this is a little optimistic).
    n = int(np.prod([dose.shape[a] for a in axes]))
    mean = dose.mean(axis=axes)
    var = ((dose * uncertainty) ** 2).sum(axis=axes) / (n * n)
    rel = np.divide(np.sqrt(var), mean, out=np.zeros_like(mean), where=mean > 0)
    return mean, rel


def central_depth_dose(
    phantom: VoxelPhantom,
    dose: NDArray[np.float64],
    uncertainty: NDArray[np.float64],
    half_width: float = 0.0,
) -> tuple[NDArray[np.float64], NDArray[np.float64], tuple[float, float, float, float]]:
    """Depth dose averaged over the voxels whose centres lie within ``half_width``
    cm of the z axis in x and in y (0: the voxel column holding the axis).

    Returns the mean dose per depth, its relative uncertainty (voxels taken as
    independent) and the area averaged, (x0, x1, y0, y1) in cm.
    """
    cx, cy, _ = phantom.centers
    i = _band(cx, 0.0, half_width)
    j = _band(cy, 0.0, half_width)
    block = dose[i.min() : i.max() + 1, j.min() : j.max() + 1, :]
    ublock = uncertainty[i.min() : i.max() + 1, j.min() : j.max() + 1, :]
    mean, rel = _mean_with_uncertainty(block, ublock, (0, 1))
    return mean, rel, (*_span(phantom.x_bounds, i), *_span(phantom.y_bounds, j))


def transverse_profile(
    phantom: VoxelPhantom,
    dose: NDArray[np.float64],
    depth: float,
    uncertainty: NDArray[np.float64] | None = None,
    half_width: float = 0.0,
    depth_half_width: float = 0.0,
) -> tuple[NDArray[np.float64], NDArray[np.float64], tuple[float, float, float, float]]:
    """Profile along x at ``depth`` cm below the front face, averaged over the voxels
    whose centres lie within ``half_width`` cm of y = 0 and ``depth_half_width`` cm of
    ``depth`` (0: the nearest voxel).

    Returns the mean dose per x, its relative uncertainty (zero without
    ``uncertainty``; voxels taken as independent) and the band averaged,
    (z0, z1, y0, y1) in cm, z from the front face.
    """
    _, cy, cz = phantom.centers
    j = _band(cy, 0.0, half_width)
    k = _band(cz - phantom.z_bounds[0], depth, depth_half_width)
    block = dose[:, j.min() : j.max() + 1, k.min() : k.max() + 1]
    ublock = (
        np.zeros_like(block) if uncertainty is None else uncertainty[:, j.min() : j.max() + 1, k.min() : k.max() + 1]
    )
    prof, rel = _mean_with_uncertainty(block, ublock, (1, 2))
    z0, z1 = (v - phantom.z_bounds[0] for v in _span(phantom.z_bounds, k))
    return prof, rel, (z0, z1, *_span(phantom.y_bounds, j))
