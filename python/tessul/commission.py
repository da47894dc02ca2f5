"""Commissioning a beam model from a clinic's water-tank measurements.

The dose is linear in the photon spectrum's bin weights and in the weights of the source's
components, so the fit needs Monte Carlo runs only once (the *bases*, fast transport, cached on
disk by geometry and histories) and then takes seconds:

- *spectral groups*: the starting spectrum cut into a few energy groups, each run alone through
  the open field from a point source;
- *rings*: the open field with the starting spectrum, its beamlets weighted by the hat function
  of one node of the off-axis profile (a piecewise-linear profile in the distance from the axis
  at the isocentre, 1 on the axis), so that the fitted node values are the model's off-axis
  fluence profile (the horns of a flattened beam, the cone of an unflattened one);
- *extra-focal*: the open field seen from the extra-focal source.

The computed curve of each scan is then sum_g s_g G_g + sum_r d_r R_r + e E, with the focal
parts blurred by the focal spot (a Gaussian of sigma (L - D) / D at distance L from the target,
for an edge formed at distance D, separately in x and y) and the depth dose averaged over the
chamber.  For each spot on a grid (then a finer one about the best) the non-negative
coefficients and a scale per profile are solved by bounded linear least squares, with a penalty
on the second differences of the spectrum's group weights (relative to the starting spectrum)
and of the off-axis profile; the best spot wins.  Output factors, when given, add rows that fit
the extra-focal fraction, from focal and extra-focal runs of each field on the axis.

The commissioned model is then calibrated at the stated reference condition by a run of the full
model, and checked by a run of the full model for every measured field (:func:`check`).  The
ring basis uses the starting spectrum: the model is bilinear in the spectrum and the off-axis
profile, and the fit keeps the first order of it.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import sys
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._files import write_atomically
from .beams import Beamlets, rectangular_field
from .commission_compare import (
    Comparison,
    Curve,
    central_column,
    compare,
    gaussian_blur,
    normalised,
    pdd_deviation,
    plot_comparison,
    profile_planes,
    report_table,
    scan_curve,
)
from .machine import BeamModel, Machine, load_machine
from .machine.geometry import off_axis_radius, seen_area
from .measurements import Calibration, OutputFactor, Scan
from .phantom import VoxelPhantom
from .spectra import histogram

#: Upper edges (MeV) of the spectral groups; the last group runs to the spectrum's end.
GROUP_EDGES_MEV = (0.75, 1.25, 2.0, 3.0, 4.5)
#: Nodes of the off-axis profile, as fractions of the half side of the field (the last one at
#: its corner): closer near the edge, where the horns are.
RING_NODES = (0.0, 0.25, 0.5, 0.75, 0.9, 1.0, math.sqrt(2.0))
#: Beamlet size (cm at the isocentre) of the commissioning runs.
BEAMLET_CM = 0.5
#: Spot grid (cm at the target): coarse values, then a finer grid about the best.
SPOT_GRID = tuple(np.round(np.arange(0.0, 0.3001, 0.025), 4))
#: Weights of the smoothness penalties (spectrum, off-axis profile) and of the output-factor rows.
SMOOTH_SPECTRUM, SMOOTH_PROFILE, OUTPUT_FACTOR_WEIGHT = 0.05, 0.05, 5.0
#: Weight of a depth dose's rows against a profile's: the depth dose alone sets the spectrum,
#: and has fewer points than the profiles together.
PDD_WEIGHT = 3.0
#: Depth dose points shallower than this (cm) are not fitted: the model has no electron
#: contamination of the build-up.
PDD_FIT_FROM_CM = 1.0
#: The tolerances of the measured set (fractions, cm).
TOLERANCES = {"profile_2_2": 0.99, "profile_1_1": 0.95, "pdd": 0.01, "dmax_cm": 0.2, "check_2_2": 0.95, "of": 0.015}
#: Version of the bases' layout: part of the cache key.
BASES_VERSION = 1


# ---------------------------------------------------------------------------
# Geometry of a measured field
# ---------------------------------------------------------------------------


def setups(scans: Sequence[Scan]) -> dict[tuple[float, float, float], list[Scan]]:
    """The scans grouped by field: (SSD, field x, field y) in cm."""
    out: dict[tuple[float, float, float], list[Scan]] = {}
    for s in scans:
        out.setdefault((s.ssd_cm, s.field_cm[0], s.field_cm[1]), []).append(s)
    return out


def _symmetric_bounds(fine_half: float, half: float) -> NDArray[np.float64]:
    fine = np.arange(0.0, fine_half + 1e-9, 0.25)
    coarse = np.arange(fine[-1] + 1.0, half + 1.0 - 1e-9, 1.0)
    right = np.concatenate([fine, coarse])
    return np.concatenate([-right[:0:-1], right])


def scoring_phantom(ssd: float, field_cm: tuple[float, float], scans: Sequence[Scan], sad: float) -> VoxelPhantom:
    """A water phantom (front face at z = 0) whose grid is fine (0.25 cm) across the field's
    edges at every measured depth, 1 cm beyond; slabs 0.2 cm deep to 3 cm (the build-up and the
    maximum, whose curvature a coarser grid would cut), 0.5 cm to 4 cm and 1 cm below (the dose
    is interpolated linearly between slab centres)."""
    deepest = max([s.depth_cm or 0.0 for s in scans] + [float(s.positions_cm[-1]) for s in scans if s.curve == "pdd"])
    depth = max(math.ceil(deepest + 2.0), 12)
    edge = 0.5 * max(field_cm) * (ssd + depth) / sad
    reach = max(
        [abs(float(s.positions_cm[0])) for s in scans if s.curve != "pdd"]
        + [abs(float(s.positions_cm[-1])) for s in scans if s.curve != "pdd"]
        + [0.0]
    )
    b = _symmetric_bounds(math.ceil((edge + 3.0) * 4) / 4, max(edge + 6.0, reach + 0.5))
    z = np.concatenate([np.arange(0.0, 3.0 - 1e-9, 0.2), [3.0, 3.5], np.arange(4.0, depth + 1e-9, 1.0)])
    shape = (b.size - 1, b.size - 1, z.size - 1)
    return VoxelPhantom(
        density=np.ones(shape, order="F"),
        material=np.ones(shape, dtype=np.int32, order="F"),
        x_bounds=b,
        y_bounds=b.copy(),
        z_bounds=z,
        materials=["WATER"],
    )


def field_beamlets(ssd: float, field_cm: tuple[float, float], sad: float, beamlet: float = BEAMLET_CM) -> Beamlets:
    """The open field (at the isocentre) on a phantom whose front face is at z = 0 and SSD ``ssd``."""
    size = [max(beamlet, round(f / beamlet) * beamlet) for f in field_cm]
    return rectangular_field(tuple(size), beamlet, sad=sad, isocenter=(0.0, 0.0, sad - ssd))


# ---------------------------------------------------------------------------
# Spectra
# ---------------------------------------------------------------------------


def spectrum_bins(spectrum: Mapping[str, Any]) -> tuple[NDArray[np.float64], NDArray[np.float64], float]:
    """(upper edges MeV, photons per bin, e_min) of a histogram spectrum, inline or a file."""
    if "file" in spectrum:
        lines = Path(str(spectrum["file"])).read_text().split("\n")
        n, e_min, mode = lines[1].split()[:3]
        rows = np.array([[float(v) for v in line.split()[:2]] for line in lines[2 : 2 + int(n)]])
        edges, values, lo, per_mev = rows[:, 0], rows[:, 1], float(e_min), int(mode) == 1
    elif "energy" in spectrum:
        edges = np.asarray(spectrum["energy"], dtype=float)
        values = np.asarray(spectrum["fluence"], dtype=float)
        lo, per_mev = float(spectrum.get("e_min", 0.0)), int(spectrum.get("mode", 0)) == 1
    else:
        raise ValueError("commissioning starts from a histogram spectrum (a spectrum file or energy/fluence)")
    if per_mev:
        values = values * np.diff(np.concatenate([[lo], edges]))
    return edges, values / values.sum(), lo


def spectral_groups(edges: NDArray[np.float64]) -> list[NDArray[np.intp]]:
    """The bins of each spectral group (non-empty groups only)."""
    cuts = np.searchsorted(np.asarray(GROUP_EDGES_MEV), edges - 1e-9)
    return [np.flatnonzero(cuts == g) for g in range(len(GROUP_EDGES_MEV) + 1) if np.any(cuts == g)]


# ---------------------------------------------------------------------------
# Bases
# ---------------------------------------------------------------------------


@dataclass
class Bases:
    """The Monte Carlo bases of one measured field, as profile planes and central columns.

    ``names``: the bases (``g0``... spectral groups, ``r1``... off-axis nodes, ``ef`` the
    extra-focal source); ``planes`` (n, 2, nx, nz): inplane and crossplane profiles per depth
    slab, ``planes_var`` their variances; ``column``/``column_var`` (n, nz) the central depth
    dose; all per unit fluence (one photon per cm^2 at 100 cm); ``x`` and ``zc`` the grids."""

    names: list[str]
    x: NDArray[np.float64]
    zc: NDArray[np.float64]
    planes: NDArray[np.float64]
    planes_var: NDArray[np.float64]
    column: NDArray[np.float64]
    column_var: NDArray[np.float64]
    shares: NDArray[np.float64]
    nodes: NDArray[np.float64]
    seconds: float = 0.0

    def curve(self, b: int, scan: Scan) -> Curve:
        """Basis ``b``'s curve for ``scan`` on the scoring grid."""
        return scan_curve(
            scan,
            self.zc,
            (self.x, self.planes[b], self.planes_var[b]),
            (self.column[b], self.column_var[b]),
        )


#: The arrays of :class:`Bases` kept in the cache, in the order of its fields.
_BASES_ARRAYS = ("x", "zc", "planes", "planes_var", "column", "column_var", "shares")


@dataclass
class Settings:
    """What a commissioning run uses: histories per basis and per checking run, the transport
    mode of the calibration and checking runs (the bases always use the fast mode), the plane
    distances, the extra-focal source, the cache folder, progress and seeds."""

    histories: int = 4_000_000
    check_histories: int = 8_000_000
    transport_mode: str = "fast"
    mlc_distance: float | None = None
    jaw_distance: float | None = None
    cache: str | None = None
    progress: bool = True
    logger: Callable[[str], None] | None = None

    def log(self, text: str) -> None:
        """A line of progress: to ``logger`` if given, else to standard error."""
        if self.logger is not None:
            self.logger(text)
        else:
            print(text, file=sys.stderr)


def _cache_path(settings: Settings, key: Mapping[str, Any]) -> str | None:
    if not settings.cache:
        return None
    digest = hashlib.sha256(json.dumps(key, sort_keys=True, default=str).encode()).hexdigest()[:20]
    return os.path.join(settings.cache, f"bases-{digest}.npz")


def _run(
    phantom: VoxelPhantom,
    beamlets: Beamlets,
    photons: NDArray[np.float64],
    spectrum: Mapping[str, Any],
    n: int,
    label: str,
    settings: Settings,
    seed: int,
    width: float = 0.0,
) -> Any:
    from .calc import forward  # noqa: PLC0415
    from .progress import Progress  # noqa: PLC0415

    with Progress(label, disable=not settings.progress, file=sys.stderr) as bar:
        return forward(
            phantom,
            beamlets,
            photons,
            spectrum,
            n_histories=n,
            transport_mode="fast",
            gaussian_source=width > 0,
            source_width=width,
            seeds=(1000 + seed, 77),
            progress=bar,
        )


def compute_bases(
    setup: tuple[float, float, float], scans: Sequence[Scan], start: BeamModel, settings: Settings
) -> Bases:
    """The bases of one measured field (point focal source, fast transport), read from the cache
    when the same geometry, spectrum and histories were run before."""
    ssd, fx, fy = setup
    phantom = scoring_phantom(ssd, (fx, fy), scans, start.sad)
    beamlets = field_beamlets(ssd, (fx, fy), start.sad)
    edges, counts, e_min = spectrum_bins(start.spectrum)
    groups = spectral_groups(edges)
    nodes = np.asarray(RING_NODES) * 0.5 * max(fx, fy)
    ef = start.extra_focal or {"distance": 12.5, "sigma": 2.5, "fraction": 0.05}
    key = {
        "version": BASES_VERSION,
        "setup": setup,
        "x": phantom.x_bounds.tolist(),
        "z": phantom.z_bounds.tolist(),
        "edges": edges.tolist(),
        "counts": counts.tolist(),
        "nodes": nodes.tolist(),
        "ef": [ef["distance"], ef["sigma"]],
        "histories": settings.histories,
        "coll": start.planes[1],
    }
    path = _cache_path(settings, key)
    names = [f"g{g}" for g in range(len(groups))] + [f"r{k}" for k in range(1, nodes.size)] + ["ef"]
    if path and os.path.isfile(path):
        with np.load(path) as z:
            settings.log(f"bases of {ssd:g} cm SSD, {fx:g} x {fy:g} cm read from {path}")
            return Bases(
                names, z["x"], z["zc"], z["planes"], z["planes_var"], z["column"], z["column_var"], z["shares"], nodes
            )
    area = seen_area(beamlets, 100.0)
    radius = off_axis_radius(beamlets, start.sad)
    spectrum = histogram(edges, counts, e_min)
    plans: list[tuple[str, NDArray[np.float64], dict[str, Any], Beamlets, float]] = []
    for g, bins in enumerate(groups):
        c = np.zeros_like(counts)
        c[bins] = counts[bins]
        plans.append((names[g], area, histogram(edges, c / c.sum(), e_min), beamlets, 0.0))
    for k in range(1, nodes.size):
        hat = np.interp(radius, nodes, np.eye(nodes.size)[k])
        plans.append((f"r{k}", area * hat, spectrum, beamlets, 0.0))
    from .machine import at_collimator, extra_focal_beamlets  # noqa: PLC0415

    ef_beamlets = extra_focal_beamlets(at_collimator(beamlets, start.planes[1]), ef["distance"])
    plans.append(("ef", area, spectrum, ef_beamlets, float(ef["sigma"])))
    t0 = time.perf_counter()
    out_planes, out_pvar, out_col, out_cvar = [], [], [], []
    for i, (name, photons, spec, bl, width) in enumerate(plans):
        r = _run(
            phantom, bl, photons, spec, settings.histories, f"basis {name} ({i + 1}/{len(plans)})", settings, i, width
        )
        x, p, pv = profile_planes(phantom, r.dose, r.uncertainty, square=fx == fy)
        c, cv = central_column(phantom, r.dose, r.uncertainty)
        out_planes.append(p)
        out_pvar.append(pv)
        out_col.append(c)
        out_cvar.append(cv)
    shares = np.array([counts[b].sum() for b in groups])
    bases = Bases(
        names,
        x,
        np.asarray(phantom.centers[2]),
        np.stack(out_planes),
        np.stack(out_pvar),
        np.stack(out_col),
        np.stack(out_cvar),
        shares,
        nodes,
        time.perf_counter() - t0,
    )
    if path:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        arrays = {k: getattr(bases, k) for k in _BASES_ARRAYS}
        write_atomically(path, lambda tmp: np.savez_compressed(tmp, **arrays), suffix=".npz")
    return bases


# ---------------------------------------------------------------------------
# The fit
# ---------------------------------------------------------------------------


def _normalised_measurement(scan: Scan) -> NDArray[np.float64]:
    return normalised(scan, scan.positions_cm, scan.values)


def _fit_points(scan: Scan) -> NDArray[np.bool_]:
    if scan.curve == "pdd":
        return np.asarray(scan.positions_cm >= PDD_FIT_FROM_CM)
    return np.ones(scan.positions_cm.size, dtype=bool)


def _blur_width(scan: Scan, spot: float, plane: float) -> float:
    """The focal spot's blur (cm) of an edge formed at ``plane`` cm from the target, at the
    scan's depth."""
    return spot * (scan.ssd_cm + float(scan.depth_cm or 0.0) - plane) / plane


@dataclass
class FitResult:
    """The fitted coefficients: spectral group weights ``s``, off-axis node values ``profile``
    (1 on the axis), extra-focal fraction, spot (x, y) at the target, and the residual."""

    s: NDArray[np.float64]
    profile: NDArray[np.float64]
    fraction: float
    spot: tuple[float, float]
    cost: float
    scales: NDArray[np.float64]


class Fit:
    """The linear problem of one measured field, solved for any spot (see the module's text)."""

    def __init__(
        self,
        bases: Bases,
        scans: Sequence[Scan],
        planes: tuple[float, float],
        output_factors: Sequence[tuple[OutputFactor, NDArray[np.float64], NDArray[np.float64]]] = (),
    ) -> None:
        self.bases, self.scans, self.planes = bases, list(scans), planes
        self.n_groups = int(bases.shares.size)
        self.n_rings = bases.nodes.size - 1
        pdd = [s for s in scans if s.curve == "pdd"]
        self.profiles = [s for s in scans if s.curve != "pdd"]
        ref = bases.shares @ bases.column[: self.n_groups]
        self.norm = float(np.interp(10.0, bases.zc, ref)) if pdd else float(ref.max())
        self.raw = {id(s): [bases.curve(b, s) for b in range(len(bases.names))] for s in scans}
        self.output_factors = list(output_factors)
        self._memo: dict[tuple[int, float], NDArray[np.float64]] = {}

    def _columns(self, scan: Scan, spot: tuple[float, float]) -> NDArray[np.float64]:
        axis = 0 if scan.curve == "crossplane" else 1
        width = 0.0 if scan.curve == "pdd" else _blur_width(scan, spot[axis], self.planes[axis])
        key = (id(scan), round(width, 6))
        if key not in self._memo:
            self._memo[key] = self._blurred(scan, width)
        return self._memo[key]

    def _blurred(self, scan: Scan, width: float) -> NDArray[np.float64]:
        cols = []
        for b, c in enumerate(self.raw[id(scan)]):
            v = c.values if self.bases.names[b] == "ef" else gaussian_blur(c.positions, c.values, width)
            cols.append(np.interp(scan.positions_cm, c.positions, v) / self.norm)
        return np.stack(cols, axis=1)[_fit_points(scan)]

    def system(self, spot: tuple[float, float]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """The rows (design matrix, right-hand side) of the problem for ``spot``."""
        nb = len(self.bases.names)
        nk = len(self.profiles)
        blocks, rhs = [], []
        for scan in self.scans:
            a = self._columns(scan, spot)
            m = _normalised_measurement(scan)[_fit_points(scan)]
            k = np.zeros((a.shape[0], nk))
            if scan.curve == "pdd":
                a, m = PDD_WEIGHT * a, PDD_WEIGHT * m
                rhs.append(m)
            else:
                k[:, self.profiles.index(scan)] = -m
                rhs.append(np.zeros_like(m))
            blocks.append(np.hstack([a, k]))
        blocks.append(self._smoothness(nb + nk))
        rhs.append(np.zeros(blocks[-1].shape[0]))
        for of, focal, extra in self.output_factors:
            # measured OF x (F10 + e E10) = F + e E, linear in the spectrum's scale and e
            row = np.zeros(nb + nk)
            row[: self.n_groups] = (focal[0] - of.value * focal[1]) / self.norm
            row[nb - 1] = (extra[0] - of.value * extra[1]) / self.norm
            blocks.append(OUTPUT_FACTOR_WEIGHT * row[None, :])
            rhs.append(np.zeros(1))
        return np.vstack(blocks), np.concatenate(rhs)

    def _smoothness(self, n: int) -> NDArray[np.float64]:
        g, r = self.n_groups, self.n_rings
        rows = []
        for i in range(g - 2):
            row = np.zeros(n)
            row[i : i + 3] = SMOOTH_SPECTRUM * np.array([1.0, -2.0, 1.0]) / self.bases.shares[i : i + 3]
            rows.append(row)
        for i in range(r - 1):  # node 0 is fixed at 1: its deviation is 0
            row = np.zeros(n)
            for j, w in zip(range(i - 1, i + 2), (1.0, -2.0, 1.0), strict=True):
                if j >= 0:
                    row[g + j] = SMOOTH_PROFILE * w
            rows.append(row)
        return np.array(rows).reshape(-1, n)

    def solve(self, spot: tuple[float, float]) -> FitResult:
        """The best coefficients for ``spot``."""
        from scipy.optimize import lsq_linear  # noqa: PLC0415

        a, b = self.system(spot)
        g, r = self.n_groups, self.n_rings
        nb = len(self.bases.names)
        lo = np.concatenate([np.zeros(g), np.full(r, -0.9), [0.0], np.zeros(a.shape[1] - nb)])
        hi = np.concatenate([np.full(g, np.inf), np.full(r, 2.0), [0.5], np.full(a.shape[1] - nb, np.inf)])
        sol = lsq_linear(a, b, bounds=(lo, hi), method="bvls")
        s = sol.x[:g]
        total = float(s.sum())
        profile = np.concatenate([[1.0], 1.0 + sol.x[g : g + r] / max(total, 1e-12)])
        e = float(sol.x[nb - 1])
        return FitResult(s, profile, e / (total + e), spot, float(np.sum((a @ sol.x - b) ** 2)), sol.x[nb:])


def fit_spot(fit: Fit, log: Callable[[str], None]) -> FitResult:
    """The coefficients of the best spot: the x and the y spot in turn over a grid (the
    crossplane profiles see only the one, the inplane ones only the other), then a finer grid
    about the best pair."""
    grid = SPOT_GRID
    best = fit.solve((grid[len(grid) // 2], grid[len(grid) // 2]))
    for _ in range(2):
        best = min((fit.solve((sx, best.spot[1])) for sx in grid), key=lambda f: f.cost)
        best = min((fit.solve((best.spot[0], sy)) for sy in grid), key=lambda f: f.cost)
    step = grid[1] - grid[0]
    fine = [
        (best.spot[0] + dx, best.spot[1] + dy)
        for dx in np.linspace(-step, step, 5)
        for dy in np.linspace(-step, step, 5)
    ]
    best = min([best] + [fit.solve((max(a, 0.0), max(b, 0.0))) for a, b in fine], key=lambda f: f.cost)
    log(f"fit: spot {best.spot[0]:.3f} x {best.spot[1]:.3f} cm, extra-focal {best.fraction:.3f}, cost {best.cost:.4g}")
    return best


def commissioned_model(
    start: BeamModel, bases: Bases, result: FitResult, planes: tuple[float, float], fff: bool
) -> BeamModel:
    """The beam model of a fit (not yet calibrated)."""
    edges, counts, e_min = spectrum_bins(start.spectrum)
    groups = spectral_groups(edges)
    new = counts.copy()
    for g, bins in enumerate(groups):
        new[bins] = counts[bins] * result.s[g] / bases.shares[g]
    if not new.sum() > 0:
        raise RuntimeError("the fit left the spectrum empty; the measurements do not constrain it")
    ef = dict(start.extra_focal or {"distance": 12.5, "sigma": 2.5, "fraction": 0.0})
    ef["fraction"] = float(min(max(result.fraction, 0.0), 0.5))
    return replace(
        start,
        spectrum=histogram(edges, new / new.sum(), e_min),
        spot_sigma=float(0.5 * (result.spot[0] + result.spot[1])),
        spot_sigma_x=float(result.spot[0]),
        spot_sigma_y=float(result.spot[1]),
        mlc_distance=float(planes[0]),
        jaw_distance=float(planes[1]),
        collimator_distance=float(max(planes)),
        extra_focal=ef if ef["fraction"] > 0 else None,
        off_axis={"radius_cm": [float(v) for v in bases.nodes], "factor": [float(v) for v in result.profile]},
        fff=fff,
        fluence_per_mu=0.0,
    )


# ---------------------------------------------------------------------------
# Runs of the full model: calibration, output factors, checks
# ---------------------------------------------------------------------------


def model_run(
    model: BeamModel,
    phantom: VoxelPhantom,
    ssd: float,
    field_cm: tuple[float, float],
    n: int,
    settings: Settings,
    label: str,
    seed: int = 0,
) -> Any:
    """The dose per unit fluence (one photon per cm^2 at 100 cm) of the open field with the full model."""
    from .progress import Progress  # noqa: PLC0415

    beamlets = field_beamlets(ssd, field_cm, model.sad)
    run: dict[str, Any] = {"n_histories": n, "transport_mode": settings.transport_mode, "seeds": (2000 + seed, 99)}
    with Progress(label, disable=not settings.progress, file=sys.stderr) as bar:
        return model.forward(phantom, beamlets, seen_area(beamlets, 100.0), per_photon=True, progress=bar, **run)


def _axis_phantom(field_cm: float, depth: float) -> VoxelPhantom:
    from .phantom import box_phantom  # noqa: PLC0415

    size = max(30.0, 2 * math.ceil(field_cm) + 10.0)
    return box_phantom(size=(size, size, float(math.ceil(depth + 5.0))), voxel=(1.0, 1.0, 0.2))


def axis_dose(
    model: BeamModel, ssd: float, field_cm: float, depth: float | None, n: int, settings: Settings, seed: int
) -> tuple[float, float, float]:
    """(dose per unit fluence, its relative standard error, depth) on the axis of a square field
    at ``depth`` (None: at the maximum, from a parabola over 1 cm about the highest point)."""
    phantom = _axis_phantom(field_cm, 5.0 if depth is None else depth)
    r = model_run(model, phantom, ssd, (field_cm, field_cm), n, settings, f"axis {field_cm:g} cm, SSD {ssd:g}", seed)
    d, var = central_column(phantom, r.dose, r.uncertainty)
    z = np.asarray(phantom.centers[2])
    if depth is None:
        k = int(np.argmax(d))
        near = np.abs(z - z[k]) <= 1.0 + 1e-9
        a, b, c = np.polyfit(z[near], d[near], 2)
        zm = float(np.clip(-b / (2 * a), z[near].min(), z[near].max())) if a < 0 else float(z[k])
        value = float(np.polyval([a, b, c], zm)) if a < 0 else float(d[k])
        return value, float(math.sqrt(float(np.mean(var[near]))) / value / math.sqrt(near.sum())), zm
    value = float(np.interp(depth, z, d))
    return value, float(math.sqrt(float(np.interp(depth, z, var)))) / value, float(depth)


def calibrate(model: BeamModel, calibration: Calibration, settings: Settings) -> tuple[BeamModel, dict[str, Any]]:
    """``model`` with the fluence per MU that gives ``calibration`` its dose per MU."""
    d, rel, zm = axis_dose(
        model, calibration.ssd_cm, calibration.field_cm, calibration.depth_cm, settings.check_histories, settings, 11
    )
    gy = calibration.cgy_per_mu / 100.0
    fluence = gy / d
    note = {
        "reference": calibration.describe(),
        "depth_cm": zm,
        "relative_uncertainty": rel,
        "transport_mode": settings.transport_mode,
    }
    return replace(
        model, fluence_per_mu=fluence, gy_per_mu=gy, gy_per_mu_uncertainty=gy * rel, reference=calibration.describe()
    ), note


def check_calibration_point(model: BeamModel, point: Calibration, settings: Settings, seed: int) -> dict[str, Any]:
    """A further stated dose per MU against the commissioned model's."""
    d, rel, zm = axis_dose(
        model, point.ssd_cm, point.field_cm, point.depth_cm, settings.check_histories, settings, seed
    )
    computed = 100.0 * d * model.fluence_per_mu
    cal_rel = model.gy_per_mu_uncertainty / model.gy_per_mu
    return {
        "condition": point.describe(),
        "measured_cgy_per_mu": point.cgy_per_mu,
        "computed_cgy_per_mu": computed,
        "uncertainty_cgy_per_mu": computed * math.hypot(rel, cal_rel),
        "depth_cm": zm,
    }


def output_factor_rows(
    model: BeamModel, ofs: Sequence[OutputFactor], settings: Settings
) -> list[tuple[OutputFactor, NDArray[np.float64], NDArray[np.float64]]]:
    """Per output factor, the focal and the extra-focal axis dose of its field and of the
    10 cm x 10 cm field at its depth and SSD (fitting rows of :class:`Fit`)."""
    focal_only = replace(model, extra_focal=None)
    ef = model.extra_focal or {"distance": 12.5, "sigma": 2.5, "fraction": 0.05}
    ef_only = replace(model, extra_focal={**ef, "fraction": 0.5})
    rows = []
    n = max(settings.histories // 4, 200_000)
    for i, of in enumerate(ofs):
        f = [
            axis_dose(focal_only, of.ssd_cm, s, of.depth_cm, n, settings, 100 + 4 * i + j)[0]
            for j, s in enumerate((of.field_cm, 10.0))
        ]
        both = [
            axis_dose(ef_only, of.ssd_cm, s, of.depth_cm, n, settings, 102 + 4 * i + j)[0]
            for j, s in enumerate((of.field_cm, 10.0))
        ]
        # half focal, half extra-focal: the extra-focal dose per photon is twice the rest
        e = [2.0 * both[j] - f[j] for j in range(2)]
        rows.append((of, np.array(f), np.array(e)))
    return rows


def computed_output_factors(model: BeamModel, ofs: Sequence[OutputFactor], settings: Settings) -> list[dict[str, Any]]:
    """The model's output factors (relative to 10 cm x 10 cm at the same depth and SSD)."""
    out = []
    for i, of in enumerate(ofs):
        d, rel, _ = axis_dose(
            model, of.ssd_cm, of.field_cm, of.depth_cm, settings.check_histories // 2, settings, 300 + 2 * i
        )
        d10, rel10, _ = axis_dose(
            model, of.ssd_cm, 10.0, of.depth_cm, settings.check_histories // 2, settings, 301 + 2 * i
        )
        value = d / d10
        out.append(
            {
                "field_cm": of.field_cm,
                "depth_cm": of.depth_cm,
                "ssd_cm": of.ssd_cm,
                "measured": of.value,
                "computed": value,
                "uncertainty": value * math.hypot(rel, rel10),
            }
        )
    return out


def check(model: BeamModel, scans: Sequence[Scan], settings: Settings) -> list[Comparison]:
    """Every scan against a run of the full model for its field."""
    out: list[Comparison] = []
    for i, (setup, group) in enumerate(setups(scans).items()):
        ssd, fx, fy = setup
        phantom = scoring_phantom(ssd, (fx, fy), group, model.sad)
        r = model_run(
            model,
            phantom,
            ssd,
            (fx, fy),
            settings.check_histories,
            settings,
            f"check {fx:g} x {fy:g} cm, SSD {ssd:g}",
            i,
        )
        planes = profile_planes(phantom, r.dose, r.uncertainty, square=False)
        column = central_column(phantom, r.dose, r.uncertainty)
        zc = np.asarray(phantom.centers[2])
        out.extend(compare(s, scan_curve(s, zc, planes, column), seed=j) for j, s in enumerate(group))
    return out


def misses(comparisons: Sequence[Comparison], fitted: bool) -> list[str]:
    """The scans that miss the tolerances: on the fitted set every profile 2 %/2 mm >= 99 % and
    1 %/1 mm >= 95 %, the depth dose within 1 % beyond dmax and dmax within 2 mm; on a check
    2 %/2 mm >= 95 % on every scan."""
    out = []
    for c in comparisons:
        why = []
        g22, g11 = c.gamma["2_2"], c.gamma["1_1"]
        if not fitted:
            if not g22 >= TOLERANCES["check_2_2"]:
                why.append(f"gamma 2%/2mm {100 * g22:.1f} % < {100 * TOLERANCES['check_2_2']:.0f} %")
        elif c.scan.curve != "pdd":
            if not g22 >= TOLERANCES["profile_2_2"]:
                why.append(f"gamma 2%/2mm {100 * g22:.1f} % < 99 %")
            if not g11 >= TOLERANCES["profile_1_1"]:
                why.append(f"gamma 1%/1mm {100 * g11:.1f} % < 95 %")
        else:
            dev = pdd_deviation(c, c.measured_figures["dmax_cm"])
            if not dev <= TOLERANCES["pdd"]:
                why.append(f"depth dose {100 * dev:.2f} % off beyond dmax (> 1 %)")
            ddm = abs(c.computed_figures["dmax_cm"] - c.measured_figures["dmax_cm"])
            if not ddm <= TOLERANCES["dmax_cm"]:
                why.append(f"dmax {10 * ddm:.1f} mm off (> 2 mm)")
        if why:
            c.misses = why
            out.append(f"{c.scan.name} ({c.scan.describe()}): " + "; ".join(why))
    return out


def of_misses(ofs: Sequence[Mapping[str, Any]]) -> list[str]:
    """The output factors more than 1.5 % off."""
    return [
        f"output factor {o['field_cm']:g} cm at {o['depth_cm']:g} cm, SSD {o['ssd_cm']:g}: "
        f"computed {o['computed']:.4f}, measured {o['measured']:.4f}"
        for o in ofs
        if not abs(o["computed"] / o["measured"] - 1.0) <= TOLERANCES["of"]
    ]


def write_report(folder: str, comparisons: Sequence[Comparison], extra: Mapping[str, Any], title: str) -> None:
    """A PNG per scan and a Markdown report (``report.md``) with the table per scan, the output
    factors and the calibration checks."""
    os.makedirs(folder, exist_ok=True)
    for i, c in enumerate(comparisons):
        stem = f"{i + 1:02d}_{Path(c.scan.file).stem}_{c.scan.label.replace(' ', '')}_{c.scan.curve}"
        plot_comparison(c, os.path.join(folder, stem + ".png"))
    text = [f"# {title}\n", report_table(comparisons)]
    ofs = extra.get("output_factors") or []
    if ofs:
        text.append(
            "\n| output factor | field (cm) | depth (cm) | SSD (cm) | measured | computed |\n"
            "|---|---|---|---|---|---|\n"
        )
        text += [
            f"| | {o['field_cm']:g} | {o['depth_cm']:g} | {o['ssd_cm']:g} | {o['measured']:.4f} | "
            f"{o['computed']:.4f} ± {o['uncertainty']:.4f} |\n"
            for o in ofs
        ]
    for p in extra.get("calibration_points") or []:
        text.append(
            f"\n{p['condition']}: computed {p['computed_cgy_per_mu']:.4f} ± {p['uncertainty_cgy_per_mu']:.4f} cGy/MU\n"
        )
    for line in extra.get("misses") or []:
        text.append(f"\nmisses: {line}\n")
    write_atomically(os.path.join(folder, "report.md"), lambda tmp: Path(tmp).write_text("".join(text)))


def write_json(path: str, data: Any) -> None:
    """``data`` as JSON, written atomically."""
    write_atomically(path, lambda tmp: Path(tmp).write_text(json.dumps(data, indent=1) + "\n"))


# ---------------------------------------------------------------------------
# The two jobs
# ---------------------------------------------------------------------------


def starting_model(energy: float, fff: bool, machine: Machine | None = None) -> BeamModel:
    """The model a fit starts from: the shipped default machine's beam of ``energy`` (for FFF,
    with the unflattened 6 MV spectrum and a flat off-axis profile)."""
    mach = machine or load_machine()
    base = mach.beam(energy)
    if fff:
        from .machine import MACHINE_FOLDER  # noqa: PLC0415
        from .spectra import spectrum_file  # noqa: PLC0415

        base = replace(base, spectrum=spectrum_file(os.path.join(MACHINE_FOLDER, "linac_6MV_fff.spectrum")), fff=True)
    return base


def commission(
    scans: Sequence[Scan],
    energy: float,
    fff: bool,
    calibrations: Sequence[Calibration],
    output_factors: Sequence[OutputFactor],
    settings: Settings,
    name: str = "commissioned",
) -> tuple[Machine, dict[str, Any]]:
    """Fits a beam model to ``scans`` (their first measured field; the others are checked only),
    calibrates it at ``calibrations[0]`` and checks it on every scan: the machine and a summary."""
    t0 = time.process_time()
    start = starting_model(energy, fff)
    planes = (settings.mlc_distance or start.planes[0], settings.jaw_distance or start.planes[1])
    start = replace(start, mlc_distance=planes[0], jaw_distance=planes[1])
    groups = setups(scans)
    setup, fitted = next(iter(groups.items()))
    bases = compute_bases(setup, fitted, start, settings)
    of_rows = output_factor_rows(start, output_factors, settings) if output_factors else []
    t_fit = time.perf_counter()
    result = fit_spot(Fit(bases, fitted, planes, of_rows), settings.log)
    fit_seconds = time.perf_counter() - t_fit
    model = commissioned_model(start, bases, result, planes, fff)
    calibration_note: dict[str, Any] = {}
    if calibrations:
        model, calibration_note = calibrate(model, calibrations[0], settings)
    else:
        settings.log("no --calibration given: the machine is written uncalibrated (fluence_per_mu 0)")
    points = (
        [check_calibration_point(model, p, settings, 500 + i) for i, p in enumerate(calibrations[1:])]
        if model.fluence_per_mu > 0
        else []
    )
    comparisons = check(model, scans, settings)
    ofs = computed_output_factors(model, output_factors, settings) if output_factors else []
    fitted_ids = {id(s) for s in fitted}
    missed = misses([c for c in comparisons if id(c.scan) in fitted_ids], True)
    missed += misses([c for c in comparisons if id(c.scan) not in fitted_ids], False) + of_misses(ofs)
    notes = {
        "fitted_scans": [s.name for s in fitted],
        "fit": {
            "spot_cm": list(result.spot),
            "extra_focal_fraction": result.fraction,
            "off_axis": model.off_axis,
            "fit_seconds": fit_seconds,
        },
        "calibration": calibration_note,
        "bases": {"histories_each": settings.histories, "count": len(bases.names)},
    }
    model = replace(model, commissioning=notes, machine=name)
    machine = Machine(
        name=name,
        description=f"commissioned from {len(scans)} scans",
        beams={} if fff else {energy: model},
        fff_beams={energy: model} if fff else {},
    )
    summary = {
        "comparisons": comparisons,
        "output_factors": ofs,
        "calibration_points": points,
        "misses": missed,
        "cpu_seconds": time.process_time() - t0,
        "fit_seconds": fit_seconds,
    }
    return machine, summary


def check_json(comparisons: Sequence[Comparison], ofs: Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """The --check JSON: {"scans": [...], "output_factors": [...]}."""
    return {
        "scans": [c.row() for c in comparisons],
        "output_factors": [{k: o[k] for k in ("field_cm", "depth_cm", "ssd_cm", "measured", "computed")} for o in ofs],
    }


__all__: Sequence[str] = [
    "Bases",
    "Fit",
    "FitResult",
    "Settings",
    "check",
    "check_json",
    "commission",
    "commissioned_model",
    "compute_bases",
    "fit_spot",
    "scoring_phantom",
    "setups",
]
