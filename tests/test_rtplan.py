"""RT Plan import and the fluence of the delivery, on small synthetic plans.

The fluence checks are exact consequences of the delivery: a leaf gap
sweeping at constant speed opens each point for gap / travel of the
meterset, a step-and-shoot beam is the sum of its segments, an arc is the
sum of static beams at its control points' gantry angles.
"""

import numpy as np
import pytest

pytest.importorskip("pydicom")
pytestmark = pytest.mark.fast

from _synthetic_plan import write_plan  # noqa: E402
from tessul.dicom import read_rt_plan  # noqa: E402
from tessul.fluence import LeafModel, beam_fluence, fluence_beamlets  # noqa: E402

IDEAL = LeafModel(leaf_transmission=0.0, dlg=0.0, jaw_transmission=0.0)
OPEN = {"jx": (-50, 50), "jy": (-50, 50)}


def static(x1=-20.0, x2=20.0, gantry=0.0, **more):
    first = {"w": 0.0, "gantry": gantry, "x1": x1, "x2": x2, **OPEN}
    return {"points": [first, {"w": 1.0}], "type": "STATIC", **more}


def sliding_window(gap=20.0, start=-60.0, travel=100.0):
    """Every leaf pair: a ``gap`` mm opening whose x1 leaf runs from ``start`` over ``travel`` mm."""
    return {
        "points": [
            {"w": 0.0, "x1": start, "x2": start + gap, **OPEN},
            {"w": 1.0, "x1": start + travel, "x2": start + travel + gap},
        ]
    }


def step_and_shoot():
    return {
        "points": [
            {"w": 0.0, "x1": -20.0, "x2": 0.0, **OPEN},
            {"w": 0.5},
            {"w": 0.5, "x1": 0.0, "x2": 30.0},
            {"w": 1.0},
        ]
    }


def arc(angles=(0.0, 10.0, 20.0, 30.0)):
    n = len(angles) - 1
    pts = [{"w": 0.0, "gantry": angles[0], "x1": -20.0, "x2": 20.0, **OPEN}]
    pts += [{"w": (k + 1) / n, "gantry": a} for k, a in enumerate(angles[1:])]
    return {"points": pts}


def one_beam(tmp_path, spec, **plan):
    return read_rt_plan(write_plan(tmp_path / "plan.dcm", [spec], **plan)).beams[0]


def value_at(fmap, x_cm, y_cm):
    i = np.searchsorted(fmap.x_edges, x_cm, side="right") - 1
    j = np.searchsorted(fmap.y_edges, y_cm, side="right") - 1
    return fmap.fluence[i, j]


@pytest.mark.parametrize(
    ("spec", "delivery"),
    [(static(), "static"), (step_and_shoot(), "step-and-shoot"), (sliding_window(), "dynamic"), (arc(), "arc")],
)
def test_the_plan_is_read_with_every_control_point_complete(tmp_path, spec, delivery):
    plan = read_rt_plan(write_plan(tmp_path / "p.dcm", [spec], mu=120.0, fractions=5, iso=(10.0, -20.0, 30.0)))
    assert (plan.fractions, plan.patient_position, plan.total_mu) == (5, "HFS", 600.0)
    beam = plan.beams[0]
    assert (beam.delivery, beam.mu, beam.sad, beam.nominal_energy_mv) == (delivery, 120.0, 100.0, 6.0)
    assert beam.leaf_boundaries_mm is not None and beam.leaf_boundaries_mm.size == 11
    for cp in beam.control_points:  # later points carry the state of the first forward
        assert cp.jaw_x == (-50.0, 50.0) and cp.leaves is not None and cp.leaves.shape == (2, 10)
        assert np.allclose(cp.isocenter_mm, [10.0, -20.0, 30.0])
    assert beam.control_points[-1].meterset == 1.0


@pytest.mark.parametrize(
    ("change", "named"),
    [
        ({"radiation": "ELECTRON"}, "radiation type ELECTRON"),
        ({"NumberOfWedges": 1}, "1 wedges"),
        ({"NumberOfCompensators": 1}, "compensators"),
        ({"NumberOfBoli": 1}, "boluses"),
        ({"NumberOfBlocks": 2}, "2 blocks"),
        ({"mlc_type": "MLCY"}, "MLCY"),
    ],
)
def test_what_cannot_be_delivered_is_refused_naming_the_beam(tmp_path, change, named):
    path = write_plan(tmp_path / "p.dcm", [static(), static(name="BOOST", **change)])
    with pytest.raises(ValueError, match=rf"beam 2 \(BOOST\).*{named}"):
        read_rt_plan(path)


@pytest.mark.parametrize(("transmission", "dlg_cm"), [(0.0, 0.0), (0.015, 0.0), (0.0, 0.15), (0.02, 0.2)], ids=str)
def test_a_sliding_window_delivers_the_open_fluence_times_gap_over_travel(tmp_path, transmission, dlg_cm):
    """A 2 cm gap sweeping 10 cm at constant speed: every point it fully crosses is open for
    (gap + DLG) / 10 of the meterset and under a leaf the rest of it."""
    beam = one_beam(tmp_path, sliding_window(gap=20.0, start=-60.0, travel=100.0), mu=100.0)
    (fmap,) = beam_fluence(beam, LeafModel(transmission, dlg_cm, 0.0), pixel=0.25)
    open_share = (2.0 + dlg_cm) / 10.0
    expected = 100.0 * (open_share + transmission * (1.0 - open_share))
    centre = fmap.fluence[(np.abs(fmap.x_edges[:-1] + 0.125) < 3.5), :]
    assert np.allclose(centre, expected, rtol=1e-9)


@pytest.mark.parametrize("supersample", [1, 4, 8])
def test_a_static_mlc_field_is_as_wide_as_its_leaves_plus_the_dlg(tmp_path, supersample):
    """Each pixel is the mean of supersample^2 points, so an edge off the points' lattice lands
    within half a point spacing of where it is."""
    beam = one_beam(tmp_path, static(x1=-20.0, x2=20.0), mu=50.0)
    (fmap,) = beam_fluence(beam, LeafModel(0.0, 0.2, 0.0), pixel=0.25, supersample=supersample)
    width_cm = fmap.fluence.sum(axis=0) * 0.25 / 50.0  # integral across each row, in cm
    assert np.allclose(width_cm, 4.2, atol=0.25 / supersample + 1e-9)


def test_leaves_inside_the_jaws_let_their_transmission_through(tmp_path):
    beam = one_beam(tmp_path, static(x1=-20.0, x2=20.0), mu=100.0)  # jaws at -50 and 50 mm
    (fmap,) = beam_fluence(beam, LeafModel(0.015, 0.0, 0.005), pixel=0.5)
    assert (fmap.x_edges[0], fmap.x_edges[-1]) == (-5.0, 5.0)
    assert value_at(fmap, -4.2, 0.3) == pytest.approx(1.5)
    assert value_at(fmap, 0.0, 0.3) == pytest.approx(100.0)


def test_step_and_shoot_is_the_sum_of_its_segments(tmp_path):
    beam = one_beam(tmp_path, step_and_shoot(), mu=100.0)
    (fmap,) = beam_fluence(beam, IDEAL, pixel=0.5)
    assert value_at(fmap, -1.2, 0.3) == pytest.approx(50.0)  # first segment only
    assert value_at(fmap, 1.7, -2.2) == pytest.approx(50.0)  # second segment only
    assert fmap.fluence.sum(axis=0) * 0.5 == pytest.approx(50.0 * 2.0 + 50.0 * 3.0)  # MU cm per row


def test_tongue_and_groove_shades_the_band_between_pairs_open_at_different_times(tmp_path):
    """Pair 5 (y 0..10 mm) is open in the first half, pair 6 (10..20 mm) in the second: with a
    1 mm tongue-and-groove band the 0.5 mm either side of their boundary never sees both open."""
    only5 = np.where(np.arange(10) == 5, -20.0, 20.0)  # x1 of every pair; x2 = 20: the others shut
    only6 = np.where(np.arange(10) == 6, -20.0, 20.0)
    spec = {
        "points": [
            {"w": 0.0, "x1": only5, "x2": 20.0, **OPEN},
            {"w": 0.5},
            {"w": 0.5, "x1": only6, "x2": 20.0},
            {"w": 1.0},
        ]
    }
    beam = one_beam(tmp_path, spec, mu=100.0)
    plain = beam_fluence(beam, IDEAL, pixel=0.05)[0]
    shaded = beam_fluence(beam, LeafModel(0.0, 0.0, 0.0, tongue_groove=0.1), pixel=0.05)[0]
    for fmap, band in ((plain, 50.0), (shaded, 0.0)):
        assert value_at(fmap, 0.0, 0.5) == pytest.approx(50.0)  # pair 5's middle, open half the time
        assert value_at(fmap, 0.0, 1.5) == pytest.approx(50.0)
        assert value_at(fmap, 0.0, 0.98) == pytest.approx(band)
        assert value_at(fmap, 0.0, 1.02) == pytest.approx(band)


def test_an_arc_is_the_sum_of_static_beams_at_its_gantry_samples(tmp_path):
    angles = (350.0, 0.0, 10.0, 20.0)
    beam = one_beam(tmp_path, arc(angles), mu=90.0)
    maps = beam_fluence(beam, IDEAL, pixel=0.5)
    assert [round(m.gantry, 9) % 360 for m in maps] == [355.0, 5.0, 15.0]
    statics = []
    for m in maps:
        s = one_beam(tmp_path, static(gantry=0.0), mu=30.0)
        for cp in s.control_points:
            cp.gantry = m.gantry
        statics += beam_fluence(s, IDEAL, pixel=0.5)
    for a, s in zip(maps, statics, strict=True):
        assert np.allclose(a.fluence, s.fluence) and a.gantry == pytest.approx(s.gantry)
    arc_beamlets = fluence_beamlets(maps, "HFS")[6.0]
    static_beamlets = fluence_beamlets(statics, "HFS")[6.0]
    for name in ("source", "corner", "side1", "side2"):
        assert np.allclose(getattr(arc_beamlets[0], name), getattr(static_beamlets[0], name))
    assert np.allclose(arc_beamlets[1], static_beamlets[1])
    merged = beam_fluence(beam, IDEAL, pixel=0.5, arc_step=20.0)
    assert [round(m.gantry, 6) % 360 for m in merged] == [0.0, 15.0]  # 350..10 merged, then 10..20
    assert np.allclose(sum(m.fluence for m in merged), sum(m.fluence for m in maps))


def test_beamlets_follow_the_gantry_and_carry_the_fractions(tmp_path):
    """At gantry 90 on a supine head-first patient the beam comes from the patient's left (+x)."""
    beam = one_beam(tmp_path, static(gantry=90.0), mu=100.0)
    (fmap,) = beam_fluence(beam, IDEAL, pixel=1.0)
    beamlets, weights = fluence_beamlets([fmap], "HFS", scale=3.0)[6.0]
    assert np.allclose(beamlets.source[0], [100.0, 0.0, 0.0])
    assert np.allclose(beamlets.corner[:, 0], 0.0)  # the isocentre plane is x = 0
    assert weights.max() == pytest.approx(300.0)
    assert weights.sum() == pytest.approx(300.0 * 4 * 10)  # 4 x 10 cm open, 1 cm beamlets
