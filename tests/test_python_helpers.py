"""The pure-Python helpers: phantoms, beams, sparse matrices, progress."""

import numpy as np
import pytest

from tessul.beams import Beamlets, beam_axes, rectangular_field
from tessul.calc import dij_matrix, histogram
from tessul.phantom import CTCalibration, VoxelPhantom, box_phantom, from_ct
from tessul.progress import Progress

pytestmark = pytest.mark.fast


def test_box_phantom_layout_and_slabs():
    p = box_phantom(size=(4, 6, 10), voxel=(1, 2, 0.5))
    assert p.shape == (4, 3, 20)
    assert p.density.flags.f_contiguous and p.material.dtype == np.int32
    assert p.z_bounds[0] == 0 and p.z_bounds[-1] == 10 and p.x_bounds[0] == -2
    p.add_slab(2.0, 4.0, "LUNG", 0.26).add_slab(6.0, 7.0, "CORTICAL_BONE")
    assert p.materials == ["WATER", "LUNG", "CORTICAL_BONE"]
    cz = p.centers[2]
    assert np.all(p.material[:, :, (cz > 2) & (cz < 4)] == 2)
    assert np.all(p.density[:, :, (cz > 2) & (cz < 4)] == 0.26)
    assert np.all(p.material[:, :, (cz > 6) & (cz < 7)] == 3)
    # Densities are explicit: nominal where none was given (calc_dij drops density 0).
    assert np.all(p.density[:, :, (cz > 6) & (cz < 7)] == 1.85) and np.all(p.density[:, :, cz > 7] == 1.0)
    # The flat engine order is column-major: element 1 is voxel (1, 0, 0).
    flat = np.arange(p.n_voxels, dtype=float)
    assert p.cube(flat)[1, 0, 0] == 1 and p.cube(flat)[0, 1, 0] == p.shape[0]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"size": 10, "voxel": 3}, "whole number"),
        ({"size": -1}, "size must be positive"),
        ({"voxel": float("nan")}, "voxel must be positive"),
        ({"density": -1.0}, "density must be finite"),
    ],
)
def test_box_phantom_rejects_bad_arguments(kwargs, message):
    with pytest.raises(ValueError, match=message):
        box_phantom(**kwargs)


def test_phantom_rejects_inconsistent_arrays_and_tenth_medium():
    with pytest.raises(ValueError, match="strictly ascending"):
        VoxelPhantom(np.zeros((2, 1, 1)), np.ones((2, 1, 1)), [0, 2, 1], [0, 1], [0, 1], ["WATER"])
    p = box_phantom(size=(10, 1, 1), voxel=1)
    for k in range(8):
        p.add_box((k - 5, -1, -1), (k - 4, 1, 2), f"M{k}", density=1.0)
    with pytest.raises(ValueError, match="at most 9 media"):
        p.add_box((4, -1, -1), (5, 1, 2), "ONE_TOO_MANY", density=1.0)
    with pytest.raises(ValueError, match="give its density"):
        box_phantom(material="UNOBTAINIUM")


def test_from_ct_calibration_and_compact_media():
    hu = np.array([-1000.0, -700.0, 0.0, 1500.0]).reshape(4, 1, 1)
    p = from_ct(hu, spacing=(0.2, 0.2, 0.3), origin=(1, 2, 3))
    assert p.materials == ["AIR", "LUNG", "WATER", "CORTICAL_BONE"]
    assert list(p.material.ravel()) == [1, 2, 3, 4]
    assert p.density.ravel()[2] == pytest.approx(1.0)
    assert p.x_bounds[0] == 1 and p.z_bounds[-1] == pytest.approx(3.3)
    only_water = from_ct(np.zeros((2, 2, 2)), (1, 1, 1))
    assert only_water.materials == ["WATER"] and np.all(only_water.material == 1)
    with pytest.raises(ValueError, match="ascend"):
        CTCalibration(hu=[0, -1], density=[1, 1], media=[(np.inf, "WATER")])


@pytest.mark.parametrize("gantry", [0.0, 90.0, 217.0])
def test_rectangular_field_tiles_the_field_at_the_isocentre(gantry):
    iso = np.array([1.0, -2.0, 12.0])
    b = rectangular_field(field_size=(4, 6), beamlet_size=(1, 2), gantry_angle=gantry, sad=100, isocenter=iso)
    d, ex, ey = beam_axes(gantry)
    assert len(b) == 4 * 3 and b.source.flags.f_contiguous
    assert np.allclose(b.source[0], iso - 100 * d)
    assert np.allclose(b.centers.mean(axis=0), iso)
    # Every beamlet lies in the isocentre plane and the areas add up to the field's.
    assert np.allclose((b.corner - iso) @ d, 0)
    area = np.linalg.norm(np.cross(b.side1, b.side2), axis=1).sum()
    assert area == pytest.approx(24.0)
    assert np.allclose(b.side1 @ ey, 0) and np.allclose(b.side2 @ ex, 0)


def test_beamlets_checks_and_concatenation():
    b = rectangular_field(2, 1)
    both = b + rectangular_field(2, 1, gantry_angle=90)
    assert len(both) == 8 and list(np.unique(both.i_beam)) == [0, 1]
    with pytest.raises(ValueError, match="one row per beamlet"):
        Beamlets([0, 0], b.source, b.corner[:1], b.side1[:2], b.side2[:2])
    with pytest.raises(ValueError, match="i_beam entries"):
        Beamlets([1], b.source, b.corner[:1], b.side1[:1], b.side2[:1])


def test_dij_matrix_keeps_shape_of_empty_and_missing_columns():
    m = dij_matrix([1.0, 2.0, 3.0], [0, 4, 2], [0, 2, 2, 3], n_voxels=5, n_columns=4)
    assert m.shape == (5, 4)
    dense = m.toarray()
    assert dense[4, 0] == 2 and dense[:, 1].sum() == 0 and dense[2, 2] == 3 and dense[:, 3].sum() == 0
    with pytest.raises(ValueError, match="below"):
        dij_matrix([], [], [0, 0, 0], 5, n_columns=1)


def test_histogram_spectrum_checks():
    s = histogram([1, 2, 3], [1, 0, 2], e_min=0.5)
    assert s["mode"] == 0 and s["e_min"] == 0.5
    for edges, counts in (([1, 1], [1, 1]), ([1, 2], [-1, 2]), ([1, 2], [0, 0]), ([0.2], [1])):
        with pytest.raises(ValueError):
            histogram(edges, counts, e_min=0.5)


def test_progress_adaptor_stops_and_closes():
    bar = Progress("t", stop_after=0.5, disable=True)
    with bar:
        assert bar(0.25) is True
        assert bar(0.5) is False
    assert bar.last == 0.5 and bar._bar is None


def test_radial_and_phsp_wrappers_reach_the_engine(tmp_path, pencil):
    from tessul.calc import forward_phsp, mono, radial
    from tessul.phsp import write_phsp

    pencil["ssd"] = 100.0
    r = radial(np.linspace(0, 5, 6), np.linspace(0, 10, 11), pencil, mono(6.0), n_histories=400, n_batches=2)
    assert r.dose.shape == (5, 10) and r.histories == 400 and r.dose[0].sum() > 0
    # Ring index runs fastest in the engine's arrays: ring 0 of every slab holds the pencil's dose.
    assert np.all(r.dose[0] >= r.dose[-1])
    n = 200
    path = tmp_path / "beam"
    write_phsp(
        path,
        type=np.ones(n, int),
        energy=np.full(n, 2.0),
        x=np.zeros(n),
        y=np.zeros(n),
        z=np.full(n, -1.0),
        u=np.zeros(n),
        v=np.zeros(n),
        w=np.ones(n),
        weight=np.ones(n),
        new_history=np.ones(n, bool),
    )
    p = box_phantom(size=4, voxel=1.0)
    f = forward_phsp(p, str(path), n_histories=n, n_batches=2)
    assert f.dose.shape == (4, 4, 4) and f.extra["entered"] == n and f.dose.sum() > 0


def test_radial_accepts_a_default_medium_in_any_case(pencil):
    """The cylinder's medium is spelled as the phantoms spell it: "water" is WATER,
    the same histories give the same dose, and an unknown name is refused by name."""
    from tessul.calc import mono, radial

    args = ([0.0, 1.0, 2.0], [0.0, 1.0, 2.0], pencil, mono(1.0))
    lower = radial(*args, material=" water", n_histories=200, n_batches=2)
    upper = radial(*args, material="WATER", n_histories=200, n_batches=2)
    assert lower.geometry["material"] == "WATER" and lower.geometry["density"] == pytest.approx(1.0)
    # Same histories; with two threads only the order of the atomic additions
    # into a ring may differ (last bits).
    np.testing.assert_allclose(lower.dose, upper.dose, rtol=1e-12, atol=0)
    with pytest.raises(ValueError, match="'bone' is not a default medium"):
        radial(*args, material="bone", n_histories=200, n_batches=2)
