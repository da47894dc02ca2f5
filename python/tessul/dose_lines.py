"""Readings of a voxel dose cube: the central axis, the depth dose averaged over a
band around it, and the band helpers the plots' profiles use.  Used by the
calibration and by the plots."""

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


def band_indices(centers: NDArray[np.float64], middle: float, half_width: float) -> NDArray[np.intp]:
    """Indices of the voxels whose centres lie within ``half_width`` of ``middle``
    (the voxel nearest to ``middle`` when none does)."""
    idx = np.flatnonzero(np.abs(centers - middle) <= half_width + 1e-9)
    if idx.size == 0:
        idx = np.array([int(np.argmin(np.abs(centers - middle)))])
    return idx


def band_span(bounds: NDArray[np.float64], idx: NDArray[np.intp]) -> tuple[float, float]:
    """The extent, in cm, of the voxels ``idx`` along an axis with these ``bounds``."""
    return float(bounds[idx.min()]), float(bounds[idx.max() + 1])


def band_mean(
    dose: NDArray[np.float64], uncertainty: NDArray[np.float64], axes: tuple[int, ...]
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Mean of the voxels over ``axes`` and its relative uncertainty, the voxels
    taken as independent (neighbours share tracks, so this is a little optimistic)."""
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
    i = band_indices(cx, 0.0, half_width)
    j = band_indices(cy, 0.0, half_width)
    block = dose[i.min() : i.max() + 1, j.min() : j.max() + 1, :]
    ublock = uncertainty[i.min() : i.max() + 1, j.min() : j.max() + 1, :]
    mean, rel = band_mean(block, ublock, (0, 1))
    return mean, rel, (*band_span(phantom.x_bounds, i), *band_span(phantom.y_bounds, j))
