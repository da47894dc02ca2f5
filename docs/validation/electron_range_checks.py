"""Checks of the ingredients of the electron depth dose that fix R50 and Rp, each against an
independent evaluation:

1. the first transport cross section of water the engine builds from its data, against the
   screened Rutherford law with Moliere's screening evaluated here element by element;
2. the energy lost by 10 MeV electrons in 0.5 cm of water (whole histories), against the
   stopping power (mean) and the Landau-Vavilov most probable loss (straggling);
3. Lewis's mean penetration depth at the end of the path in continuous slowing down, from the
   same transport cross section and the unrestricted stopping power;
4. R50 and Rp of the 10 MeV broad beam with each kind of discrete event replaced by its mean
   (continuous) energy loss, to see which part of the straggling moves which range.

Writes electron_range_checks.json.

    PYTHONPATH=build:python python3 docs/validation/electron_range_checks.py [n_histories]
"""

import math
import sys
import tempfile

import numpy as np
from _tessul import _testing as T
from analog import WaterElastic
from vcommon import (
    RM,
    csda_folder,
    electron_figures,
    items,
    output_folder,
    r50_reference,
    rp_reference,
    save_json,
    set_up_water,
    slab_depth_dose,
    spin_free_folder,
    water_variant_folder,
)

from tessul.data.charged import MediumPhysics
from tessul.data.media import default_medium

OUT = output_folder()
N = int(sys.argv[1]) if len(sys.argv) > 1 else 40_000
tmp = tempfile.mkdtemp()
out: dict[str, object] = {}

# --- 1. transport cross section ------------------------------------------------------------------
RE = 2.8179403262e-13  # classical electron radius, cm
A0 = 0.529177210903e-8  # Bohr radius, cm
HBARC = 197.3269804e-13  # MeV cm
ALPHA = 1 / 137.035999
N_MOLECULES = 6.02214076e23 / 18.01528  # water molecules per cm^3 at unit density


def sigma1_moliere(t: float) -> float:
    """First transport cross section (1/cm) of water: screened Rutherford with Z(Z+1) and
    Moliere's screening parameter for oxygen and hydrogen."""
    p2 = t * (t + 2 * RM)
    beta2 = p2 / (p2 + RM * RM)
    total = 0.0
    for z, atoms in ((8, 1), (1, 2)):
        a_tf = 0.885 * A0 * z ** (-1 / 3)
        eta = (HBARC / (math.sqrt(p2) * a_tf)) ** 2 * (1.13 + 3.76 * (ALPHA * z) ** 2 / beta2) / 4
        log_term = math.log(1 + 1 / eta) - 1 / (1 + eta)
        total += atoms * 2 * math.pi * z * (z + 1) * RE**2 * RM**2 / (p2 * beta2) * log_term
    return N_MOLECULES * total


set_up_water(spin_free_folder(tmp + "/nospin"))
water = WaterElastic()
rows = []
for t in (0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0):
    lam, chi = water.collisions(np.array([t]))
    g1 = 2 * chi[0] * ((1 + chi[0]) * math.log(1 + 1 / chi[0]) - 1)
    cb = float(water.table("bcMollerCorr", np.array([t]))[0])
    engine = float(lam[0] * g1 / cb)  # without the electron-electron correction
    rows.append({"T": t, "engine": engine, "independent": sigma1_moliere(t), "c_b": cb})
    print(f"Sigma1 {t:5.1f} MeV: engine {engine:.6g} /cm, independent {sigma1_moliere(t):.6g} /cm, c_b {cb:.4f}")
out["transport_cross_section"] = rows
T.data_free()

# --- 2. energy loss in a thin slab --------------------------------------------------------------
thick, e0 = 0.5, 10.0
xb = np.array([-200.0, 200.0])
T.geom_init_voxel(xb, xb.copy(), np.array([0.0, thick]), np.ones(1, dtype=np.int32), np.zeros(1), ["WATER"])
_, _, esc = T.transport_run_beam(list(items().items()), -1, e0, (0.0, 0.0, -1.0), (0.0, 0.0, 1.0), N // 2, 2, True)
esc = np.asarray(esc).reshape(-1, 8)
primary = esc[(esc[:, 5] > 0) & (esc[:, 7] == -1) & (esc[:, 6] > e0 / 2)]
loss = e0 - primary[:, 6]
path = thick * float(np.mean(1 / primary[:, 5]))  # straight-line estimate from the exit direction
# Landau-Vavilov most probable collision loss (Sternheimer's density effect for water)
p2 = e0 * (e0 + 2 * RM)
beta2, gamma = p2 / (p2 + RM * RM), (e0 + RM) / RM
xi = 0.1535 * 0.5551 * path / beta2  # MeV; Z/A of water 0.5551
x = math.log10(math.sqrt(p2) / RM)
delta = 2 * math.log(10) * x - 3.5017 + (0.09116 * (2.8004 - x) ** 3.4773 if x < 2.8004 else 0.0)
mode = xi * (math.log(2 * RM * beta2 * gamma**2 / 75e-6) + math.log(xi / 75e-6) + 0.2 - beta2 - delta)
median_landau = mode + 1.578 * xi  # median - mode of Landau's distribution, in units of xi
phys = MediumPhysics(default_medium("WATER"))
s_total = float(phys.collision_stopping(np.array([e0 - 0.5]), None, False)[0]) + phys.brems_stopping(e0 - 0.5, None)
out["thin_slab"] = {
    "thickness": thick,
    "primaries_above_5MeV": len(primary) / (N // 2),
    "mean_loss": float(loss.mean()),
    "median_loss": float(np.median(loss)),
    "landau_median": median_landau,
    "landau_mode": mode,
    "mean_loss_from_stopping_power": s_total * path,
}
print("thin slab", out["thin_slab"])

# --- 3. Lewis mean depth at the end of the path --------------------------------------------------
set_up_water(spin_free_folder(tmp + "/nospin"))
water = WaterElastic()
lewis = {}
for e in (6.0, 10.0, 20.0):
    grid = np.geomspace(e, 0.01, 4000)
    depth = g = rng = 0.0
    for a, b in zip(grid[:-1], grid[1:], strict=True):
        mid = 0.5 * (a + b)
        ds = (a - b) / (
            float(phys.collision_stopping(np.array([mid]), None, False)[0]) + phys.brems_stopping(mid, None)
        )
        lam, chi = water.collisions(np.array([mid]))
        s1 = lam[0] * 2 * chi[0] * ((1 + chi[0]) * math.log(1 + 1 / chi[0]) - 1)
        depth += math.exp(-g) * ds * (1 - 0.5 * s1 * ds)
        g += s1 * ds
        rng += ds
    lewis[f"{e:g} MeV"] = {"csda_range": rng, "mean_end_depth": depth, "ratio": depth / rng}
    print("Lewis", e, lewis[f"{e:g} MeV"])
out["lewis"] = lewis
T.data_free()


# --- 4. which discrete events move R50 and Rp ----------------------------------------------------
def one_kind_continuous(mode: str):
    """Table change for water_variant_folder: `nobrems` makes the radiative loss continuous (only
    Moller events stay), `nomoller` the collision loss (only bremsstrahlung events stay)."""

    def change(phys, ae, ap, t, vals):
        x0, te = phys.radiation_length(), ae - RM
        if mode == "nobrems":
            radiative = np.array([phys.brems_stopping(x, None) for x in t])
            vals["eDiscreteXsec"] = phys.moller_xsec(t, te) * x0
            vals["eStopPower"] = (phys.collision_stopping(t, te, False) + radiative) * x0
            vals["eBremsRatio"] = np.zeros_like(t)
        else:
            radiative = np.array([phys.brems_stopping(x, ap) for x in t])
            vals["eDiscreteXsec"] = np.array([phys.brems_xsec(x, ap) for x in t]) * x0
            vals["eStopPower"] = (phys.collision_stopping(t, None, False) + radiative) * x0
            vals["eBremsRatio"] = np.ones_like(t)

    return change


variants = {}
for mode in ("default", "nobrems", "nomoller", "csda"):
    if mode == "default":
        folder = None
    elif mode == "csda":
        folder = csda_folder(tmp + "/csda")
    else:
        folder = water_variant_folder(tmp + "/" + mode, one_kind_continuous(mode))
    extra = {"pegs file": folder + "tessul.pegs4dat"} if folder else {}
    z, d = slab_depth_dose(10.0, N, 6.0, 0.1, folder=folder, **extra)
    variants[mode] = electron_figures(z, d)
    print(mode, {k: round(v, 3) for k, v in variants[mode].items()})
out["discrete_events"] = variants
out["reference"] = {"R50": r50_reference(10.0), "Rp": rp_reference(10.0)}
out["n"] = N
save_json(OUT, "electron_range_checks.json", out)
