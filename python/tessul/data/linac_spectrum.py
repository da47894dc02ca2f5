"""A commissioned 6 MV photon spectrum: thick-target bremsstrahlung on the beam axis behind a
flattening filter, with one free parameter (the kinetic energy of the electrons on the target)
fitted to the published depth dose of a 6 MV beam (docs/validation.md describes the fit).

Model, on the central axis:

- Electrons of kinetic energy ``T0`` slow down continuously in a tungsten target that stops them
  (collision plus radiative stopping power of the generator, ICRU 37 mean excitation energy).
- Along the track they radiate with Schiff's angle-integrated thin-target cross section
  (Born approximation with an exponentially screened atom; Z(Z + 1) for the field of the
  atomic electrons).
- The photons seen on the axis: a photon leaves within about m c^2 / E of its electron's
  direction, and the electron's direction spreads by multiple scattering as it goes, with Rossi's
  scattering power (21.2 MeV / (p beta))^2 / X0.  Taking both as Gaussian, the yield per unit
  solid angle on the axis is the angle-integrated yield times 1 / (pi (theta_gamma^2 + Theta^2)),
  Theta^2 the mean square angle accumulated since the electron entered the target (held at 2,
  an isotropic electron's value, once the electrons diffuse).  This is what makes the on-axis
  spectrum of a thick target harder than its angle-integrated one.
- The photons cross the rest of the target (its thickness is the electrons' range; a photon made
  after a path s crosses the range minus s) and a copper flattening filter, with narrow-beam
  attenuation from the generator's photon cross sections (xraylib photoelectric and Rayleigh
  cross sections, Klein-Nishina, pair and triplet production).

The one parameter fitted to the measured depth dose absorbs what the model leaves out (the
target's copper backing, the monitor chamber and mirror, the electrons' energy spread, the details
of the angular distributions); the filter thickness is held at a representative value.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from functools import lru_cache

import numpy as np

from .charged import MediumPhysics
from .constants import RM
from .media import MediumSpec

TUNGSTEN = (74, 1.0, 183.84)  # Z, atoms per molecule, atomic weight
TUNGSTEN_DENSITY = 19.3  # g/cm^3
TUNGSTEN_I = 727.0  # eV, ICRU Report 37
COPPER = (29, 63.546)  # Z, atomic weight
COPPER_DENSITY = 8.96  # g/cm^3
AVOGADRO = 6.02214076e23
R_E = 2.8179403262e-13  # classical electron radius, cm
ALPHA = 1.0 / 137.035999
ROSSI_ES = 21.2  # MeV, Rossi's scattering constant
ISOTROPIC_THETA2 = 2.0  # mean square polar angle (rad^2) at which a Gaussian's axial density is 1/(2 pi)

# Parameters of the commissioned beam.  FITTED_ELECTRON_ENERGY is the result of the fit of the
# depth dose at 10 cm (docs/validation/linac_6mv.py); FILTER_CM the copper on the axis.
FITTED_ELECTRON_ENERGY = 6.52  # MeV, kinetic
FILTER_CM = 2.0  # cm of copper
# Histogram grid of the spectrum (upper edges, MeV) from E_MIN: 0.25 MeV wide to 3 MeV, 0.5 MeV above.
E_MIN = 0.25
EDGES = np.concatenate([np.arange(0.5, 3.001, 0.25), np.arange(3.5, 7.001, 0.5)])


def schiff(z: int, e0: float, k: np.ndarray) -> np.ndarray:
    """Schiff's angle-integrated bremsstrahlung cross section d sigma / dk (cm^2 per atom per MeV)
    of an electron of total energy e0 (MeV) for photon energies k (MeV, below e0 - m c^2)."""
    k = np.asarray(k, dtype=float)
    a0, e = e0 / RM, (e0 - k) / RM  # initial and final total energies in m c^2
    kk = k / RM
    zt = z ** (1.0 / 3.0) / 111.0
    b = 2.0 * a0 * e * zt / kk
    inv_m = (kk / (2.0 * a0 * e)) ** 2 + zt**2
    ratio = e / a0
    atan_b = np.arctan(b)
    first = (1.0 + ratio**2 - 2.0 / 3.0 * ratio) * (np.log(1.0 / inv_m) + 1.0 - 2.0 / b * atan_b)
    second = ratio * (
        2.0 / b**2 * np.log(1.0 + b**2) + 4.0 * (2.0 - b**2) / (3.0 * b**3) * atan_b - 8.0 / (3.0 * b**2) + 2.0 / 9.0
    )
    return np.maximum(2.0 * z * (z + 1) * R_E**2 * ALPHA / k * (first + second), 0.0)


def _power_law_beyond(e_kev: float, fn: Callable[[int, float], float], z: int, top: float = 800.0) -> float:
    """xraylib's cross section (cm^2/g) of element z, continued above its table by the power law
    of 400-800 keV."""
    if e_kev <= top:
        return float(fn(z, e_kev))
    lo = float(fn(z, top / 2))
    hi = float(fn(z, top))
    slope = math.log(hi / lo) / math.log(2.0)
    return hi * (e_kev / top) ** slope


def attenuation(z: int, a: float, k: np.ndarray) -> np.ndarray:
    """Narrow-beam mass attenuation coefficient (cm^2/g) of element z (atomic weight a)."""
    import xraylib  # noqa: PLC0415

    from .photon import BARN_PER_CM2G, pair_nuclear, pair_triplet  # noqa: PLC0415
    from .readers import klein_nishina_per_electron  # noqa: PLC0415

    out = []
    for e in np.atleast_1d(k):
        mu = _power_law_beyond(e * 1000.0, xraylib.CS_Photo, z) + _power_law_beyond(e * 1000.0, xraylib.CS_Rayl, z)
        mu += (z * klein_nishina_per_electron(e) + pair_nuclear(z, e) + pair_triplet(z, e)) / (a * BARN_PER_CM2G)
        out.append(mu)
    return np.array(out)


@lru_cache(maxsize=1)
def _tungsten() -> MediumPhysics:
    return MediumPhysics(MediumSpec("TUNGSTEN", TUNGSTEN_DENSITY, (), i_value=TUNGSTEN_I), element_list=[TUNGSTEN])


def _track(t0: float) -> dict[str, np.ndarray]:
    """Kinetic energies along the slowing down from t0 (dense near t0, where the electrons still
    move along the axis), with the path travelled and the mean square angle accumulated."""
    w = _tungsten()
    t = np.unique(np.concatenate([t0 * (1.0 - np.geomspace(1e-6, 0.99, 500)), [t0]]))[::-1]
    stop = w.collision_stopping(t, None, False) + np.array([w.brems_stopping(x, None) for x in t])  # MeV/cm
    p2 = t * (t + 2 * RM)
    pbeta = p2 / (t + RM)
    x0 = w.radiation_length()  # cm
    power = (ROSSI_ES / pbeta) ** 2 / x0  # rad^2/cm
    de = -np.diff(t)
    path = np.concatenate([[0.0], np.cumsum(de * 0.5 * (1 / stop[1:] + 1 / stop[:-1]))])
    theta2 = np.concatenate([[0.0], np.cumsum(de * 0.5 * (power[1:] / stop[1:] + power[:-1] / stop[:-1]))])
    return {"t": t, "stop": stop, "path": path, "theta2": np.minimum(theta2, ISOTROPIC_THETA2)}


def on_axis_spectrum(
    t0: float, filter_cm: float = FILTER_CM, edges: np.ndarray = EDGES, e_min: float = E_MIN
) -> np.ndarray:
    """Photons per bin (unnormalised) on the beam axis behind the target and the filter, for
    electrons of kinetic energy t0 (MeV) on the target; bins from e_min to the upper edges."""
    z, _, a = TUNGSTEN
    n_atoms = TUNGSTEN_DENSITY * AVOGADRO / a  # atoms per cm^3
    tr = _track(t0)
    t, stop, path, theta2 = tr["t"], tr["stop"], tr["path"], tr["theta2"]
    thickness = path[-1]
    e = t + RM
    axial = 1.0 / (math.pi * ((RM / e) ** 2 + theta2))  # per sr on the axis, per photon emitted
    lows = np.concatenate([[e_min], edges[:-1]])
    counts = np.zeros(len(edges))
    for i, (lo, hi) in enumerate(zip(lows, edges, strict=True)):
        if lo >= t0:
            continue
        ks = np.linspace(lo, min(hi, t0), 9)[1:-1:2]  # midpoint rule on four sub-bins
        total = 0.0
        for k in ks:
            ok = t > k
            if ok.sum() < 2:
                continue
            mu_w = attenuation(z, a, np.array([k]))[0] * TUNGSTEN_DENSITY
            emitted = n_atoms * schiff(z, e[ok], np.full(ok.sum(), k)) * axial[ok] / stop[ok]
            emitted *= np.exp(-mu_w * (thickness - path[ok]))
            total += float(np.trapezoid(emitted[::-1], t[ok][::-1]))
        counts[i] = total * (min(hi, t0) - lo) / len(ks)
    mids = 0.5 * (lows + edges)
    counts *= np.exp(-attenuation(COPPER[0], COPPER[1], mids) * COPPER_DENSITY * filter_cm)
    return counts


def table_weights(counts: np.ndarray) -> np.ndarray:
    """The probabilities with which the engine's sampling table (1000 equally likely entries, each
    naming the first bin whose cumulative probability reaches k / 1000) draws each bin."""
    c = np.cumsum(counts) / np.sum(counts)
    idx = np.minimum(np.searchsorted(c, np.arange(1000) * 0.001, side="left"), len(c) - 1)
    return np.bincount(idx, minlength=len(c)) / 1000.0


def mean_energy(counts: np.ndarray, edges: np.ndarray = EDGES, e_min: float = E_MIN) -> float:
    lows = np.concatenate([[e_min], edges[:-1]])
    return float(np.sum(counts * 0.5 * (lows + edges)) / np.sum(counts))


def commissioned_6mv_spectrum(
    t0: float = FITTED_ELECTRON_ENERGY, filter_cm: float = FILTER_CM
) -> tuple[str, np.ndarray, np.ndarray, float, int]:
    """(title, upper bin edges, counts per bin, e_min, mode) of the commissioned 6 MV spectrum.
    Bins at the top whose probability is below 0.001 (which the engine's sampling table, with
    1000 entries, would never draw) are left out."""
    counts = on_axis_spectrum(t0, filter_cm)
    keep = int(np.nonzero(counts / counts.sum() >= 0.001)[0][-1]) + 1
    counts = counts[:keep] / counts[:keep].sum()
    title = (
        f"Tessul commissioned 6 MV photon spectrum (thick W target, {t0:.3f} MeV electrons, "
        f"{filter_cm:g} cm Cu filter), counts per bin"
    )
    return title, EDGES[:keep].copy(), counts, E_MIN, 0
