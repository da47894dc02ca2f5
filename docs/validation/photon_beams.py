"""Photon beams on water: central-axis depth dose and the profile at 10 cm for a Co-60-like
beam (1.25 MeV, SSD 80 cm) and the shipped 6 MV-like spectrum (SSD 100 cm), 10 cm x 10 cm
fields from a point source.  Writes photon_pdd.png, photon_profiles.png and photon_beams.json.

    PYTHONPATH=build:python python3 docs/validation/photon_beams.py [n_histories]
"""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from vcommon import PHOTON_REFERENCE, PHOTON_SOURCE, output_folder, photon_figures, photon_run, save_json  # noqa: E402

from tessul.calc import mono, spectrum_6mv  # noqa: E402

OUT = output_folder()
N = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000_000
# the figures of docs/validation.md sections 3-5 were made with the earlier 6 MV spectrum; the
# commissioned one is validated by linac_6mv.py
BEAMS = {"Co-60 (1.25 MeV), SSD 80": (mono(1.25), 80.0), "6 MV, SSD 100": (spectrum_6mv("legacy"), 100.0)}

results = {}
fig1, ax1 = plt.subplots(figsize=(6.4, 4.2))
fig2, ax2 = plt.subplots(figsize=(6.4, 4.2))
for name, (spectrum, ssd) in BEAMS.items():
    r = photon_run(spectrum, ssd, N, half_width=2.0)
    f = photon_figures(r["z"], r["pdd"], r["x"], r["profile"])
    ref = PHOTON_REFERENCE[name]
    f.update(reference_dmax=ref[0], reference_PDD10=ref[1], reference_PDD20=ref[2], seconds=r["seconds"], n=N)
    results[name] = f
    print(name, {k: round(v, 2) for k, v in f.items()}, flush=True)
    norm = f["PDD10"] / 100.0 / r["pdd"][abs(r["z"] - 10.0).argmin()]
    line = ax1.errorbar(
        r["z"], 100 * r["pdd"] * norm, yerr=100 * r["pdd_unc"] * norm, fmt=".-", ms=3, lw=0.8, label=name
    )
    ax1.plot(
        [ref[0], 10.0, 20.0],
        [100.0, ref[1], ref[2]],
        "s",
        mfc="none",
        color=line[0].get_color(),
        label=f"{name}: reference",
    )
    ax2.plot(
        r["x"],
        r["profile"] / r["profile"][abs(r["x"]) < 1.0].mean(),
        ".-",
        ms=3,
        lw=0.8,
        label=f"{name}: 80-20 % = {f['penumbra'] * 10:.1f} mm",
    )
ax1.set(xlabel="depth (cm)", ylabel="percentage depth dose", title="10 cm x 10 cm photon beams in water")
ax1.legend(fontsize=7)
ax1.grid(alpha=0.3)
fig1.text(0.01, 0.01, "reference: " + PHOTON_SOURCE, fontsize=6)
fig1.tight_layout()
fig1.savefig(OUT / "photon_pdd.png", dpi=120)
ax2.set(
    xlabel="x (cm)", ylabel="dose / central-axis dose", title="Profiles at 10 cm depth (point source)", xlim=(-9, 9)
)
ax2.legend(fontsize=7)
ax2.grid(alpha=0.3)
fig2.tight_layout()
fig2.savefig(OUT / "photon_profiles.png", dpi=120)
save_json(OUT, "photon_beams.json", results)
