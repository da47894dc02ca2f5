"""Multiple-scattering distribution tables (msnew.data): the Legendre moments, the shipped file's
structure and moments, regeneration, and the tabulated sampling against an analog simulation."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import pytest
from scipy import integrate, special, stats

from _msc_sampling import analog_tau, load_tables, sample_table_angle
from tessul.data import msc

SHIPPED = Path(msc.__file__).parent / "default" / "msnew.data"


@pytest.fixture(scope="module")
def raw() -> dict[str, np.ndarray]:
    return msc.read_msnew(SHIPPED)


@pytest.mark.fast
@pytest.mark.parametrize("chi", [1e-7, 3e-4, 0.02, 0.7])
def test_legendre_moments_match_closed_forms_and_quadrature(chi: float) -> None:
    mom = msc.sr_legendre_moments(chi, 40)
    big_l = math.log1p(1.0 / chi)
    g1 = 2 * chi * ((1 + chi) * big_l - 1)
    g2 = 6 * chi * (1 + chi) * ((1 + 2 * chi) * big_l - 2)
    assert 1 - mom[1] == pytest.approx(g1, rel=1e-8)
    assert 1 - mom[2] == pytest.approx(g2, rel=1e-7)
    # independent: <P_l> by adaptive quadrature of the normalised law (w^2 - 1)/2 / (w - mu)^2
    w = 1 + 2 * chi
    for ell in (5, 17, 39):
        val, _ = integrate.quad(
            lambda m, ell=ell: special.eval_legendre(ell, m) * (w * w - 1) / 2 / (w - m) ** 2,
            -1,
            1,
            points=[1 - 10 * chi, 1 - 100 * chi] if chi < 0.05 else None,
            limit=400,
            epsabs=1e-13,
            epsrel=1e-11,
        )
        assert mom[ell] == pytest.approx(val, rel=1e-7, abs=1e-11)


@pytest.mark.fast
def test_alias_table_reproduces_cell_probabilities() -> None:
    rng = np.random.default_rng(5)
    for p in (rng.random(31) ** 4, np.ones(31), np.eye(31)[3] + 1e-9):
        thr, al = msc.alias_table(p)
        assert np.all((thr >= 0) & (thr <= 1)) and np.all((al >= 1) & (al <= 31))
        np.testing.assert_allclose(msc.alias_cell_probabilities(thr, al), p / p.sum(), atol=1e-14)


@pytest.mark.fast
def test_shipped_file_structure(raw: dict[str, np.ndarray]) -> None:
    u, f = raw["u"], raw["f"]
    assert u.shape == (512, 32) and raw["alias"].shape == (512, 31)
    assert np.all(u[:, 0] == 0) and np.all(u[:, -1] == 1) and np.all(np.diff(u, axis=1) > 0)
    # with the sampler's scale w2 the density of u is of order one everywhere
    assert f.min() > 0.05 and f.max() < 2.0
    for r in range(512):
        cells = 0.5 * np.diff(u[r]) * (f[r, 1:] + f[r, :-1])
        probs = msc.alias_cell_probabilities(raw["threshold"][r], raw["alias"][r])
        np.testing.assert_allclose(probs, cells / cells.sum(), rtol=1e-12, atol=1e-15)


@pytest.mark.fast
def test_table_moments_match_goudsmit_saunderson(raw: dict[str, np.ndarray]) -> None:
    """<1 - cos> and <1 - P2> of every tabulated row (xi > 0), integrated from the piecewise-linear
    density the sampler draws from, against the closed-form moments conditional on >= 2 collisions."""
    x = np.linspace(0.0, 1.0, 40001)
    worst = [0.0, 0.0]
    for r in range(512):
        il, iq = divmod(r, 8)
        if iq == 0:
            continue
        lam, xi = msc.lambda_grid()[il], msc.xi_grid()[iq]
        chi = msc.chi_from_g1(xi / lam)
        w2 = (lam + 4) * chi * msc.omega2_fit(math.log(lam))
        dens = np.interp(x, raw["u"][r], raw["f"][r])
        tau = w2 * x / (1 + w2 / 2 - x)
        norm = integrate.simpson(dens, x=x)
        big_l = math.log1p(1 / chi)
        g = np.array(
            [1.0, 1 - 2 * chi * ((1 + chi) * big_l - 1), 1 - 6 * chi * (1 + chi) * ((1 + 2 * chi) * big_l - 2)]
        )
        c = msc.conditional_coefficients(lam, g)
        mu = 1 - tau
        for k, weight in enumerate((tau, 1.5 * (1 - mu * mu))):
            got = integrate.simpson(dens * weight, x=x) / norm
            worst[k] = max(worst[k], abs(got / (1 - c[k + 1]) - 1))
    assert worst[0] < 3e-5 and worst[1] < 3e-4, worst


@pytest.mark.fast
def test_regenerated_rows_match_shipped(raw: dict[str, np.ndarray]) -> None:
    rows = [0, 7, 8 * 21 + 3, 8 * 63]
    new = msc.compute_msnew(rows)
    for i, r in enumerate(rows):
        np.testing.assert_array_equal(new["u"][i], raw["u"][r])
        np.testing.assert_allclose(new["f"][i], raw["f"][r], rtol=1e-10)
        np.testing.assert_allclose(new["threshold"][i], raw["threshold"][r], atol=1e-10)
        np.testing.assert_array_equal(new["alias"][i], raw["alias"][r])
    assert new["max_abs_error"].max() < 2e-3


LG = msc.lambda_grid()
ANALOG_CASES = [
    # (lambda, xi, analog histories): table corners, interior rows, both xi regimes
    (1.0005, 2e-4, 40000),  # lambda row 0, small-xi limit row
    (1.0005, 0.5, 40000),  # lambda row 0, last xi row
    (float(LG[14]), 2 / 14, 40000),  # below 13.8: explicit zero/one collision plus table
    (float(LG[20]), 5 / 14, 40000),
    (float(LG[35]), 1 / 14, 20000),
    (float(LG[42]), 1e-4, 10000),  # small-xi limit row at large lambda
    (float(LG[47]), 0.5, 8000),
]


def _compare_with_analog(raw: dict[str, np.ndarray], lam: float, xi: float, n_analog: int) -> None:
    chi = msc.chi_from_g1(xi / lam)
    rng = np.random.default_rng(20240611)
    analog = 1.0 - analog_tau(lam, chi, n_analog, rng)
    table = sample_table_angle(load_tables(raw), lam, chi, xi, 1_000_000, rng)
    ks = stats.ks_2samp(analog, table)
    assert ks.pvalue > 0.01, (lam, xi, ks)
    tau = 1.0 - table
    expected = -math.expm1(-xi)  # <1 - cos> = 1 - exp(-lambda G1)
    assert abs(tau.mean() - expected) < 4.0 * tau.std() / math.sqrt(len(tau)), (tau.mean(), expected)


@pytest.mark.parametrize(("lam", "xi", "n_analog"), ANALOG_CASES)
def test_table_sampling_matches_analog_simulation(
    raw: dict[str, np.ndarray], lam: float, xi: float, n_analog: int
) -> None:
    _compare_with_analog(raw, lam, xi, n_analog)


@pytest.mark.slow
def test_table_sampling_matches_analog_at_largest_lambda(raw: dict[str, np.ndarray]) -> None:
    _compare_with_analog(raw, 1.0e5, 1e-4, 3000)  # the table's far corner: 1e5 collisions per history
