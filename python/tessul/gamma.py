"""The gamma index (Low, Harms, Mutic and Purdy, Med. Phys. 25 (1998) 656), in NumPy.

For each point r of the reference dose above the threshold, gamma is the
smallest value of sqrt(|r' - r|^2 / DTA^2 + (D_e(r') - D_r(r))^2 / dD^2)
over the points r' of the evaluated dose; a point passes when gamma <= 1.
Global: dD is the percentage of the reference dose's maximum.  Only points
within DTA of r can give gamma <= 1, so r' runs over a sphere of radius
DTA around r, on a lattice of DTA / ``steps`` (default steps 5: 0.6 mm for
3 mm), with the evaluated dose interpolated trilinearly between its voxel
centres; points where the evaluated dose is undefined count as failing.
Gamma values above 1 are reported as found in that sphere (at most the
dose term at r itself), which is enough for the pass rate.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .resample import trilinear


@dataclass
class GammaResult:
    """``gamma`` at the reference points above the threshold (NaN elsewhere), and the
    pass rate (%) over those points."""

    dose_percent: float
    dta_mm: float
    threshold: float
    pass_rate: float
    evaluated_points: int
    gamma: NDArray[np.float64]


def _offsets(dta: float, steps: int) -> NDArray[np.float64]:
    k = np.arange(-steps, steps + 1)
    g = np.stack(np.meshgrid(k, k, k, indexing="ij"), axis=-1).reshape(-1, 3) * (dta / steps)
    r = np.linalg.norm(g, axis=1)
    keep = r <= dta + 1e-9
    return g[keep][np.argsort(r[keep])]


def gamma_index(
    reference: NDArray[np.float64],
    reference_axes: Sequence[NDArray[np.float64]],
    evaluated: NDArray[np.float64],
    evaluated_axes: Sequence[NDArray[np.float64]],
    dose_percent: float = 3.0,
    dta_mm: float = 3.0,
    threshold: float = 0.10,
    steps: int = 5,
) -> GammaResult:
    """Global gamma of ``evaluated`` against ``reference`` (each a cube with its voxel-centre
    axes in mm), over the reference points of at least ``threshold`` times its maximum."""
    ref = np.asarray(reference, dtype=np.float64)
    if not (dose_percent > 0 and dta_mm > 0 and 0 <= threshold < 1):
        raise ValueError("dose_percent and dta_mm must be positive and threshold in [0, 1)")
    top = float(ref.max())
    if not top > 0:
        raise ValueError("the reference dose is zero everywhere")
    sel = ref >= threshold * top
    ii, jj, kk = np.nonzero(sel)
    pts = np.column_stack([reference_axes[0][ii], reference_axes[1][jj], reference_axes[2][kk]])
    d_ref = ref[sel]
    dd = dose_percent / 100.0 * top
    best = np.full(d_ref.size, np.inf)
    ev = np.asarray(evaluated, dtype=np.float64)
    for off in _offsets(float(dta_mm), int(steps)):
        left = best > np.dot(off, off) / dta_mm**2
        if not left.any():
            break
        de = trilinear(ev, evaluated_axes, pts[left] + off[None, :])
        g2 = np.dot(off, off) / dta_mm**2 + ((de - d_ref[left]) / dd) ** 2
        g2 = np.where(np.isnan(g2), np.inf, g2)
        best[left] = np.minimum(best[left], g2)
    gamma = np.full(ref.shape, np.nan)
    gamma[sel] = np.sqrt(best)
    rate = 100.0 * float(np.count_nonzero(best <= 1.0 + 1e-12)) / max(1, d_ref.size)
    return GammaResult(float(dose_percent), float(dta_mm), float(threshold), rate, int(d_ref.size), gamma)


__all__: Sequence[str] = ["GammaResult", "gamma_index"]
