"""Spin and exact-cross-section corrections of multiple elastic scattering (spinms.data).

The transport samples elastic deflections from the screened Rutherford cross section and corrects
it per element and energy with the data of this file:

* r3: the screening parameter eta = r3 Z^(2/3) / (4 (0.88534 / alpha)^2 tau (tau + 2)), Moliere's
  screening with the exact Thomas-Fermi radius a = (9 pi^2/128)^(1/3) a_0 Z^(-1/3):
  r3 = 1.13 + 3.76 (alpha Z / beta)^2;
* r0 r2: ratio of the first transport cross section of the corrected law to the screened
  Rutherford one (r0: ratio of total cross sections, r2: ratio of the mean values of 1 - cos);
* r1: G2/G1 of the corrected law (G_l = <1 - P_l(cos theta)>);
* 16 x 32 rejection values: the corrected over the screened Rutherford angular distribution against
  sin(theta/2) = k/31, for the single-scattering regime (row 0) and for multiple-scattering regimes
  with first-moment parameter xi_q = q / (2 (30 - q)) (2 xi/(2 xi + 1) = q/30), stored as 16-bit
  integers with a scale per row.

The corrected cross section is the screened Rutherford one times the exact Mott-to-Rutherford
ratio of a point nucleus, summed from the Dirac partial waves (`point_coulomb_mott_ratio`) and
carried to every angle as its difference to the closed form of McKinley and Feshbach (Phys. Rev.
74 (1948) 1759), the expansion of the Mott series to first order in alpha Z,

    R(theta) = 1 - beta^2 s^2 +/- pi alpha Z beta s (1 - s),   s = sin(theta/2),

with + for electrons and - for positrons (`exact_mott_ratio`).  The closed form alone is within
1 % of the exact ratio for oxygen, but 8 % low for titanium, 10 % for iron and 30 % for silver at
large angles.  All moments are integrated from the same corrected cross section.  For a regime
q > 0, the path length is the one for which the screened Rutherford law has xi = xi_q; the
rejection row is the ratio of the Goudsmit-Saunderson distributions (both without the unscattered
part, each normalised) of the corrected and of the screened Rutherford law over that path.

`write_spinms(path, spin=False)` writes the spin-free limit: all rejection values 1, r0 = r2 = 1 and
the screened Rutherford r1, with the same screening.
"""

from __future__ import annotations

import functools
import math
from pathlib import Path

import numpy as np

from .constants import ALPHA
from .msc import multi_collision_part, sr_legendre_moments

GENERATOR_VERSION = "1.1"
VERSION_TEXT_SPIN = f"tessul.data.spin {GENERATOR_VERSION} exact Mott"
VERSION_TEXT_NO_SPIN = f"tessul.data.spin {GENERATOR_VERSION} no spin"

E_MIN_KEV = 1.0  # lowest energy of the logarithmic part of the spin grid, keV
E_MAX_KEV = 2000.0  # top of the logarithmic part; above it the grid is uniform in beta^2, keV
B2_MAX = 0.9999  # top of the beta^2 part (the reader places it at 50585.1 keV, beta^2 = 0.9999)
Z_MAX = 50  # elements Z = 1 .. Z_MAX
N_ENERGY = 32
N_Q = 16
N_ANGLE = 32
RECORD_BYTES = 1104
RM_KEV = 510.99894609999996  # electron rest energy used by the reader for the spin grid, keV
TF_SCREENING = (
    14719.434543374242  # (0.88534138 / alpha)^2: Thomas-Fermi radius over reduced Compton wavelength, squared
)
Q_SCALE = 30.0  # screening-regime index per unit of 2 xi / (2 xi + 1)


def beta2_of(e_kev: float | np.ndarray) -> float | np.ndarray:
    """beta^2 of an electron of kinetic energy e_kev."""
    tau = np.asarray(e_kev) / RM_KEV
    return tau * (tau + 2.0) / (tau + 1.0) ** 2


def grid_limits() -> tuple[float, float, float, float]:
    """e_min, e_max (keV), b2_min, b2_max as single-precision values; b2_min is beta^2 at e_max so
    that the two parts of the grid meet."""
    f32 = np.float32
    return float(f32(E_MIN_KEV)), float(f32(E_MAX_KEV)), float(f32(beta2_of(E_MAX_KEV))), float(f32(B2_MAX))


def spin_energy_grid(e_min: float, e_max: float, b2_min: float, b2_max: float) -> np.ndarray:
    """The 32 energies (keV) of the spin grid as the engine builds them from the file's limits:
    16 logarithmic points from e_min to e_max, then 15 points uniform in beta^2 above e_max."""
    f32 = np.float32
    grid = np.empty(N_ENERGY)
    d = math.log(float(f32(f32(e_max) / f32(e_min)))) / 15.0
    grid[0] = e_min
    for j in range(1, 16):
        grid[j] = math.exp(math.log(e_min) + j * d)
    grid[16] = e_max
    delta = float(f32((f32(b2_max) - f32(b2_min)) / f32(15.0)))
    for k in range(1, 16):
        b2 = b2_min + k * delta
        grid[16 + k] = (1.0 / math.sqrt(1.0 - b2) - 1.0) * RM_KEV if b2 < 0.999 else 50585.1
    return grid


def moliere_r3(z: int, beta2: float) -> float:
    """Moliere's screening factor 1.13 + 3.76 (alpha Z/beta)^2."""
    return 1.13 + 3.76 * (ALPHA * z) ** 2 / beta2


def screening_eta(z: int, e_kev: float, r3: float) -> float:
    """Screening parameter of element z at kinetic energy e_kev (keV), as the engine forms it."""
    tau = e_kev / RM_KEV
    return 0.25 * r3 * z ** (2.0 / 3.0) / TF_SCREENING / (tau * (tau + 2.0))


def sr_g2_over_g1(eta: float) -> float:
    """G2/G1 of the screened Rutherford law."""
    big_l = math.log1p(1.0 / eta)
    return 3.0 * (1.0 + eta) * ((1.0 + 2.0 * eta) * big_l - 2.0) / ((1.0 + eta) * big_l - 1.0)


def mott_ratio(s: np.ndarray, z: int, beta2: float, charge: int) -> np.ndarray:
    """McKinley-Feshbach Mott-to-Rutherford ratio at s = sin(theta/2); charge -1 electron, +1 positron."""
    sign = 1.0 if charge < 0 else -1.0
    return 1.0 - beta2 * s * s + sign * math.pi * ALPHA * z * math.sqrt(beta2) * s * (1.0 - s)


def point_coulomb_mott_ratio(theta: np.ndarray, z: int, beta2: float, charge: int, n_waves: int = 8000) -> np.ndarray:
    """Exact Mott-to-Rutherford ratio of a point nucleus from the Dirac partial-wave series
    (valid from a few degrees on; at smaller angles the series needs more waves than n_waves).

    Phase factors exp(2 i delta_k) = (k - i y/gamma)/(r - i y) G(r + 1 - i y)/G(r + 1 + i y)
    exp(i pi (l - r)), r = sqrt(k^2 - (alpha Z)^2), y = +/- alpha Z/beta (+ attractive: electrons);
    the direct and spin-flip amplitudes are summed after three Yennie-Ravenhall-Wilson reductions,
    f = sum a_l P_l/(1 - cos)^3, g = sum b_l P_l^1/(1 - cos)^3."""
    from scipy.special import loggamma  # noqa: PLC0415

    beta = math.sqrt(beta2)
    gamma = 1.0 / math.sqrt(1.0 - beta2)
    y = (1.0 if charge < 0 else -1.0) * ALPHA * z / beta
    ell = np.arange(n_waves)

    def phase(kappa: np.ndarray) -> np.ndarray:
        r = np.sqrt(kappa.astype(float) ** 2 - (ALPHA * z) ** 2)
        orbital = np.where(kappa > 0, kappa, -kappa - 1)
        lg = loggamma(r + 1 - 1j * y) - loggamma(r + 1 + 1j * y)
        return (kappa - 1j * y / gamma) / (r - 1j * y) * np.exp(lg + 1j * np.pi * (orbital - r))

    e_minus = phase(-ell - 1)
    e_plus = phase(np.maximum(ell, 1))
    e_plus[0] = 0.0
    a = (ell + 1) * e_minus + ell * e_plus
    b = np.where(ell > 0, e_plus - e_minus, 0.0)
    n_red = 3
    for _ in range(n_red):
        a_new, b_new = a.copy(), b.copy()
        a_new[:-1] -= (ell[:-1] + 1) / (2 * ell[:-1] + 3) * a[1:]
        a_new[1:] -= ell[1:] / (2 * ell[1:] - 1) * a[:-1]
        b_new[:-1] -= (ell[:-1] + 2) / (2 * ell[:-1] + 3) * b[1:]
        b_new[1:] -= (ell[1:] - 1) / (2 * ell[1:] - 1) * b[:-1]
        a, b = a_new, b_new
    theta = np.atleast_1d(np.asarray(theta, dtype=float))
    p, p1 = _legendre_pair(tuple(theta.tolist()), n_waves)
    mu = np.cos(theta)
    keep = n_waves - n_red
    f = (a[:keep] @ p[:keep]) / (1.0 - mu) ** n_red / 2j
    g = (b[:keep] @ p1[:keep]) / (1.0 - mu) ** n_red / 2j
    return (np.abs(f) ** 2 + np.abs(g) ** 2) * 4.0 * np.sin(theta / 2) ** 4 / (ALPHA * z / beta) ** 2


@functools.lru_cache(maxsize=4)
def _legendre_pair(theta: tuple[float, ...], n_waves: int) -> tuple[np.ndarray, np.ndarray]:
    """P_l(cos theta) and P_l^1(cos theta), l = 0 .. n_waves - 1 (rows), at the given angles."""
    th = np.array(theta)
    mu = np.cos(th)
    p = np.empty((n_waves, len(mu)))
    p[0] = 1.0
    p[1] = mu
    for k in range(1, n_waves - 1):
        p[k + 1] = ((2 * k + 1) * mu * p[k] - k * p[k - 1]) / (k + 1)
    p1 = np.zeros_like(p)
    p1[1:] = np.arange(1, n_waves)[:, None] * (mu * p[1:] - p[:-1]) / np.sin(th)
    return p, p1


# The exact ratio is evaluated on EXACT_S (sin(theta/2) from 0.05, about 6 degrees, where the
# partial-wave series has converged to 1e-3, to just short of 180 degrees) and carried to any
# angle as its difference to the closed form: a cubic spline on EXACT_S, and below 0.05 a straight
# line to zero difference at theta = 0, where both ratios are 1.
EXACT_S_MIN = 0.05
EXACT_S = np.concatenate((np.linspace(EXACT_S_MIN, 0.95, 37), [0.975, 0.99, 0.9999]))


def exact_mott_ratio(s: np.ndarray, z: int, beta2: float, charge: int) -> np.ndarray:
    """Exact point-nucleus Mott-to-Rutherford ratio at s = sin(theta/2) (charge -1 electron, +1
    positron): the closed form plus the spline of its difference to the partial-wave series."""
    from scipy.interpolate import CubicSpline  # noqa: PLC0415

    s = np.asarray(s, dtype=float)
    theta = 2.0 * np.arcsin(EXACT_S)
    diff = point_coulomb_mott_ratio(theta, z, beta2, charge) - mott_ratio(EXACT_S, z, beta2, charge)
    spline = CubicSpline(EXACT_S, diff)
    d = np.where(s >= EXACT_S_MIN, spline(np.clip(s, EXACT_S_MIN, 1.0)), diff[0] * s / EXACT_S_MIN)
    return mott_ratio(s, z, beta2, charge) + d


def _sr_quadrature(eta: float, n_fine: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Nodes (s, mu) and weights of int ... p(mu) dmu for the normalised screened Rutherford law
    p(mu) = 2 eta (1 + eta)/(1 - mu + 2 eta)^2.  With s = sqrt(eta) sinh v the measure becomes
    2 (1 + eta) sinh v / cosh^3 v dv, smooth in v; 32-point Gauss-Legendre panels, at least n_fine
    nodes on the last three units of v, where cos theta sweeps most of [-1, 1]."""
    top = math.asinh(1.0 / math.sqrt(eta))
    split = max(0.0, top - 3.0)
    n_tail = max(1, math.ceil(n_fine / _GL_NODES))
    n_head = 8 if split > 0.0 else 0
    edges = np.concatenate((np.linspace(0.0, split, n_head + 1)[:-1], np.linspace(split, top, n_tail + 1)))
    lo, hi = edges[:-1, None], edges[1:, None]
    v = (0.5 * (hi - lo) * _GL_X + 0.5 * (hi + lo)).ravel()
    wv = (0.5 * (hi - lo) * _GL_W).ravel()
    s = np.minimum(math.sqrt(eta) * np.sinh(v), 1.0)
    weight = wv * 2.0 * (1.0 + eta) * np.sinh(v) / np.cosh(v) ** 3
    return s, 1.0 - 2.0 * s * s, weight


_GL_NODES = 32
_GL_X, _GL_W = np.polynomial.legendre.leggauss(_GL_NODES)


def transport_integrals(weights: np.ndarray, mu: np.ndarray, n: int) -> np.ndarray:
    """T_l = int (1 - P_l(mu)) p(mu) R(mu) dmu for l = 0 .. n-1 (T_0 holds int p R dmu instead),
    one column per row of weights (the quadrature weights times R at the nodes).

    1 - P_l is carried by its own recurrence, D_(l+1) = ((2l+1)(tau + mu D_l) - l D_(l-1))/(l+1),
    which keeps full precision at small angles."""
    w = np.atleast_2d(weights).T
    tau = 1.0 - mu
    out = np.empty((n, w.shape[1]))
    out[0] = w.sum(axis=0)
    d_prev = np.zeros_like(mu)
    d = tau.copy()
    for ell in range(1, n):
        out[ell] = d @ w
        d_prev, d = d, ((2 * ell + 1) * (tau + mu * d) - ell * d_prev) / (ell + 1)
    return out


def legendre_table(mu: np.ndarray, n: int) -> np.ndarray:
    """(l + 1/2) P_l(mu) for l = 0 .. n-1 (rows) at the points mu (columns)."""
    table = np.empty((n, len(mu)))
    table[0] = 1.0
    if n > 1:
        table[1] = mu
    for ell in range(1, n - 1):
        table[ell + 1] = ((2 * ell + 1) * mu * table[ell] - ell * table[ell - 1]) / (ell + 1)
    return table * (np.arange(n) + 0.5)[:, None]


def continuous_densities(moments: np.ndarray, lams: np.ndarray, single: np.ndarray, leg: np.ndarray) -> np.ndarray:
    """Densities of cos theta after a Poisson(lam) number of collisions, one row per lam, without
    the unscattered part, normalised: (lam exp(-lam) p1 + sum over >= 2 collisions)/(1 - exp(-lam)).
    The single-collision density p1 (single) is given in closed form at the points of the Legendre
    table leg; the rest is the series with coefficients exp(-lam)(exp(lam <P_l>) - 1 - lam <P_l>)."""
    coef = np.array([multi_collision_part(float(lam), moments) for lam in lams])
    multi = coef @ leg
    return (lams[:, None] * np.exp(-lams)[:, None] * single[None, :] + multi) / -np.expm1(-lams)[:, None]


def regime_xi(q: int) -> float:
    """First-moment parameter of screening regime q (2 xi/(2 xi + 1) = q/30)."""
    return q / (2.0 * (Q_SCALE - q))


def _series_terms(eta: float, lam: float) -> int:
    """Terms after which the screened Rutherford multiple-collision series is below 1e-12."""
    n = 64
    while True:
        mom = sr_legendre_moments(eta, n)
        coef = multi_collision_part(lam, mom) * (np.arange(n) + 0.5)
        if np.max(np.abs(coef[n // 2 :])) < 1e-12 or n >= 4096:
            return int(np.nonzero(np.abs(coef) >= 1e-12)[0][-1]) + 2
        n *= 2


def element_record(z: int, e_kev: float, charge: int, spin: bool = True) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(r0, r1, r2, r3), the 16 row scales and the 16 x 32 rejection values (0 .. 1 before
    scaling) of element z at kinetic energy e_kev (keV); charge -1 electron, +1 positron."""
    beta2 = float(beta2_of(e_kev))
    r3 = float(np.float32(moliere_r3(z, beta2)))  # the engine sees the single-precision value
    eta = screening_eta(z, e_kev, r3)
    if not spin:
        r = np.array([1.0, sr_g2_over_g1(eta), 1.0, r3])
        return r, np.ones(N_Q), np.ones((N_Q, N_ANGLE))
    s_k = np.arange(N_ANGLE) / (N_ANGLE - 1.0)
    mu_k = 1.0 - 2.0 * s_k * s_k
    g1 = 2.0 * eta * ((1.0 + eta) * math.log1p(1.0 / eta) - 1.0)
    lam_max = regime_xi(1) / g1  # the regime with the slowest series
    n_terms = _series_terms(eta, lam_max)
    s, mu, weight = _sr_quadrature(eta, max(400, 6 * n_terms))
    mott = exact_mott_ratio(s, z, beta2, charge)
    t_sr, t_mott = transport_integrals(np.vstack((weight, weight * mott)), mu, n_terms).T
    r0 = t_mott[0] / t_sr[0]
    r0r2 = t_mott[1] / t_sr[1]
    r1 = t_mott[2] / t_mott[1]
    rows = np.empty((N_Q, N_ANGLE))
    rows[0] = exact_mott_ratio(s_k, z, beta2, charge)
    mom_sr = 1.0 - t_sr / t_sr[0]
    mom_sr[0] = 1.0
    mom_mott = 1.0 - t_mott / t_mott[0]
    mom_mott[0] = 1.0
    p1_sr = 2.0 * eta * (1.0 + eta) / (1.0 - mu_k + 2.0 * eta) ** 2
    p1_mott = p1_sr * rows[0] / r0
    lams = np.array([regime_xi(q) for q in range(1, N_Q)]) / (t_sr[1] / t_sr[0])
    leg = legendre_table(mu_k, n_terms)
    rows[1:] = continuous_densities(mom_mott, lams * r0, p1_mott, leg) / continuous_densities(mom_sr, lams, p1_sr, leg)
    scale = rows.max(axis=1)
    return np.array([r0, r1, r0r2 / r0, r3]), scale, rows / scale[:, None]


def _header(version: str) -> bytes:
    e_min, e_max, b2_min, b2_max = grid_limits()
    text = version.encode("ascii")
    if len(text) > 32:
        raise ValueError("version text longer than 32 characters")
    head = text.ljust(32, b"\0") + b"1234" + np.array([e_min, e_max, b2_min, b2_max], dtype="<f4").tobytes()
    return head.ljust(RECORD_BYTES, b"\0")


def element_records(z: int, spin: bool = True) -> bytes:
    """The 64 records of element z: 32 energies for electrons, then for positrons."""
    energies = spin_energy_grid(*grid_limits())
    out = bytearray()
    for charge in (-1, 1):
        for e_kev in energies:
            r, scale, rows = element_record(z, float(e_kev), charge, spin)
            values = np.rint(np.clip(rows, 0.0, 1.0) * 65535.0).astype("<u2")
            out += r.astype("<f4").tobytes() + scale.astype("<f4").tobytes() + values.tobytes()
    return bytes(out)


def write_spinms(path: str | Path, spin: bool = True) -> None:
    """Write spinms.data (little-endian, marker "1234") for Z = 1 .. 50; spin=False writes the
    spin-free limit (all rejection values 1, screened Rutherford r values)."""
    with open(path, "wb") as fh:
        fh.write(_header(VERSION_TEXT_SPIN if spin else VERSION_TEXT_NO_SPIN))
        for z in range(1, Z_MAX + 1):
            fh.write(element_records(z, spin))


def read_spinms(path: str | Path) -> dict[str, np.ndarray | str | tuple[float, float, float, float]]:
    """Read spinms.data: version text, grid limits, r (Z, charge, energy, 4), scale (.., 16) and
    rejection values (.., 16, 32) as integers."""
    data = Path(path).read_bytes()
    if data[32:36] != b"1234":
        raise ValueError(f"{path}: byte-order marker {data[32:36]!r}, expected b'1234'")
    limits = tuple(float(x) for x in np.frombuffer(data[36:52], dtype="<f4"))
    n_z = (len(data) - RECORD_BYTES) // (64 * RECORD_BYTES)
    body = np.frombuffer(data[RECORD_BYTES : RECORD_BYTES + n_z * 64 * RECORD_BYTES], dtype=np.uint8)
    rec = body.reshape(n_z, 2, N_ENERGY, RECORD_BYTES)
    floats = rec[..., :80].copy().view("<f4")
    return {
        "version": data[:32].rstrip(b"\0").decode("ascii"),
        "limits": limits,  # type: ignore[dict-item]
        "r": floats[..., :4].astype(float),
        "scale": floats[..., 4:20].astype(float),
        "values": rec[..., 80:].copy().view("<u2").reshape(n_z, 2, N_ENERGY, N_Q, N_ANGLE),
    }
