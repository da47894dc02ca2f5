"""Condensed history against analog transport (spin-free data):

1. one condensed-history step (mscTransport) against collision-by-collision transport over the
   same path: mean depth, mean 1 - cos(theta), rms lateral displacement, 10 % depth quantile;
2. the whole depth dose of a 10 MeV broad beam in continuous-slowing-down mode (no discrete
   events), engine against analog.

Writes msc_steps.json, msc_csda.png and msc_csda.json.

    PYTHONPATH=build:python python3 docs/validation/msc_analog.py [n_step] [n_analog_histories]
"""

import sys
import tempfile

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from _tessul import _testing as T  # noqa: E402
from analog import WaterElastic, analog_depth_dose, analog_step  # noqa: E402
from vcommon import (  # noqa: E402
    RM,
    csda_folder,
    electron_figures,
    output_folder,
    save_json,
    set_up_water,
    slab_depth_dose,
    spin_free_folder,
)

OUT = output_folder()
N_STEP = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
N_ANALOG = int(sys.argv[2]) if len(sys.argv) > 2 else 4_000
tmp = tempfile.mkdtemp()

# 1. single steps
set_up_water(spin_free_folder(tmp + "/nospin"))
data = WaterElastic()
steps = []
for t0, path, de in [
    (10.0, 0.2, 0.0),
    (10.0, 1.0, 0.0),
    (10.0, 1.0, 2.0),
    (2.0, 0.2, 0.4),
    (1.0, 0.05, 0.1),
    (0.3, 0.01, 0.02),
]:
    eng = np.asarray(T.transport_msc_steps(0, -1, 1.0, de, path, t0, N_STEP))
    pos, d = analog_step(data, t0, path, de, N_STEP)
    row = {"T": t0, "path": path, "dE": de}
    for name, a, b in [
        ("mean depth / path", eng[:, 2].mean() / path, pos[:, 2].mean() / path),
        ("mean 1-cos", (1 - eng[:, 5]).mean(), (1 - d[:, 2]).mean()),
        (
            "rms lateral / path",
            np.sqrt((eng[:, 0] ** 2 + eng[:, 1] ** 2).mean()) / path,
            np.sqrt((pos[:, 0] ** 2 + pos[:, 1] ** 2).mean()) / path,
        ),
        ("10 % depth quantile / path", np.percentile(eng[:, 2], 10) / path, np.percentile(pos[:, 2], 10) / path),
    ]:
        row[name] = (float(a), float(b))
    steps.append(row)
    print(row, flush=True)
save_json(OUT, "msc_steps.json", steps)

# 2. continuous slowing down depth dose
folder = csda_folder(tmp + "/csda")
set_up_water(folder, folder + "tessul.pegs4dat")
data = WaterElastic()
za, da = analog_depth_dose(data, 10.0, N_ANALOG, 5.5, 0.1, 0.7 - RM)
ze, de_ = slab_depth_dose(10.0, 40_000, 5.5, 0.1, folder=folder, **{"pegs file": folder + "tessul.pegs4dat"})
fa, fe = electron_figures(za, da), electron_figures(ze, de_)
print("analog", fa, "\nengine", fe)
save_json(OUT, "msc_csda.json", {"analog": fa, "engine": fe, "n_analog": N_ANALOG})
fig, ax = plt.subplots(figsize=(6.4, 4.2))
ax.plot(ze, de_, lw=1.0, label=f"condensed history (engine): R50 {fe['R50']:.3f} cm")
ax.plot(za, da, ".", ms=4, label=f"analog, {N_ANALOG} histories: R50 {fa['R50']:.3f} cm")
ax.set(
    xlabel="depth (cm)",
    ylabel="MeV cm$^2$/g per electron",
    title="10 MeV, water, continuous slowing down, spin-free elastic scattering",
)
ax.legend(fontsize=8)
ax.grid(alpha=0.3)
fig.tight_layout()
fig.savefig(OUT / "msc_csda.png", dpi=120)
