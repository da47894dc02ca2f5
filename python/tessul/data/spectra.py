"""Photon energy spectra: the spectrum file writer, an approximate 6 MV linac spectrum and Co-60.

The 6 MV spectrum is a physically motivated approximation, not a measured or simulated beam:
the thick-target bremsstrahlung spectrum of 6 MeV electrons stopping in tungsten (continuous
slowing down, angle-integrated Bethe-Heitler cross section with the transport's screening
functions), weighted by (E/m c^2)^2 for the forward peaking of the emission, hardened by 3 cm of iron standing
for the target backing, the flattening filter and the monitor chamber on
the beam axis. Its mean energy is 1.53 MeV (clinical 6 MV beams: about 1.5 to 2 MeV on axis).
"""

from __future__ import annotations

import math

import numpy as np

from .charged import MediumPhysics
from .constants import RM
from .media import MediumSpec

LINAC_6MV_ELECTRON_ENERGY = 6.0  # kinetic energy of the electrons on the target, MeV
TUNGSTEN = (74, 1.0, 183.84)  # Z, atoms per molecule, atomic weight
TUNGSTEN_DENSITY = 19.3  # g/cm^3
TUNGSTEN_I = 727.0  # mean excitation energy, eV (ICRU 37)
FILTER_Z = 26  # iron
FILTER_THICKNESS = 3.0 * 7.874  # g/cm^2 (3 cm of iron)
CO60_LINES = ((1.1732, 0.9985), (1.3325, 0.9998))  # energy (MeV), photons per decay


def write_spectrum_file(
    path: str, title: str, edges: np.ndarray, counts: np.ndarray, e_min: float, mode: int = 0
) -> None:
    """Spectrum file: title, "n e_min mode", then one "upper edge  counts" line per bin."""
    edges = np.asarray(edges, dtype=float)
    counts = np.asarray(counts, dtype=float)
    if not 1 <= len(edges) <= 200 or len(counts) != len(edges) or mode not in (0, 1):
        raise ValueError("a spectrum has 1 to 200 bins, as many counts as edges, and mode 0 or 1")
    if "\n" in title or "\r" in title or len(title) > 200:
        raise ValueError("the title must be one line")
    lines = [title + "\n", f"{len(edges)} {e_min:.6f} {mode}\n"]
    lines += [f"{e:.6f} {c:.8e}\n" for e, c in zip(edges, counts, strict=True)]
    with open(path, "w", encoding="ascii", newline="\n") as fh:
        fh.writelines(lines)


def _filter_attenuation(k: np.ndarray) -> np.ndarray:
    """Mass attenuation coefficient (cm^2/g) of the filter element at photon energies k."""
    from .elements import atomic_weight  # noqa: PLC0415
    from .photon import BARN_PER_CM2G, pair_nuclear, pair_triplet, tabulate_xraylib  # noqa: PLC0415
    from .readers import klein_nishina_per_electron  # noqa: PLC0415

    z = FILTER_Z
    e_ph, s_ph = tabulate_xraylib("photo", z)
    e_ra, s_ra = tabulate_xraylib("rayleigh", z)
    out = []
    for e in k:
        s = math.exp(np.interp(math.log(e), np.log(e_ph), np.log(s_ph)))
        s += math.exp(np.interp(math.log(e), np.log(e_ra), np.log(s_ra)))
        s += z * klein_nishina_per_electron(e) + pair_nuclear(z, e) + pair_triplet(z, e)
        out.append(s / (atomic_weight(z) * BARN_PER_CM2G))
    return np.array(out)


def linac_6mv_spectrum() -> tuple[str, np.ndarray, np.ndarray, float, int]:
    """(title, upper bin edges, counts per bin, e_min, mode) of the approximate 6 MV spectrum."""
    t0 = LINAC_6MV_ELECTRON_ENERGY
    target = MediumPhysics(MediumSpec("TUNGSTEN", TUNGSTEN_DENSITY, (), i_value=TUNGSTEN_I), element_list=[TUNGSTEN])
    # electron energies along the slowing down, total stopping power (collision + radiative)
    t = np.geomspace(0.05, t0, 400)
    s = target.collision_stopping(t, None, False) + np.array([target.brems_stopping(x, None) for x in t])
    edges = np.concatenate([np.arange(0.5, 4.51, 0.25), [5.0, 6.0]])
    e_min = 0.25
    lows = np.concatenate([[e_min], edges[:-1]])
    yields = []
    for lo, hi in zip(lows, edges, strict=True):
        kk = np.linspace(lo, hi, 9)[1:-1:2]  # bin-averaged by the midpoint rule on 4 sub-bins
        n = 0.0
        for k in kk:
            # photons of energy k per unit k: integral over the track of the cross section per unit k
            ok = t > k
            e = t[ok] + RM
            # forward peaking: the on-axis yield of an electron of energy E grows about as E / m c^2
            # once multiple scattering in the target has spread the electron directions
            dsig = np.array([target.brems_shape(x, np.array([k]))[0] for x in e]) / k * (e / RM) ** 2
            n += float(np.trapezoid(dsig / s[ok], t[ok])) if ok.sum() > 1 else 0.0
        yields.append(n * (hi - lo) / len(kk))
    mids = 0.5 * (lows + edges)
    counts = np.array(yields) * np.exp(-_filter_attenuation(mids) * FILTER_THICKNESS)
    counts /= counts.sum()
    title = "Tessul approximate 6 MV photon spectrum (thick W target, 3 cm Fe filter), counts per bin"
    return title, edges, counts, e_min, 0


def co60_spectrum() -> dict[str, object]:
    """Co-60 gamma lines (1.1732 and 1.3325 MeV) as a `spectrum` argument: two 1 keV wide bins
    around the lines with an empty bin between them (counts per bin)."""
    (e1, y1), (e2, y2) = CO60_LINES
    h = 0.0005
    return {
        "energy": np.array([e1 + h, e2 - h, e2 + h]),
        "fluence": np.array([y1, 0.0, y2]),
        "e_min": e1 - h,
        "mode": 0,
    }
