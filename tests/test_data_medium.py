"""Medium file of the default data set: layout, physics against reference tables, consistency.

Reference values: NIST ESTAR (water, liquid; I = 75 eV): collision stopping power 1.849 MeV cm^2/g
at 1 MeV and 1.968 at 10 MeV, radiative 0.181 at 10 MeV, CSDA range 0.4367 g/cm^2 at 1 MeV and
4.975 at 10 MeV, 2.515e-4 g/cm^2 at 10 keV.
"""

import math

import numpy as np
import pytest
from scipy.integrate import quad

import tessul
from conftest import RM
from tessul.data import DEFAULT_DATA_DIR, DEFAULT_MEDIUM_SPECS, PEGS_FILE_NAME
from tessul.data.pegs import medium_block
from tessul.data.readers import read_pegs_file

PEGS = f"{DEFAULT_DATA_DIR}/{PEGS_FILE_NAME}"
TWO_PI_RE2_MC2_NA = 2 * math.pi * (2.8179403262e-13) ** 2 * RM * 6.02214076e23


@pytest.fixture(scope="module")
def media():
    return read_pegs_file(PEGS, list(tessul.DEFAULT_MEDIA))


@pytest.fixture(scope="module")
def water(media):
    return media["WATER"]


def electron_density_factor(med):
    """2 pi r_e^2 m c^2 n_e per cm, from the composition in the file."""
    m = sum(e["PZ"] * e["A"] for e in med.elements)
    z = sum(e["PZ"] * e["Z"] for e in med.elements)
    return TWO_PI_RE2_MC2_NA * z / m * med.rho


def moller_energy_loss(med, t):
    """Energy lost per cm to Moller delta rays above the cut, by quadrature of the Moller
    cross section per unit energy share eps (textbook form)."""
    te = med.ae - RM
    if t <= 2 * te:
        return 0.0
    tau = t / RM
    b2 = tau * (tau + 2) / (tau + 1) ** 2

    def dcs(e):
        return 1 / e**2 + 1 / (1 - e) ** 2 + (tau / (tau + 1)) ** 2 - (2 * tau + 1) / (tau + 1) ** 2 / (e * (1 - e))

    return electron_density_factor(med) / b2 * quad(lambda e: e * dcs(e), te / t, 0.5)[0]


def bhabha_energy_loss(med, t):
    te = med.ae - RM
    if t <= te:
        return 0.0
    tau = t / RM
    b2 = tau * (tau + 2) / (tau + 1) ** 2
    y = 1 / (tau + 2)
    c1, c2, c4 = 2 - y * y, (1 - 2 * y) * (3 + y * y), (1 - 2 * y) ** 3
    c3 = c4 + (1 - 2 * y) ** 2

    def dcs(e):
        return 1 / (b2 * e * e) - c1 / e + c2 - c3 * e + c4 * e * e

    return electron_density_factor(med) * quad(lambda e: e * dcs(e), te / t, 1.0)[0]


def screening_sets(med, e):
    """The transport's bremsstrahlung screening functions, from the composition in the file."""
    zt = zb = zf = 0.0
    for el in med.elements:
        z, w = el["Z"], el["PZ"]
        a2 = (7.2973525693e-3 * z) ** 2
        fc = a2 * (1 / (1 + a2) + 0.20206 - 0.0369 * a2 + 0.0083 * a2**2 - 0.002 * a2**3)
        tab = {1: (6.144, 5.31), 2: (5.621, 4.79), 3: (5.805, 4.74), 4: (5.924, 4.71)}
        if z in tab:
            xi = tab[int(z)][0] / (tab[int(z)][1] - fc)
        else:
            xi = math.log(1194 * z ** (-2 / 3)) / (math.log(184.15 * z ** (-1 / 3)) - fc)
        aux = w * z * (z + xi)
        zt, zb, zf = zt + aux, zb - aux * math.log(z) / 3, zf + aux * fc
    zs = zb / zt if e < 50 else (zb - zf) / zt

    def shape(k):
        ep = e - k
        y = ep / e
        d = k * med.delcm / (e * ep)
        if d < 1:
            f1 = 20.863 + 4 * zs - 3.242 * d + 0.625 * d * d
            f2 = 20.029 + 4 * zs - 1.93 * d - 0.086 * d * d
        else:
            f1 = f2 = 21.12 + 4 * zs - 4.184 * math.log(d + 0.952)
        return max((1 + y * y) * f1 - 2 / 3 * y * f2, 0.0)

    return zb / zt, shape


def brems_energy_loss(med, t, kind="e"):
    """Energy lost per cm to bremsstrahlung photons above ap: the file's discrete bremsstrahlung
    cross section times the mean photon energy of the spectrum the transport samples."""
    e = t + RM
    _, shape = screening_sets(med, e)
    sig = med.value(f"{kind}DiscreteXsec", t) * med.value(f"{kind}BremsRatio", t)
    num = quad(lambda k: shape(k), med.ap, t, limit=200)[0]
    den = quad(lambda k: shape(k) / k, med.ap, t, limit=200)[0]
    return sig * num / den


@pytest.mark.fast
def test_all_default_media_read_with_grid(media):
    assert set(media) == set(tessul.DEFAULT_MEDIA)
    for med in media.values():
        assert med.meke <= 500 and med.ne == len(med.elements)
        assert (med.ae, med.ap, med.ue, med.up) == (0.521, 0.01, 55.511, 55.0)
        assert med.grid_energy(1) == pytest.approx(med.ae - RM, rel=1e-8)
        assert med.grid_energy(med.meke) == pytest.approx(med.ue - RM, rel=1e-8)
        for name, tab in med.tables.items():
            assert np.all(np.isfinite(tab)), name


@pytest.mark.fast
@pytest.mark.parametrize(
    "name, x0",
    # radiation lengths in g/cm^2 (Particle Data Group tables of material properties)
    [("WATER", 36.08), ("AIR", 36.62), ("PMMA", 40.55), ("ALUMINUM", 24.01), ("TITANIUM", 16.16)],
)
def test_radiation_lengths(media, name, x0):
    assert media[name].rad_length * media[name].rho == pytest.approx(x0, rel=0.005)


@pytest.mark.fast
def test_water_moliere_and_screening_constants(water):
    zg, _ = screening_sets(water, 1.0)
    assert water.delcm == pytest.approx(136 * RM * math.exp(zg), rel=1e-8)
    # chi_cc^2 = 0.1569 rho sum w Z(Z+1)/A (MeV^2/cm), with mass fractions of water
    chi2 = 0.1569 * (0.111894 * 2 / 1.008 + 0.888106 * 72 / 15.999)
    assert water.chi_cc**2 == pytest.approx(chi2, rel=1e-3)


@pytest.mark.fast
@pytest.mark.parametrize("t, s_col", [(1.0, 1.849), (10.0, 1.968)])
def test_water_collision_stopping_matches_estar(water, t, s_col):
    # restricted stopping power plus the energy carried off by discrete delta rays; the restricted
    # radiative part below ap = 10 keV is below 0.02 % of the total
    total = water.value("eStopPower", t) + moller_energy_loss(water, t)
    assert total == pytest.approx(s_col, rel=0.02)


@pytest.mark.fast
def test_water_radiative_stopping_matches_estar(water):
    assert brems_energy_loss(water, 10.0) == pytest.approx(0.181, rel=0.05)


def unrestricted_collision(med, t, positron, i_ev, st):
    """ICRU 37 unrestricted collision stopping power (MeV/cm) with the Sternheimer density effect."""
    tau = t / RM
    b2 = tau * (tau + 2) / (tau + 1) ** 2
    if positron:
        y = 1 / (tau + 2)
        f = 2 * math.log(2) - b2 / 12 * (23 + 14 * y + 10 * y * y + 4 * y**3)
    else:
        f = 1 - b2 + (tau * tau / 8 - (2 * tau + 1) * math.log(2)) / (tau + 1) ** 2
    x = math.log10(math.sqrt(tau * (tau + 2)))
    cbar, x0, x1, a, m = st
    d = 0.0 if x < x0 else 4.605170186 * x - cbar + (a * (x1 - x) ** m if x < x1 else 0.0)
    brk = math.log(tau * tau * (tau + 2) / (2 * (i_ev * 1e-6 / RM) ** 2)) + f - d
    return electron_density_factor(med) / b2 * brk


@pytest.mark.fast
@pytest.mark.parametrize("t", [0.05, 0.3, 1.0, 5.0, 20.0, 50.0])
@pytest.mark.parametrize("kind", ["e", "p"])
def test_restricted_and_discrete_parts_add_up(water, t, kind):
    """Restricted stopping power + energy lost in discrete collisions and bremsstrahlung above the
    cuts = unrestricted collision + radiative stopping power."""
    st = (3.5017, 0.2400, 2.8004, 0.09116, 3.4773)
    coll = unrestricted_collision(water, t, kind == "p", 75.0, st)
    discrete = moller_energy_loss(water, t) if kind == "e" else bhabha_energy_loss(water, t)
    parts = water.value(f"{kind}StopPower", t) + discrete + brems_energy_loss(water, t, kind)
    # radiative stopping power from the transport's own cross section (all photon energies)
    e = t + RM
    _, shape = screening_sets(water, e)
    per_shape = brems_energy_loss(water, t, kind) / quad(lambda k: shape(k), water.ap, t, limit=200)[0]
    rad = per_shape * quad(lambda k: shape(k), 0.0, t, limit=200)[0]
    assert parts == pytest.approx(coll + rad, rel=0.003)


@pytest.mark.fast
@pytest.mark.parametrize("t, r_csda", [(1.0, 0.4367), (10.0, 4.975)])
def test_water_csda_range_matches_estar(water, t, r_csda):
    def total(u):
        tt = math.exp(u)
        s = water.value("eStopPower", tt) + moller_energy_loss(water, tt) + brems_energy_loss(water, tt)
        return tt / s

    # 64-point Gauss-Legendre in ln T from the lowest grid energy; ESTAR below 10 keV
    x, w = np.polynomial.legendre.leggauss(64)
    a, b = math.log(water.grid_energy(1) * 1.0001), math.log(t)
    r = 2.515e-4 + 0.5 * (b - a) * sum(wi * total(0.5 * (b - a) * (xi + 1) + a) for xi, wi in zip(x, w, strict=True))
    assert r * water.rho == pytest.approx(r_csda, rel=0.02)


@pytest.mark.fast
def test_branching_ratios_are_shares(media):
    for med in media.values():
        for g in range(2, med.meke + 1):
            t = med.grid_energy(g) * (1 + 1e-9)
            eb, pb, pbb = (med.value(n, t) for n in ("eBremsRatio", "pBremsRatio", "pBremsBhabhaRatio"))
            assert 0 <= pb <= pbb <= 1 + 1e-6 and 0 <= eb <= 1 + 1e-6
            assert eb > 0  # below twice the cut every discrete electron event is bremsstrahlung


@pytest.mark.fast
@pytest.mark.parametrize("spec", DEFAULT_MEDIUM_SPECS, ids=lambda s: s.name)
def test_published_density_effect_parameters_are_consistent(spec):
    """C-bar = 2 ln(I / plasma energy) + 1, and delta is continuous at x0 (ICRU 37 form; the
    published fits for conductors, delta0 > 0, are continuous to about 0.01)."""
    st = spec.sternheimer
    els = spec.elements()
    z_over_a = sum(pz * z for z, pz, _ in els) / sum(pz * wa for _, pz, wa in els)
    hw = 28.816 * math.sqrt(spec.density * z_over_a)
    assert st.cbar == pytest.approx(2 * math.log(spec.i_value / hw) + 1, abs=2e-3)
    assert 4.605170186 * st.x0 - st.cbar + st.a * (st.x1 - st.x0) ** st.m == pytest.approx(
        st.delta0, abs=4e-3 if st.delta0 == 0 else 1e-2
    )


@pytest.mark.fast
def test_regenerated_water_block_matches_shipped():
    with open(PEGS, encoding="ascii") as fh:
        shipped = fh.read()
    block = medium_block(DEFAULT_MEDIUM_SPECS[0], 0.521, 0.01, 55.511, 55.0, 200)
    assert shipped.startswith(block)
