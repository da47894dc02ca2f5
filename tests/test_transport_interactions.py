"""Interaction samplers of the transport checked against their physics.

Each sampler runs on a large sample with fixed seeds and its histogram is
compared by a chi-square test with the density written down here from the
published cross section (Klein-Nishina, Bethe-Heitler with the screening
functions the data use, Moller, Bhabha, Heitler annihilation, Sauter); the
kinematics (energy and momentum balance) are checked event by event.
"""

import math

import numpy as np
import pytest
from _tessul import _testing as T
from scipy import integrate, stats

from conftest import RM

ALPHA = 0.00729735255664
N = 200_000
AE, AP = 0.7, 0.01  # production thresholds of the test medium: total electron energy, photon energy

# Water: (Z, atoms per molecule)
WATER = [(1.0, 2.0), (8.0, 1.0)]


def screening_constants(elements):
    """Screening sets and constants of a medium from its composition
    (Butcher-Messel screening functions with the Coulomb correction)."""
    zt = zb = zf = 0.0
    for z, pz in elements:
        a2 = (ALPHA * z) ** 2
        fc = a2 * (1 / (1 + a2) + 0.20206 - 0.0369 * a2 + 0.0083 * a2**2 - 0.002 * a2**3)
        light = {1: (6.144, 5.31), 2: (5.621, 4.79), 3: (5.805, 4.74), 4: (5.924, 4.71)}
        if int(z) in light:
            num, den = light[int(z)]
            xi = num / (den - fc)
        else:
            xi = math.log(1194 * z ** (-2 / 3)) / (math.log(184.15 * z ** (-1 / 3)) - fc)
        aux = pz * z * (z + xi)
        zt += aux
        zb -= aux * math.log(z) / 3
        zf += aux * fc
    zg, zv = zb / zt, (zb - zf) / zt
    a, b, c, d = 20.863 + 4 * zg, 20.029 + 4 * zg, 20.863 + 4 * zv, 20.029 + 4 * zv
    f1, f2 = 2 * a - 2 * b / 3, 2 * c - 2 * d / 3
    sets = [
        [a / f1, -3.242 / f1, 0.625 / f1, (21.12 + 4 * zg) / f1, -4.184 / f1, 0.952],
        [b / f1, -1.93 / f1, -0.086 / f1, (21.12 + 4 * zg) / f1, -4.184 / f1, 0.952],
        [c / f2, -3.242 / f2, 0.625 / f2, (21.12 + 4 * zv) / f2, -4.184 / f2, 0.952],
        [d / f2, -1.93 / f2, -0.086 / f2, (21.12 + 4 * zv) / f2, -4.184 / f2, 0.952],
        [3 * a - b, -7.796, 1.961, 42.24 + 8 * zg, -8.368, 0.952],
        [3 * a + b, -11.656, 1.789, 84.48 + 16 * zg, -16.736, 0.952],
        [3 * c - d, -7.796, 1.961, 42.24 + 8 * zv, -8.368, 0.952],
        [3 * c + d, -11.656, 1.789, 84.48 + 16 * zv, -16.736, 0.952],
    ]
    c6, c7 = sets[6][0], sets[7][0]
    zzsum = sum(pz * z * (z + 1) for z, pz in elements) / sum(pz for _, pz in elements)
    return {
        "sets": np.array(sets),
        "pair_a": 12 * c7 / (3 * c7 + c6),
        "pair_b": c6 / (3 * c7 + c6),
        "delcm": 136 * RM * math.exp(zg),
        "zb": 8.116224e-5 * zzsum ** (1 / 3),
    }


def screen(coef, delta):
    """Screening function of one set at delta (array)."""
    delta = np.asarray(delta, dtype=float)
    low = coef[0] + delta * (coef[1] + delta * coef[2])
    high = coef[3] + coef[4] * np.log(delta + coef[5])
    return np.where(delta < 1, low, high)


@pytest.fixture(scope="module")
def water():
    c = screening_constants(WATER)
    T.transport_set_media(
        ap=np.array([AP]),
        ae=np.array([AE]),
        rho=np.array([1.0]),
        screen=np.ascontiguousarray(c["sets"].reshape(-1)),
        pair_a=np.array([c["pair_a"]]),
        pair_b=np.array([c["pair_b"]]),
        delcm=np.array([c["delcm"]]),
        zb=np.array([c["zb"]]),
    )
    T.transport_set_regions(medium=[-1, 0], density=[0.0, 1.0], ecut=[AE], pcut=[AP])
    T.transport_set_vrt(nsplit=1)
    T.transport_seed(12345, 678)
    return c


def particle(energy, charge, direction=(0.0, 0.0, 1.0)):
    return np.array([[0.0, 0.0, 0.0, *direction, energy, 1.0, 0.0, float(charge), 1.0]])


def chi2_pvalue(samples, edges, density):
    """Chi-square p-value of a histogram against an unnormalised density."""
    observed, _ = np.histogram(samples, bins=edges)
    weights = np.array(
        [integrate.quad(density, lo, hi, limit=200)[0] for lo, hi in zip(edges[:-1], edges[1:], strict=True)]
    )
    expected = weights / weights.sum() * observed.sum()
    assert expected.min() > 5, "bins too thin for a chi-square test"
    return stats.chi2.sf(((observed - expected) ** 2 / expected).sum(), len(observed) - 1)


def momentum(rows):
    """Momentum vectors of stack rows (total energy for charged particles)."""
    e, q = rows[..., 6], rows[..., 9]
    p = np.where(q != 0, np.sqrt(np.maximum(e * e - RM * RM, 0.0)), e)
    return rows[..., 3:6] * p[..., None]


def direction_of_incidence():
    d = np.array([0.3, -0.5, 0.8])
    return tuple(d / np.linalg.norm(d))


# k < 2, k = 2 (low branch) and k > 2; the fast mode's tabulated sampler at
# energies between its rows, near the top and below its first row (rejection).
@pytest.mark.parametrize(
    "routine,energy",
    [("compton", 0.3), ("compton", 2 * RM), ("compton", 5.0)]
    + [("compton_table", e) for e in (0.0123, 0.3, 1.37, 5.0, 87.0, 5e-4)],
)
def test_compton_klein_nishina(water, routine, energy):
    d0 = direction_of_incidence()
    rows, count = T.transport_sample(routine, particle(energy, 0, d0), N)
    assert np.all(count == 2)
    photon, electron = rows[:, 0], rows[:, 1]
    assert np.all(photon[:, 9] == 0) and np.all(electron[:, 9] == -1)
    k = energy / RM
    eps = photon[:, 6] / energy
    # Energy and momentum balance with a free electron at rest.
    np.testing.assert_allclose(photon[:, 6] + electron[:, 6], energy + RM, rtol=1e-12)
    np.testing.assert_allclose(momentum(rows).sum(axis=1), np.tile(np.array(d0) * energy, (N, 1)), atol=1e-9)
    # Scattering angle fixed by Compton's relation.
    cos_t = photon[:, 3:6] @ np.array(d0)
    np.testing.assert_allclose(cos_t, 1 - (1 - eps) / (eps * k), atol=1e-9)

    def kn(e):  # Klein-Nishina cross section per unit eps
        c = 1 - (1 - e) / (e * k)
        return 1 / e + e - (1 - c * c)

    edges = np.linspace(1 / (1 + 2 * k), 1, 41)
    assert chi2_pvalue(eps, edges, kn) > 1e-3
    # Azimuth about the incident direction is uniform.
    ref = np.cross(d0, [1.0, 0.0, 0.0])
    ref /= np.linalg.norm(ref)
    phi = np.arctan2(photon[:, 3:6] @ np.cross(d0, ref), photon[:, 3:6] @ ref)
    assert stats.kstest(phi, stats.uniform(-np.pi, 2 * np.pi).cdf).pvalue > 1e-3


@pytest.mark.parametrize("energy", [0.3, 5.0])
def test_compton_recoil_only_matches_the_full_event(water, energy):
    # A split copy whose photon is dropped makes only the electron, in the photon's slot: the
    # same draws must give it the same energy and direction as the full event's electron.
    d0 = direction_of_incidence()
    full, nfull = T.transport_sample("compton", particle(energy, 0, d0), 2000)
    recoil, nrecoil = T.transport_sample("compton_recoil", particle(energy, 0, d0), 2000)
    assert np.all(nfull == 2) and np.all(nrecoil == 1)
    np.testing.assert_array_equal(recoil[:, 0], full[:, 1])


def bethe_heitler_pair(eps, energy, sets, first):
    """Bethe-Heitler pair spectrum per unit eps = E1/E with the screening
    functions phi1 = (F_A + F_C)/6, phi2 = (F_C - F_A)/2 of sets (first, first + 1)."""
    delta = water_delcm * energy / (eps * (1 - eps) * energy * energy)
    fa, fc = screen(sets[first], delta), screen(sets[first + 1], delta)
    phi1, phi2 = (fa + fc) / 6, (fc - fa) / 2
    return (eps**2 + (1 - eps) ** 2) * phi1 + 2 / 3 * eps * (1 - eps) * phi2


water_delcm = screening_constants(WATER)["delcm"]


@pytest.mark.parametrize("energy,first", [(1.8, None), (10.0, 4), (100.0, 6)])
def test_pair_energy_sharing(water, energy, first):
    d0 = direction_of_incidence()
    rows, count = T.transport_sample("pair", particle(energy, 0, d0), N)
    assert np.all(count == 2)
    big, small = rows[:, 0], rows[:, 1]
    np.testing.assert_allclose(big[:, 6] + small[:, 6], energy, rtol=1e-12)
    assert np.all(big[:, 6] >= small[:, 6])
    assert np.all(big[:, 9] * small[:, 9] == -1)
    # The slot of the photon holds the electron in half of the events.
    assert stats.binomtest(int((big[:, 9] == -1).sum()), N).pvalue > 1e-3
    # Leptons leave on opposite sides of the photon direction (azimuths differ by pi).
    cross = np.cross(big[:, 3:6], small[:, 3:6]) @ np.array(d0)
    np.testing.assert_allclose(cross, 0.0, atol=1e-9)
    eps = small[:, 6] / energy
    edges = np.linspace(RM / energy, 0.5, 31)
    if first is None:  # uniform sharing of the kinetic energy near threshold
        assert stats.kstest(small[:, 6], stats.uniform(RM, energy / 2 - RM).cdf).pvalue > 1e-3
    else:
        sets = water["sets"]
        assert chi2_pvalue(eps, edges, lambda e: bethe_heitler_pair(e, energy, sets, first)) > 1e-3


def lepton_pair(rows):
    return rows[:, 0], rows[:, 1]


def test_moller_spectrum(water):
    energy = 10.0 + RM
    d0 = direction_of_incidence()
    rows, count = T.transport_sample("moller", particle(energy, -1, d0), N)
    assert np.all(count == 2) and np.all(rows[:, :, 9] == -1)
    primary, delta = lepton_pair(rows)
    t = energy - RM
    te = AE - RM
    np.testing.assert_allclose(primary[:, 6] + delta[:, 6], energy + RM, rtol=1e-12)
    np.testing.assert_allclose(
        momentum(rows).sum(axis=1), np.tile(np.array(d0) * math.sqrt(energy**2 - RM**2), (N, 1)), atol=1e-8
    )
    tau = t / RM

    def moller(e):
        return 1 / e**2 + 1 / (1 - e) ** 2 + (tau / (tau + 1)) ** 2 - (2 * tau + 1) / (tau + 1) ** 2 / (e * (1 - e))

    eps = (delta[:, 6] - RM) / t
    edges = np.geomspace(te / t, 0.5, 31)
    assert chi2_pvalue(eps, edges, moller) > 1e-3


def test_moller_below_threshold_changes_nothing(water):
    start = particle(2 * (AE - RM) + RM, -1)
    rows, np_before = T.transport_run("moller", start)
    assert np_before == 0
    np.testing.assert_array_equal(rows, start)


@pytest.mark.parametrize("kinetic", [1.0, 10.0])
def test_bhabha_spectrum(water, kinetic):
    energy = kinetic + RM
    d0 = direction_of_incidence()
    rows, count = T.transport_sample("bhabha", particle(energy, 1, d0), N)
    assert np.all(count == 2)
    assert np.all(rows[:, 0, 9] + rows[:, 1, 9] == 0)
    np.testing.assert_allclose(rows[:, 0, 6] + rows[:, 1, 6], energy + RM, rtol=1e-12)
    np.testing.assert_allclose(
        momentum(rows).sum(axis=1), np.tile(np.array(d0) * math.sqrt(energy**2 - RM**2), (N, 1)), atol=1e-8
    )
    gamma = energy / RM
    y = 1 / (gamma + 1)
    yp = 1 - 2 * y
    b1, b2, b4 = 2 - y * y, yp * (3 + y * y), yp**3
    b3 = b4 + yp**2
    beta2 = 1 - 1 / gamma**2

    def bhabha(e):
        return 1 / (beta2 * e * e) - b1 / e + b2 - b3 * e + b4 * e * e

    electron = np.where(rows[:, 0, 9] == -1, rows[:, 0, 6], rows[:, 1, 6])
    eps = (electron - RM) / kinetic
    te = AE - RM
    edges = np.geomspace(te / kinetic, 1, 31)
    assert chi2_pvalue(eps, edges, bhabha) > 1e-3


@pytest.mark.parametrize("energy,first", [(5.0, 0), (100.0, 2)])
def test_bremsstrahlung_spectrum(water, energy, first):
    d0 = direction_of_incidence()
    rows, count = T.transport_sample("brems", particle(energy, -1, d0), N)
    assert np.all(count == 2)
    lepton, photon = rows[:, 0], rows[:, 1]
    assert np.all(photon[:, 9] == 0) and np.all(lepton[:, 9] == -1)
    np.testing.assert_allclose(lepton[:, 6] + photon[:, 6], energy, rtol=1e-12)
    np.testing.assert_allclose(lepton[:, 3:6], np.tile(d0, (N, 1)), atol=1e-12)
    k = photon[:, 6]
    t = energy - RM
    assert k.min() >= AP and k.max() <= t
    sets = water["sets"]

    def brems(x):  # per unit ln k: k dsigma/dk of the screened Bethe-Heitler cross section
        kk = math.exp(x)
        ep = energy - kk
        y = ep / energy
        delta = kk * water["delcm"] / (energy * ep)
        phi1 = screen(sets[first], delta)
        phi2 = screen(sets[first + 1], delta) if delta < 1 else phi1
        return (1 + y * y) * phi1 - 2 / 3 * y * phi2

    edges = np.linspace(math.log(AP), math.log(t), 41)
    assert chi2_pvalue(np.log(k), edges, brems) > 1e-3
    # Photons are emitted forward, within a few 1/gamma.
    cos_t = photon[:, 3:6] @ np.array(d0)
    assert np.median(np.arccos(np.clip(cos_t, -1, 1))) < 3 * RM / energy


def test_annihilation_in_flight(water):
    energy = 5.0 + RM
    d0 = direction_of_incidence()
    rows, count = T.transport_sample("annihilation_flight", particle(energy, 1, d0), N)
    assert np.all(count == 2) and np.all(rows[:, :, 9] == 0)
    ea = energy + RM
    np.testing.assert_allclose(rows[:, 0, 6] + rows[:, 1, 6], ea, rtol=1e-12)
    np.testing.assert_allclose(
        momentum(rows).sum(axis=1), np.tile(np.array(d0) * math.sqrt(energy**2 - RM**2), (N, 1)), atol=1e-8
    )
    a = ea / RM
    gamma = a - 1

    def heitler(e):  # Heitler two-photon annihilation, per unit share of the softer photon
        def s(x):
            return -((gamma + 1) ** 2) + (gamma * gamma + 4 * gamma + 1) / x - 1 / x**2

        return s(e) + s(1 - e)

    eps0 = 1 / (a + math.sqrt(a * (a - 2)))
    eps = np.minimum(rows[:, 0, 6], rows[:, 1, 6]) / ea
    edges = np.geomspace(eps0, 0.5, 31)
    assert chi2_pvalue(eps, edges, heitler) > 1e-3


def test_annihilation_at_rest(water):
    rows, count = T.transport_sample("annihilation_rest", particle(AE, 1), N)
    assert np.all(count == 2)
    np.testing.assert_array_equal(rows[:, :, 6], RM)
    np.testing.assert_allclose(rows[:, 0, 3:6], -rows[:, 1, 3:6], atol=0)
    assert stats.kstest(rows[:, 0, 5], stats.uniform(-1, 2).cdf).pvalue > 1e-3


@pytest.mark.parametrize("nsplit", [2, 4])
def test_annihilation_photon_roulette(water, nsplit):
    T.transport_set_vrt(nsplit=nsplit)
    try:
        rows, _ = T.transport_sample("annihilation_rest", particle(AE, 1), 20_000)
    finally:
        T.transport_set_vrt(nsplit=1)
    w = rows[:, :, 7].ravel()
    e = rows[:, :, 6].ravel()
    assert set(np.unique(w)) == {0.0, float(nsplit)}
    np.testing.assert_array_equal(e[w == 0], 0.0)
    assert stats.binomtest(int((w > 0).sum()), w.size, 1 / nsplit).pvalue > 1e-3


@pytest.mark.parametrize("energy", [0.3, 2.0])
def test_photoelectron_sauter(water, energy):
    rows, count = T.transport_sample("photo", particle(energy, 0), N)
    assert np.all(count == 1)
    e = rows[:, 0]
    assert np.all(e[:, 9] == -1)
    np.testing.assert_allclose(e[:, 6], energy + RM)
    gamma = (energy + RM) / RM
    beta = math.sqrt(1 - 1 / gamma**2)

    def sauter(u):  # K-shell photoelectron angular distribution, per unit 1 - cos(theta)
        c = 1 - u
        return (1 - c * c) / (1 - beta * c) ** 4 * (1 + 0.5 * gamma * (gamma - 1) * (gamma - 2) * (1 - beta * c))

    edges = np.concatenate([[0.0], np.geomspace(2e-3, 0.6, 30), [2.0]])
    assert chi2_pvalue(1 - e[:, 5], edges, sauter) > 1e-3


def test_photoelectron_below_cut_keeps_direction(water):
    start = particle(AE - RM, 0, direction_of_incidence())
    rows, np_before = T.transport_run("photo", start)
    assert np_before == 0
    assert rows[0, 9] == -1 and rows[0, 6] == pytest.approx(AE)
    np.testing.assert_array_equal(rows[0, 3:6], start[0, 3:6])
