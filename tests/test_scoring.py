"""Dose scoring: lock-free deposits with the touched list, the batch fold and
the conversion to dose with the batch uncertainty."""

import math

import numpy as np
import pytest
from _tessul import _testing as T

MEV_PER_G = 1.602e-10
PEGS_RHO = 1.5


def batch_statistics(values):
    v = np.asarray(values, dtype=float)
    n = len(v)
    mean = v.sum() / n
    var = ((v * v).sum() / n - mean * mean) / (n - 1)
    return mean, (math.sqrt(var) / mean if var > 0 else 0.0)


def deposits(rng, regions, n):
    return [
        (int(r), float(e), float(w))
        for r, e, w in zip(rng.choice(regions, n), rng.random(n), rng.random(n) + 0.5, strict=True)
    ]


@pytest.mark.parametrize("threads", [1, 2])
def test_deposits_fold_and_touched_list(threads):
    rng = np.random.default_rng(5)
    batches = [deposits(rng, [0, 2, 3, 7], 3000), deposits(rng, [2, 5], 2000), []]
    sums, sq, touched = T.scoring_run(8, batches, threads)
    assert sorted(touched) == [0, 2, 3, 5, 7]
    for r in range(9):
        per_batch = [sum(e * w for rr, e, w in b if rr == r) for b in batches]
        assert sums[r] == pytest.approx(sum(per_batch), rel=1e-12)
        assert sq[r] == pytest.approx(sum(v * v for v in per_batch), rel=1e-12)
    T.scoring_free()


@pytest.fixture
def phantom():
    # Six voxels along x of widths 1, 2, 1, 1, 1, 1 cm (1 x 2 cm in y and z).
    xb = np.array([0.0, 1.0, 3.0, 4.0, 5.0, 6.0, 7.0])
    material = np.array([1, 0, 1, 1, 1, 1], dtype=np.int32)
    density = np.array([2.0, 1.0, 0.0, 0.043, 0.044, 1.0])
    T.geom_init_voxel(xb, np.array([0.0, 1.0]), np.array([0.0, 2.0]), material, density, ["M"])
    T.geom_set_media([(0.7, 0.01, PEGS_RHO)])
    T.transport_set_regions(medium=[-1, 0, -1, 0, 0, 0, 0], density=[0, 1, 0, 1, 1, 1, 1], ecut=[0.7], pcut=[0.01])
    return xb, density


@pytest.mark.parametrize("output_dose", [True, False])
def test_compute_dose(phantom, output_dose):
    xb, density = phantom
    values = {1: [1.0, 2.0, 4.0], 2: [1.0, 1.0, 1.0], 3: [3.0, 0.5, 1.0], 4: [2.0, 2.0, 2.0], 5: [0.1, 0.1, 0.1]}
    batches = [[(r, v[b], 1.0) for r, v in values.items()] for b in range(3)]
    T.scoring_run(6, batches, 2)
    norm = 10.0
    dose, unc = T.scoring_compute_dose(3, norm, output_dose)
    volumes = (xb[1:] - xb[:-1]) * 2.0
    expected_unc = [0.9999999] * 6
    expected_dose = [0.0] * 6
    for r in (1, 3, 5):  # density 2, PEGS density (0 given), 0.044
        mean, rel = batch_statistics(values[r])
        rho = density[r - 1] or PEGS_RHO
        expected_dose[r - 1] = mean * MEV_PER_G / (volumes[r - 1] * rho * norm) if output_dose else mean / norm
        expected_unc[r - 1] = rel
    np.testing.assert_allclose(dose, expected_dose, rtol=1e-12)
    np.testing.assert_allclose(unc, expected_unc, rtol=1e-12)
    # Equal batch values: the variance rounds to about 0 and is reported as exactly 0.
    assert unc[4] == 0.0


def test_compute_dose_cylinder():
    rb, zb = np.array([0.0, 1.0, 3.0]), np.array([0.0, 0.5, 2.0])
    T.geom_init_cylinder(rb, zb)
    T.geom_set_media([(0.7, 0.01, PEGS_RHO)])
    T.transport_set_regions(medium=[-1, 0, 0, 0, 0], density=[0, 1, 1, 1, 1], ecut=[0.7], pcut=[0.01])
    batches = [[(r, float(r * (b + 1)), 1.0) for r in range(1, 5)] for b in range(2)]
    T.scoring_run(4, batches, 1)
    dose, unc = T.scoring_compute_dose(2, 1.0, True, True)
    for k in range(2):
        for i in range(2):
            r = 1 + k + 2 * i
            mean = 1.5 * r
            volume = math.pi * (rb[k + 1] ** 2 - rb[k] ** 2) * (zb[i + 1] - zb[i])
            assert dose[k + 2 * i] == pytest.approx(mean * MEV_PER_G / (volume * PEGS_RHO), rel=1e-12)
            assert unc[k + 2 * i] == pytest.approx(batch_statistics([r, 2 * r])[1], rel=1e-12)


def test_uncertainty_of_equal_batches_is_zero():
    assert T.batch_uncertainty(3 * 0.1, 3 * 0.1**2, 3) == 0.0
