"""Spin data (spinms.data): layout, the correction tables the engine builds from it (transcribed
here), independent checks of the r values, and regeneration of a few elements."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import pytest
from scipy import integrate
from scipy.interpolate import CubicSpline

from conftest import RM
from tessul.data import spin
from tessul.data.msc import sr_legendre_moments

SHIPPED = Path(spin.__file__).parent / "default" / "spinms.data"


@pytest.fixture(scope="module")
def shipped() -> dict:
    return spin.read_spinms(SHIPPED)


def medium_grid(ae_kin: float = 0.01, ue_kin: float = 55.0, meke: int = 200) -> tuple[np.ndarray, float, float]:
    """Kinetic energies of a charged-particle grid uniform in ln T, with its scale and offset."""
    scale = (meke - 1) / math.log(ue_kin / ae_kin)
    offset = 1.0 - scale * math.log(ae_kin)
    g = np.arange(1, meke + 1)
    return np.exp((g - offset) / scale), scale, offset


def moment_tables(
    records: dict[int, np.ndarray],
    limits: tuple,
    composition: list[tuple[int, float]],
    ue: float = 55.5,
    grid: tuple[np.ndarray, float, float] | None = None,
) -> dict[str, np.ndarray]:
    """The engine's per-medium moment corrections: accumulation over the elements, the values at
    the spin energies, the natural cubic spline in ln E ending at 1 at ln(max(UE, 1e5)), and the
    linear bins on the medium's grid (value at every grid point).  records[z] holds r as
    (charge, energy, 4) float32 values."""
    energies = spin.spin_energy_grid(*limits)
    s1 = np.zeros((2, 32))
    s2 = np.zeros((2, 32))
    s_eta = np.zeros((2, 32))
    szz = 0.0
    tau = energies / 510.99894609999996
    for z, w in composition:
        b = w * z * (z + 1)
        szz += b
        k = z ** (2.0 / 3.0)
        r0, r1, r2, r3 = (records[z][..., i].astype(float) for i in range(4))
        s_eta += b * np.log(r3 * k)
        eta = 0.25 * r3 * k / 14719.434543374242 / (tau * (tau + 2))
        s1 += b * r0 * r2 * (np.log(1 + 1 / eta) - 1 / (1 + eta))
        s2 += b * r1
    tau_p = energies * 0.001 / RM
    x = np.exp(s_eta / szz) / 121.3236767633352**2
    eta_p = x * 0.25 / (tau_p * (tau_p + 2))
    big_l = np.log(1 + 1 / eta_p)
    m1 = s1 / szz / (big_l - 1 / (1 + eta_p))
    m2 = s2 / szz / (((2 * eta_p + 1) * big_l - 2) * 3 * (1 + eta_p) / ((1 + eta_p) * big_l - 1))
    knots = np.concatenate((np.log(energies[:16] / 1000), np.log(energies[17:] / 1000), [math.log(max(ue, 1e5))]))
    t_grid, scale, _ = medium_grid() if grid is None else grid
    out = {"m1": m1, "m2": m2}
    for name, series in (("m1", m1), ("m2", m2)):
        bins, points = [], []
        for c in range(2):
            vals = np.concatenate((series[c, :16], series[c, 17:], [1.0]))
            v = CubicSpline(knots, vals, bc_type="natural", extrapolate=True)(np.log(t_grid))
            points.append(v)
            slope = np.diff(v) * scale
            intercept = v[1:] - slope * np.log(t_grid[1:])
            # every bin evaluated at both of its end points
            bins.append(
                np.concatenate((slope * np.log(t_grid[:-1]) + intercept, slope * np.log(t_grid[1:]) + intercept))
            )
        out[name + "_bins"] = np.array(bins)
        out[name + "_points"] = np.array(points)
    return out


def records_of(data: bytes, z: int) -> np.ndarray:
    """r values (charge, energy, 4) of element z from element_records bytes."""
    rec = np.frombuffer(data, dtype=np.uint8).reshape(2, 32, spin.RECORD_BYTES)
    return rec[..., :16].copy().view("<f4").reshape(2, 32, 4)


@pytest.mark.fast
def test_layout_header_and_grid(shipped: dict) -> None:
    raw = SHIPPED.read_bytes()
    assert len(raw) == 1104 + 50 * 70656
    assert raw[32:36] == b"1234" and raw[:32].rstrip(b"\0").decode().startswith("tessul.data.spin")
    e_min, e_max, b2_min, b2_max = shipped["limits"]
    energies = spin.spin_energy_grid(e_min, e_max, b2_min, b2_max)
    assert np.all(np.diff(energies[:16]) > 0) and np.all(np.diff(energies[16:]) > 0)
    # the beta^2 part starts where the logarithmic part ends, and reaches 50 MeV
    assert spin.beta2_of(e_max) == pytest.approx(b2_min, rel=1e-6) and energies[-1] == 50585.1
    assert e_min <= 1.0 and energies[-2] > 8000.0  # covers radiotherapy electron energies
    vals = shipped["values"]
    assert vals.max() == 65535 and np.all(vals.reshape(-1, 32).max(axis=1) == 65535)
    assert np.all(shipped["scale"] > 0)


@pytest.mark.fast
def test_r3_reproduces_moliere_screening(shipped: dict) -> None:
    energies = spin.spin_energy_grid(*shipped["limits"])
    for z in (1, 8, 20, 50):
        b2 = spin.beta2_of(energies)
        np.testing.assert_allclose(
            shipped["r"][z - 1, 0, :, 3], 1.13 + 3.76 * (z / 137.035999 / np.sqrt(b2)) ** 2, rtol=1e-6
        )
        np.testing.assert_array_equal(shipped["r"][z - 1, 0, :, 3], shipped["r"][z - 1, 1, :, 3])


@pytest.mark.fast
@pytest.mark.parametrize("z", [1, 8, 22, 50])
def test_spin_free_moment_corrections_are_one(z: int) -> None:
    limits = spin.grid_limits()
    records = {z: records_of(spin.element_records(z, spin=False), z)}
    tables = moment_tables(records, limits, [(z, 1.0)])
    for name in ("m1", "m2"):
        np.testing.assert_allclose(tables[name], 1.0, atol=1e-6)
        np.testing.assert_allclose(tables[name + "_bins"], 1.0, atol=1e-6)


@pytest.mark.fast
@pytest.mark.parametrize(("z", "e_kev", "charge"), [(1, 50.0, -1), (8, 1000.0, -1), (8, 1000.0, 1), (22, 10.0, -1)])
def test_r_values_against_direct_integration(z: int, e_kev: float, charge: int) -> None:
    """r0 r2 and r1 by adaptive quadrature in cos(theta) of the screened Rutherford law times the
    Mott ratio (the generator's exact ratio, read off a fine table in sin(theta/2))."""
    r, _, _ = spin.element_record(z, e_kev, charge)
    beta2 = float(spin.beta2_of(e_kev))
    eta = spin.screening_eta(z, e_kev, float(np.float32(r[3])))
    s_fine = np.linspace(0.0, 1.0, 40001)
    r_fine = spin.exact_mott_ratio(s_fine, z, beta2, charge)

    def integral(g) -> float:
        def f(t: float) -> float:  # t = 1 - cos theta
            mott = float(np.interp(math.sqrt(t / 2), s_fine, r_fine))
            return g(t) * mott / (t + 2 * eta) ** 2

        pts = [eta * 10**k for k in range(0, 8) if eta * 10**k < 2]
        return integrate.quad(f, 0, 2, points=pts, limit=500, epsabs=0, epsrel=1e-12)[0]

    def integral_sr(g) -> float:
        pts = [eta * 10**k for k in range(0, 8) if eta * 10**k < 2]
        return integrate.quad(lambda t: g(t) / (t + 2 * eta) ** 2, 0, 2, points=pts, limit=500, epsabs=0, epsrel=1e-12)[
            0
        ]

    first = integral(lambda t: t)
    assert r[0] * r[2] == pytest.approx(first / integral_sr(lambda t: t), rel=1e-7)
    assert r[0] == pytest.approx(integral(lambda t: 1.0) / integral_sr(lambda t: 1.0), rel=1e-7)
    assert r[1] == pytest.approx(integral(lambda t: 1.5 * t * (2 - t)) / first, rel=1e-7)


@pytest.mark.fast
def test_single_scattering_row_is_the_exact_mott_ratio(shipped: dict) -> None:
    """Row 0 of a record, scaled back: the Mott ratio of a point nucleus summed from the partial
    waves here at the row's angles (sin(theta/2) = k/31, from about 11 degrees; 1 at theta = 0),
    for light and heavy elements, electrons and positrons, low and high energies."""
    energies = spin.spin_energy_grid(*shipped["limits"])
    s = np.arange(32) / 31
    theta = 2 * np.arcsin(np.minimum(s[3:], 0.9999))
    for z in (8, 26, 47):
        for c, charge in ((0, -1), (1, 1)):
            for e in (10, 20, 31):
                b2 = spin.beta2_of(energies[e])
                ratio = spin.point_coulomb_mott_ratio(theta, z, b2, charge)
                got = shipped["values"][z - 1, c, e, 0] / 65535 * shipped["scale"][z - 1, c, e, 0]
                assert got[0] == pytest.approx(1.0, abs=1e-4)
                np.testing.assert_allclose(got[3:], ratio, atol=1e-3 * ratio.max())


@pytest.mark.fast
@pytest.mark.parametrize(("z", "e_kev", "charge"), [(1, 50585.0, -1), (26, 20.0, -1), (47, 1000.0, 1), (50, 2.0, -1)])
def test_exact_mott_ratio_between_its_nodes(z: int, e_kev: float, charge: int) -> None:
    """The spline of the difference to the closed form reproduces the partial-wave sum midway
    between its nodes, and tends to the closed form (both 1) at small angles."""
    b2 = float(spin.beta2_of(e_kev))
    s = 0.5 * (spin.EXACT_S[1:] + spin.EXACT_S[:-1])
    exact = spin.point_coulomb_mott_ratio(2 * np.arcsin(s), z, b2, charge)
    np.testing.assert_allclose(spin.exact_mott_ratio(s, z, b2, charge), exact, rtol=5e-4)
    small = np.array([1e-4, 1e-3])
    closed = spin.mott_ratio(small, z, b2, charge)
    np.testing.assert_allclose(spin.exact_mott_ratio(small, z, b2, charge), closed, atol=1e-3)


@pytest.mark.fast
def test_rejection_rows_give_the_corrected_first_moment() -> None:
    """For a regime q > 0: the screened Rutherford multiple-scattering density times the rejection
    row (interpolated linearly in sin(theta/2), as the sampler does) has the mean 1 - cos of the
    corrected law, exp(-lambda r0 G1_corrected) in the continuous part."""
    z, e_kev, charge = 8, 1000.0, -1
    r, scale, rows = spin.element_record(z, e_kev, charge)
    r3 = float(np.float32(r[3]))
    eta = spin.screening_eta(z, e_kev, r3)
    big_l = math.log1p(1 / eta)
    g1 = 2 * eta * ((1 + eta) * big_l - 1)
    t = np.concatenate((np.geomspace(1e-9, 1e-3, 2000), np.linspace(1e-3, 2, 10000)[1:]))
    mu = 1 - t
    s = np.sqrt(t / 2)
    for q in (3, 8, 15):
        xi = spin.regime_xi(q)
        lam = xi / g1
        mom = sr_legendre_moments(eta, spin._series_terms(eta, lam))
        leg = spin.legendre_table(mu, len(mom))
        p1 = 2 * eta * (1 + eta) / (t + 2 * eta) ** 2
        dens = spin.continuous_densities(mom, np.array([lam]), p1, leg)[0]
        rej = np.interp(s * 31, np.arange(32), rows[q])
        got = integrate.trapezoid(dens * rej * t, t) / integrate.trapezoid(dens * rej, t)
        plain = integrate.trapezoid(dens * t, t) / integrate.trapezoid(dens, t)
        lam_t = lam * r[0]
        want = 1 - (math.exp(-lam_t * r[2] * g1) - math.exp(-lam_t)) / -math.expm1(-lam_t)
        # the screened Rutherford mean is several per cent off; with the rejection it is right
        assert abs(plain - want) > 0.03 * want and abs(got - want) < 1e-3 * want, (q, got, want, plain)


@pytest.mark.fast
@pytest.mark.parametrize("z", [1, 8])
def test_regenerated_elements_match_shipped(z: int) -> None:
    raw = SHIPPED.read_bytes()
    start = 1104 + (z - 1) * 70656
    new = np.frombuffer(spin.element_records(z), dtype=np.uint8).reshape(64, 1104)
    old = np.frombuffer(raw[start : start + 70656], dtype=np.uint8).reshape(64, 1104)
    np.testing.assert_allclose(new[:, :80].copy().view("<f4"), old[:, :80].copy().view("<f4"), rtol=1e-6)
    diff = new[:, 80:].copy().view("<u2").astype(int) - old[:, 80:].copy().view("<u2").astype(int)
    assert np.abs(diff).max() <= 1


@pytest.mark.fast
@pytest.mark.parametrize(("z", "tol"), [(1, 2e-4), (8, 1.2e-2)])
def test_closed_form_mott_ratio_against_partial_waves(z: int, tol: float) -> None:
    """The closed form (both charges) against the exact Mott ratio of a point nucleus: equal to
    first order in alpha Z, so nearly exact for hydrogen and within about 1 % for oxygen."""
    theta = np.radians([10.0, 30.0, 60.0, 90.0, 120.0, 150.0, 175.0])
    s = np.sin(theta / 2)
    for t_mev in (0.05, 1.0, 10.0):
        b2 = float(spin.beta2_of(t_mev * 1000))
        for charge in (-1, 1):
            exact = spin.point_coulomb_mott_ratio(theta, z, b2, charge, n_waves=4000)
            np.testing.assert_allclose(spin.mott_ratio(s, z, b2, charge), exact, rtol=tol)
