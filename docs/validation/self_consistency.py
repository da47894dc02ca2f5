"""Self-consistency of the transport:

1. voxel size: dose per volume of 1 cm voxels against the mean of the 0.5 cm voxels they hold;
2. density scaling: water at density 2 with every length halved (phantom, field, SSD) gives four
   times the dose in the corresponding voxel;
3. thread count: the same run with 1 and 2 OpenMP threads (separate processes);
4. spin: 10 MeV broad electron beam with and without the spin (Mott) correction of the elastic
   scattering.

Writes self_consistency.json and spin_pdd.png.

    PYTHONPATH=build:python python3 docs/validation/self_consistency.py [n_histories]
"""

import os
import subprocess
import sys
import tempfile

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from vcommon import HERE, electron_figures, items, output_folder, save_json, slab_depth_dose, spin_free_folder  # noqa: E402

from tessul.calc import dose_cube, mono, spectrum_6mv  # noqa: E402
from tessul.phantom import box_phantom  # noqa: E402

OUT = output_folder()
N = int(sys.argv[1]) if len(sys.argv) > 1 else 400_000
BEAMS = {"6 MV photons": (spectrum_6mv("legacy"), 0, N), "10 MeV electrons": (mono(10.0), -1, N // 10)}


def zscore(a, ua, b, ub, mask):
    """(a - b) / combined standard error over the voxels of `mask`: mean and rms."""
    z = (a - b)[mask] / np.sqrt((a * ua) ** 2 + (b * ub) ** 2)[mask]
    return float(z.mean()), float(np.sqrt((z**2).mean()))


out = {}
for name, (spectrum, charge, n) in BEAMS.items():
    # 1. voxel size
    fine = dose_cube(box_phantom((16, 16, 16), 0.5), spectrum, (8, 8), 100.0, n, charge=charge, input_items=items())
    coarse = dose_cube(
        box_phantom((16, 16, 16), 1.0),
        spectrum,
        (8, 8),
        100.0,
        n,
        charge=charge,
        input_items=items(**{"rng seeds": "5 7"}),
    )
    f = fine.dose.reshape(16, 2, 16, 2, 16, 2)
    binned = f.mean(axis=(1, 3, 5))
    binned_u = np.sqrt(((fine.dose * fine.uncertainty).reshape(16, 2, 16, 2, 16, 2) ** 2).sum(axis=(1, 3, 5))) / 8
    binned_u = binned_u / np.where(binned > 0, binned, 1)
    mask = coarse.dose > 0.5 * coarse.dose.max()
    voxel = zscore(coarse.dose, coarse.uncertainty, binned, binned_u, mask)
    ratio_voxel = float(coarse.dose[mask].sum() / binned[mask].sum())
    # 2. density scaling
    half = box_phantom((8, 8, 8), 0.5, density=2.0)
    dense = dose_cube(half, spectrum, (4, 4), 50.0, n, charge=charge, input_items=items(**{"rng seeds": "11 13"}))
    mask2 = coarse.dose > 0.5 * coarse.dose.max()
    scaled = zscore(dense.dose / 4.0, dense.uncertainty, coarse.dose, coarse.uncertainty, mask2)
    ratio_density = float(dense.dose[mask2].sum() / (4.0 * coarse.dose[mask2].sum()))
    out[name] = {
        "voxel size: dose ratio 1 cm / mean of 0.5 cm (voxels above 50 %)": ratio_voxel,
        "voxel size: z-score mean, rms": voxel,
        "density 2, halved lengths: dose ratio / 4": ratio_density,
        "density 2, halved lengths: z-score mean, rms": scaled,
    }
    print(name, out[name], flush=True)

# 3. thread count (the thread team size is fixed when the runtime starts: separate processes)
code = "\n".join(
    [
        "import numpy as np, sys",
        f"sys.path.insert(0, {str(HERE)!r})",
        "from vcommon import items",
        "from tessul.calc import dose_cube, mono",
        "from tessul.phantom import box_phantom",
        "ph = box_phantom((10, 10, 10), 1.0)",
        "r = dose_cube(ph, mono(6.0), (6, 6), 100.0, 40000, charge=-1, input_items=items())",
        "np.save(sys.argv[1], r.dose)",
    ]
)
tmp = tempfile.mkdtemp()
doses = []
for threads in (1, 2):
    path = os.path.join(tmp, f"t{threads}.npy")
    subprocess.run(
        [sys.executable, "-c", code, path],
        check=True,
        capture_output=True,
        env=dict(os.environ, OMP_NUM_THREADS=str(threads)),
    )
    doses.append(np.load(path))
diff = np.abs(doses[0] - doses[1]).max() / doses[0].max()
out["threads: max |D1 - D2| / Dmax (6 MeV electrons)"] = float(diff)
print("threads", diff, flush=True)

# 4. spin against no spin, 10 MeV electrons
ns = N // 10
z, with_spin = slab_depth_dose(10.0, ns, 5.5)
_, no_spin = slab_depth_dose(10.0, ns, 5.5, folder=spin_free_folder(os.path.join(tmp, "nospin")))
fs, fn = electron_figures(z, with_spin), electron_figures(z, no_spin)
out["spin, 10 MeV electrons"] = {"with spin": fs, "no spin": fn, "n": ns}
print("spin", fs, fn)
fig, (ax, bx) = plt.subplots(2, 1, figsize=(6.4, 5.6), sharex=True, gridspec_kw={"height_ratios": [2, 1]})
ax.plot(z, with_spin, lw=1, label=f"with spin: R50 {fs['R50']:.3f} cm")
ax.plot(z, no_spin, lw=1, label=f"no spin: R50 {fn['R50']:.3f} cm")
ax.set(ylabel="MeV cm$^2$/g per electron", title="10 MeV broad electron beam in water: spin correction")
ax.legend(fontsize=8)
ax.grid(alpha=0.3)
ok = no_spin > 0.05 * no_spin.max()
bx.plot(z[ok], with_spin[ok] / no_spin[ok], ".", ms=3)
bx.set(xlabel="depth (cm)", ylabel="spin / no spin")
bx.grid(alpha=0.3)
fig.tight_layout()
fig.savefig(OUT / "spin_pdd.png", dpi=120)
save_json(OUT, "self_consistency.json", out)
