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


def plot_depth_dose(
    ax: Any, phantom: VoxelPhantom, dose: NDArray[np.float64], uncertainty: NDArray[np.float64], label: str = ""
) -> None:
    """Central-axis depth dose in percent of its maximum, with a 2-sigma band."""
    z = phantom.centers[2] - phantom.z_bounds[0]
    d = central_axis(phantom, dose)
    u = central_axis(phantom, uncertainty)
    norm = 100.0 / d.max() if d.max() > 0 else 1.0
    ax.plot(z, d * norm, label=label or "dose")
    ax.fill_between(z, d * norm * (1 - 2 * u), d * norm * (1 + 2 * u), alpha=0.3, label="±2σ")
    ax.set_xlabel("depth z (cm)")
    ax.set_ylabel("dose (% of maximum)")
    ax.set_title("Central-axis depth dose")
    ax.grid(alpha=0.3)
    ax.legend()


def plot_profile(ax: Any, phantom: VoxelPhantom, dose: NDArray[np.float64], depth: float) -> None:
    """Transverse profile along x at ``depth`` cm below the front face (y = 0)."""
    cx, cy, cz = phantom.centers
    k = int(np.argmin(np.abs(cz - phantom.z_bounds[0] - depth)))
    j = int(np.argmin(np.abs(cy)))
    prof = dose[:, j, k]
    ref = prof.max() if prof.max() > 0 else 1.0
    ax.plot(cx, 100.0 * prof / ref)
    ax.set_xlabel("x (cm)")
    ax.set_ylabel("dose (% of profile maximum)")
    ax.set_title(f"Profile at depth {cz[k] - phantom.z_bounds[0]:.1f} cm")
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
) -> None:
    """Depth dose, profile and slice side by side, written to ``path`` (PNG)."""
    plt = _pyplot()
    fig, axes = plt.subplots(1, 3, figsize=(16, 5), constrained_layout=True)
    plot_depth_dose(axes[0], phantom, dose, uncertainty)
    plot_profile(axes[1], phantom, dose, profile_depth)
    plot_slice(axes[2], phantom, dose, fig)
    if title:
        fig.suptitle(title)
    fig.savefig(path, dpi=110)
    plt.close(fig)
