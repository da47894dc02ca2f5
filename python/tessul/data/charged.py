"""Charged-particle physics of a medium: stopping powers, discrete cross sections, radiation length,
screening constants, multiple-scattering constants. Pure NumPy; units MeV, cm, g.

Collision stopping powers: Bethe formula with the Moller (electrons) or Bhabha (positrons) energy
transfer, restricted to transfers below the production cut, with the Sternheimer density-effect
correction (ICRU 37 / Berger-Seltzer forms). Bremsstrahlung: Bethe-Heitler with the screening
functions the transport samples from (the same eight-set construction from the medium's mean
screening constants). Annihilation in flight: Heitler. Radiation length: Tsai.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .constants import ALPHA, N_A, R_E, RM, TWO_PI_RE2_MC2_NA
from .media import ELEMENT_I_VALUES, MediumSpec, Sternheimer
from .photon import coulomb_correction

LN10 = math.log(10.0)
# Moliere screening angle: (hbar c / (0.885 a0))^2 Z^(2/3) (1.13 + 3.76 (alpha Z)^2), MeV^2
MOLIERE_P2CHI0_SQ = (197.3269804e-13 / (0.885 * 0.529177210903e-8)) ** 2
CHI_CC_COEF = 0.1569  # 4 pi N_A r_e^2 (m c^2)^2, MeV^2 cm^2 / mol
BREMS_SCREENING_SWITCH = 50.0  # total energy (MeV) above which the Coulomb-corrected screening sets apply

_GL_X, _GL_W = np.polynomial.legendre.leggauss(48)


def _gauss(a: float, b: float) -> tuple[np.ndarray, np.ndarray]:
    h = 0.5 * (b - a)
    return a + h * (_GL_X + 1.0), h * _GL_W


def radiation_logs(z: int) -> tuple[float, float]:
    """Tsai's radiation logarithms L_rad, L'_rad."""
    table = {1: (5.31, 6.144), 2: (4.79, 5.621), 3: (4.74, 5.805), 4: (4.71, 5.924)}
    if z in table:
        return table[z]
    return math.log(184.15 * z ** (-1.0 / 3.0)), math.log(1194.0 * z ** (-2.0 / 3.0))


@dataclass
class MediumPhysics:
    """Derived constants of a medium and its cross-section functions."""

    spec: MediumSpec
    element_list: list[tuple[int, float, float]] | None = None  # overrides the spec's composition

    def __post_init__(self) -> None:
        els = self.element_list if self.element_list is not None else self.spec.elements()
        self.z = np.array([e[0] for e in els], dtype=float)
        self.pz = np.array([e[1] for e in els])
        self.wa = np.array([e[2] for e in els])
        self.rho = self.spec.density
        self.mol_weight = float(np.sum(self.pz * self.wa))
        self.w = self.pz * self.wa / self.mol_weight  # mass fractions
        self.z_over_a = float(np.sum(self.w * self.z / self.wa))
        self.n_mol = self.rho * N_A / self.mol_weight  # molecules per cm^3
        self.i_value = self.spec.i_value if self.spec.i_value is not None else self._bragg_i()
        self.st = self.spec.sternheimer or sternheimer_peierls(self.i_value, self.rho, self.z_over_a, self.spec.gas)
        self._screening_constants()

    # -- composition-derived constants ----------------------------------------------------------

    def _bragg_i(self) -> float:
        zi = self.w * self.z / self.wa
        ln_i = np.sum(zi * np.log([ELEMENT_I_VALUES[int(z) - 1] for z in self.z])) / np.sum(zi)
        return float(math.exp(ln_i))

    def _screening_constants(self) -> None:
        """Mean screening constants over the elements weighted by Z(Z + xi), exactly as the transport
        forms them: Zg (no Coulomb correction) and Zv (with it), delcm, and the molecular Z(Z + xi)."""
        zt = zb = zf = 0.0
        for z, pz in zip(self.z, self.pz, strict=True):
            fc = coulomb_correction(z)
            special = {1: (6.144, 5.31), 2: (5.621, 4.79), 3: (5.805, 4.74), 4: (5.924, 4.71)}
            if z in special:
                num, den = special[int(z)]
                xi = num / (den - fc)
            else:
                xi = math.log(1194.0 * z ** (-2.0 / 3.0)) / (math.log(184.15 * z ** (-1.0 / 3.0)) - fc)
            aux = pz * z * (z + xi)
            zt += aux
            zb -= aux * math.log(z) / 3.0
            zf += aux * fc
        self.zt = zt
        self.zg = zb / zt
        self.zv = (zb - zf) / zt
        self.delcm = 136.0 * RM * math.exp(self.zg)

    def radiation_length(self) -> float:
        """Radiation length in cm (Tsai, with the Coulomb correction)."""
        inv = 0.0
        for z, w, a in zip(self.z, self.w, self.wa, strict=True):
            lrad, lprime = radiation_logs(int(z))
            inv += w / a * (z * z * (lrad - coulomb_correction(z)) + z * lprime)
        inv *= 4.0 * ALPHA * R_E * R_E * N_A * self.rho
        return 1.0 / inv

    def moliere_constants(self) -> tuple[float, float]:
        """(b_c per cm, chi_cc^2 per cm in MeV^2/cm) of Moliere's theory with beta = 1 in the
        screening angle."""
        zz = self.z * (self.z + 1.0)
        chi_cc2 = CHI_CC_COEF * self.rho * float(np.sum(self.w * zz / self.wa))
        n = self.pz * zz
        p2chia2 = MOLIERE_P2CHI0_SQ * self.z ** (2.0 / 3.0) * (1.13 + 3.76 * (ALPHA * self.z) ** 2)
        mean_log = float(np.sum(n * np.log(p2chia2)) / np.sum(n))
        bc = chi_cc2 / (1.167 * math.exp(mean_log))
        return bc, chi_cc2

    # -- collision stopping powers ---------------------------------------------------------------

    def density_effect(self, t: np.ndarray) -> np.ndarray:
        """Sternheimer density-effect correction delta at kinetic energy t."""
        tau = t / RM
        x = np.log10(np.sqrt(tau * (tau + 2.0)))
        st = self.st
        d = np.where(
            x >= st.x1, 2 * LN10 * x - st.cbar, 2 * LN10 * x - st.cbar + st.a * np.clip(st.x1 - x, 0, None) ** st.m
        )
        return np.where(x < st.x0, st.delta0 * 10.0 ** (2.0 * (x - st.x0)), d)

    def collision_stopping(self, t: np.ndarray, cut: float | None, positron: bool) -> np.ndarray:
        """Collision stopping power (MeV/cm) for energy transfers below cut (MeV; None: all)."""
        t = np.asarray(t, dtype=float)
        tau = t / RM
        beta2 = tau * (tau + 2.0) / (tau + 1.0) ** 2
        i_rel = self.i_value * 1e-6 / RM
        dmax = tau if positron else 0.5 * tau
        d = dmax if cut is None else np.minimum(cut / RM, dmax)
        if positron:
            y = 1.0 / (tau + 2.0)
            f = np.log(tau * d) - beta2 / tau * (
                tau
                + 2.0 * d
                - 1.5 * d * d * y
                - (d - d**3 / 3.0) * y * y
                - (0.5 * d * d - tau * d**3 / 3.0 + d**4 / 4.0) * y**3
            )
        else:
            f = (
                -1.0
                - beta2
                + np.log((tau - d) * d)
                + tau / (tau - d)
                + (0.5 * d * d + (2.0 * tau + 1.0) * np.log(1.0 - d / tau)) / (tau + 1.0) ** 2
            )
        bracket = np.log(2.0 * (tau + 2.0) / i_rel**2) + f - self.density_effect(t)
        return TWO_PI_RE2_MC2_NA * self.z_over_a * self.rho / beta2 * bracket

    # -- discrete collision cross sections -------------------------------------------------------

    def moller_xsec(self, t: np.ndarray, cut: float) -> np.ndarray:
        """Moller cross section (1/cm) for energy transfers above cut (delta ray above cut)."""
        t = np.asarray(t, dtype=float)
        out = np.zeros_like(t)
        ok = t > 2.0 * cut
        tt = t[ok]
        tau = tt / RM
        beta2 = tau * (tau + 2.0) / (tau + 1.0) ** 2
        e0 = cut / tt
        g2 = tau**2 / (tau + 1.0) ** 2
        g3 = (2.0 * tau + 1.0) / (tau + 1.0) ** 2
        br = (1.0 / e0 - 2.0) + (2.0 - 1.0 / (1.0 - e0)) + g2 * (0.5 - e0) - g3 * np.log((1.0 - e0) / e0)
        out[ok] = self._electron_density_factor() / (beta2 * tt) * br
        return out

    def bhabha_xsec(self, t: np.ndarray, cut: float) -> np.ndarray:
        """Bhabha cross section (1/cm) for energy transfers above cut."""
        t = np.asarray(t, dtype=float)
        out = np.zeros_like(t)
        ok = t > cut
        tt = t[ok]
        tau = tt / RM
        beta2 = tau * (tau + 2.0) / (tau + 1.0) ** 2
        y = 1.0 / (tau + 2.0)
        yp = 1.0 - 2.0 * y
        b1 = 2.0 - y * y
        b2 = yp * (3.0 + y * y)
        b3 = yp**2 + yp**3
        b4 = yp**3
        e0 = cut / tt
        br = (
            (1.0 / e0 - 1.0) / beta2
            - b1 * np.log(1.0 / e0)
            + b2 * (1.0 - e0)
            - b3 * (1.0 - e0**2) / 2.0
            + b4 * (1.0 - e0**3) / 3.0
        )
        out[ok] = self._electron_density_factor() / tt * br
        return out

    def annihilation_xsec(self, t: np.ndarray) -> np.ndarray:
        """Two-photon annihilation in flight on free electrons at rest (Heitler), 1/cm."""
        g = 1.0 + np.asarray(t, dtype=float) / RM
        s = np.sqrt(g * g - 1.0)
        per_e = (
            math.pi * R_E * R_E / (g + 1.0) * ((g * g + 4.0 * g + 1.0) / (g * g - 1.0) * np.log(g + s) - (g + 3.0) / s)
        )
        return per_e * N_A * self.z_over_a * self.rho

    def _electron_density_factor(self) -> float:
        """2 pi r_e^2 m c^2 n_e (MeV/cm)."""
        return TWO_PI_RE2_MC2_NA * self.z_over_a * self.rho

    # -- bremsstrahlung --------------------------------------------------------------------------

    def brems_shape(self, e: float, k: np.ndarray) -> np.ndarray:
        """(1 + y^2) Phi1(delta) - 2/3 y Phi2(delta) at total energy e and photon energy k: the
        bracket of the Bethe-Heitler cross section with the transport's screening functions
        (Coulomb-corrected sets above 50 MeV), never below 0."""
        zs = self.zg if e < BREMS_SCREENING_SWITCH else self.zv
        a = 20.863 + 4.0 * zs
        b = 20.029 + 4.0 * zs
        ep = e - k
        y = ep / e
        delta = k * self.delcm / (e * ep)
        far = 21.12 + 4.0 * zs - 4.184 * np.log(delta + 0.952)
        phi1 = np.where(delta < 1.0, a + delta * (-3.242 + delta * 0.625), far)
        phi2 = np.where(delta < 1.0, b + delta * (-1.93 + delta * -0.086), far)
        return np.maximum((1.0 + y * y) * phi1 - (2.0 / 3.0) * y * phi2, 0.0)

    def _brems_norm(self) -> float:
        """alpha r_e^2 sum_i n_i Z_i (Z_i + xi_i) per cm."""
        return ALPHA * R_E * R_E * self.zt * self.n_mol

    def _k_split(self, e: float, k_lo: float, k_hi: float) -> list[float]:
        """Integration breakpoints: the photon energy at which delta = 1."""
        k1 = e * e / (self.delcm + e)
        pts = [k_lo]
        if k_lo < k1 < k_hi:
            pts.append(k1)
        pts.append(k_hi)
        return pts

    def brems_xsec(self, t: float, kcut: float) -> float:
        """Bremsstrahlung cross section (1/cm) for photons above kcut."""
        if t <= kcut:
            return 0.0
        e = t + RM
        total = 0.0
        pts = self._k_split(e, kcut, t)
        for a, b in zip(pts[:-1], pts[1:], strict=False):
            u, w = _gauss(math.log(a), math.log(b))
            k = np.exp(u)
            total += float(np.sum(w * self.brems_shape(e, k)))
        return self._brems_norm() * total

    def brems_stopping(self, t: float, kcut: float | None) -> float:
        """Radiative stopping power (MeV/cm) from photons below kcut (None: all)."""
        k_hi = t if kcut is None else min(kcut, t)
        e = t + RM
        total = 0.0
        pts = self._k_split(e, 0.0, k_hi)
        for a, b in zip(pts[:-1], pts[1:], strict=False):
            k, w = _gauss(a, b)
            total += float(np.sum(w * self.brems_shape(e, k)))
        return self._brems_norm() * total


def sternheimer_peierls(i_ev: float, rho: float, z_over_a: float, gas: bool) -> Sternheimer:
    """General density-effect parameters of Sternheimer and Peierls from I, density and Z/A."""
    hw = 28.816 * math.sqrt(rho * z_over_a)  # plasma energy, eV
    cbar = 2.0 * math.log(i_ev / hw) + 1.0
    if gas:
        if cbar < 10.0:
            x0, x1 = 1.6, 4.0
        elif cbar < 10.5:
            x0, x1 = 1.7, 4.0
        elif cbar < 11.0:
            x0, x1 = 1.8, 4.0
        elif cbar < 11.5:
            x0, x1 = 1.9, 4.0
        elif cbar < 12.25:
            x0, x1 = 2.0, 4.0
        elif cbar < 13.804:
            x0, x1 = 2.0, 5.0
        else:
            x0, x1 = 0.326 * cbar - 2.5, 5.0
    elif i_ev < 100.0:
        x0, x1 = (0.2 if cbar < 3.681 else 0.326 * cbar - 1.0), 2.0
    else:
        x0, x1 = (0.2 if cbar < 5.215 else 0.326 * cbar - 1.5), 3.0
    m = 3.0
    a = (cbar - 2 * LN10 * x0) / (x1 - x0) ** m
    return Sternheimer(cbar, x0, x1, a, m, 0.0)
