"""Plots of dose results (matplotlib, a dependency of tessul)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .dose_lines import band_indices, band_mean, band_span, central_depth_dose

# central_axis and central_depth_dose are read off the cube in dose_lines; they
# stay importable from here for the callers that found them with the plots.
from .dose_lines import central_axis as central_axis
from .phantom import VoxelPhantom


def _pyplot() -> Any:
    try:
        import matplotlib  # noqa: PLC0415

        matplotlib.use("Agg", force=False)
        import matplotlib.pyplot as plt  # noqa: PLC0415
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError("plotting needs matplotlib: pip install matplotlib (a dependency of tessul)") from exc
    return plt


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
    j = band_indices(cy, 0.0, half_width)
    k = band_indices(cz - phantom.z_bounds[0], depth, depth_half_width)
    block = dose[:, j.min() : j.max() + 1, k.min() : k.max() + 1]
    ublock = (
        np.zeros_like(block) if uncertainty is None else uncertainty[:, j.min() : j.max() + 1, k.min() : k.max() + 1]
    )
    prof, rel = band_mean(block, ublock, (1, 2))
    ref = 100.0 / prof.max() if prof.max() > 0 else 1.0
    ax.plot(cx, prof * ref)
    if uncertainty is not None:
        ax.fill_between(cx, prof * ref * (1 - 2 * rel), prof * ref * (1 + 2 * rel), alpha=0.3, label="±2σ")
        ax.legend()
    ax.set_xlabel("x (cm)")
    ax.set_ylabel("dose (% of profile maximum)")
    z0, z1 = (v - phantom.z_bounds[0] for v in band_span(phantom.z_bounds, k))
    y0, y1 = band_span(phantom.y_bounds, j)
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


# ---------------------------------------------------------------------------
# Planning plots
# ---------------------------------------------------------------------------

_PLANE_AXES = {"x": (1, 2), "y": (0, 2), "z": (0, 1)}


def _plane(phantom: VoxelPhantom, cube: NDArray[Any], axis: str, position: float) -> tuple[NDArray[Any], int]:
    if axis not in _PLANE_AXES:
        raise ValueError(f"axis must be 'x', 'y' or 'z', got {axis!r}")
    k = "xyz".index(axis)
    i = int(np.argmin(np.abs(phantom.centers[k] - position)))
    return np.take(np.asarray(cube), i, axis=k), i


def plot_dose_plane(
    ax: Any,
    phantom: VoxelPhantom,
    dose: NDArray[np.float64],
    structures: Mapping[str, NDArray[np.bool_]] | None = None,
    axis: str = "y",
    position: float = 0.0,
    isodoses: Sequence[float] | None = None,
    fig: Any = None,
    unit: str = "Gy",
) -> None:
    """Dose in the plane through ``position`` cm normal to ``axis``, in ``unit`` (true aspect),
    with the outlines of ``structures`` (name -> boolean cube) and isodose lines at the
    ``isodoses`` levels (default: 20, 50, 80, 95 and 107 % of the maximum, labelled in ``unit``)."""
    a, b = _PLANE_AXES.get(axis, (0, 2))
    d, i = _plane(phantom, dose, axis, position)
    ca, cb = phantom.centers[a], phantom.centers[b]
    ba, bb = phantom.bounds[a], phantom.bounds[b]
    im = ax.imshow(d.T, extent=(ba[0], ba[-1], bb[-1], bb[0]), cmap="inferno", aspect="equal", interpolation="nearest")
    top = float(np.max(d)) if d.size else 0.0
    levels = sorted(isodoses) if isodoses is not None else [f * top for f in (0.2, 0.5, 0.8, 0.95, 1.07)]
    levels = [v for v in levels if 0 < v < top] if top > 0 else []
    if levels:
        iso_colours = ["#2b83ba", "#abdda4", "#ffffbf", "#fdae61", "#d7191c", "#ffffff"]
        cs = ax.contour(
            ca, cb, d.T, levels=levels, colors=[iso_colours[k % 6] for k in range(len(levels))], linewidths=1.0
        )
        ax.clabel(cs, fmt=lambda v: f"{v:.3g} {unit}", fontsize=8, inline=True)
    colours = ["cyan", "lime", "magenta", "white", "orange", "deepskyblue"]
    for n, (name, mask) in enumerate((structures or {}).items()):
        m, _ = _plane(phantom, np.asarray(mask, dtype=float), axis, position)
        if m.any():
            ax.contour(ca, cb, m.T, levels=[0.5], colors=colours[n % len(colours)], linewidths=2.0, linestyles="--")
            ax.plot([], [], "--", color=colours[n % len(colours)], label=name)
    if structures:
        ax.legend(loc="lower right", fontsize=7)
    names = "xyz"
    ax.set_xlabel(f"{names[a]} (cm)")
    ax.set_ylabel(f"{names[b]} (cm)")
    ax.set_title(f"Dose in the plane {axis} = {phantom.centers['xyz'.index(axis)][i]:.2f} cm")
    if fig is not None:
        fig.colorbar(im, ax=ax, label=f"dose ({unit})")


def plot_dvh(
    ax: Any,
    dose: NDArray[np.float64],
    structures: Mapping[str, NDArray[np.bool_]],
    phantom: VoxelPhantom | None = None,
    unit: str = "Gy",
    style: str = "-",
    label_suffix: str = "",
) -> None:
    """Cumulative dose-volume histograms of the ``structures`` (name -> boolean cube)."""
    from .plan import dvh  # noqa: PLC0415

    top = max(float(np.max(np.asarray(dose)[np.asarray(m)])) for m in structures.values() if np.any(m))
    levels = np.linspace(0.0, 1.05 * top, 300)
    for name, mask in structures.items():
        if np.any(mask):
            lv, vol = dvh(dose, mask, phantom, levels)
            ax.plot(lv, vol, style, label=name + label_suffix)
    ax.set_xlabel(f"dose ({unit})")
    ax.set_ylabel("volume (%)")
    ax.set_ylim(0, 102)
    ax.set_title("Dose-volume histogram")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)


def plan_figure(
    path: str,
    phantom: VoxelPhantom,
    dose: NDArray[np.float64],
    structures: Mapping[str, NDArray[np.bool_]],
    isodoses: Sequence[float] | None = None,
    center: Sequence[float] = (0.0, 0.0, 0.0),
    title: str = "",
    check: NDArray[np.float64] | None = None,
) -> None:
    """Two dose planes through ``center`` (y and z normal), and the DVH, written to ``path``.

    With ``check`` (a second dose of the same plan, for example the forward run) the
    DVH shows its curves dashed beside the first."""
    plt = _pyplot()
    fig, axes = plt.subplots(1, 3, figsize=(17, 5), constrained_layout=True)
    plot_dose_plane(axes[0], phantom, dose, structures, "y", center[1], isodoses, fig)
    plot_dose_plane(axes[1], phantom, dose, structures, "z", center[2], isodoses, fig)
    plot_dvh(axes[2], dose, structures, phantom, label_suffix=" (D·w)" if check is not None else "")
    if check is not None:
        axes[2].set_prop_cycle(None)
        plot_dvh(axes[2], check, structures, phantom, style="--", label_suffix=" (forward)")
    if title:
        fig.suptitle(title)
    fig.savefig(path, dpi=110)
    plt.close(fig)
