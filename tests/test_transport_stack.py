"""Particle stack operations: rotations, the two Russian roulettes and the
stack's capacity."""

import math

import numpy as np
import pytest
from _tessul import _testing as T
from scipy import stats


@pytest.fixture(autouse=True)
def seeded():
    T.transport_seed(2024, -7)
    T.transport_set_vrt(nsplit=1)
    yield
    T.transport_set_vrt(nsplit=1)


def row(energy, charge, weight=1.0, direction=(0.0, 0.0, 1.0), region=1):
    return [0.0, 0.0, 0.0, *direction, energy, weight, 0.0, float(charge), float(region)]


def stack(*rows):
    return np.array(rows, dtype=float)


@pytest.mark.parametrize("w", [1.0, -1.0])
def test_rotate_along_z_keeps_sign_of_w(w):
    cos_t, sin_t = 0.6, 0.8
    top, _ = T.transport_rotate(0.0, 0.0, w, cos_t, sin_t, 0.6, 0.8)
    assert top[2] == pytest.approx(cos_t * w)
    assert math.hypot(top[0], top[1]) == pytest.approx(sin_t)


def test_rotate_by_zero_angle_keeps_direction():
    d = np.array([0.2, -0.4, 0.6])
    d /= np.linalg.norm(d)
    top, _ = T.transport_rotate(*d, 1.0, 0.0, 1.0, 0.0)
    np.testing.assert_allclose(top, d, atol=1e-15)


@pytest.mark.parametrize("history", range(5))
def test_rotations_give_requested_angles_on_opposite_sides(history):
    d = np.array([0.3, 0.5, -0.2])
    d /= np.linalg.norm(d)
    c1, c2 = 0.8, 0.3
    top, second = T.transport_rotate(*d, c1, math.sqrt(1 - c1 * c1), c2, -math.sqrt(1 - c2 * c2), history)
    top, second = np.array(top), np.array(second)
    for vec, c in ((top, c1), (second, c2)):
        assert np.linalg.norm(vec) == pytest.approx(1.0)
        assert vec @ d == pytest.approx(c)
    # Negative sine: the second direction lies at azimuth phi + pi.
    p1, p2 = top - c1 * d, second - c2 * d
    assert p1 @ p2 == pytest.approx(-np.linalg.norm(p1) * np.linalg.norm(p2))


def test_rotation_azimuth_is_uniform():
    d = (0.0, 0.6, 0.8)
    phis = []
    for h in range(4000):
        top, _ = T.transport_rotate(*d, 0.0, 1.0, 1.0, 0.0, h)
        phis.append(math.atan2(top[0], np.dot(top, (0.0, -0.8, 0.6))))
    assert stats.kstest(phis, stats.uniform(-math.pi, 2 * math.pi).cdf).pvalue > 1e-3


@pytest.mark.parametrize("e_rr,f_rr", [(0.0, 4.0), (5.0, 1.0)])
def test_electron_roulette_off(e_rr, f_rr):
    T.transport_set_vrt(nsplit=1, e_rr=e_rr, f_rr=f_rr)
    start = stack(row(1.0, -1), row(1.0, -1))
    rows, _ = T.transport_run("roulette_electrons", start, 0)
    np.testing.assert_array_equal(rows, start)


def test_electron_roulette_spares_positrons_photons_and_fast_electrons():
    T.transport_set_vrt(nsplit=1, e_rr=2.0, f_rr=2.0)
    kept = [row(1.0, 1, 1.0), row(1.0, 0, 1.0), row(3.0, -1, 1.0)]
    survivors = 0
    n, trials = 6, 300
    for h in range(trials):
        start = stack(row(1.5, -1, 0.5), *kept, *[row(1.0 + 0.01 * i, -1) for i in range(n)])
        rows, _ = T.transport_run("roulette_electrons", start, 1, h)
        # Slot 0 lies below `first` and is untouched; the others survive as a set.
        np.testing.assert_array_equal(rows[0], start[0])
        slow = rows[(rows[:, 9] == -1) & (rows[:, 6] < 2.0)][1:]
        assert np.all(slow[:, 7] == 2.0)
        survivors += len(slow)
        others = {tuple(r) for r in rows[1:] if not (r[9] == -1 and r[6] < 2.0)}
        assert others == {tuple(r) for r in kept}
        energies = sorted(slow[:, 6])
        assert set(np.round(energies, 6)) <= {round(1.0 + 0.01 * i, 6) for i in range(n)}
    assert stats.binomtest(survivors, n * trials, 0.5).pvalue > 1e-3


def test_electron_roulette_of_the_top_particle():
    T.transport_set_vrt(nsplit=1, e_rr=2.0, f_rr=3.0)
    outcomes = set()
    for h in range(50):
        rows, _ = T.transport_run("roulette_electrons", stack(row(1.0, 0), row(1.0, -1)), 0, h)
        outcomes.add((len(rows), rows[-1, 7]))
    assert outcomes == {(1, 1.0), (2, 3.0)}


@pytest.mark.parametrize("nsplit", [1, 4])
def test_photon_roulette(nsplit):
    T.transport_set_vrt(nsplit=nsplit)
    start = stack(row(1.0, -1), *[row(0.5, 0) for _ in range(200)])
    rows, _ = T.transport_run("roulette_photons", start, 0)
    assert len(rows) == len(start)
    np.testing.assert_array_equal(rows[0], start[0])
    photons = rows[1:]
    if nsplit == 1:
        np.testing.assert_array_equal(photons, start[1:])
        return
    alive = photons[:, 7] > 0
    np.testing.assert_array_equal(photons[alive, 7], nsplit)
    np.testing.assert_array_equal(photons[~alive, 6:8], 0.0)
    assert stats.binomtest(int(alive.sum()), len(photons), 1 / nsplit).pvalue > 1e-3


@pytest.mark.parametrize(
    "routine,energy,charge,np_in,np_out,failed",
    [
        ("compton", 1.0, 0, 9998, 9999, False),
        ("compton", 1.0, 0, 9999, -1, True),
        ("photo", 1.0, 0, 9999, 9999, False),
    ],
)
def test_stack_capacity(routine, energy, charge, np_in, np_out, failed):
    T.transport_set_regions(medium=[-1, 0], density=[0.0, 1.0], ecut=[0.7], pcut=[0.01])
    np_after, identifier, text = T.transport_run_deep(routine, stack(row(energy, charge)), np_in)
    assert np_after == np_out
    if failed:
        assert identifier == "Tessul:transport:stackOverflow"
        assert text == "Stack overflow with np = 10000. Increase MXSTACK!"
    else:
        assert identifier == ""
