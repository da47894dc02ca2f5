"""Measured against computed: the curves of a scan taken from a computed dose, the detector's
averaging, the 1-D gamma index, the figures of a depth dose and a profile, and the report.

A computed curve is taken where the tank measured it.  A profile is the dose of a band 2 cm wide
across the axis (|y| <= 1 cm for a crossplane profile, |x| <= 1 cm for an inplane one) at
the scan's depth, interpolated linearly between the centres of the depth slabs; with ``fold`` the
two halves (and, for a square field from a round source, the two axes) are averaged, as the
scanning software symmetrised the measured ones.  A depth dose is the dose of the central
2 cm x 2 cm column, averaged over the detector's sensitive length along the depth (a thimble
chamber of radius r: the chord weights of a disc of radius r); a diode is taken as a point.

The comparison normalises each curve, profiles on the axis and depth doses at 10 cm (by the
mean over 1 cm on each side of that point, the same for both curves), and gives
the global gamma (2 %/2 mm and 1 %/1 mm of the normalisation value) over the measured points of
at least 10 % of it, the depth of the maximum and PDD(10) of a depth dose, the 50 % width and the
80-20 % penumbra (mean of the two sides) of a profile.  The statistical uncertainty of each
computed figure comes from recomputing it on curves redrawn within the computed points'
standard errors.
"""

from __future__ import annotations

import math
import os
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._files import write_atomically
from .measurements import Scan

#: Half width (cm) of the band across the axis whose dose makes a computed profile or depth dose:
#: the dose of a 10 cm field is flat to a few tenths of a per cent over it, and the wider band
#: halves the statistical noise of the narrow one.
BAND_HALF_WIDTH = 1.0
#: The gamma criteria of the report: (per cent of the normalisation value, mm).
CRITERIA = ((2.0, 2.0), (1.0, 1.0))
#: Points below this share of the normalisation value are not compared.
GAMMA_THRESHOLD = 0.10
#: Redrawn curves behind the statistical uncertainty of a computed figure.
REDRAWS = 24


@dataclass
class Curve:
    """A curve on its own grid: positions (cm), values and their standard errors."""

    positions: NDArray[np.float64]
    values: NDArray[np.float64]
    errors: NDArray[np.float64]


def _band(centers: NDArray[np.float64]) -> NDArray[np.intp]:
    idx = np.flatnonzero(np.abs(centers) <= BAND_HALF_WIDTH + 1e-9)
    return idx if idx.size else np.array([int(np.argmin(np.abs(centers)))])


def _depth_weights(zc: NDArray[np.float64], depth: float) -> tuple[int, int, float]:
    """Slabs k0, k1 and the weight of k1 for a linear interpolation at ``depth``."""
    k = int(np.clip(np.searchsorted(zc, depth) - 1, 0, zc.size - 2))
    t = float(np.clip((depth - zc[k]) / (zc[k + 1] - zc[k]), 0.0, 1.0))
    return k, k + 1, t


def profile_planes(
    phantom: Any, dose: NDArray[np.float64], uncertainty: NDArray[np.float64], square: bool
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """(x centres, inplane and crossplane profiles, their variances) for every depth slab:
    arrays (n positions, n slabs) of the band across the axis, folded about the axis, and with
    ``square`` the two axes averaged.  The grid must be the same in x and y, symmetric about 0."""
    cx, cy, _ = phantom.centers
    if cx.shape != cy.shape or not np.allclose(cx, cy) or not np.allclose(cx, -cx[::-1]):
        raise ValueError("the scoring grid must be the same in x and y and symmetric about the axis")
    var = (dose * uncertainty) ** 2
    jy, ix = _band(cy), _band(cx)
    cross = dose[:, jy, :].mean(axis=1)
    cross_v = var[:, jy, :].sum(axis=1) / jy.size**2
    inpl = dose[ix, :, :].mean(axis=0)
    inpl_v = var[ix, :, :].sum(axis=0) / ix.size**2
    cross, cross_v = 0.5 * (cross + cross[::-1]), 0.25 * (cross_v + cross_v[::-1])
    inpl, inpl_v = 0.5 * (inpl + inpl[::-1]), 0.25 * (inpl_v + inpl_v[::-1])
    if square:
        both, both_v = 0.5 * (cross + inpl), 0.25 * (cross_v + inpl_v)
        cross, inpl, cross_v, inpl_v = both, both, both_v, both_v
    return np.asarray(cx), np.stack([inpl, cross]), np.stack([inpl_v, cross_v])


def central_column(
    phantom: Any, dose: NDArray[np.float64], uncertainty: NDArray[np.float64]
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The dose of the central column (|x|, |y| <= 1 cm) per depth slab and its variance."""
    cx, cy, _ = phantom.centers
    i, j = _band(cx), _band(cy)
    block = dose[np.ix_(i, j, np.arange(dose.shape[2]))]
    var = ((dose * uncertainty) ** 2)[np.ix_(i, j, np.arange(dose.shape[2]))]
    return block.mean(axis=(0, 1)), var.sum(axis=(0, 1)) / (i.size * j.size) ** 2


def chamber_average(z: NDArray[np.float64], values: NDArray[np.float64], radius: float) -> NDArray[np.float64]:
    """``values`` at depths ``z`` averaged over a thimble chamber of ``radius`` cm centred at each
    depth (chord weights sqrt(r^2 - t^2) of its cross-section); a radius of 0 leaves them."""
    if radius <= 0:
        return values
    t = np.linspace(-radius, radius, 41)
    w = np.sqrt(np.clip(radius**2 - t**2, 0.0, None))
    w /= w.sum()
    return np.asarray([np.sum(w * np.interp(zi + t, z, values)) for zi in z])


def gaussian_blur(x: NDArray[np.float64], values: NDArray[np.float64], sigma: float) -> NDArray[np.float64]:
    """``values`` on the ascending grid ``x`` convolved with a normalised Gaussian of ``sigma``
    cm (on a fine regular grid, then back at ``x``); values beyond the grid are held."""
    if sigma <= 1e-6:
        return values
    step = min(0.05, sigma / 4)
    fine = np.arange(x[0] - 4 * sigma, x[-1] + 4 * sigma + step, step)
    f = np.interp(fine, x, values)
    k = np.arange(-math.ceil(4 * sigma / step), math.ceil(4 * sigma / step) + 1) * step
    g = np.exp(-0.5 * (k / sigma) ** 2)
    g /= g.sum()
    return np.asarray(np.interp(x, fine, np.convolve(f, g, mode="same")))


def scan_curve(
    scan: Scan,
    zc: NDArray[np.float64],
    planes: tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]],
    column: tuple[NDArray[np.float64], NDArray[np.float64]],
) -> Curve:
    """The computed curve of ``scan`` on the scoring grid: ``planes`` (x centres, profiles, variances
    from :func:`profile_planes`), ``column`` (depth dose and variance from :func:`central_column`)."""
    if scan.curve == "pdd":
        d, v = column
        return Curve(zc, chamber_average(zc, d, scan.detector_radius_cm), np.sqrt(v))
    x, prof, var = planes
    a = 0 if scan.curve == "inplane" else 1
    k0, k1, t = _depth_weights(zc, float(scan.depth_cm or 0.0))
    values = (1 - t) * prof[a, :, k0] + t * prof[a, :, k1]
    errors = np.sqrt((1 - t) ** 2 * var[a, :, k0] + t**2 * var[a, :, k1])
    return Curve(x, values, errors)


# ---------------------------------------------------------------------------
# Figures and gamma
# ---------------------------------------------------------------------------


def normalisation_point(scan: Scan) -> float:
    """Where a curve is normalised: the axis for a profile, 10 cm for a depth dose."""
    return 10.0 if scan.curve == "pdd" else 0.0


def gamma_1d(
    ref_x: NDArray[np.float64],
    ref: NDArray[np.float64],
    ev_x: NDArray[np.float64],
    ev: NDArray[np.float64],
    dose_percent: float,
    dta_mm: float,
    threshold: float = GAMMA_THRESHOLD,
) -> float:
    """Pass rate (fraction) of the global 1-D gamma of curve ``ev`` against ``ref``, both
    normalised to 1 at the normalisation point, over the points of ``ref`` of at least
    ``threshold``; a point of ``ref`` without computed dose within ``dta_mm`` fails."""
    dta = dta_mm / 10.0
    dd = dose_percent / 100.0
    offsets = np.linspace(-dta, dta, 81)
    sel = ref >= threshold
    if not np.any(sel):
        return float("nan")
    xs = ref_x[sel][:, None] + offsets[None, :]
    inside = (xs >= ev_x[0]) & (xs <= ev_x[-1])
    de = np.interp(xs, ev_x, ev)
    g2 = (offsets[None, :] / dta) ** 2 + ((de - ref[sel][:, None]) / dd) ** 2
    g2 = np.where(inside, g2, np.inf)
    return float(np.mean(g2.min(axis=1) <= 1.0 + 1e-12))


def _crossing(x: NDArray[np.float64], v: NDArray[np.float64], level: float, right: bool) -> float:
    """Where the curve crosses ``level`` going outwards on one side of the axis."""
    side = x > 0 if right else x < 0
    xs, vs = x[side], v[side]
    if not right:
        xs, vs = -xs[::-1], vs[::-1]
    below = np.flatnonzero(vs < level)
    if below.size == 0 or below[0] == 0:
        return float("nan")
    k = below[0]
    return float(xs[k - 1] + (vs[k - 1] - level) / (vs[k - 1] - vs[k]) * (xs[k] - xs[k - 1]))


def curve_figures(scan: Scan, x: NDArray[np.float64], v: NDArray[np.float64]) -> dict[str, float]:
    """dmax (cm) and PDD(10) (per cent of the maximum) of a depth dose; the 50 % width and
    80-20 % penumbra (cm, mean of the sides) of a profile normalised on the axis."""
    if scan.curve == "pdd":
        # the maximum of a parabola over 2.5 mm on each side of the highest point, on a 0.5 mm grid
        # of the curve interpolated linearly: the same for a scan's 1 mm steps and a computed
        # curve's depth slabs
        fine = np.arange(x[0], x[-1] + 1e-9, 0.05)
        fv = np.interp(fine, x, v)
        k = int(np.argmax(fv))
        near = np.abs(fine - fine[k]) <= 0.25 + 1e-9
        zmax = float(fine[k])
        a, b, _ = np.polyfit(fine[near], fv[near], 2)
        if a < 0:
            zmax = float(np.clip(-b / (2 * a), fine[near].min(), fine[near].max()))
        top = float(np.interp(zmax, x, v))
        return {"dmax_cm": zmax, "pdd10_percent": 100.0 * float(np.interp(10.0, x, v)) / top}
    edges = {lvl: [_crossing(x, v, lvl, r) for r in (False, True)] for lvl in (0.2, 0.5, 0.8)}
    width = edges[0.5][0] + edges[0.5][1]
    pen = 0.5 * ((edges[0.2][0] - edges[0.8][0]) + (edges[0.2][1] - edges[0.8][1]))
    return {"width50_cm": width, "penumbra_cm": pen}


#: Half width (cm) of the stretch about the normalisation point whose mean value normalises a
#: curve: a computed curve's value at one point would carry that point's noise into all others.
NORMALISATION_HALF_WIDTH = 1.0


def normalised(scan: Scan, x: NDArray[np.float64], v: NDArray[np.float64]) -> NDArray[np.float64]:
    """``v`` over the mean of the curve within 1 cm of its normalisation point."""
    p = normalisation_point(scan)
    at = np.linspace(p - NORMALISATION_HALF_WIDTH, p + NORMALISATION_HALF_WIDTH, 41)
    return np.asarray(v / np.mean(np.interp(at, x, v)))


@dataclass
class Comparison:
    """One scan measured against computed: the gamma pass rates (fractions) and the figures,
    each computed figure with its statistical standard uncertainty."""

    scan: Scan
    computed: Curve
    gamma: dict[str, float]
    gamma_uncertainty: dict[str, float]
    measured_figures: dict[str, float]
    computed_figures: dict[str, float]
    figure_uncertainty: dict[str, float]
    misses: list[str] = field(default_factory=list)

    def row(self) -> dict[str, Any]:
        """The scan's entry of the --check JSON."""
        s = self.scan
        return {
            "file": s.file,
            "curve": s.curve,
            "depth_cm": s.depth_cm,
            "field_cm": list(s.field_cm),
            "ssd_cm": s.ssd_cm,
            "gamma_2_2": self.gamma["2_2"],
            "gamma_1_1": self.gamma["1_1"],
        }


def _figures_and_gamma(scan: Scan, x: NDArray[np.float64], v: NDArray[np.float64]) -> dict[str, float]:
    mx = scan.positions_cm
    mv = normalised(scan, mx, scan.values)
    cv = normalised(scan, x, v)
    out = curve_figures(scan, x, cv)
    for (dp, dta), key in zip(CRITERIA, ("2_2", "1_1"), strict=True):
        out["gamma_" + key] = gamma_1d(mx, mv, x, cv, dp, dta)
    return out


def compare(scan: Scan, computed: Curve, seed: int = 0) -> Comparison:
    """Compares ``scan`` with its computed curve (see the module's description)."""
    central = _figures_and_gamma(scan, computed.positions, computed.values)
    rng = np.random.default_rng([seed, 0xC0111])
    draws = [
        _figures_and_gamma(
            scan, computed.positions, computed.values + rng.standard_normal(computed.values.size) * computed.errors
        )
        for _ in range(REDRAWS)
    ]
    with warnings.catch_warnings():  # a figure undefined in every redrawn curve has no spread
        warnings.simplefilter("ignore", RuntimeWarning)
        spread = {k: float(np.nanstd([d[k] for d in draws], ddof=1)) for k in central}
    measured = curve_figures(scan, scan.positions_cm, normalised(scan, scan.positions_cm, scan.values))
    gamma = {k[6:]: central[k] for k in central if k.startswith("gamma_")}
    return Comparison(
        scan,
        computed,
        gamma,
        {k[6:]: spread[k] for k in central if k.startswith("gamma_")},
        measured,
        {k: central[k] for k in central if not k.startswith("gamma_")},
        {k: spread[k] for k in central if not k.startswith("gamma_")},
    )


def pdd_deviation(c: Comparison, beyond_cm: float) -> float:
    """The largest deviation (fraction of the value at 10 cm) of the computed depth dose from the
    measured one beyond ``beyond_cm`` (both normalised at 10 cm)."""
    s = c.scan
    sel = s.positions_cm >= beyond_cm
    mv = normalised(s, s.positions_cm, s.values)[sel]
    cv = np.interp(s.positions_cm[sel], c.computed.positions, normalised(s, c.computed.positions, c.computed.values))
    return float(np.max(np.abs(cv - mv))) if mv.size else float("nan")


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


def _fmt(value: float, error: float | None = None, scale: float = 1.0, digits: int = 2) -> str:
    if value is None or not math.isfinite(value):
        return "-"
    text = f"{value * scale:.{digits}f}"
    if error is not None and math.isfinite(error):
        text += f" ± {error * scale:.{digits}f}"
    return text


def report_table(comparisons: Sequence[Comparison]) -> str:
    """A Markdown table: per scan the gamma pass rates and the figures, measured and computed."""
    lines = [
        "| scan | curve | gamma 2%/2mm (%) | gamma 1%/1mm (%) | measured | computed |",
        "|---|---|---|---|---|---|",
    ]
    for c in comparisons:
        names = list(c.measured_figures)
        meas = "; ".join(f"{n} {_fmt(c.measured_figures[n])}" for n in names)
        comp = "; ".join(f"{n} {_fmt(c.computed_figures[n], c.figure_uncertainty.get(n))}" for n in names)
        g22 = _fmt(c.gamma["2_2"], c.gamma_uncertainty["2_2"], 100.0, 1)
        g11 = _fmt(c.gamma["1_1"], c.gamma_uncertainty["1_1"], 100.0, 1)
        lines.append(
            f"| {os.path.basename(c.scan.file)}: {c.scan.label} | {c.scan.describe()} "
            f"| {g22} | {g11} | {meas} | {comp} |"
        )
    return "\n".join(lines) + "\n"


def plot_comparison(c: Comparison, path: str) -> None:
    """A PNG of the scan measured against computed (normalised), with the computed curve's
    band of one standard error."""
    import matplotlib  # noqa: PLC0415

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # noqa: PLC0415

    s = c.scan
    norm = c.computed.values[0] / normalised(s, c.computed.positions, c.computed.values)[0]
    fig, ax = plt.subplots(figsize=(7, 4.5))
    x = c.computed.positions
    ax.fill_between(
        x,
        (c.computed.values - c.computed.errors) / norm,
        (c.computed.values + c.computed.errors) / norm,
        color="C1",
        alpha=0.3,
    )
    ax.plot(x, c.computed.values / norm, "C1-", label="computed")
    ax.plot(s.positions_cm, normalised(s, s.positions_cm, s.values), "k.", ms=3, label="measured")
    ax.set_xlabel("depth (cm)" if s.curve == "pdd" else f"{s.curve} position (cm)")
    ax.set_ylabel("relative dose")
    ax.set_title(
        f"{os.path.basename(s.file)}: {s.label}: {s.describe()}\n"
        f"gamma 2%/2mm {100 * c.gamma['2_2']:.1f} %, 1%/1mm {100 * c.gamma['1_1']:.1f} %",
        fontsize=9,
    )
    if s.curve != "pdd":
        ax.set_xlim(s.positions_cm[0], s.positions_cm[-1])
    ax.legend()
    fig.tight_layout()
    try:
        write_atomically(path, lambda tmp: fig.savefig(tmp, dpi=110), suffix=".png")
    finally:
        plt.close(fig)
