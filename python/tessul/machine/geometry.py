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
    source = beamlets.source.copy()
    for b in range(beamlets.n_beams):
        sel = beamlets.i_beam == b
        if np.any(sel):
            axis = n[sel].mean(axis=0)
            source[b] += float(distance) * axis / np.linalg.norm(axis)
    return Beamlets(beamlets.i_beam, source, beamlets.corner, beamlets.side1, beamlets.side2, grid=beamlets.grid)
