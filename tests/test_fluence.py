"""The fluence maps and their beamlets against a plain point-by-point computation.

The maps are computed on tables (the x jaws per x, the y jaws per y, the
leaves per x and leaf pair) spread over the sample points; here every sample
point of a small plan is worked out on its own, segment by segment, from the
definition: the open time of a point is the intersection of the times during
which it lies inside each moving jaw and leaf tip, each an interval because
every edge moves linearly in meterset.
"""

import numpy as np
import pytest

pytest.importorskip("pydicom")
pytestmark = pytest.mark.fast

from _synthetic_plan import BOUNDARIES, write_plan  # noqa: E402
from tessul.beams import Beamlets  # noqa: E402
from tessul.dicom import read_rt_plan  # noqa: E402
from tessul.fluence import LeafModel, beam_fluence, fluence_beamlets, map_beamlets  # noqa: E402


def _open_times(c0, c1):
    """The t in [0, 1] with c0 + c1 t > 0, as (lo, hi)."""
    if c1 == 0:
        return (0.0, 1.0) if c0 > 0 else (1.0, 0.0)
    root = min(max(-c0 / c1, 0.0), 1.0)
    return (root, 1.0) if c1 > 0 else (0.0, root)


def _inside(lo_edge, hi_edge, u):
    """Open-time conditions of u lying above the edge lo_edge = (a, b) and below hi_edge."""
    return [(u - lo_edge[0], -(lo_edge[1] - lo_edge[0])), (hi_edge[0] - u, hi_edge[1] - hi_edge[0])]


def _length(conditions):
    spans = [_open_times(c0, c1) for c0, c1 in conditions]
    return max(min(h for _, h in spans) - max(lo for lo, _ in spans), 0.0)


def point_fraction(a, b, x, y, model, has_mlc):
    """The share of the open fluence the point (x, y) mm receives over the segment a -> b."""
    jaws = _inside((a.jaw_x[0], b.jaw_x[0]), (a.jaw_x[1], b.jaw_x[1]), x)
    jaws += _inside((a.jaw_y[0], b.jaw_y[0]), (a.jaw_y[1], b.jaw_y[1]), y)
    j = _length(jaws)
    if not has_mlc:
        return j + model.jaw_transmission * (1.0 - j)
    bounds = BOUNDARIES
    pairs = [p for p in range(len(bounds) - 1) if bounds[p] <= y < bounds[p + 1]]
    if not pairs:
        o = 0.0
    else:
        p = pairs[0]
        band = 5.0 * model.tongue_groove  # half the band, mm
        if y - bounds[p] < band and p > 0:
            pairs.append(p - 1)
        if bounds[p + 1] - y < band and p < len(bounds) - 2:
            pairs.append(p + 1)
        half = 5.0 * model.dlg
        leaves = list(jaws)
        for q in pairs:
            x1 = (a.leaves[0, q] - half, b.leaves[0, q] - half)
            x2 = (a.leaves[1, q] + half, b.leaves[1, q] + half)
            leaves += _inside(x1, x2, x)
        o = _length(leaves)
    return o + model.leaf_transmission * (j - o) + model.jaw_transmission * (1.0 - j)


def reference_map(beam, fmap, segments, model, s):
    """The map ``fmap`` of ``segments`` of ``beam`` worked out point by point."""
    cps = beam.control_points
    has_mlc = beam.leaf_boundaries_mm is not None
    out = np.zeros_like(fmap.fluence)
    for i in range(out.shape[0]):
        for j in range(out.shape[1]):
            dx, dy = 10.0 * (fmap.x_edges[i + 1] - fmap.x_edges[i]), 10.0 * (fmap.y_edges[j + 1] - fmap.y_edges[j])
            for si in range(s):
                for sj in range(s):
                    x = 10.0 * fmap.x_edges[i] + dx * (si + 0.5) / s
                    y = 10.0 * fmap.y_edges[j] + dy * (sj + 0.5) / s
                    for k in segments:
                        mu = beam.mu * (cps[k + 1].meterset - cps[k].meterset)
                        out[i, j] += mu * point_fraction(cps[k], cps[k + 1], x, y, model, has_mlc)
    return out / (s * s)


def moving_plan():
    """An arc whose leaves sweep while the y jaws close in one interval and rest in the others."""
    jx, jy = (-45.0, 38.0), (-33.0, 41.0)
    return {
        "points": [
            {
                "w": 0.0,
                "gantry": 0.0,
                "x1": [-30, -25, -20, -5, -12, -40, -8, -3, -17, -22],
                "x2": 25.0,
                "jx": jx,
                "jy": jy,
            },
            {"w": 0.3, "gantry": 8.0, "x1": -10.0, "x2": [30, 12, 5, 35, 20, 20, 33, 14, 8, 27]},
            {"w": 0.5, "gantry": 16.0, "x1": 0.0, "x2": 40.0, "jy": (-12.0, 30.0)},
            {"w": 1.0, "gantry": 24.0, "x1": [-2, 3, 9, -7, 0, 11, -4, 6, 2, -1], "x2": 44.0},
        ],
    }


@pytest.mark.parametrize(
    ("model", "mlc", "arc_step"),
    [
        (LeafModel(0.02, 0.2, 0.01), True, None),
        (LeafModel(0.015, 0.15, 0.005, tongue_groove=0.3), True, 16.0),  # two intervals merged in one map
        (LeafModel(0.015, 0.15, 0.005), False, 30.0),  # jaws only, every interval in one map
    ],
)
def test_the_maps_equal_the_fluence_worked_out_point_by_point(tmp_path, model, mlc, arc_step):
    spec = moving_plan()
    if not mlc:
        spec = {"mlc": False, "points": [{k: v for k, v in p.items() if k[0] != "x"} for p in spec["points"]]}
    beam = read_rt_plan(write_plan(tmp_path / "plan.dcm", [spec], mu=80.0)).beams[0]
    maps = beam_fluence(beam, model, pixel=0.4, supersample=2, arc_step=arc_step)
    groups = {None: [[0], [1], [2]], 16.0: [[0, 1], [2]], 30.0: [[0, 1, 2]]}[arc_step]
    assert len(maps) == len(groups)
    for fmap, segments in zip(maps, groups, strict=True):
        expected = reference_map(beam, fmap, segments, model, 2)
        np.testing.assert_allclose(fmap.fluence, expected, rtol=1e-12, atol=1e-12)


def test_the_beamlets_of_many_maps_are_those_of_each_map_in_turn(tmp_path):
    spec = moving_plan()
    beam = read_rt_plan(write_plan(tmp_path / "plan.dcm", [spec], mu=80.0)).beams[0]
    maps = beam_fluence(beam, LeafModel(), pixel=0.5)
    maps[1].nominal_energy_mv = 10.0
    out = fluence_beamlets(maps, "HFS", scale=2.0)
    for energy, picked in ((6.0, [maps[0], maps[2]]), (10.0, [maps[1]])):
        beamlets, weights = out[energy]
        one = [map_beamlets(m, "HFS") for m in picked]
        start = 0
        for beam_index, (b, w) in enumerate(one):
            rows = slice(start, start + len(b))
            assert np.all(beamlets.i_beam[rows] == beam_index)
            np.testing.assert_array_equal(beamlets.source[beam_index], b.source[0])
            for name in ("corner", "side1", "side2", "grid"):
                np.testing.assert_array_equal(getattr(beamlets, name)[rows], getattr(b, name))
            np.testing.assert_array_equal(weights[rows], 2.0 * w)
            start += len(b)
        assert start == len(beamlets)
    assert len(Beamlets.concat([])) == 0
