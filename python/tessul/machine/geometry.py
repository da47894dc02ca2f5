"""The collimator-plane geometry of a beam model: beamlets carried to the plane where the field
edges form, their area seen from the source, and the openings seen from the extra-focal source."""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

from ..beams import Beamlets


def _unit_normals(beamlets: Beamlets) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Each beamlet's unit normal pointing away from its source, and the distance of its plane
    from the source along that normal."""
    n = np.cross(beamlets.side1, beamlets.side2)
    norm = np.linalg.norm(n, axis=1)
    if np.any(norm <= 0):
        raise ValueError("a beamlet has sides that span no area")
    n = n / norm[:, None]
    rel = beamlets.corner - beamlets.source[beamlets.i_beam]
    d = np.einsum("ij,ij->i", n, rel)
    n = n * np.sign(d)[:, None]
    d = np.abs(d)
    if np.any(d <= 0):
        raise ValueError("a beamlet's plane passes through its source point")
    return n, d


def seen_area(beamlets: Beamlets, distance: float) -> NDArray[np.float64]:
    """Each beamlet's area seen from its source (normal to the ray through its centre), carried
    to ``distance`` cm from the source by the inverse square."""
    ray = beamlets.centers - beamlets.source[beamlets.i_beam]
    r = np.linalg.norm(ray, axis=1)
    normal = np.cross(beamlets.side1, beamlets.side2)
    seen = np.abs(np.einsum("ij,ij->i", normal, ray)) / r
    return np.asarray(seen * (distance / r) ** 2)


def at_collimator(beamlets: Beamlets, distance: float) -> Beamlets:
    """The beamlets carried along their rays to the plane ``distance`` cm from their source
    (each parallelogram scaled about its source point): the same rays from the source point."""
    _, d = _unit_normals(beamlets)
    k = (float(distance) / d)[:, None]
    s = beamlets.source[beamlets.i_beam]
    return Beamlets(
        beamlets.i_beam,
        beamlets.source,
        s + k * (beamlets.corner - s),
        k * beamlets.side1,
        k * beamlets.side2,
        grid=beamlets.grid,
    )


def extra_focal_beamlets(beamlets: Beamlets, distance: float) -> Beamlets:
    """The same openings seen from points ``distance`` cm below each source along its beam's
    axis (the mean normal of the beam's beamlets)."""
    n, _ = _unit_normals(beamlets)
    sums, count = _per_beam_sums(beamlets, n)
    source = beamlets.source.copy()
    has = count > 0
    source[has] += float(distance) * sums[has] / np.linalg.norm(sums[has], axis=1)[:, None]
    return Beamlets(beamlets.i_beam, source, beamlets.corner, beamlets.side1, beamlets.side2, grid=beamlets.grid)


def beam_frames(beamlets: Beamlets) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """Per beam (row of ``source``): the unit axis (the mean normal of its beamlets) and the
    unit field x and y (the mean first side, made normal to the axis; y completes the frame)."""
    n, _ = _unit_normals(beamlets)
    axis = np.tile([0.0, 0.0, 1.0], (beamlets.n_beams, 1))
    ex = np.tile([1.0, 0.0, 0.0], (beamlets.n_beams, 1))
    normals, count = _per_beam_sums(beamlets, n)
    sides, _ = _per_beam_sums(beamlets, beamlets.side1)
    has = count > 0
    axis[has] = normals[has] / np.linalg.norm(normals[has], axis=1)[:, None]
    s1 = sides - np.einsum("ij,ij->i", sides, axis)[:, None] * axis
    norm = np.linalg.norm(s1, axis=1)
    ok = has & (norm > 0)
    ex[ok] = s1[ok] / norm[ok][:, None]
    return axis, ex, np.cross(axis, ex)


def _per_beam_sums(beamlets: Beamlets, values: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.int64]]:
    """The sum of a per-beamlet vector over each beam's beamlets, and each beam's beamlet count:
    one pass over the beamlets, however many beams (an arc has one beam per control point)."""
    sums = np.zeros((beamlets.n_beams, values.shape[1]))
    np.add.at(sums, beamlets.i_beam, values)
    return sums, np.bincount(beamlets.i_beam, minlength=beamlets.n_beams)


def off_axis_radius(beamlets: Beamlets, distance: float) -> NDArray[np.float64]:
    """Distance (cm) of each beamlet's centre from its beam's axis, carried along its ray to the
    plane ``distance`` cm from the source."""
    axis, _, _ = beam_frames(beamlets)
    v = beamlets.centers - beamlets.source[beamlets.i_beam]
    a = axis[beamlets.i_beam]
    along = np.einsum("ij,ij->i", v, a)
    perp = np.linalg.norm(v - along[:, None] * a, axis=1)
    return np.asarray(perp * float(distance) / along)


#: Nodes of the Gauss-Hermite rule that spreads an elongated focal spot along its long axis.
SPOT_NODES = 5


def spot_copies(
    beamlets: Beamlets, photons: NDArray[np.float64], extra_sigma: float, along_x: bool
) -> tuple[Beamlets, NDArray[np.float64]]:
    """The beamlets repeated with their source points shifted along field x (``along_x``) or y
    by the nodes of a Gauss-Hermite rule of standard deviation ``extra_sigma``, their photons
    shared by its weights: an isotropic Gaussian spot widened this way along one axis is the
    elongated spot of the target, to the rule's order."""
    nodes, weights = np.polynomial.hermite_e.hermegauss(SPOT_NODES)
    weights = weights / weights.sum()
    _, ex, ey = beam_frames(beamlets)
    shift = ex if along_x else ey
    nb, k = beamlets.n_beams, len(nodes)
    assert beamlets.grid is not None
    out = Beamlets(
        np.concatenate([beamlets.i_beam + c * nb for c in range(k)]),
        np.vstack([beamlets.source + node * extra_sigma * shift for node in nodes]),
        np.tile(beamlets.corner, (k, 1)),
        np.tile(beamlets.side1, (k, 1)),
        np.tile(beamlets.side2, (k, 1)),
        grid=np.tile(beamlets.grid, (k, 1)),
    )
    return out, np.concatenate([photons * w for w in weights])
