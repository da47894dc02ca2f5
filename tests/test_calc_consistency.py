"""Physics consistency across the calculations: the same particles scored by
different drivers, or weighted in different ways, must give the same dose within
statistics."""

import numpy as np
import pytest

_tessul = pytest.importorskip("_tessul")
defaults = pytest.importorskip("tessul.defaults")

from conftest import calc_forward, calc_items  # noqa: E402
from tessul.phantom import box_phantom  # noqa: E402


@pytest.fixture(scope="module")
def items():
    return calc_items("97 31")


def beamlet_args(corners, source, side):
    n = len(corners)
    return {
        "i_beam": np.zeros(n, dtype=np.int32),
        "source": np.asfortranarray(np.asarray(source, dtype=float).reshape(1, 3)),
        "corner": np.asfortranarray(np.asarray(corners, dtype=float)),
        "side1": np.asfortranarray(np.tile([side, 0.0, 0.0], (n, 1))),
        "side2": np.asfortranarray(np.tile([0.0, side, 0.0], (n, 1))),
    }


def forward(
    phantom,
    items,
    beams,
    weights,
    n_histories,
    n_batches=10,
    collimator=None,
    output_dose=True,
    spectrum=None,
    charge=0,
):
    return calc_forward(
        phantom.args(),
        beams,
        weights,
        items,
        spectrum or {"mono_energy": 1.25},
        n_histories=n_histories,
        n_batches=n_batches,
        output_dose=output_dose,
        charge=charge,
        collimator=collimator,
    )


def region_sum(dose, unc, mask):
    """Sum of the doses in `mask` and a conservative standard error of it (voxel
    errors added linearly, as voxels share histories)."""
    return dose[mask].sum(), (dose[mask] * unc[mask]).sum()


# Density 0 stands for the medium's own density in every calculation (the
# matrix's columns were once empty for it).
@pytest.mark.parametrize("density", [1.0, 0.0])
def test_forward_equals_weighted_sum_of_dij_columns(items, density):
    # 4 MeV electrons: a beamlet deposits most of its energy in a few voxels,
    # which keeps the voxel uncertainties near 2.5 % at small cost.
    phantom = box_phantom(size=(6, 6, 4), voxel=(1.0, 1.0, 0.5), density=density)
    beams = beamlet_args([[-1.5, -0.5, 0.0], [-0.5, -0.5, 0.0], [0.5, -0.5, 0.0]], (0, 0, -100.0), 1.0)
    weights = np.array([1.0, 3.0, 2.0])
    spectrum = {"mono_energy": 4.0}
    n = 2000
    dij_opts = {
        "n_histories": n,
        "n_batches": 4,
        "charge": -1,
        "rel_dose_threshold": 0.0,
        "gaussian_source": False,
        "source_width": 0.0,
        "want_variance": True,
    }
    values, rows, indptr, variances, columns = _tessul.calc_dij(
        **phantom.args(),
        **beams,
        options=dij_opts,
        input_items=items,
        spectrum=spectrum,
        progress=None,
        verbosity=0,
    )
    assert columns == 3
    expected = np.zeros(phantom.n_voxels)
    expected_var = np.zeros(phantom.n_voxels)
    for j in range(3):
        s = slice(indptr[j], indptr[j + 1])
        expected[rows[s]] += weights[j] * values[s]
        expected_var[rows[s]] += weights[j] ** 2 * variances[s]
    dose, unc, completed = forward(phantom, items, beams, weights, 3 * n, spectrum=spectrum, charge=-1)[:3]
    assert completed
    mask = expected > 0.3 * expected.max()
    assert mask.sum() > 10
    assert dose[mask].sum() / expected[mask].sum() == pytest.approx(1.0, abs=0.02)
    # voxel by voxel, in the well-scored core
    z = (dose[mask] - expected[mask]) / np.hypot(dose[mask] * unc[mask], np.sqrt(expected_var[mask]))
    assert np.mean(np.abs(z) < 3) > 0.9
    assert abs(np.mean(z)) < 1.0


def test_collimator_of_half_transmission_halves_the_dose(items):
    phantom = box_phantom(size=(6, 6, 4), voxel=(1.0, 1.0, 0.5))
    beams = beamlet_args([[-1.0, -1.0, 0.0]], (0, 0, -100.0), 2.0)
    electrons = {"spectrum": {"mono_energy": 4.0}, "charge": -1}
    half = {
        "transmission": np.full((1, 1), 0.5),
        "z": -50.0,
        "x0": -5.0,
        "y0": -5.0,
        "dx": 10.0,
        "dy": 10.0,
        "outside": 0.5,
        "roulette": False,
    }
    n = 4000
    open_ = forward(phantom, items, beams, [1.0], n, **electrons)
    scaled = forward(phantom, items, beams, [1.0], n, collimator=half, **electrons)
    # Without roulette the histories are the same and only the weight halves.
    np.testing.assert_allclose(scaled[0], 0.5 * open_[0], rtol=1e-10, atol=0)
    assert scaled[8] == 0
    played = forward(phantom, items, beams, [1.0], n, collimator=dict(half, roulette=True), **electrons)
    # With roulette about half the histories are stopped and the rest keep weight 1.
    assert abs(played[8] - n / 2) < 4 * np.sqrt(n / 4)
    mask = open_[0] > 0.3 * open_[0].max()
    a, da = region_sum(open_[0], open_[1], mask)
    b, db = region_sum(played[0], played[1], mask)
    assert abs(b - 0.5 * a) < 4 * np.hypot(db, 0.5 * da)


def test_radial_pencil_matches_a_narrow_forward_beam(items, pencil):
    # 2 MeV electrons along the axis: energy per history in each depth slab,
    # summed over the rings of the cylinder and over the x-y plane of the box.
    spectrum = {"mono_energy": 2.0}
    z_bounds = np.linspace(0.0, 1.6, 17)
    n = 6000
    source = pencil
    options = {"charge": -1, "n_histories": n, "n_batches": 10, "output_dose": False}
    rdose, runc, completed, histories, entered = _tessul.calc_radial(
        np.linspace(0.0, 4.0, 21), z_bounds, "WATER", 1.0, source, options, items, spectrum, None, None, 0
    )[:5]
    assert completed and entered == histories == n
    radial_depth = rdose.reshape(16, 20).sum(axis=1)
    radial_err = (rdose * runc).reshape(16, 20).sum(axis=1)

    phantom = box_phantom(size=(8.0, 8.0, 1.6), voxel=(0.5, 0.5, 0.1), density=1.0)
    w = 1e-4  # a beamlet of 1 um on the side, seen from far away: a parallel pencil on the axis
    beams = beamlet_args([[-w / 2, -w / 2, 0.0]], (0, 0, -1.0e5), w)
    fdose, func = forward(phantom, items, beams, [1.0], n, output_dose=False, spectrum=spectrum, charge=-1)[:2]
    forward_depth = phantom.cube(fdose).sum(axis=(0, 1))
    forward_err = phantom.cube(fdose * func).sum(axis=(0, 1))

    assert radial_depth.sum() == pytest.approx(forward_depth.sum(), rel=0.02)
    core = radial_depth > 0.2 * radial_depth.max()
    z = (radial_depth[core] - forward_depth[core]) / np.hypot(radial_err[core], forward_err[core])
    assert np.all(np.abs(z) < 4)
