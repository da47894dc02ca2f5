"""The engine's elastic scattering of electrons against an independent evaluation of the first
transport cross section sigma_1 = int (1 - cos theta) dsigma.

Independent: first Born approximation in the Hartree-Fock atom of the photon databases
(xraylib's atomic form factors F(q) and incoherent scattering functions S(q), Hubbell et al.),
times the McKinley-Feshbach Mott-to-Rutherford ratio of a point nucleus (second order in
alpha Z, good to about 1 % for Z <= 13; for iron the exact point-nucleus ratio of the
Dirac partial waves is used):
    dsigma/dOmega = (Z r_e m c^2 / (2 p c beta))^2 / sin^4(theta/2)
                    x [ (1 - F(q)/Z)^2 + S(q)/Z^2 (scattering on the atomic electrons) ] x R_Mott,
with the scattering on atomic electrons kept only below the medium's Moller threshold (energy
transfer W from q^2 c^2 = W (W + 2 m c^2), a free electron at rest): above it the engine
samples Moller events with their own deflections.  Nothing of the engine's screening (Moliere's
Thomas-Fermi angle), its Z(Z + 1) rule or its spin and Moller corrections enters.

Engine: sigma_1 of the screened Rutherford law with the engine's collision number and screening
parameter (after the screening and Moller corrections of the spin data), times its first-moment
(spin) correction, per g/cm^2, as the transport uses them.

    PYTHONPATH=build:python python3 docs/validation/elastic_check.py      # ~10 s, writes elastic_check.json
"""

from __future__ import annotations

import math
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from analog import RM, WaterElastic  # noqa: E402
from vcommon import output_folder, save_json  # noqa: E402

R_E = 2.8179403262e-13  # cm
N_A = 6.02214076e23
HC = 0.012398419843320026  # MeV Angstrom: q in the form-factor variable x = sin(theta/2)/lambda
ENERGIES = (0.1, 0.3, 1.0, 3.0, 10.0)
EXACT_MOTT_FROM = 20  # Z from which the exact point-nucleus ratio replaces the closed form


def _mott(z: int, beta2: float, s: np.ndarray) -> np.ndarray:
    from tessul.data import spin  # noqa: PLC0415

    if z < EXACT_MOTT_FROM:
        return spin.mott_ratio(s, z, beta2, -1)
    # The partial-wave series holds from a few degrees on; below, the ratio is 1 to within
    # alpha Z beta s, and the small angles carry the screening, not the ratio.
    out = np.ones_like(s)
    big = s > 0.03
    out[big] = spin.point_coulomb_mott_ratio(2 * np.arcsin(s[big]), z, beta2, -1)
    return out


def atom_sigma1(z: int, t: float, w_cut: float) -> float:
    """Independent first transport cross section of one atom (cm^2) at kinetic energy t (MeV),
    scattering on its electrons counted below the energy transfer w_cut (MeV)."""
    import xraylib_np  # noqa: PLC0415

    p = math.sqrt(t * (t + 2 * RM))
    beta2 = p * p / (p * p + RM * RM)
    mu = np.geomspace(1e-16, 1.0, 8001)  # sin^2(theta/2)
    x = p * np.sqrt(mu) / HC
    f = xraylib_np.FF_Rayl(np.array([z]), x)[0]
    s = xraylib_np.SF_Compt(np.array([z]), x)[0]
    electrons = np.where(w_cut * (w_cut + 2 * RM) >= 4 * p * p * mu, s / z**2, 0.0)
    g = ((1 - f / z) ** 2 + electrons) * _mott(z, beta2, np.sqrt(mu))
    k = (z * R_E * RM / (2 * p * math.sqrt(beta2))) ** 2
    # sigma_1 = int 2 pi sin(theta) dtheta (1 - cos theta) k g / mu^2 = 8 pi k int g / mu dmu
    return float(8 * math.pi * k * np.trapezoid(g, np.log(mu)))


def independent_sigma1(medium: dict, t: float) -> float:
    """Per g/cm^2, for the composition the engine holds for medium 0."""
    els = medium["elements"]
    mass = sum(e["pz"] * e["wa"] for e in els)
    per_molecule = sum(e["pz"] * atom_sigma1(round(e["z"]), t, medium["aeKinetic"]) for e in els)
    return per_molecule * N_A / mass


def engine_sigma1(t: float) -> float:
    """The engine's first transport cross section of medium 0 per g/cm^2 (data set up)."""
    from _tessul import _testing as T  # noqa: PLC0415

    d = WaterElastic()
    d.tabs["eMoment1Corr"] = np.asarray(T.data_table("eMoment1Corr"))
    lam, eta = (float(a[0]) for a in d.collisions(np.array([t])))
    first = lam * 2 * eta * ((1 + eta) * math.log(1 + 1 / eta) - 1)
    return first * float(d.table("eMoment1Corr", np.array([t]))[0]) / T.data_medium(0)["rho"]


def compare(media: dict[str, str]) -> dict[str, dict[str, float]]:
    """{medium: {energy: engine / independent}}; `media` maps a medium name to the data folder
    whose medium file holds it ("" for the default data)."""
    from _tessul import _testing as T  # noqa: PLC0415

    import tessul  # noqa: PLC0415

    out = {}
    for name, folder in media.items():
        it = tessul.default_input_items()
        if folder:
            it.update({"data folder": folder, "pegs file": folder + "tessul.pegs4dat"})
        T.data_set_items(dict(it))
        T.data_set_verbosity(0)
        T.data_set_media([name])
        T.data_init_media()
        med = T.data_medium(0)
        out[name] = {
            f"{t:g}": engine_sigma1(t) / independent_sigma1(med, t) for t in ENERGIES if t < med["eUpperEnergy"]
        }
    return out


def main() -> None:
    out_dir = output_folder()
    import backscatter  # noqa: PLC0415

    folder = backscatter.data_folder(tempfile.mkdtemp() + "/elastic")
    media = {"GRAPHITE": folder, "ALUMINUM": folder, "IRON": folder, "WATER": ""}
    res = compare(media)
    for name, row in res.items():
        print(f"{name:10s}", "  ".join(f"{t} MeV {r:.4f}" for t, r in row.items()))
    save_json(out_dir, "elastic_check.json", res)


if __name__ == "__main__":
    main()
