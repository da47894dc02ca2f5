"""Fluence from the delivery: what the jaws and the MLC let through, integrated over the meterset.

For every pair of consecutive control points, the jaws and leaves move
linearly in cumulative meterset from one position to the next.  A point of
the isocentre plane at (x, y) then sees the full fluence for the part of
that interval during which it lies inside the jaws and between the tips of
its leaf pair, the leaf transmission while a leaf covers it (inside the
jaws), and the jaw transmission while a jaw covers it.  Because every edge
moves linearly, each condition holds on one interval of the segment, so the
open time is found exactly (no time stepping): the intersection of the
intervals of the conditions.

Machine parameters (:class:`LeafModel`, usually from a machine's beam
model):

- ``leaf_transmission``: share of the open fluence passing through a leaf;
- ``dlg``: the dosimetric leaf gap: the rounded leaf ends let through as if
  every leaf pair stood ``dlg`` wider apart (each tip retracted by dlg / 2);
- ``jaw_transmission``: share passing through a jaw (a point behind a jaw
  and a leaf is given the jaw's transmission alone: both together let
  through less than a tenth of a per cent of the open fluence);
- ``tongue_groove``: width (cm) of the band along each boundary between
  two leaf pairs that is shaded by the tongue of the one and the groove of
  the other: a point of that band sees the full fluence only while both
  pairs are open there (0, the default, leaves it out).

The fluence is kept on a grid of square pixels (``pixel`` cm at the
isocentre plane, anchored on the beam axis) over the widest opening of the
jaws during the beam (of the leaves, widened by the DLG, when there are no
x jaws); the fluence through closed jaws beyond it, at most the jaw
transmission, is left out.  Each pixel holds the mean of ``supersample`` x ``supersample``
points, in monitor units at full fluence: a pixel open for the whole of a
100 MU beam holds 100.  A beam whose gantry turns (an arc) gives one map per
gantry sample: each control-point interval (or, with ``arc_step``, each
run of intervals spanning at most that many degrees) is a static beam at
its mean gantry angle.

:func:`fluence_beamlets` turns maps into beamlets placed in the patient by
:mod:`tessul.iec`, one beamlet per pixel with a fluence, its weight the
pixel's MU: the weights :meth:`tessul.machine.BeamModel.forward` takes.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .beams import Beamlets
from .rtplan import Beam, ControlPoint, Plan


@dataclass(frozen=True)
class LeafModel:
    """The collimator's parameters for the fluence (``dlg`` and ``tongue_groove`` in cm)."""

    leaf_transmission: float = 0.015
    dlg: float = 0.15
    jaw_transmission: float = 0.005
    tongue_groove: float = 0.0

    def __post_init__(self) -> None:
        for name in ("leaf_transmission", "jaw_transmission"):
            v = getattr(self, name)
            if not (np.isfinite(v) and 0.0 <= v < 1.0):
                raise ValueError(f"{name} must lie in [0, 1), got {v!r}")
        for name in ("dlg", "tongue_groove"):
            v = getattr(self, name)
            if not (np.isfinite(v) and 0.0 <= v < 1.0):
                raise ValueError(f"{name} must lie in [0, 1) cm, got {v!r}")

    @classmethod
    def of(cls, model: Any, tongue_groove: float = 0.0) -> LeafModel:
        """The parameters of a machine's beam model (:class:`tessul.machine.BeamModel`)."""
        return cls(model.leaf_transmission, model.dlg, model.jaw_transmission, tongue_groove)


@dataclass
class FluenceMap:
    """The fluence of one beam (or one gantry sample of an arc) at the isocentre plane.

    ``fluence[i, j]`` (MU at full fluence) covers field x in [x_edges[i],
    x_edges[i + 1]) and y in [y_edges[j], y_edges[j + 1]) (cm, the beam
    limiting device's X_b and Y_b)."""

    beam: int
    nominal_energy_mv: float
    gantry: float
    collimator: float
    couch: float
    isocenter_mm: NDArray[np.float64]
    sad: float
    x_edges: NDArray[np.float64]
    y_edges: NDArray[np.float64]
    fluence: NDArray[np.float64]

    @property
    def mu(self) -> float:
        """The largest pixel value: the MU of the map where it is open throughout."""
        return float(self.fluence.max()) if self.fluence.size else 0.0


def _interval(c0: NDArray[np.float64], c1: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Bounds (lo, hi) within [0, 1] of the t where c0 + c1 t > 0 (lo >= hi when empty)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        root = np.where(c1 != 0, -c0 / np.where(c1 != 0, c1, 1.0), 0.0)
    root = np.clip(root, 0.0, 1.0)
    flat_open = (c1 == 0) & (c0 > 0)
    lo = np.where(c1 > 0, root, np.where(c1 < 0, 0.0, np.where(flat_open, 0.0, 1.0)))
    hi = np.where(c1 < 0, root, np.where(c1 > 0, 1.0, np.where(flat_open, 1.0, 0.0)))
    return lo, hi


@dataclass
class _Grid:
    """Sample points of a beam's fluence grid (mm) and each point's leaf pairs."""

    x_edges: NDArray[np.float64]
    y_edges: NDArray[np.float64]
    x: NDArray[np.float64]  # (nx * s, 1)
    y: NDArray[np.float64]  # (1, ny * s)
    pair: NDArray[np.intp]  # leaf pair of each y (-1 outside the MLC)
    neighbour: NDArray[np.intp]  # the pair across a boundary within the tongue-and-groove band, else -1
    s: int
    row_class: NDArray[np.intp]  # class of each y: the y of one class have the same pair and neighbour
    class_pair: NDArray[np.intp]  # column of each class's pair in a leaf table (no pair: the closed column)
    class_neighbour: NDArray[np.intp]  # column of its neighbour (none: the open column)


def _extent(beam: Beam) -> tuple[float, float, float, float]:
    """The widest opening of the jaws (mm); without jaws along x, that of the leaves."""
    from .rtplan import OPEN_JAW_MM  # noqa: PLC0415

    cps = beam.control_points
    x_lo, x_hi = min(c.jaw_x[0] for c in cps), max(c.jaw_x[1] for c in cps)
    y_lo, y_hi = min(c.jaw_y[0] for c in cps), max(c.jaw_y[1] for c in cps)
    if beam.leaf_boundaries_mm is not None:
        if x_lo <= -OPEN_JAW_MM and x_hi >= OPEN_JAW_MM:
            leaves = np.array([c.leaves for c in cps if c.leaves is not None])
            x_lo, x_hi = float(leaves[:, 0].min()), float(leaves[:, 1].max())
        y_lo = max(y_lo, float(beam.leaf_boundaries_mm[0]))
        y_hi = min(y_hi, float(beam.leaf_boundaries_mm[-1]))
    if not (x_hi > x_lo and y_hi > y_lo):
        raise ValueError(f"beam {beam.number} ({beam.name}) never opens: its jaws and leaves leave no field")
    return x_lo, x_hi, y_lo, y_hi


def _grid(beam: Beam, pixel_mm: float, s: int, leaves: LeafModel) -> _Grid:
    x_lo, x_hi, y_lo, y_hi = _extent(beam)
    margin = 10.0 * leaves.dlg
    i0, i1 = int(np.floor((x_lo - margin) / pixel_mm + 1e-9)), int(np.ceil((x_hi + margin) / pixel_mm - 1e-9))
    j0, j1 = int(np.floor(y_lo / pixel_mm + 1e-9)), int(np.ceil(y_hi / pixel_mm - 1e-9))
    x_edges = pixel_mm * np.arange(i0, i1 + 1, dtype=np.float64)
    y_edges = pixel_mm * np.arange(j0, j1 + 1, dtype=np.float64)
    sub = (np.arange(s) + 0.5) / s
    x = (x_edges[:-1, None] + pixel_mm * sub[None, :]).reshape(-1, 1)
    y = (y_edges[:-1, None] + pixel_mm * sub[None, :]).reshape(1, -1)
    pair = np.full(y.shape[1], -1, dtype=np.intp)
    neighbour = np.full(y.shape[1], -1, dtype=np.intp)
    b = beam.leaf_boundaries_mm
    if b is not None:
        k = np.searchsorted(b, y[0], side="right") - 1
        inside = (k >= 0) & (k < b.size - 1)
        pair[inside] = k[inside]
        half = 5.0 * leaves.tongue_groove
        if half > 0:
            kk = np.clip(k, 0, b.size - 2)
            below = inside & (y[0] - b[kk] < half) & (kk > 0)
            above = inside & (b[kk + 1] - y[0] < half) & (kk < b.size - 2)
            neighbour[below] = kk[below] - 1
            neighbour[above] = kk[above] + 1
    n = 0 if b is None else b.size - 1
    key = np.where(pair >= 0, pair, n) * (n + 2) + np.where(neighbour >= 0, neighbour, n + 1)
    classes, row_class = np.unique(key, return_inverse=True)
    return _Grid(x_edges, y_edges, x, y, pair, neighbour, s, row_class, classes // (n + 2), classes % (n + 2))


def _bounds(c0: NDArray[np.float64], c1: NDArray[np.float64], lo: NDArray[np.float64], hi: NDArray[np.float64]) -> None:
    """Narrows the open times [lo, hi] to the t where c0 + c1 t > 0 (in place)."""
    a, b = _interval(c0, c1)
    np.maximum(lo, a, out=lo)
    np.minimum(hi, b, out=hi)


def _jaw_bounds(
    u: NDArray[np.float64], a0: float, a1: float, b0: float, b1: float
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Open times of the points ``u`` (mm, 1-D) between a pair of jaws moving from
    (a0, a1) to (b0, b1): one coordinate decides, so the table is 1-D."""
    lo, hi = np.zeros(u.size), np.ones(u.size)
    zero = np.zeros(u.size)
    _bounds(u - a0, zero - (b0 - a0), lo, hi)
    _bounds(a1 - u, zero + (b1 - a1), lo, hi)
    return lo, hi


def _leaf_bounds(
    x: NDArray[np.float64], a: ControlPoint, b: ControlPoint, half_dlg: float
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Open times (nx, pairs + 2) of the points ``x`` (mm) between the tips of each leaf
    pair, tips retracted by half the DLG.  Column ``pairs`` is always closed (no leaf
    pair: outside the MLC), column ``pairs + 1`` always open (no neighbouring pair)."""
    assert a.leaves is not None and b.leaves is not None
    n = a.leaves.shape[1]
    lo, hi = np.zeros((x.size, n + 2)), np.ones((x.size, n + 2))
    xx = x[:, None]
    zero = np.zeros((x.size, n))
    _bounds(xx - a.leaves[0][None, :] + half_dlg, zero - (b.leaves[0] - a.leaves[0])[None, :], lo[:, :n], hi[:, :n])
    _bounds(a.leaves[1][None, :] + half_dlg - xx, zero + (b.leaves[1] - a.leaves[1])[None, :], lo[:, :n], hi[:, :n])
    lo[:, n], hi[:, n] = 1.0, 0.0
    return lo, hi


def _segment(
    g: _Grid, a: ControlPoint, b: ControlPoint, leaves: LeafModel, has_mlc: bool
) -> tuple[NDArray[np.float64], NDArray[np.intp] | None]:
    """The fraction of the open fluence each sample point receives over the segment a -> b,
    as a table ``f`` and the table column of each y (``f[:, cols]``; None: one column per y).

    Every condition depends on x alone (the x jaws), on y alone (the y jaws) or on x and
    the leaf pair of y (the leaves), and the open time of a point is the intersection of
    its conditions' intervals: the latest start and the earliest end.  While the y jaws
    stand still, the y of one class (same leaf pair and neighbour) on the same side of the
    jaws see the same fluence, so one column serves them all."""
    x, y = g.x[:, 0], g.y[0]
    xlo, xhi = _jaw_bounds(x, a.jaw_x[0], a.jaw_x[1], b.jaw_x[0], b.jaw_x[1])
    ylo, yhi = _jaw_bounds(y, a.jaw_y[0], a.jaw_y[1], b.jaw_y[0], b.jaw_y[1])
    cols: NDArray[np.intp] | None = None
    rep = np.arange(y.size)
    if a.jaw_y[0] == b.jaw_y[0] and a.jaw_y[1] == b.jaw_y[1]:
        # ylo is 0 (between the jaws) or 1 (behind one) throughout
        _, rep, cols = np.unique(g.row_class + g.class_pair.size * ylo.astype(np.intp), True, True)
    lo = np.maximum(xlo[:, None], ylo[rep][None, :])
    hi = np.minimum(xhi[:, None], yhi[rep][None, :])
    jaws = np.maximum(hi - lo, 0.0)
    if not has_mlc:
        return jaws + leaves.jaw_transmission * (1.0 - jaws), cols
    llo, lhi = _leaf_bounds(x, a, b, 5.0 * leaves.dlg)
    c = g.row_class[rep]
    for column in (g.class_pair[c], g.class_neighbour[c]):
        np.maximum(lo, llo[:, column], out=lo)
        np.minimum(hi, lhi[:, column], out=hi)
    both = np.maximum(hi - lo, 0.0)
    return both + leaves.leaf_transmission * (jaws - both) + leaves.jaw_transmission * (1.0 - jaws), cols


def _mean_angle(angles: Sequence[float], weights: Sequence[float]) -> float:
    t = np.deg2rad(np.asarray(angles, dtype=float))
    w = np.asarray(weights, dtype=float)
    return float(np.rad2deg(np.arctan2(np.dot(w, np.sin(t)), np.dot(w, np.cos(t)))) % 360.0)


def _arc_span(a: float, b: float) -> float:
    return float(abs((b - a + 180.0) % 360.0 - 180.0))


def _segment_groups(beam: Beam, arc_step: float | None) -> list[list[int]]:
    """Segments (index k: control point k to k + 1) grouped into gantry samples."""
    cps = beam.control_points
    segments = [k for k in range(len(cps) - 1) if cps[k + 1].meterset > cps[k].meterset]
    if not beam.is_arc:
        return [segments] if segments else []
    groups: list[list[int]] = []
    for k in segments:
        start = cps[groups[-1][0]].gantry if groups else None
        fits = (
            start is not None
            and arc_step is not None
            and _arc_span(start, cps[k + 1].gantry) <= arc_step + 1e-9
            and groups[-1][-1] == k - 1
        )
        if fits:
            groups[-1].append(k)
        else:
            groups.append([k])
    return groups


def _group_fluence(g: _Grid, beam: Beam, group: Sequence[int], leaves: LeafModel, has_mlc: bool) -> NDArray[Any]:
    """The MU-weighted fluence of the segments ``group`` at every sample point.  Runs of
    segments whose tables share their columns are summed on the table, and the table is
    spread over the y once per run."""
    cps = beam.control_points
    total = np.zeros((g.x.shape[0], g.y.shape[1]))
    run: NDArray[np.float64] | None = None
    run_cols: NDArray[np.intp] | None = None
    for k in group:
        f, cols = _segment(g, cps[k], cps[k + 1], leaves, has_mlc)
        f *= beam.mu * (cps[k + 1].meterset - cps[k].meterset)
        if run is not None and cols is not None and run_cols is not None and np.array_equal(cols, run_cols):
            run += f
            continue
        if run is not None:
            total += run if run_cols is None else run[:, run_cols]
        run, run_cols = f, cols
    if run is not None:
        total += run if run_cols is None else run[:, run_cols]
    return total


def beam_fluence(
    beam: Beam,
    leaves: LeafModel,
    pixel: float = 0.25,
    supersample: int = 4,
    arc_step: float | None = None,
) -> list[FluenceMap]:
    """The fluence maps of one beam (one map, or one per gantry sample of an arc), in MU
    per fraction at full fluence (see the module's description)."""
    if not (np.isfinite(pixel) and pixel > 0):
        raise ValueError(f"pixel must be a positive size in cm, got {pixel!r}")
    if int(supersample) < 1:
        raise ValueError(f"supersample must be 1 or more, got {supersample!r}")
    if arc_step is not None and not (np.isfinite(arc_step) and arc_step > 0):
        raise ValueError(f"arc_step must be a positive angle in degrees, got {arc_step!r}")
    s = int(supersample)
    g = _grid(beam, 10.0 * float(pixel), s, leaves)
    cps = beam.control_points
    has_mlc = beam.leaf_boundaries_mm is not None
    maps = []
    for group in _segment_groups(beam, arc_step):
        total = _group_fluence(g, beam, group, leaves, has_mlc)
        mus = [beam.mu * (cps[k + 1].meterset - cps[k].meterset) for k in group]
        angles = [_mean_angle([cps[k].gantry, cps[k + 1].gantry], [1.0, 1.0]) for k in group]
        nx, ny = g.x_edges.size - 1, g.y_edges.size - 1
        first = cps[group[0]]
        maps.append(
            FluenceMap(
                beam=beam.number,
                nominal_energy_mv=beam.nominal_energy_mv,
                gantry=_mean_angle(angles, mus),
                collimator=first.collimator,
                couch=first.couch,
                isocenter_mm=first.isocenter_mm,
                sad=beam.sad,
                x_edges=g.x_edges / 10.0,
                y_edges=g.y_edges / 10.0,
                fluence=total.reshape(nx, s, ny, s).mean(axis=(1, 3)),
            )
        )
    return maps


def plan_fluence(
    plan: Plan,
    machine: Any = None,
    pixel: float = 0.25,
    supersample: int = 4,
    arc_step: float | None = None,
    tongue_groove: float = 0.0,
) -> list[FluenceMap]:
    """Fluence maps of every beam of ``plan`` with the collimator parameters of
    ``machine``'s beam model of each beam's energy (a :class:`tessul.machine.Machine`;
    None: the default machine).  Maps are per fraction."""
    from .machine import load_machine  # noqa: PLC0415

    mach = load_machine() if machine is None else machine
    maps: list[FluenceMap] = []
    for beam in plan.beams:
        model = LeafModel.of(mach.beam(beam.nominal_energy_mv), tongue_groove)
        maps.extend(beam_fluence(beam, model, pixel, supersample, arc_step))
    return maps


def map_beamlets(fmap: FluenceMap, patient_position: str, threshold: float = 0.0) -> tuple[Beamlets, NDArray[Any]]:
    """One beamlet per pixel of ``fmap`` holding more than ``threshold`` MU, placed in the
    patient (DICOM patient axes, cm) at the map's angles and isocentre; and their weights
    (MU at full fluence).  Beamlet ``grid`` entries are the pixel indices."""
    from .iec import beam_geometry  # noqa: PLC0415

    geo = beam_geometry(
        fmap.gantry, fmap.collimator, fmap.couch, tuple(fmap.isocenter_mm), patient_position or "HFS", fmap.sad
    )
    ii, jj = np.nonzero(fmap.fluence > threshold)
    dx, dy = np.diff(fmap.x_edges), np.diff(fmap.y_edges)
    u, v = fmap.x_edges[ii], fmap.y_edges[jj]
    corner = geo.isocenter[None, :] + u[:, None] * geo.x_axis[None, :] + v[:, None] * geo.y_axis[None, :]
    beamlets = Beamlets(
        i_beam=np.zeros(ii.size, dtype=np.int32),
        source=geo.source[None, :],
        corner=corner,
        side1=dx[ii][:, None] * geo.x_axis[None, :],
        side2=dy[jj][:, None] * geo.y_axis[None, :],
        grid=np.column_stack([ii, jj]),
    )
    return beamlets, np.asarray(fmap.fluence[ii, jj], dtype=np.float64)


def fluence_beamlets(
    maps: Sequence[FluenceMap], patient_position: str, scale: float = 1.0
) -> dict[float, tuple[Beamlets, NDArray[np.float64]]]:
    """The beamlets of all ``maps``, by nominal energy (MV): each map one source point, its
    pixels the beamlets, the weights MU at full fluence times ``scale`` (the number of
    fractions for the plan's total)."""
    parts: dict[float, list[tuple[Beamlets, NDArray[np.float64]]]] = {}
    for fmap in maps:
        b, w = map_beamlets(fmap, patient_position)
        if len(b):
            parts.setdefault(float(fmap.nominal_energy_mv), []).append((b, w))
    return {
        e: (Beamlets.concat([b for b, _ in p]), scale * np.concatenate([w for _, w in p])) for e, p in parts.items()
    }


__all__: Sequence[str] = [
    "FluenceMap",
    "LeafModel",
    "beam_fluence",
    "fluence_beamlets",
    "map_beamlets",
    "plan_fluence",
]
