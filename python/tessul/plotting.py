"""Plots of dose results (matplotlib, a dependency of tessul)."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from .phantom import VoxelPhantom


def _pyplot() -> Any:
    try:
        import matplotlib  # noqa: PLC0415

        matplotlib.use("Agg", force=False)
        import matplotlib.pyplot as plt  # noqa: PLC0415
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError("plotting needs matplotlib: pip install matplotlib (a dependency of tessul)") from exc
    return plt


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


def _area_text(area: tuple[float, float, float, float]) -> str:
    x0, x1, y0, y1 = area
    return f"mean over x {x0:g} to {x1:g} cm, y {y0:g} to {y1:g} cm"


def plot_depth_dose(
    ax: Any,
    phantom: VoxelPhantom,
    dose: NDArray[np.float64],
    uncertainty: NDArray[np.float64],
    label: str = "",
    half_width: float = 0.0,
) -> None:
    """Central-axis depth dose in percent of its maximum, with a 2-sigma band.

    ``half_width`` > 0 averages the voxels whose centres lie within that many
    cm of the axis in x and y (see :func:`central_depth_dose`); the title
    names the area averaged.
    """
    z = phantom.centers[2] - phantom.z_bounds[0]
    d, u, area = central_depth_dose(phantom, dose, uncertainty, half_width)
    norm = 100.0 / d.max() if d.max() > 0 else 1.0
    ax.plot(z, d * norm, label=label or "dose")
    ax.fill_between(z, d * norm * (1 - 2 * u), d * norm * (1 + 2 * u), alpha=0.3, label="±2σ")
    ax.set_xlabel("depth z (cm)")
    ax.set_ylabel("dose (% of maximum)")
    ax.set_title(f"Central-axis depth dose\n({_area_text(area)})", fontsize="medium")
    ax.grid(alpha=0.3)
    ax.legend()


def plot_profile(
    ax: Any,
    phantom: VoxelPhantom,
    dose: NDArray[np.float64],
    depth: float,
    uncertainty: NDArray[np.float64] | None = None,
    half_width: float = 0.0,
    depth_half_width: float = 0.0,
) -> None:
    """Transverse profile along x at ``depth`` cm below the front face (y = 0).

    ``half_width`` > 0 averages the voxels whose centres lie within that many
    cm of y = 0, ``depth_half_width`` > 0 those within that many cm of
    ``depth``; with ``uncertainty`` a 2-sigma band is drawn.
    """
    cx, cy, cz = phantom.centers
    j = _band(cy, 0.0, half_width)
    k = _band(cz - phantom.z_bounds[0], depth, depth_half_width)
    block = dose[:, j.min() : j.max() + 1, k.min() : k.max() + 1]
    ublock = (
        np.zeros_like(block) if uncertainty is None else uncertainty[:, j.min() : j.max() + 1, k.min() : k.max() + 1]
    )
    prof, rel = _mean_with_uncertainty(block, ublock, (1, 2))
    ref = 100.0 / prof.max() if prof.max() > 0 else 1.0
    ax.plot(cx, prof * ref)
    if uncertainty is not None:
        ax.fill_between(cx, prof * ref * (1 - 2 * rel), prof * ref * (1 + 2 * rel), alpha=0.3, label="±2σ")
        ax.legend()
    ax.set_xlabel("x (cm)")
    ax.set_ylabel("dose (% of profile maximum)")
    z0, z1 = (v - phantom.z_bounds[0] for v in _span(phantom.z_bounds, k))
    y0, y1 = _span(phantom.y_bounds, j)
    ax.set_title(f"Profile at depth {z0:g} to {z1:g} cm\n(mean over y {y0:g} to {y1:g} cm)", fontsize="medium")
    ax.grid(alpha=0.3)


def plot_slice(ax: Any, phantom: VoxelPhantom, dose: NDArray[np.float64], fig: Any = None) -> None:
    """Dose in the x-z plane through y = 0, with the outlines of the media."""
    cy = phantom.centers[1]
    j = int(np.argmin(np.abs(cy)))
    extent = (phantom.x_bounds[0], phantom.x_bounds[-1], phantom.z_bounds[-1], phantom.z_bounds[0])
    d = dose[:, j, :].T
    im = ax.imshow(100.0 * d / max(d.max(), 1e-300), extent=extent, cmap="inferno", aspect="auto")
    mat = phantom.material[:, j, :].T
    media = np.unique(mat)
    if media.size > 1:
        cx, _, cz = phantom.centers
        for m in media[1:]:
            ax.contour(cx, cz, (mat == m).astype(float), levels=[0.5], colors="cyan", linewidths=0.8)
    ax.set_xlabel("x (cm)")
    ax.set_ylabel("depth z (cm)")
    ax.set_title("Dose in the plane y = 0 (media outlined)")
    if fig is not None:
        fig.colorbar(im, ax=ax, label="dose (% of maximum)")


def summary_figure(
    phantom: VoxelPhantom,
    dose: NDArray[np.float64],
    uncertainty: NDArray[np.float64],
    path: str,
    profile_depth: float = 10.0,
    title: str = "",
    half_width: float = 0.0,
    depth_half_width: float = 0.0,
) -> None:
    """Depth dose, profile and slice side by side, written to ``path`` (PNG).

    ``half_width`` and ``depth_half_width`` (cm) set the areas the depth dose
    and the profile average (see :func:`plot_depth_dose`, :func:`plot_profile`).
    """
    plt = _pyplot()
    fig, axes = plt.subplots(1, 3, figsize=(16, 5), constrained_layout=True)
    plot_depth_dose(axes[0], phantom, dose, uncertainty, half_width=half_width)
    plot_profile(axes[1], phantom, dose, profile_depth, uncertainty, half_width, depth_half_width)
    plot_slice(axes[2], phantom, dose, fig)
    if title:
        fig.suptitle(title)
    fig.savefig(path, dpi=110)
    plt.close(fig)
