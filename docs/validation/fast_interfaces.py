"""The fast transport against the standard one at interfaces, in fine voxels and on CT-like
phantoms, with the same data and independent random numbers.

Cases (6 MV 10 cm x 10 cm field, shipped spectrum, SSD 90 cm, unless named otherwise):

- lung entry: water 0-3 cm, lung (0.26 g/cm^3) 3-10 cm, water beyond;
- before bone: water 0-5 cm, cortical bone 5-7 cm, water beyond;
- air cavity: water 0-3 cm, air 3-5 cm (re-build-up behind it), water beyond;
- bone behind lung: water 0-3 cm, lung 3-8 cm, cortical bone 8-10 cm, water beyond;
- electrons on bone: 6 MeV electrons, 10 cm x 10 cm, water 0-1 cm, cortical bone 1-2 cm, water
  beyond;
- tilted bone: a 1 cm cortical bone slab tilted by 30 degrees about the y axis, its centre at
  5 cm depth on the axis, in water;
- ct, ct1mm: the CT-like phantoms of benchmarks/bench_ct.py (fat, soft tissue, lung, bone, air
  cavity, 20 HU Gaussian noise, 2.5 mm voxels, and 1 mm along depth).

The slab cases score in 1 mm along depth in a central column of 4 cm x 4 cm (2 mm x 4 cm
columns from -2 to 2 cm in x for the tilted slab), large voxels outside.  The CT cases score
the central-axis depth dose as the mean over the central 2 cm x 2 cm.  Each mode runs RUNS
independent calculations (their own seeds); the uncertainty of every compared quantity is the
standard error of its mean over them, which holds the correlation of neighbouring voxels (the
batch uncertainty of one voxel does not).  Per case, over the points above 20 % of the maximum:
z = (D_fast - D_std) / sqrt(u_fast^2 + u_std^2) per point, their mean (within +-0.3 expected from
noise alone) and rms, and windows of 5 points ending and starting at every interface, whose z is
the difference of the window sums over their combined standard error (no window beyond 2 sigma
expected, with a t distribution of RUNS - 1 degrees of freedom per mode).  Writes
fast_interfaces.json.

    PYTHONPATH=build:python python3 docs/validation/fast_interfaces.py [scale] [case filter] [runs] [first seed]

The case filter is a part of a case's name or a comma-separated list of names; the cases run
replace theirs in fast_interfaces.json (a first seed other than 11 files them as "<case>, seeds
<first seed>", an independent sample).  With TESSUL_VALIDATION_CACHE set to a folder, the
standard-mode runs are kept there and reused by a later run of the same case, scale and number
of runs (the standard mode is the reference and does not change when the fast one does).
"""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks"))
from bench_ct import ct_phantom  # noqa: E402
from tessul.calc import dose_cube, mono, spectrum_6mv  # noqa: E402
from tessul.phantom import VoxelPhantom  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from vcommon import load_results, output_folder, save_json  # noqa: E402

OUT = output_folder()
SCALE = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
FILTER = sys.argv[2] if len(sys.argv) > 2 else ""
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 4
FIRST_SEED = int(sys.argv[4]) if len(sys.argv) > 4 else 11  # standard runs; the fast ones start 20 above
MEDIA = ["WATER", "LUNG", "CORTICAL_BONE", "AIR"]
DENSITY = {1: 1.0, 2: 0.26, 3: 1.85, 4: 0.0012}
ZB = np.round(np.arange(0.0, 15.0001, 0.1), 6)
LATERAL = np.array([-15.0, -2.0, 2.0, 15.0])


def slab_phantom(layers, xb=LATERAL):
    """layers: (z_start, z_end, medium number) over water."""
    zc = 0.5 * (ZB[1:] + ZB[:-1])
    medium = np.ones(zc.size, dtype=np.int32)
    for z0, z1, m in layers:
        medium[(zc > z0) & (zc < z1)] = m
    shape = (xb.size - 1, LATERAL.size - 1, zc.size)
    mat = np.broadcast_to(medium, shape).astype(np.int32)
    rho = np.vectorize(DENSITY.get)(mat).astype(float)
    return VoxelPhantom(np.asfortranarray(rho), np.asfortranarray(mat), xb, LATERAL.copy(), ZB.copy(), MEDIA)


def tilted_phantom(angle=30.0, depth=5.0, thickness=1.0):
    xb = np.concatenate(([-15.0], np.round(np.arange(-2.0, 2.0001, 0.2), 6), [15.0]))
    xc, zc = 0.5 * (xb[1:] + xb[:-1]), 0.5 * (ZB[1:] + ZB[:-1])
    t = np.radians(angle)
    # Distance of a voxel centre from the slab's mid-plane (normal (sin t, 0, cos t)).
    dist = xc[:, None] * np.sin(t) + (zc[None, :] - depth) * np.cos(t)
    medium2d = np.where(np.abs(dist) < thickness / 2, 3, 1).astype(np.int32)
    mat = np.repeat(medium2d[:, None, :], LATERAL.size - 1, axis=1)
    rho = np.vectorize(DENSITY.get)(mat).astype(float)
    return VoxelPhantom(np.asfortranarray(rho), np.asfortranarray(mat), xb, LATERAL.copy(), ZB.copy(), MEDIA)


CASES = {
    "lung entry": (lambda: slab_phantom([(3.0, 10.0, 2)]), 0, (3.0, 10.0), 6_000_000),
    "before bone": (lambda: slab_phantom([(5.0, 7.0, 3)]), 0, (5.0, 7.0), 6_000_000),
    "air cavity": (lambda: slab_phantom([(3.0, 5.0, 4)]), 0, (3.0, 5.0), 6_000_000),
    "bone behind lung": (lambda: slab_phantom([(3.0, 8.0, 2), (8.0, 10.0, 3)]), 0, (3.0, 8.0, 10.0), 6_000_000),
    "electrons on bone": (lambda: slab_phantom([(1.0, 2.0, 3)]), -1, (1.0, 2.0), 600_000),
    "tilted bone": (tilted_phantom, 0, (4.42, 5.58), 6_000_000),
    "ct": (lambda: ct_phantom(0.25), 0, (2.0, 5.0, 11.0, 12.0, 14.0, 16.0), 3_000_000),
    "ct1mm": (lambda: ct_phantom(0.1), 0, (2.0, 5.0, 11.0, 12.0, 14.0, 16.0), 3_000_000),
}


def central_depth_dose(phantom, dose):
    """Mean over the central column(s) along depth."""
    xc = 0.5 * (phantom.x_bounds[1:] + phantom.x_bounds[:-1])
    yc = 0.5 * (phantom.y_bounds[1:] + phantom.y_bounds[:-1])
    sx, sy = np.abs(xc) < 1.0 + 1e-9, np.abs(yc) < 1.0 + 1e-9
    if phantom.x_bounds.size == LATERAL.size:  # the slab phantoms: one central column
        sx = sy = np.array([False, True, False])
    return dose[np.ix_(sx, sy)].reshape(-1, dose.shape[2]).mean(axis=0)


def cached_runs(name, phantom, charge, n, mode, first_seed):
    """runs(), with the standard mode's kept in TESSUL_VALIDATION_CACHE when that is set."""
    folder = os.environ.get("TESSUL_VALIDATION_CACHE")
    if mode != "standard" or not folder:
        return runs(phantom, charge, n, mode, first_seed)
    path = Path(folder) / f"{name.replace(' ', '_')}-{n}-{RUNS}-{first_seed}.npy"
    if path.exists():
        return np.load(path)
    out = runs(phantom, charge, n, mode, first_seed)
    path.parent.mkdir(parents=True, exist_ok=True)
    np.save(path, out)
    return out


def runs(phantom, charge, n, mode, first_seed):
    """RUNS independent depth doses of n / RUNS histories each, as rows."""
    spectrum = spectrum_6mv() if charge == 0 else mono(6.0)
    out = []
    for k in range(RUNS):
        items = {"global ecut": 0.7, "global pcut": 0.01, "rng seeds": f"{first_seed + k} {first_seed + 50}"}
        if mode == "fast":
            items["nsplit"] = 10
        r = dose_cube(
            phantom,
            spectrum,
            (10.0, 10.0),
            ssd=90.0,
            n_histories=max(n // RUNS, 20),
            n_batches=2,
            charge=charge,
            transport_mode=mode,
            input_items=items,
        )
        out.append(central_depth_dose(phantom, r.dose))
    return np.array(out)


def compare(zc, fast, std, interfaces):
    df, ds = fast.mean(axis=0), std.mean(axis=0)
    k = fast.shape[0]
    uf, us = fast.std(axis=0, ddof=1) / np.sqrt(k), std.std(axis=0, ddof=1) / np.sqrt(std.shape[0])
    top = max(df.max(), ds.max())
    sel = (ds > 0.2 * top) & (uf > 0) & (us > 0)
    z = (df - ds) / np.sqrt(uf**2 + us**2)
    windows = []
    for zi in interfaces:
        for side, w in (("before", (zc < zi) & (zc > zi - 0.5)), ("after", (zc > zi) & (zc < zi + 0.5))):
            w = w & sel
            if w.sum() >= 2:
                sf, ss = fast[:, w].sum(axis=1), std[:, w].sum(axis=1)
                err = np.hypot(sf.std(ddof=1) / np.sqrt(sf.size), ss.std(ddof=1) / np.sqrt(ss.size))
                zw = float((sf.mean() - ss.mean()) / err)
                rel = float((sf.mean() - ss.mean()) / ss.mean())
                windows.append({"interface": zi, "side": side, "z": round(zw, 2), "diff": round(rel, 4)})
    return {
        "points": int(sel.sum()),
        "mean z": round(float(z[sel].mean()), 3),
        "rms z": round(float(np.sqrt((z[sel] ** 2).mean())), 3),
        "largest |z|": round(float(np.abs(z[sel]).max()), 2),
        "u per point (% of max)": round(float(100 * np.median(us[sel]) / top), 2),
        "integral ratio": round(float(df[sel].sum() / ds[sel].sum()), 4),
        "windows": windows,
        "worst window z": round(max((abs(w["z"]) for w in windows), default=0.0), 2),
    }


def main():
    results = load_results(OUT, "fast_interfaces.json")
    for name, (build, charge, interfaces, n) in CASES.items():
        if FILTER and name not in FILTER.split(",") and FILTER not in name:
            continue
        phantom = build()
        t0 = time.time()
        std = cached_runs(name, phantom, charge, int(n * SCALE), "standard", FIRST_SEED)
        t1 = time.time()
        fast = runs(phantom, charge, int(n * SCALE), "fast", FIRST_SEED + 20)
        t2 = time.time()
        zc = 0.5 * (phantom.z_bounds[1:] + phantom.z_bounds[:-1])
        res = compare(zc, fast, std, interfaces)
        res.update({"scale": SCALE, "histories": int(n * SCALE), "runs per mode": RUNS})
        res["seconds"] = [round(t1 - t0), round(t2 - t1)]
        results[name if FIRST_SEED == 11 else f"{name}, seeds {FIRST_SEED}"] = res
        print(name, {k: v for k, v in res.items() if k != "windows"}, flush=True)
        for w in res["windows"]:
            print("   ", w, flush=True)
        save_json(OUT, "fast_interfaces.json", results)


if __name__ == "__main__":
    main()
