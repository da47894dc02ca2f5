"""A 6 MV-like 5 cm x 5 cm beam (SSD 100 cm) on water slab phantoms with a lung layer
(inflated lung, density 0.26, 3 cm to 10 cm) and a cortical bone layer (3 cm to 5 cm): central-axis dose against the
homogeneous water phantom, with the dose ratios at the interfaces.  Writes slab_pdd.png and
slab_heterogeneity.json.

    PYTHONPATH=build:python python3 docs/validation/slab_heterogeneity.py [n_histories]
"""

import json
import sys

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from vcommon import beam_phantom, output_folder, photon_run, save_json  # noqa: E402

from tessul.calc import spectrum_6mv  # noqa: E402

OUT = output_folder()
N = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000_000
ZB = np.arange(0.0, 30.001, 0.25)
CASES = {
    "water": beam_phantom(zb=ZB),
    "lung 3-10 cm": beam_phantom([(3.0, "WATER"), (10.0, "LUNG", 0.26), (30.0, "WATER")], ["WATER", "LUNG"], ZB),
    "bone 3-5 cm": beam_phantom(
        [(3.0, "WATER"), (5.0, "CORTICAL_BONE"), (30.0, "WATER")], ["WATER", "CORTICAL_BONE"], ZB
    ),
}
INTERFACES = {"lung 3-10 cm": (3.0, 10.0), "bone 3-5 cm": (3.0, 5.0)}

runs = {name: photon_run(spectrum_6mv("legacy"), 100.0, N, phantom=ph, field=5.0) for name, ph in CASES.items()}
z = runs["water"]["z"]
ref = runs["water"]["pdd"]
norm = ref[(z > 1.0) & (z < 2.0)].max()
out = {}
fig, (ax, bx) = plt.subplots(2, 1, figsize=(6.4, 6.4), sharex=True, gridspec_kw={"height_ratios": [2, 1]})
for name, r in runs.items():
    line = ax.plot(z, 100 * r["pdd"] / norm, ".-", ms=3, lw=0.8, label=name)
    if name != "water":
        ratio = r["pdd"] / ref
        bx.plot(z, ratio, ".-", ms=3, lw=0.8, label=name, color=line[0].get_color())
        rows = {}
        for zi in INTERFACES[name]:
            k = int(np.searchsorted(z, zi))  # first voxel beyond the interface
            rows[f"{zi:g} cm"] = {
                "ratio last voxel before": float(ratio[k - 1]),
                "ratio first voxel after": float(ratio[k]),
                "ratio 1 cm after": float(ratio[k + 3]),
                "ratio 2 cm after": float(ratio[k + 7]),
            }
        out[name] = rows
        print(name, json.dumps(rows), flush=True)
for zi in (3.0, 5.0, 10.0):
    ax.axvline(zi, color="0.7", lw=0.6)
    bx.axvline(zi, color="0.7", lw=0.6)
ax.set(ylabel="dose (% of water dmax)", title="6 MV-like 5 cm x 5 cm beam, slab phantoms (dose to medium)")
ax.legend(fontsize=8)
ax.grid(alpha=0.3)
bx.set(xlabel="depth (cm)", ylabel="ratio to water", ylim=(0.6, 1.3))
bx.legend(fontsize=8)
bx.grid(alpha=0.3)
fig.tight_layout()
fig.savefig(OUT / "slab_pdd.png", dpi=120)
save_json(OUT, "slab_heterogeneity.json", out)
