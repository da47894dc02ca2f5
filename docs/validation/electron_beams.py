"""Electron depth dose of monoenergetic 6, 10 and 20 MeV broad parallel beams on water: dmax,
R50 and Rp against the published range-energy relations.  Writes electron_pdd.png and
electron_beams.json.

    PYTHONPATH=build:python python3 docs/validation/electron_beams.py [n_histories]
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from vcommon import (  # noqa: E402
    HERE,
    R50_SOURCE,
    RP_SOURCE,
    electron_figures,
    r50_reference,
    rp_reference,
    slab_depth_dose,
)

N = int(sys.argv[1]) if len(sys.argv) > 1 else 40_000
results = {}
fig, ax = plt.subplots(figsize=(6.4, 4.2))
for e0 in (6.0, 10.0, 20.0):
    z, d = slab_depth_dose(e0, N, depth=0.6 * e0, dz=0.05 if e0 < 8 else 0.1)
    f = electron_figures(z, d)
    f.update(reference_R50=r50_reference(e0), reference_Rp=rp_reference(e0), n=N)
    results[f"{e0:g} MeV"] = f
    print(e0, {k: round(v, 3) for k, v in f.items()}, flush=True)
    line = ax.plot(z, 100 * d / d.max(), lw=1.0, label=f"{e0:g} MeV: R50 {f['R50']:.2f} cm, Rp {f['Rp']:.2f} cm")
    c = line[0].get_color()
    ax.plot([f["reference_R50"]], [50.0], "o", mfc="none", color=c)
    ax.plot([f["reference_Rp"]], [0.0], "v", mfc="none", color=c)
ax.set(xlabel="depth (cm)", ylabel="dose (% of maximum)", title="Monoenergetic broad electron beams in water")
ax.legend(fontsize=7, title="engine (lines); references: o R50, v Rp", title_fontsize=7)
ax.grid(alpha=0.3)
fig.text(0.01, 0.01, "R50: " + R50_SOURCE + "\nRp: " + RP_SOURCE, fontsize=5)
fig.tight_layout(rect=(0, 0.04, 1, 1))
fig.savefig(HERE / "electron_pdd.png", dpi=120)
(HERE / "electron_beams.json").write_text(json.dumps(results, indent=1))
