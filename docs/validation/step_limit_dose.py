"""What the standard mode's step-length bound (a step loses at most 25 % of its kinetic energy,
the step-limit table) does to dose in 1 mm slabs where it could matter: broad beams (a pencil on
laterally infinite slabs 1 mm thick) of 6 MeV electrons on water (the build-up) and on water with
cortical bone from 1 to 2 cm, and of 2 MeV photons (near the mean energy of the 6 MV beam) on
water with lung (0.26 g/cm^3) from 3 to 6 cm and cortical bone from 6 to 8 cm.

The script runs whichever extension is on the path and stores the depth doses under the label
given; run it once with the shipped build and once with a build whose bound is 0.05 (the value
of the step-limit experiment of the validation report; constant MAX_ENERGY_LOSS of
engine/data/msc_tables.cpp), then compare:

    PYTHONPATH=build:python python3 docs/validation/step_limit_dose.py run "loss 0.25" [n_e] [n_ph] [slab_cm]
    PYTHONPATH=<build with 0.05>:python python3 docs/validation/step_limit_dose.py run "loss 0.05" [n_e] [n_ph]
    PYTHONPATH=build:python python3 docs/validation/step_limit_dose.py compare "loss 0.25" "loss 0.05"
    (each with --out DIR or --refresh)

Each run is split into batches of independent seeds; the standard error per slab is that of the
batch means.
"""

from __future__ import annotations

import sys

import numpy as np
from vcommon import items, load_results, output_folder, save_json

DZ = 0.1
BATCHES = 8
# case: (particle charge, kinetic energy MeV, depth cm, [(from cm, to cm, medium, density)])
CASES = {
    "6 MeV electrons, water": (-1, 6.0, 4.0, []),
    "6 MeV electrons, bone 1-2 cm": (-1, 6.0, 4.0, [(1.0, 2.0, "CORTICAL_BONE", 1.85)]),
    "2 MeV photons, lung 3-6 cm, bone 6-8 cm": (
        0,
        2.0,
        12.0,
        [(3.0, 6.0, "LUNG", 0.26), (6.0, 8.0, "CORTICAL_BONE", 1.85)],
    ),
}
MEDIA = ["WATER", "LUNG", "CORTICAL_BONE"]


def depth_dose(case: str, n: int, seed: int, dz: float = DZ) -> np.ndarray:
    """Energy per unit areal density (MeV cm^2/g per particle) in slabs dz thick (1 mm by default)."""
    from _tessul import _testing as T  # noqa: PLC0415

    charge, kinetic, depth, layers = CASES[case]
    zb = np.round(np.arange(0.0, depth + dz / 2, dz), 9)
    zc = 0.5 * (zb[1:] + zb[:-1])
    material = np.ones(zc.size, dtype=np.int32)
    density = np.ones(zc.size)
    for lo, hi, name, rho in layers:
        inside = (zc > lo) & (zc < hi)
        material[inside] = MEDIA.index(name) + 1
        density[inside] = rho
    xb = np.array([-200.0, 200.0])
    T.geom_init_voxel(xb, xb.copy(), zb, material, density, MEDIA)
    run_items = items(**{"rng seeds": f"{seed} 4711"})
    energy, _, _ = T.transport_run_beam(
        list(run_items.items()), charge, kinetic, (0.0, 0.0, -1.0), (0.0, 0.0, 1.0), n, 2, False
    )
    return energy[1:] / (np.diff(zb) * density) / n


def run(label: str, n_e: int, n_ph: int, dz: float = DZ) -> dict:
    out = {}
    for case, (charge, *_rest) in CASES.items():
        n = n_e if charge else n_ph
        doses = np.array([depth_dose(case, n // BATCHES, 101 + b, dz) for b in range(BATCHES)])
        out[case] = {
            "n": n,
            "dz": dz,
            "dose": doses.mean(axis=0).tolist(),
            "se": (doses.std(axis=0, ddof=1) / np.sqrt(BATCHES)).tolist(),
        }
        print(label, case, "done", flush=True)
    return out


def compare(a: dict, b: dict) -> dict:
    """Ratio b / a per slab with its standard error, over the slabs above 20 % of the maximum,
    and the largest deviation in standard errors."""
    out = {}
    for case in CASES:
        da, db = np.array(a[case]["dose"]), np.array(b[case]["dose"])
        sa, sb = np.array(a[case]["se"]), np.array(b[case]["se"])
        keep = da > 0.2 * da.max()
        ratio = db / da
        se = ratio * np.hypot(sa / da, sb / db)
        z = (ratio - 1.0) / se
        k = int(np.argmax(np.abs(z) * keep))
        dz = a[case].get("dz", DZ)
        out[case] = {
            "ratio first five slabs": [round(float(v), 4) for v in ratio[:5]],
            "se first five slabs": [round(float(v), 4) for v in se[:5]],
            "mean ratio": round(float(np.sum(db[keep]) / np.sum(da[keep])), 4),
            "rms z": round(float(np.sqrt(np.mean(z[keep] ** 2))), 2),
            "largest z": {
                "depth cm": round((k + 0.5) * dz, 2),
                "ratio": round(float(ratio[k]), 4),
                "z": round(float(z[k]), 2),
            },
        }
        print(case, out[case], flush=True)
    return out


def main() -> None:
    out_dir = output_folder()
    results = load_results(out_dir, "step_limit_dose.json")
    if sys.argv[1] == "run":
        n_e = int(sys.argv[3]) if len(sys.argv) > 3 else 400_000
        n_ph = int(sys.argv[4]) if len(sys.argv) > 4 else 4_000_000
        dz = float(sys.argv[5]) if len(sys.argv) > 5 else DZ
        results[sys.argv[2]] = run(sys.argv[2], n_e, n_ph, dz)
    else:
        results[f"{sys.argv[3]} / {sys.argv[2]}"] = compare(results[sys.argv[2]], results[sys.argv[3]])
    save_json(out_dir, "step_limit_dose.json", results)


if __name__ == "__main__":
    main()
