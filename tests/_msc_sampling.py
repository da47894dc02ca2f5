"""Sampling helpers shared by the multiple-scattering data tests: a transcription of the engine's
table reader and tabulated angular sampling (without spin rejection), and an analog simulation
that composes a Poisson number of single screened Rutherford scatterings."""

from __future__ import annotations

import math

import numpy as np

LAMBDA_SCALE = 63.0 / math.log(1.0e5)
Q_SCALE = 14.0


def load_tables(raw: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """Tables as the engine keeps them: f becomes f_(j+1)/f_j - 1 (slot 31 copies slot 30),
    aliases counted from 0."""
    f = raw["f"]
    ratio = np.empty_like(f)
    ratio[:, :31] = f[:, 1:] / f[:, :31] - 1.0
    ratio[:, 31] = ratio[:, 30]
    return {"u": raw["u"], "ratio": ratio, "weight": raw["threshold"], "index": raw["alias"] - 1}


def omega2_fit(ll: float) -> float:
    if ll < 2.2299:
        return 1.347006 + ll * (0.209364 - ll * (0.45525 - ll * (0.50142 - 0.081234 * ll)))
    return -2.77164 + ll * (2.94874 - ll * (0.1535754 - 0.00552888 * ll))


def single_tau(chi: float, r: np.ndarray) -> np.ndarray:
    """1 - cos theta of one screened Rutherford scattering, by inversion."""
    return 2.0 * chi * r / (1.0 - r + chi)


def sample_table_angle(
    tab: dict[str, np.ndarray], lam: float, chi: float, xi: float, n: int, rng: np.random.Generator
) -> np.ndarray:
    """cos theta of n independent half-steps (index choice per step), for 1 < lam <= 1e5."""
    cos = np.ones(n)
    todo = np.ones(n, dtype=bool)
    if lam <= 13.8:
        p0 = math.exp(-lam)
        x = rng.random(n)
        one = (x >= p0) & (x < (1.0 + lam) * p0)
        cos[one] = 1.0 - single_tau(chi, rng.random(int(one.sum())))
        todo = x >= (1.0 + lam) * p0
    m = int(todo.sum())
    ll = math.log(lam)
    a = ll * LAMBDA_SCALE
    il = int(a) + (rng.random(m) < a - int(a))
    if xi < 0.001:
        iq = np.zeros(m, dtype=int)
    elif xi >= 0.5:
        iq = np.full(m, 7)
    else:
        a = xi * Q_SCALE
        iq = int(a) + (rng.random(m) < a - int(a))
    w2 = (lam + 4.0) * chi * omega2_fit(ll)
    row = il * 8 + iq
    a = 31.0 * rng.random(m)
    j = a.astype(int)
    alias = tab["weight"][row, j] < a - j
    j = np.where(alias, tab["index"][row, j], j)
    u = tab["u"][row, j]
    du = tab["u"][row, j + 1] - u
    aa = tab["ratio"][row, j]
    r = rng.random(m)
    small = np.abs(aa) < 0.2
    safe = np.where(small, 1.0, aa)
    u = np.where(
        small,
        u + r * du * (1.0 + 0.5 * (1.0 - r) * aa * (1.0 - r * aa)),
        u - du / safe * (1.0 - np.sqrt(1.0 + r * aa * (2.0 + aa))),
    )
    tau = np.minimum(w2 * u / (1.0 + 0.5 * w2 - u), 1.99999)
    cos[todo] = 1.0 - tau
    return cos


def analog_tau(lam: float, chi: float, n: int, rng: np.random.Generator) -> np.ndarray:
    """1 - cos theta after a Poisson(lam) number of screened Rutherford scatterings, composed
    exactly: with tau the deflection so far and t one scattering, the new deflection is
    tau + t - tau t + sqrt(tau (2 - tau) t (2 - t)) cos(phi), phi uniform."""
    counts = np.sort(rng.poisson(lam, n))[::-1]
    tau = np.zeros(n)
    kmax = int(counts[0]) if n else 0
    # active[k] = how many samples have more than k collisions (a prefix, counts descending)
    active = np.searchsorted(-counts, -np.arange(1, kmax + 1), side="right")
    for k in range(kmax):
        m = int(active[k])
        t = single_tau(chi, rng.random(m))
        cphi = np.cos(2.0 * math.pi * rng.random(m))
        tk = tau[:m]
        tau[:m] = tk + t - tk * t + np.sqrt(np.abs(tk * (2.0 - tk) * t * (2.0 - t))) * cphi
    return np.clip(tau, 0.0, 2.0)
