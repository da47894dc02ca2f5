"""Elemental photon cross sections: photoelectric, Rayleigh, pair and triplet production.

The four cross-section files hold, for Z = 1..50, pairs (ln E[MeV], ln sigma[barn/atom]) with
ascending energies. Photoelectric and Rayleigh cross sections come from xraylib (tabulated from
0.1 keV to 800 keV) and are continued to 100 GeV by a power law fitted over the last tabulated
decade. Pair production in the nuclear field and in the field of the atomic electrons (triplet) are
computed here from the Bethe-Heitler theory.

Only `write_photon_files` and the photoelectric/Rayleigh evaluation need xraylib; the pair and
triplet functions are plain NumPy.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Sequence

import numpy as np

from .constants import ALPHA, ALPHA_RE2_BARN, PAIR_THRESHOLD, RM, TRIPLET_THRESHOLD, ZETA3
from .elements import MAX_Z, atomic_weight

E_MIN = 0.999e-3  # lowest tabulated photon energy, MeV (just below 1 keV)
E_MAX = 1.0e5  # highest tabulated photon energy, MeV (100 GeV)
XRAYLIB_E_MAX = 0.8  # highest energy tabulated by xraylib, MeV
POINTS_PER_DECADE = 40  # photoelectric/Rayleigh grid density inside the xraylib range
EXTENSION_PER_DECADE = 5  # grid density of the power-law continuation
BARN_PER_CM2G = 1.0 / 0.60221408  # barn/atom = (cm^2/g) * A / 0.60221408

# Gauss-Legendre nodes on [0, 1] for the integrals over the positron energy share.
_GL_X, _GL_W = np.polynomial.legendre.leggauss(96)
_GL_X = 0.5 * (_GL_X + 1.0)
_GL_W = 0.5 * _GL_W


def coulomb_correction(z: float) -> float:
    """Davies-Bethe-Maximon Coulomb correction f_c(Z) (Tsai's fit)."""
    a2 = (ALPHA * z) ** 2
    return a2 * (1.0 / (1.0 + a2) + 0.20206 - 0.0369 * a2 + 0.0083 * a2 * a2 - 0.002 * a2 * a2 * a2)


# ---------------------------------------------------------------------------------------------
# Photoelectric and Rayleigh from xraylib


def _xraylib_cm2g(kind: str, z: int, e_mev: float) -> float:
    import xraylib  # noqa: PLC0415  (optional dependency, needed only to regenerate the data)

    fn = xraylib.CS_Photo if kind == "photo" else xraylib.CS_Rayl
    return float(fn(z, e_mev * 1000.0))


def _find_edges(f: Callable[[float], float], e_lo: float, e_hi: float) -> list[tuple[float, float]]:
    """Energies of the upward jumps (absorption edges) of a cross section decreasing elsewhere."""
    grid = np.geomspace(e_lo, e_hi, 4000)
    vals = np.array([f(e) for e in grid])
    edges: list[tuple[float, float]] = []
    for i in np.nonzero(vals[1:] > vals[:-1] * (1.0 + 1e-9))[0]:
        a, b = float(grid[i]), float(grid[i + 1])
        fa = f(a)
        while b / a - 1.0 > 1e-10:
            m = math.sqrt(a * b)
            if f(m) > fa:
                b = m
            else:
                a = m
                fa = f(a)
        edges.append((a, b))
    return edges


def tabulate_xraylib(kind: str, z: int) -> tuple[np.ndarray, np.ndarray]:
    """Photoelectric ('photo') or Rayleigh ('rayleigh') cross section of element z, barn/atom.

    Inside the xraylib range: a grid uniform in ln E plus a point just below and just above every
    absorption edge. Above it: a power law with the slope fitted over the last tabulated decade,
    anchored at the last tabulated value.
    """
    conv = atomic_weight(z) * BARN_PER_CM2G

    def f(e: float) -> float:
        return _xraylib_cm2g(kind, z, e) * conv

    n = int(round(POINTS_PER_DECADE * math.log10(XRAYLIB_E_MAX / E_MIN)))
    energies = list(np.geomspace(E_MIN, XRAYLIB_E_MAX, n + 1))
    values = [f(e) for e in energies]
    if kind == "photo":
        for a, b in _find_edges(f, E_MIN, XRAYLIB_E_MAX):
            energies += [a, b]
            values += [f(a), f(b)]
    order = np.argsort(np.array(energies), kind="stable")
    e = np.array(energies)[order]
    v = np.array(values)[order]
    # power-law continuation, slope from a least-squares fit over the last decade
    last = e >= XRAYLIB_E_MAX / 10.0 * (1 - 1e-12)
    slope = np.polyfit(np.log(e[last]), np.log(v[last]), 1)[0]
    n_ext = int(round(EXTENSION_PER_DECADE * math.log10(E_MAX / XRAYLIB_E_MAX)))
    e_ext = np.geomspace(XRAYLIB_E_MAX, E_MAX, n_ext + 1)[1:]
    v_ext = v[-1] * (e_ext / e[-1]) ** slope
    return np.concatenate([e, e_ext]), np.concatenate([v, v_ext])


# ---------------------------------------------------------------------------------------------
# Pair production


def born_pair_unscreened(k: np.ndarray | float) -> np.ndarray:
    """Total pair cross section in the Coulomb field of a point charge, Born approximation, without
    screening, in units of alpha r_e^2 Z^2 (Maximon's expansions; k = photon energy / m c^2)."""
    k = np.atleast_1d(np.asarray(k, dtype=float))
    out = np.zeros_like(k)
    lo = (k > 2.0) & (k < 4.0)
    kl = k[lo]
    eps = (2.0 * kl - 4.0) / (2.0 + kl + 2.0 * np.sqrt(2.0 * kl))
    out[lo] = (
        (2.0 * math.pi / 3.0)
        * ((kl - 2.0) / kl) ** 3
        * (1 + eps / 2 + 23 * eps**2 / 40 + 11 * eps**3 / 60 + 29 * eps**4 / 960)
    )
    hi = k >= 4.0
    kh = k[hi]
    L = np.log(2.0 * kh)
    r = (2.0 / kh) ** 2
    out[hi] = (
        28.0 / 9.0 * L
        - 218.0 / 27.0
        + r * (6 * L - 3.5 + 2.0 / 3.0 * L**3 - L**2 - math.pi**2 / 3.0 * L + 2 * ZETA3 + math.pi**2 / 6.0)
        - r**2 * (3.0 / 16.0 * L + 0.125)
        - r**3 * (29.0 / 2304.0 * L - 77.0 / 13824.0)
    )
    return out


def screening_phi(delta: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Screening functions phi1, phi2 of the screening variable delta (Thomas-Fermi fits, the same
    coefficients the transport samples bremsstrahlung and pair energies from)."""
    d = np.asarray(delta, dtype=float)
    far = 21.12 - 4.184 * np.log(d + 0.952)
    phi1 = np.where(d < 1.0, 20.863 - 3.242 * d + 0.625 * d * d, far)
    phi2 = np.where(d < 1.0, 20.029 - 1.930 * d - 0.086 * d * d, far)
    return phi1, phi2


def _phi_unscreened(delta: np.ndarray) -> np.ndarray:
    """Extreme-relativistic Bethe-Heitler log term without screening, as a function of delta."""
    return 4.0 * np.log(272.0 / delta) - 2.0


def pair_screening_term(e: float, z_third: float) -> float:
    """Change of the pair cross section by atomic screening, units alpha r_e^2 (per Z^2).

    Extreme-relativistic Bethe-Heitler cross section with the screening functions minus the same
    without screening; z_third is the screening-radius factor (Z^-1/3 for the nuclear field). Where
    the fitted functions fall below the unscreened log term (delta beyond their crossing) there is
    no screening, so the term vanishes at low energies.
    """
    if e <= PAIR_THRESHOLD:
        return 0.0
    x0 = RM / e
    eps = x0 + (1.0 - 2.0 * x0) * _GL_X
    w = _GL_W * (1.0 - 2.0 * x0)
    delta = 136.0 * RM * z_third / (e * eps * (1.0 - eps))
    phi1, phi2 = screening_phi(delta)
    ref = _phi_unscreened(delta)
    d1 = np.minimum(phi1 - ref, 0.0)
    d2 = np.minimum(phi2 - ref, 0.0)
    # beyond delta ~ 47 the fits lie below the unscreened term: no screening there
    far = delta > 20.0
    d1[far] = 0.0
    d2[far] = 0.0
    integrand = (eps**2 + (1 - eps) ** 2) * d1 + (2.0 / 3.0) * eps * (1 - eps) * d2
    return float(np.sum(w * integrand))


def _coulomb_weight(e: float) -> float:
    """Switch-on of the high-energy Coulomb correction: 0 below 5 MeV (where the true correction
    changes sign), 1 above 50 MeV, linear in ln E between."""
    return min(1.0, max(0.0, math.log(e / 5.0) / math.log(10.0)))


def _coulomb_phase_space(e: float) -> float:
    """Integral over the positron share of the weight of the Coulomb term (28/9 at high energy)."""
    x0 = RM / e
    eps = x0 + (1.0 - 2.0 * x0) * _GL_X
    w = _GL_W * (1.0 - 2.0 * x0)
    return float(np.sum(w * 4.0 * ((eps**2 + (1 - eps) ** 2) + (2.0 / 3.0) * eps * (1 - eps))))


def pair_nuclear(z: int, e: float) -> float:
    """Pair production cross section in the field of the nucleus of element z, barn/atom.

    Exact Born cross section without screening (Maximon), plus the screening change of the
    extreme-relativistic Bethe-Heitler cross section, plus the Davies-Bethe-Maximon Coulomb
    correction (switched on between 5 and 50 MeV)."""
    if e <= PAIR_THRESHOLD:
        return 0.0
    k = e / RM
    s = float(born_pair_unscreened(k)[0]) + pair_screening_term(e, z ** (-1.0 / 3.0))
    s -= coulomb_correction(z) * _coulomb_phase_space(e) * _coulomb_weight(e)
    return ALPHA_RE2_BARN * z * z * s


def _electron_field_z_third(z: int) -> float:
    """Screening factor for the field of the atomic electrons: the complete-screening log becomes
    Tsai's L'_rad = ln(1194 Z^-2/3) (tabulated values for Z <= 4)."""
    lprime = {1: 6.144, 2: 5.621, 3: 5.805, 4: 5.924}.get(z, math.log(1194.0 * z ** (-2.0 / 3.0)))
    return math.exp(lprime) / 184.15


def pair_triplet(z: int, e: float) -> float:
    """Pair production in the field of the z atomic electrons (triplet production), barn/atom.

    Approximation: z times the Born pair cross section of a unit charge, screened with the
    electron-field screening (Tsai's L'_rad), times eta(k) = (1 - 4/k)^2, which gives the (k - 4)^2
    rise above the threshold 4 m c^2 and the complete-screening limit Z L'_rad at high energy."""
    if e <= TRIPLET_THRESHOLD:
        return 0.0
    k = e / RM
    s = float(born_pair_unscreened(k)[0]) + pair_screening_term(e, _electron_field_z_third(z))
    eta = (1.0 - 4.0 / k) ** 2
    return ALPHA_RE2_BARN * z * s * eta


def pair_grid(threshold: float) -> np.ndarray:
    """Energies for a pair/triplet table: strictly above threshold, dense near it, up to E_MAX."""
    near = threshold + np.geomspace(1e-3, 10.0, 41)  # E - threshold from 1 keV to 10 MeV
    far = np.geomspace(near[-1], E_MAX, 61)[1:]
    return np.concatenate([near, far])


# ---------------------------------------------------------------------------------------------
# Files


def _write_xsec_file(path: str, tables: Sequence[tuple[np.ndarray, np.ndarray]]) -> None:
    lines = []
    for e, s in tables:
        if np.any(s <= 0.0) or np.any(np.diff(e) < 0.0):
            raise ValueError("cross sections must be positive with non-decreasing energies")
        lines.append(f"{len(e)}\n")
        lines.extend(f"{math.log(a):.12e} {math.log(b):.10e}\n" for a, b in zip(e, s, strict=True))
    with open(path, "w", encoding="ascii", newline="\n") as fh:
        fh.writelines(lines)


def pair_table(z: int) -> tuple[np.ndarray, np.ndarray]:
    e = pair_grid(PAIR_THRESHOLD)
    return e, np.array([pair_nuclear(z, x) for x in e])


def triplet_table(z: int) -> tuple[np.ndarray, np.ndarray]:
    e = pair_grid(TRIPLET_THRESHOLD)
    return e, np.array([pair_triplet(z, x) for x in e])


def write_photon_files(folder: str) -> list[str]:
    """Write xcom_photo.data, xcom_rayleigh.data, xcom_pair.data and xcom_triplet.data for
    Z = 1..50 into folder; returns the paths."""
    zs = range(1, MAX_Z + 1)
    makers: dict[str, Callable[[int], tuple[np.ndarray, np.ndarray]]] = {
        "xcom_photo.data": lambda z: tabulate_xraylib("photo", z),
        "xcom_rayleigh.data": lambda z: tabulate_xraylib("rayleigh", z),
        "xcom_pair.data": pair_table,
        "xcom_triplet.data": triplet_table,
    }
    paths = []
    for name, make in makers.items():
        path = os.path.join(folder, name)
        _write_xsec_file(path, [make(z) for z in zs])
        paths.append(path)
    return paths
