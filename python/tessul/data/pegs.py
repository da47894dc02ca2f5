"""Medium file writer (PEGS4 layout, charged-particle part).

Per medium: the " MEDIUM=" line, the density line, one line per element, the energy-limits line
(radiation length, ae, ap, ue, up), the table sizes, six comment lines and a line of five numbers
that the engine skips, then 14 parameters (delcm 2nd, b_c 11th, chi_cc 12th, grid offset and scale
13th and 14th), per energy bin the intercept and slope of eight tables, and a closing text line. Cross sections and
stopping powers are per radiation length, b_c per radiation length, chi_cc per square root of a
radiation length. The grid is uniform in ln T from ae - m c^2 to ue - m c^2; bin i is the straight
line (in ln T) through grid points i + 1 and i + 2.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np

from .charged import MediumPhysics
from .constants import RM
from .elements import SYMBOLS
from .media import MediumSpec

DEFAULT_AE = 0.521  # electron production threshold, total energy, MeV
DEFAULT_AP = 0.010  # photon production threshold, MeV
DEFAULT_UE = 55.511  # upper total electron energy, MeV
DEFAULT_UP = 55.0  # upper photon energy, MeV
DEFAULT_MEKE = 200  # charged-particle energy bins (at most 500)


def _num(v: float) -> str:
    return f"{v: .9E}"


def medium_tables(
    phys: MediumPhysics, ae: float, ap: float, ue: float, meke: int
) -> tuple[float, float, np.ndarray, dict[str, np.ndarray]]:
    """Grid constants, grid energies (meke + 1 points) and the table values per radiation length."""
    if meke < 2 or meke > 500:
        raise ValueError("the number of energy bins must lie between 2 and 500")
    t_lo, t_hi = ae - RM, ue - RM
    if t_lo <= 0.0 or t_hi <= t_lo or ap <= 0.0:
        raise ValueError("need 0 < ae - m c^2 < ue - m c^2 and ap > 0")
    scale = (meke - 1) / math.log(t_hi / t_lo)
    offset = 1.0 - scale * math.log(t_lo)
    g = np.arange(1, meke + 2)
    t = np.exp((g - offset) / scale)
    x0 = phys.radiation_length()
    te = t_lo  # kinetic-energy cut of Moller and Bhabha delta rays
    brem = np.array([phys.brems_xsec(x, ap) for x in t])
    moller = phys.moller_xsec(t, te)
    bhabha = phys.bhabha_xsec(t, te)
    annih = phys.annihilation_xsec(t)
    srad = np.array([phys.brems_stopping(x, ap) for x in t])
    e_sig = brem + moller
    p_sig = brem + bhabha + annih
    vals = {
        "eDiscreteXsec": e_sig * x0,
        "pDiscreteXsec": p_sig * x0,
        "eStopPower": (phys.collision_stopping(t, te, False) + srad) * x0,
        "pStopPower": (phys.collision_stopping(t, te, True) + srad) * x0,
        "eBremsRatio": _electron_brems_ratio(brem, moller),
        "pBremsRatio": brem / p_sig,
        "pBremsBhabhaRatio": (brem + bhabha) / p_sig,
        "maxStepLength": np.zeros_like(t),  # replaced by the engine's own step-limit table
    }
    return offset, scale, t, vals


def _electron_brems_ratio(brem: np.ndarray, moller: np.ndarray) -> np.ndarray:
    """Bremsstrahlung share of the electron's discrete events. Below the Moller threshold every
    event is bremsstrahlung whatever the share (the transport checks the threshold), so the share
    there is held at its value at the first point above the threshold; the bin that straddles the
    threshold then interpolates the true share instead of a jump from 1."""
    total = brem + moller
    ratio = brem / np.where(total > 0.0, total, 1.0)
    above = np.nonzero(moller > 0.0)[0]
    first = above[0] if len(above) else len(ratio)
    ratio[:first] = ratio[first] if first < len(ratio) else 1.0
    return ratio


def medium_block(spec: MediumSpec, ae: float, ap: float, ue: float, up: float, meke: int) -> str:
    """Text of one medium block."""
    if " " in spec.name or not spec.name or len(spec.name) > 24:
        raise ValueError(f"medium name {spec.name!r}: 1 to 24 characters without blanks")
    phys = MediumPhysics(spec)
    x0 = phys.radiation_length()
    offset, scale, t, vals = medium_tables(phys, ae, ap, ue, meke)
    bc, chi2 = phys.moliere_constants()
    els = spec.elements()
    out = [f" MEDIUM={spec.name:<24s},STERNCID={spec.name}\n"]
    out.append(f" RHO={_num(spec.density)}, NE={len(els):3d}, IUNRST=0, EPSTFL=0, IAPRIM=0\n")
    for z, pz, wa in els:
        out.append(f" ASYM={SYMBOLS[z - 1]:<2s}, Z={z:3d}., A={wa:12.6f}, PZ={_num(pz)}, RHOZ={_num(pz * wa)}\n")
    out.append(" ".join(_num(v) for v in (x0, ae, ap, ue, up)) + "\n")
    out.append(f" 0 0 0 {meke} 0 0 0\n")
    st = phys.st
    out.append(f" Tessul medium data: I = {phys.i_value:.2f} eV, Z/A = {phys.z_over_a:.6f}\n")
    out.append(
        f" density effect: Cbar={st.cbar:.4f} x0={st.x0:.4f} x1={st.x1:.4f} a={st.a:.5f}"
        f" m={st.m:.4f} delta0={st.delta0:.2f}\n"
    )
    out.append(" units: cross sections and stopping powers per radiation length\n")
    out.append(" electron grid uniform in ln T, bins of (intercept, slope)\n")
    out.append(f" Zg={phys.zg:.8f} Zv={phys.zv:.8f}\n")
    out.append(" tables: eXsec pXsec eStop pStop eBremRatio pBremRatio pBremBhabhaRatio maxStep\n")
    out.append(" " + " ".join(_num(v) for v in (x0, ae - RM, ap, ue - RM, up)) + "\n")
    params = [x0, phys.delcm, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, bc * x0, math.sqrt(chi2 * x0), offset, scale]
    for i in range(0, 14, 7):
        out.append(" ".join(_num(v) for v in params[i : i + 7]) + "\n")
    lnt = np.log(t)
    names = list(vals)
    for i in range(meke):
        nums = []
        for name in names:
            v = vals[name]
            slope = (v[i + 1] - v[i]) / (lnt[i + 1] - lnt[i])
            nums += [v[i + 1] - slope * lnt[i + 1], slope]
        out.append(" ".join(_num(v) for v in nums[:8]) + "\n")
        out.append(" ".join(_num(v) for v in nums[8:]) + "\n")
    # A text line closes the block: reading the last number skips all white space after it, so a
    # following " MEDIUM=" line would lose its leading blank and not be found.
    out.append(f"END OF MEDIUM {spec.name} (no photon data)\n")
    return "".join(out)


def write_pegs_file(
    path: str,
    media: Sequence[MediumSpec],
    ae: float = DEFAULT_AE,
    ap: float = DEFAULT_AP,
    ue: float = DEFAULT_UE,
    up: float = DEFAULT_UP,
    meke: int = DEFAULT_MEKE,
) -> None:
    """Write a medium file holding one block per medium."""
    text = "".join(medium_block(m, ae, ap, ue, up, meke) for m in media)
    with open(path, "w", encoding="ascii", newline="\n") as fh:
        fh.write(text)
