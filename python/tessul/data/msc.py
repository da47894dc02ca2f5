"""Multiple-scattering distribution tables of the screened Rutherford cross section.

The condensed-history transport samples the polar deflection of a path segment from tabulated
distributions (file msnew.data).  A row of the table belongs to a mean number of elastic
collisions lambda and a first-moment parameter xi = lambda * G1 and holds the probability density
of the variable

    u = (1 + w2/2) tau / (w2 + tau),   tau = 1 - cos(theta),   w2 = (lambda + 4) chi F(ln lambda),

chi being the screening parameter of the single-scattering law and F the fit used by the sampler.
The density is the Goudsmit-Saunderson distribution of the screened Rutherford cross section,
conditional on at least two collisions (the sampler draws zero and one collision itself).

Rows with xi > 0 come from the Legendre expansion: with w = 1 + 2 chi the Legendre moments of the
screened Rutherford law are <P_l> = l (Q_{l-1}(w) - w Q_l(w)), the Legendre functions of the
second kind being obtained by downward recurrence of their ratios started from Heine's integral.
The rows of the small-xi limit (chi -> 0 at fixed lambda) are computed from the small-angle
(Bessel transform) form of the same distribution, whose single-scattering tail is split off and
transformed in closed form.

Each row has 32 u points from 0 to 1, placed so that the linear interpolation of the density
inside a cell (what the sampler draws from) has an equalised error, and a Walker alias table over
the 31 cells.  The generation is deterministic and takes some tens of seconds.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from pathlib import Path

import numpy as np
from scipy import special
from scipy.optimize import brentq

N_LAMBDA = 64  # rows in lambda, lambda_i = exp(i * ln(LAMBDA_MAX) / 63)
N_XI = 8  # rows in xi, xi_q = q / XI_SCALE; q = 0 is the limit xi -> 0
N_U = 32  # u points per row (31 cells)
LAMBDA_MAX = 1.0e5  # largest mean number of collisions of the tables
XI_SCALE = 14.0  # xi-index per unit of xi
LAMBDA_STEP = math.log(LAMBDA_MAX) / (N_LAMBDA - 1)  # ln lambda per lambda-index

FINE_POINTS = 1025  # density evaluations per row for placing the u points
SERIES_TAIL_TOL = 1e-14  # largest neglected (l + 1/2)|c_l| of a Legendre series


def lambda_grid() -> np.ndarray:
    """Mean numbers of collisions of the 64 lambda rows."""
    return np.exp(np.arange(N_LAMBDA) * LAMBDA_STEP)


def xi_grid() -> np.ndarray:
    """First-moment parameters of the 8 xi rows (row 0 stands for the limit xi -> 0)."""
    return np.arange(N_XI) / XI_SCALE


def omega2_fit(ln_lambda: float) -> float:
    """Fit F(ln lambda) of the sampler's scale w2 = (lambda + 4) chi F."""
    x = ln_lambda
    if x < 2.2299:
        return 1.347006 + x * (0.209364 - x * (0.45525 - x * (0.50142 - 0.081234 * x)))
    return -2.77164 + x * (2.94874 - x * (0.1535754 - 0.00552888 * x))


def sr_g1(chi: float | np.ndarray) -> float | np.ndarray:
    """First transport moment G1 = <1 - cos theta> of the screened Rutherford law."""
    return 2.0 * chi * ((1.0 + chi) * np.log1p(1.0 / chi) - 1.0)


def chi_from_g1(g1: float) -> float:
    """Screening parameter chi whose screened Rutherford law has the first moment g1 (0 < g1 < 1)."""
    return math.exp(brentq(lambda lc: sr_g1(math.exp(lc)) - g1, -90.0, 20.0, xtol=1e-15, rtol=1e-15))


def _heine_q_ratio(n: int, chi: float) -> float:
    """Q_n(w)/Q_{n-1}(w), w = 1 + 2 chi, from Heine's integral Q_l(w) = int_0^inf (w + a cosh t)^-(l+1) dt.

    The trapezoidal rule on the even, analytic integrand converges exponentially.
    """
    w = 1.0 + 2.0 * chi
    a = 2.0 * math.sqrt(chi * (1.0 + chi))
    width = 1.0 / math.sqrt(max(n * a / (w + a), 1e-300))
    h = min(0.01, 0.02 * width)
    t = np.arange(0.0, 80.0, h)
    ell = np.log1p((a * np.cosh(t) - a) / (w + a))
    wt = np.ones_like(t)
    wt[0] = 0.5
    return float(np.sum(wt * np.exp(-(n + 1) * ell)) / np.sum(wt * np.exp(-n * ell)) / (w + a))


def sr_legendre_moments(chi: float, n: int) -> np.ndarray:
    """<P_l> of the screened Rutherford law p(mu) ~ 1/(1 - mu + 2 chi)^2 for l = 0 .. n-1.

    Ratios rho_l = Q_l/Q_{l-1} of the Legendre functions of the second kind by downward recurrence
    (l rho_{l}^{-1} = (2l+1) w - (l+1) rho_{l+1}, stable for the minimal solution Q_l), started
    from the exact ratio at l = n.
    """
    w = 1.0 + 2.0 * chi
    rho = np.empty(n + 1)
    r = _heine_q_ratio(n, chi)
    rho[n] = r
    for ll in range(n - 1, 0, -1):
        r = ll / ((2 * ll + 1) * w - (ll + 1) * r)
        rho[ll] = r
    log_q0 = math.log(0.5 * math.log1p(1.0 / chi))
    log_q = np.empty(n)
    log_q[0] = log_q0
    log_q[1:] = log_q0 + np.cumsum(np.log(rho[1:n]))
    moments = np.empty(n)
    moments[0] = 1.0
    ell = np.arange(1, n)
    moments[1:] = ell * np.exp(log_q[:-1]) * (1.0 - w * rho[1:n])
    moments[1] = w - 4.0 * chi * (1.0 + chi) * math.exp(log_q0)  # closed form of <P_1>
    return moments


def _prob_two_or_more(lam: float) -> float:
    """Poisson probability of at least two collisions."""
    return -math.expm1(-lam) - lam * math.exp(-lam)


def multi_collision_part(lam: float, g: np.ndarray) -> np.ndarray:
    """exp(-lam) (exp(lam g) - 1 - lam g), accurate also for small lam g."""
    x = lam * np.asarray(g, dtype=float)
    small = np.abs(x) < 0.05
    xs = np.where(small, x, 0.0)
    series = xs * xs / 2.0 * (1 + xs / 3 * (1 + xs / 4 * (1 + xs / 5 * (1 + xs / 6 * (1 + xs / 7 * (1 + xs / 8))))))
    direct = np.exp(-lam * (1.0 - x / lam if lam > 0 else 0.0)) - math.exp(-lam) * (1.0 + x)
    return np.where(small, math.exp(-lam) * series, direct)


def conditional_coefficients(lam: float, moments: np.ndarray) -> np.ndarray:
    """Legendre coefficients <P_l> of the multiple-scattering distribution after a Poisson(lam)
    number of collisions, conditional on at least two of them:
    (exp(-lam G_l) - exp(-lam)(1 + lam <P_l>)) / (1 - exp(-lam)(1 + lam)), G_l = 1 - <P_l>."""
    return multi_collision_part(lam, moments) / _prob_two_or_more(lam)


def legendre_series(mu: np.ndarray, coef: np.ndarray) -> np.ndarray:
    """Density sum_l (l + 1/2) coef_l P_l(mu), P_l by the upward recurrence."""
    mu = np.asarray(mu, dtype=float)
    p_prev = np.ones_like(mu)
    total = 0.5 * coef[0] * p_prev
    if len(coef) == 1:
        return total
    p = mu.copy()
    total = total + 1.5 * coef[1] * p
    for ll in range(1, len(coef) - 1):
        p_prev, p = p, ((2 * ll + 1) * mu * p - ll * p_prev) / (ll + 1)
        total = total + (ll + 1.5) * coef[ll + 1] * p
    return total


def _series_length(chi: float, lam: float) -> tuple[np.ndarray, np.ndarray]:
    """Moments and conditional coefficients, with enough terms for the neglected tail to be
    below SERIES_TAIL_TOL."""
    n = 32
    while True:
        mom = sr_legendre_moments(chi, n)
        c = conditional_coefficients(lam, mom)
        ell = np.arange(n)
        half = n // 2
        if np.max(np.abs(c[half:]) * (ell[half:] + 0.5)) < SERIES_TAIL_TOL or n >= 1 << 15:
            keep = int(np.nonzero(np.abs(c) * (ell + 0.5) >= SERIES_TAIL_TOL)[0][-1]) + 1
            return mom[:keep], c[:keep]
        n *= 2


def _phi_sr(k: np.ndarray) -> np.ndarray:
    """Two-dimensional Fourier (Hankel) transform k K1(k) of the small-angle screened Rutherford law
    2x dx/(1 + x^2)^2, x = theta/theta_a, theta_a^2 = 4 chi."""
    k = np.asarray(k, dtype=float)
    out = np.ones_like(k)
    nz = k > 0
    out[nz] = k[nz] * special.k1(k[nz])
    return out


def _one_minus_phi_sr(k: np.ndarray) -> np.ndarray:
    """1 - k K1(k) without cancellation at small k."""
    k = np.asarray(k, dtype=float)
    out = 1.0 - _phi_sr(k)
    sm = (k > 0) & (k < 0.05)
    ks = k[sm]
    # k K1(k) = 1 + (k^2/2)(ln(k/2) + gamma - 1/2) + (k^4/16)(ln(k/2) + gamma - 5/4) + ...
    lk = np.log(ks / 2) + np.euler_gamma
    out[sm] = -(ks**2 / 2) * (lk - 0.5) - (ks**4 / 16) * (lk - 1.25) - (ks**6 / 384) * (lk - 5.0 / 3.0)
    return out


def small_angle_density_s(s: np.ndarray, lam: float) -> np.ndarray:
    """Density of s = tau/chi in the limit chi -> 0 for a Poisson(lam) number of screened
    Rutherford collisions, conditional on at least two.

    With x = theta/theta_a (theta_a^2 = 4 chi, s = 2 x^2), the radial density of x is
    x h(x), h(y) = int_0^inf k J0(k y) Phi(k) dk, Phi(k) = Psi(k K1(k)) and
    Psi(p) = exp(-lam)(exp(lam p) - 1 - lam p)/(1 - exp(-lam)(1 + lam)); the density of s is h/4.
    The k^2 ln k term of Phi at k = 0, which makes the single-scattering tail 2 Psi'(1)/y^4, is
    removed with S(k) = (Psi'(1)/a^2)(a k K1(a k) - exp(-a^2 k^2/4)), whose transform is known in
    closed form; the smooth remainder is integrated numerically.
    """
    s = np.asarray(s, dtype=float)
    y = np.sqrt(s / 2.0)
    p2 = _prob_two_or_more(lam)
    dpsi = lam * (-math.expm1(-lam)) / p2  # Psi'(1): mean number of collisions given >= 2
    a = math.sqrt(max(lam, 1.0) * max(math.log(lam), 1.0))

    def phi_big(k: np.ndarray) -> np.ndarray:
        return multi_collision_part(lam, 1.0 - _one_minus_phi_sr(k)) / p2

    def subtraction(k: np.ndarray) -> np.ndarray:
        return dpsi / a**2 * (_phi_sr(a * k) - np.exp(-((a * k) ** 2) / 4.0))

    # upper limit: where both parts are negligible
    kk = np.geomspace(1e-6 / a, 200.0, 4000)
    rem = np.abs(phi_big(kk) - subtraction(kk)) * kk
    kmax = float(kk[np.nonzero(rem > 1e-18 * rem.max())[0][-1]]) * 1.2

    gl_x, gl_w = np.polynomial.legendre.leggauss(24)
    out = np.empty_like(y)
    order = np.argsort(y)
    # batches of similar y share a panel layout fine enough for their oscillation
    for chunk in np.array_split(order, max(1, len(order) // 64)):
        ymax = float(y[chunk].max())
        npanel = int(max(40, math.ceil(kmax * ymax / 2.0)))
        # panels denser at small k where Phi varies on the core scale
        edges = np.concatenate(([0.0], np.geomspace(1e-3 * kmax, kmax, npanel)))
        lo, hi = edges[:-1, None], edges[1:, None]
        k = (0.5 * (hi - lo) * gl_x[None, :] + 0.5 * (hi + lo)).ravel()
        wk = (0.5 * (hi - lo) * gl_w[None, :]).ravel()
        rk = phi_big(k) - subtraction(k)
        vals = special.j0(np.outer(y[chunk], k)) @ (wk * k * rk)
        out[chunk] = vals
    ya = y / a
    closed = 2.0 * dpsi / a**4 * ((1.0 + ya**2) ** -2 - np.exp(-(ya**2)))
    return (out + closed) / 4.0


def row_u_density(lam: float, xi: float) -> Callable[[np.ndarray], np.ndarray]:
    """Density of u for the row (lam, xi), conditional on at least two collisions.

    xi = 0 gives the limit chi -> 0 (small-angle form, u = s/(s + (lam + 4) F))."""
    big_f = omega2_fit(math.log(lam))
    if xi <= 0.0:
        c = (lam + 4.0) * big_f
        tail = 2.0 * lam * (-math.expm1(-lam)) / _prob_two_or_more(lam) / c  # value at u = 1

        def dens0(u: np.ndarray) -> np.ndarray:
            u = np.asarray(u, dtype=float)
            out = np.full_like(u, tail)
            inner = u < 1.0
            ui = u[inner]
            s = c * ui / (1.0 - ui)
            out[inner] = small_angle_density_s(s, lam) * c / (1.0 - ui) ** 2
            return out

        return dens0
    chi = chi_from_g1(xi / lam)
    _, coef = _series_length(chi, lam)
    w2 = (lam + 4.0) * chi * big_f

    def dens(u: np.ndarray) -> np.ndarray:
        u = np.asarray(u, dtype=float)
        den = 1.0 + 0.5 * w2 - u
        tau = w2 * u / den
        return legendre_series(1.0 - tau, coef) * w2 * (1.0 + 0.5 * w2) / den**2

    return dens


def place_u_points(fine_u: np.ndarray, fine_f: np.ndarray, n_points: int = N_U, sweeps: int = 60) -> np.ndarray:
    """Indices into fine_u of n_points nodes (first and last included) for which the linear
    interpolation of fine_f has nearly equal largest error in every cell.

    Starts from equidistributing |f''|^(1/2) (the optimal density of nodes for linear interpolation)
    and then repeatedly re-equidistributes the curvature implied by each cell's measured error.
    """
    m = len(fine_u)
    du = np.diff(fine_u)
    d2 = np.abs(np.gradient(np.gradient(fine_f, fine_u), fine_u))
    monitor = np.sqrt(d2 + 1e-6 * d2.max() + 1e-12)

    def nodes_from(mon: np.ndarray) -> np.ndarray:
        cum = np.concatenate(([0.0], np.cumsum(0.5 * (mon[1:] + mon[:-1]) * du)))
        targets = np.linspace(0.0, cum[-1], n_points)
        idx = np.searchsorted(cum, targets)
        idx[0], idx[-1] = 0, m - 1
        for j in range(1, n_points):  # strictly increasing
            idx[j] = max(idx[j], idx[j - 1] + 1)
        for j in range(n_points - 2, -1, -1):
            idx[j] = min(idx[j], idx[j + 1] - 1)
        return idx

    best = nodes_from(monitor)
    best_err = interpolation_error(fine_u, fine_f, best)[0]
    idx = best
    for _ in range(sweeps):
        _, cell_err = interpolation_error(fine_u, fine_f, idx)
        h = np.diff(fine_u[idx])
        curv = 8.0 * cell_err / h**2  # |f''| implied by the cell's error
        cell = np.searchsorted(idx, np.arange(m), side="right") - 1
        cell = np.clip(cell, 0, n_points - 2)
        new_mon = np.sqrt(curv[cell] + 1e-12)
        monitor = 0.5 * monitor + 0.5 * new_mon / new_mon.max() * monitor.max()
        idx = nodes_from(monitor)
        err = interpolation_error(fine_u, fine_f, idx)[0]
        if err < best_err:
            best, best_err = idx, err
    return best


def interpolation_error(fine_u: np.ndarray, fine_f: np.ndarray, idx: np.ndarray) -> tuple[float, np.ndarray]:
    """Largest |linear interpolant - f| over the fine points, overall and per cell."""
    interp = np.interp(fine_u, fine_u[idx], fine_f[idx])
    err = np.abs(interp - fine_f)
    cell_err = np.maximum.reduceat(err, idx[:-1])
    return float(err.max()), cell_err


def alias_table(prob: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Walker alias table of a discrete distribution over n cells.

    A draw a = n r keeps cell j = trunc(a) when a - j <= threshold[j], else takes alias[j].
    Returns thresholds in [0, 1] and aliases counted from 1 (a cell never replaced is its own alias).
    """
    n = len(prob)
    q = np.asarray(prob, dtype=float) * n / np.sum(prob)
    threshold = np.ones(n)
    alias = np.arange(n)
    small = [j for j in range(n) if q[j] < 1.0]
    large = [j for j in range(n) if q[j] >= 1.0]
    while small and large:
        s = small.pop()
        g = large.pop()
        threshold[s] = q[s]
        alias[s] = g
        q[g] = (q[g] + q[s]) - 1.0
        (small if q[g] < 1.0 else large).append(g)
    return threshold, alias + 1


def alias_cell_probabilities(threshold: np.ndarray, alias1: np.ndarray) -> np.ndarray:
    """Cell probabilities that an alias table (aliases counted from 1) produces."""
    n = len(threshold)
    p = np.asarray(threshold, dtype=float).copy()
    np.add.at(p, np.asarray(alias1) - 1, 1.0 - threshold)
    return p / n


def fit_node_values(fine_u: np.ndarray, fine_f: np.ndarray, idx: np.ndarray) -> np.ndarray:
    """Values at the nodes fine_u[idx] of the continuous piecewise-linear function closest to
    fine_f in the least-squares sense (about half the largest error of plain interpolation)."""
    u = fine_u[idx]
    n = len(u)
    basis = np.empty((len(fine_u), n))
    for j in range(n):
        unit = np.zeros(n)
        unit[j] = 1.0
        basis[:, j] = np.interp(fine_u, u, unit)
    return np.linalg.lstsq(basis, fine_f, rcond=None)[0]


def compute_row(i_lambda: int, i_xi: int) -> dict[str, np.ndarray | float]:
    """One table row: u points, density values, alias table and the accuracy reached."""
    lam = float(lambda_grid()[i_lambda])
    xi = float(xi_grid()[i_xi])
    dens = row_u_density(lam, xi)
    fine_u = np.linspace(0.0, 1.0, FINE_POINTS)
    fine_f = dens(fine_u)
    idx = place_u_points(fine_u, fine_f)
    u = fine_u[idx]
    f = fit_node_values(fine_u, fine_f, idx)
    cells = 0.5 * np.diff(u) * (f[1:] + f[:-1])
    threshold, alias1 = alias_table(cells)
    # accuracy: the normalised piecewise-linear density the sampler draws from, against the series,
    # at the fine points and half-way between them
    mid_u = 0.5 * (fine_u[1:] + fine_u[:-1])
    check_u = np.concatenate((fine_u, mid_u))
    true = np.concatenate((fine_f, dens(mid_u)))
    table = np.interp(check_u, u, f) / np.sum(cells)
    return {
        "u": u,
        "f": f,
        "threshold": threshold,
        "alias": alias1,
        "max_abs_error": float(np.max(np.abs(table - true))),
        "max_rel_error": float(np.max(np.abs(table - true) / true)),
        "norm": float(np.sum(0.5 * np.diff(fine_u) * (fine_f[1:] + fine_f[:-1]))),
    }


def compute_msnew(rows: list[int] | None = None) -> dict[str, np.ndarray]:
    """All 512 rows (or the listed rows r = lambda-index * 8 + xi-index), stacked."""
    rows = list(range(N_LAMBDA * N_XI)) if rows is None else list(rows)
    keys = ("u", "f", "threshold", "alias", "max_abs_error", "max_rel_error", "norm")
    out: dict[str, list] = {k: [] for k in keys}
    for r in rows:
        row = compute_row(r // N_XI, r % N_XI)
        for k in keys:
            out[k].append(row[k])
    result = {k: np.array(v) for k, v in out.items()}
    result["rows"] = np.array(rows)
    return result


def format_row(u: np.ndarray, f: np.ndarray, threshold: np.ndarray, alias1: np.ndarray) -> str:
    """Text of one row: 32 u values, 32 density values, 31 thresholds, 31 aliases (from 1), each
    number in its shortest exact decimal form."""
    lines = [
        " ".join(repr(float(x)) for x in u),
        " ".join(repr(float(x)) for x in f),
        " ".join(repr(float(x)) for x in threshold),
        " ".join(str(int(i)) for i in alias1),
    ]
    return "\n".join(lines) + "\n"


def write_msnew(path: str | Path) -> dict[str, np.ndarray]:
    """Compute the 512 rows and write them as msnew.data to path; returns the computed table."""
    table = compute_msnew()
    with open(path, "w", encoding="ascii", newline="\n") as fh:
        for i in range(len(table["rows"])):
            fh.write(format_row(table["u"][i], table["f"][i], table["threshold"][i], table["alias"][i]))
    return table


def read_msnew(path: str | Path) -> dict[str, np.ndarray]:
    """Read msnew.data back into arrays u, f (512 x 32), threshold, alias (512 x 31, aliases from 1)."""
    with open(path, encoding="ascii") as fh:
        values = fh.read().split()
    per_row = 2 * N_U + 2 * (N_U - 1)
    n_rows = N_LAMBDA * N_XI
    if len(values) != n_rows * per_row:
        raise ValueError(f"{path}: expected {n_rows * per_row} numbers, found {len(values)}")
    arr = np.array(values, dtype=object).reshape(n_rows, per_row)
    return {
        "u": arr[:, :N_U].astype(float),
        "f": arr[:, N_U : 2 * N_U].astype(float),
        "threshold": arr[:, 2 * N_U : 3 * N_U - 1].astype(float),
        "alias": arr[:, 3 * N_U - 1 :].astype(int),
    }
