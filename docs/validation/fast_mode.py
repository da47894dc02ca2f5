"""The fast transport mode against the standard one, with the same data and independent random
numbers, in two kinds of comparison:

1. Broad beams: the laterally integrated depth dose of a pencil beam on laterally infinite slabs
   of 2 mm (by reciprocity the depth dose of an infinitely broad beam), 8 batches of different
   seeds per mode: 2 and 6 MeV photons, 6, 10 and 20 MeV electrons, on water, water-lung-water
   (lung 0.26 g/cm^3 from 3 to 8 cm) and water-bone-water (cortical bone from 3 to 5 cm).
2. Fields in voxels: calc_cube on 20 cm x 20 cm x 25 cm phantoms of 5 mm voxels (the same slab
   phantoms and a CT-like phantom from a Hounsfield-unit array with air, lung, soft tissue and
   bone, default CT calibration): a 6 MV-like 10 cm x 10 cm field and a 1 cm x 1 cm beamlet
   (shipped spectrum, SSD 100 cm) and 6, 10 and 20 MeV 10 cm x 10 cm electron fields, 8
   independent runs per mode.  Compared: the central-axis depth dose (mean over the central
   2 cm x 2 cm, 1 cm x 1 cm for the beamlet) and x profiles at dmax, R50 and half way (mean over
   2 cm in y, 1 cm for the beamlet, and 1 cm in z).

Per case, over the points above 20 % of the maximum: the fraction within 1 % of the maximum or
1 mm (|D_fast - D_std| <= 1 % max + 0.1 cm |grad D_std|), the fraction the statistical noise alone
would give, the mean difference in units of its standard uncertainty, chi^2 per point, the
largest difference, and the integral dose ratio fast / standard.  Uncertainties come from the
spread of the batches or runs (neighbouring voxels are correlated).  Writes fast_mode.json and
fast_mode.png (broad-beam depth doses, energy per unit depth).

Cases run with a filter replace theirs in fast_mode.json; every case records its scale.

    PYTHONPATH=build:python python3 docs/validation/fast_mode.py [scale] [case filter]

With TESSUL_STANDARD_CACHE=<directory> the standard mode's runs are kept there (one file per
case and scale) and read back instead of being run again: for comparing successive versions of
the fast mode while the standard mode does not change.  Clear the directory whenever the
standard mode's doses might have changed (benchmarks/dose_hash.py prints its fingerprints).
"""

from __future__ import annotations

import json
import os
import sys
import time
from math import erf, sqrt
from pathlib import Path

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from vcommon import (  # noqa: E402
    HERE,
    electron_figures,
    load_results,
    output_folder,
    r50_reference,
    rp_reference,
    save_json,
)

from tessul.calc import dose_cube, mono, spectrum_6mv  # noqa: E402
from tessul.defaults import default_input_items  # noqa: E402
from tessul.phantom import VoxelPhantom, from_ct  # noqa: E402

OUT = output_folder() if __name__ == "__main__" else HERE  # fast_mode_checks imports and writes nothing
SCALE = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
FILTER = sys.argv[2] if len(sys.argv) > 2 else ""
VOXEL = 0.5
NX, NZ = 40, 50  # 20 cm x 20 cm x 25 cm
XB = np.linspace(-10.0, 10.0, NX + 1)
ZB = np.linspace(0.0, 25.0, NZ + 1)


def slab_phantom(layers: list[tuple[float, str, float]]) -> VoxelPhantom:
    """Water with layers (z_from, z_to given by the list order) of other media: (z_end, name, density)."""
    names = sorted({name for _, name, _ in layers}, key=[n for _, n, _ in layers].index)
    material = np.zeros((NX, NX, NZ), dtype=np.int32)
    density = np.zeros((NX, NX, NZ))
    zc = 0.5 * (ZB[1:] + ZB[:-1])
    start = 0.0
    for end, name, rho in layers:
        sel = (zc >= start) & (zc < end)
        material[:, :, sel] = names.index(name) + 1
        density[:, :, sel] = rho
        start = end
    return VoxelPhantom(density, material, XB, XB.copy(), ZB, names)


def ct_phantom() -> VoxelPhantom:
    """Soft tissue (40 HU) with an air cavity, a lung block and a bone block, uniform along y."""
    xc = 0.5 * (XB[1:] + XB[:-1])
    zc = 0.5 * (ZB[1:] + ZB[:-1])
    hu = np.full((NX, NX, NZ), 40.0)
    x = xc[:, None, None]
    z = zc[None, None, :]
    hu = np.where((x > -6) & (x < -1) & (z > 1.5) & (z < 3.5), -1000.0, hu)  # air cavity
    hu = np.where((x > 0) & (x < 9) & (z > 4) & (z < 11), -750.0, hu)  # lung
    hu = np.where((x > -8) & (x < -2) & (z > 5) & (z < 7), 1000.0, hu)  # bone
    hu = np.broadcast_to(hu, (NX, NX, NZ))
    return from_ct(hu, (VOXEL, VOXEL, VOXEL), (XB[0], XB[0], ZB[0]))


PHANTOMS = {
    "water": slab_phantom([(25.0, "WATER", 1.0)]),
    "lung slab": slab_phantom([(3.0, "WATER", 1.0), (8.0, "LUNG", 0.26), (25.0, "WATER", 1.0)]),
    "bone slab": slab_phantom([(3.0, "WATER", 1.0), (5.0, "CORTICAL_BONE", 1.85), (25.0, "WATER", 1.0)]),
    "CT-like": ct_phantom(),
}
# beam: (spectrum, charge, field cm, histories per mode at scale 1, central y voxels averaged).
# At scale 1 the noise of each mode's curves is about 0.45 % of the maximum (the median
# standard error of the points compared; that of their difference is 1.4 times larger).
BEAMS = {
    "6 MV 10x10": (spectrum_6mv, 0, 10.0, 48_000_000, 4),
    "6 MV 1x1": (spectrum_6mv, 0, 1.0, 1_400_000, 2),
    "6 MeV e- 10x10": (lambda: mono(6.0), -1, 10.0, 1_700_000, 4),
    "10 MeV e- 10x10": (lambda: mono(10.0), -1, 10.0, 2_100_000, 4),
    "20 MeV e- 10x10": (lambda: mono(20.0), -1, 10.0, 2_100_000, 4),
}


RUNS = 8  # independent runs per mode and case: the uncertainties come from their spread
CACHE = os.environ.get("TESSUL_STANDARD_CACHE")


def cached_standard(name, compute):
    """compute() for the standard mode, kept in (and read from) TESSUL_STANDARD_CACHE when set."""
    if not CACHE:
        return compute()
    path = Path(CACHE) / f"{name.replace(' ', '_').replace(',', '')}-scale{SCALE:g}.npz"
    if path.exists():
        with np.load(path) as f:
            return tuple(f[f"a{i}"][()] for i in range(len(f.files)))
    result = compute()
    path.parent.mkdir(parents=True, exist_ok=True)
    np.savez(path, **{f"a{i}": np.asarray(v) for i, v in enumerate(result)})
    return result


def run(phantom, beam, mode):
    """RUNS independent dose cubes (different seeds per run and mode) and the CPU time of all."""
    spectrum, charge, field, n, _ = BEAMS[beam]
    doses = []
    t0 = time.process_time()
    for k in range(RUNS):
        items = default_input_items()
        seeds = f"{11 + k} {23 if mode == 'standard' else 29}"
        items.update({"global ecut": "0.7", "global pcut": "0.01", "rng seeds": seeds, "transport mode": mode})
        per = max(2, int(n * SCALE) // RUNS)
        doses.append(dose_cube(phantom, spectrum(), (field, field), 100.0, per, 2, charge, input_items=items).dose)
    return np.array(doses), time.process_time() - t0


def curves(d, k, z_profiles):
    """Per run: central-axis depth dose (mean over the central k x k voxels) and x profiles at
    the given depth indices (mean over k voxels in y and 2 in z), joined into one row."""
    c = slice(NX // 2 - k // 2, NX // 2 - k // 2 + k)
    parts = [d[:, c, c, :].mean(axis=(1, 2))]
    for iz in z_profiles:
        parts.append(d[:, :, c, iz : iz + 2].mean(axis=(2, 3)))
    return parts


def compare(std, fast, phantom, k):
    pdd = curves(std[0], k, [])[0].mean(axis=0)
    izmax = int(np.argmax(pdd))
    beyond = np.nonzero((np.arange(NZ) > izmax) & (pdd < 0.5 * pdd.max()))[0]
    iz50 = int(beyond[0]) if beyond.size else NZ - 3
    z_profiles = sorted({max(izmax - 1, 0), max((izmax + iz50) // 2 - 1, 0), max(iz50 - 1, 0)})
    mx = pdd.max()
    diff, tol, sig = [], [], []
    for ps, pf in zip(curves(std[0], k, z_profiles), curves(fast[0], k, z_profiles), strict=True):
        ds, df = ps.mean(axis=0), pf.mean(axis=0)
        ss, sf = ps.std(axis=0, ddof=1) / np.sqrt(RUNS), pf.std(axis=0, ddof=1) / np.sqrt(RUNS)
        sel = ds > 0.2 * mx
        diff.append((df - ds)[sel])
        tol.append((0.01 * mx + 0.1 * np.abs(np.gradient(ds, VOXEL)))[sel])
        sig.append(np.hypot(ss, sf)[sel])
    diff, tol, sig = (np.concatenate(a) for a in (diff, tol, sig))
    # The pass rate the noise alone would give (the two modes equal): Gaussian differences of sigma sig.
    noise_pass = float(np.mean([erf(t / (sqrt(2) * g)) if g > 0 else 1.0 for t, g in zip(tol, sig, strict=True)]))
    ints = [(x[0] * phantom.density).sum(axis=(1, 2, 3)) for x in (std, fast)]
    ratio = ints[1].mean() / ints[0].mean()
    rel = [i.std(ddof=1) / np.sqrt(RUNS) / i.mean() for i in ints]
    return {
        "pass 1%/1mm": float(np.mean(np.abs(diff) <= tol)),
        "pass expected from noise": noise_pass,
        "noise (median sigma of the difference, % of max)": float(100 * np.median(sig) / mx),
        "mean difference / sigma": float(np.mean(diff / sig)),
        "chi2 per point": float(np.mean((diff / sig) ** 2)),
        "largest |difference| (% of max)": float(100 * np.max(np.abs(diff)) / mx),
        "integral dose ratio": float(ratio),
        "integral dose ratio sigma": float(ratio * np.hypot(*rel)),
        "points compared": int(diff.size),
        "cpu seconds standard": std[1],
        "cpu seconds fast": fast[1],
    }


# Laterally integrated depth dose of a pencil beam on laterally infinite slabs (by reciprocity the
# depth dose of an infinitely broad beam): 2 mm slabs, low noise at modest cost.
# (kinetic MeV, charge, histories at scale 1)
PENCILS = {
    "2 MeV photons": (2.0, 0, 400_000),
    "6 MeV photons": (6.0, 0, 300_000),
    "6 MeV e-": (6.0, -1, 40_000),
    "10 MeV e-": (10.0, -1, 30_000),
    "20 MeV e-": (20.0, -1, 20_000),
}
# (z_end, medium number, density): 1 WATER, 2 LUNG, 3 CORTICAL_BONE
SLABS = {
    "water": [(30.0, 1, 1.0)],
    "lung slab": [(3.0, 1, 1.0), (8.0, 2, 0.26), (30.0, 1, 1.0)],
    "bone slab": [(3.0, 1, 1.0), (5.0, 3, 1.85), (30.0, 1, 1.0)],
}
PENCIL_DZ = 0.2
PENCIL_BATCHES = 8


def pencil_depth_dose(kinetic, charge, n, layers, mode):
    """Energy per unit depth per history (mean over batches of different seeds) and its uncertainty."""
    from _tessul import _testing as T  # noqa: PLC0415

    zb = np.arange(0.0, 30.0 + PENCIL_DZ / 2, PENCIL_DZ)
    zc = 0.5 * (zb[1:] + zb[:-1])
    med, rho = np.ones(zc.size, dtype=np.int32), np.ones(zc.size)
    start = 0.0
    for end, m, density in layers:
        sel = (zc > start) & (zc < end)
        med[sel], rho[sel] = m, density
        start = end
    xb = np.array([-200.0, 200.0])
    per = max(1, int(n * SCALE) // PENCIL_BATCHES)
    runs = []
    t0 = time.process_time()
    for b in range(PENCIL_BATCHES):
        T.geom_init_voxel(xb, xb.copy(), zb, med, rho, ["WATER", "LUNG", "CORTICAL_BONE"])
        items = default_input_items()
        seeds = f"{31 + b} {7 if mode == 'standard' else 8}"
        items.update({"global ecut": "0.7", "global pcut": "0.01", "rng seeds": seeds, "transport mode": mode})
        energy, _, _ = T.transport_run_beam(
            list(items.items()), charge, kinetic, (0.0, 0.0, -1.0), (0.0, 0.0, 1.0), per, 2, False
        )
        runs.append(energy[1:] / PENCIL_DZ / per)
    runs = np.array(runs)
    sums = runs.sum(axis=1)
    return (
        zc,
        runs.mean(axis=0),
        runs.std(axis=0, ddof=1) / np.sqrt(PENCIL_BATCHES),
        sums.std(ddof=1) / np.sqrt(PENCIL_BATCHES),
        time.process_time() - t0,
    )


def compare_curves(std, fast):
    (ds, ss, us, cs), (df, sf, uf, cf) = std, fast
    mx = ds.max()
    sel = ds > 0.2 * mx
    tol = (0.01 * mx + 0.1 * np.abs(np.gradient(ds, PENCIL_DZ)))[sel]
    diff, sig = (df - ds)[sel], np.hypot(ss, sf)[sel]
    return {
        "pass 1%/1mm": float(np.mean(np.abs(diff) <= tol)),
        "pass expected from noise": float(np.mean([erf(t / (sqrt(2) * g)) for t, g in zip(tol, sig, strict=True)])),
        "noise (median sigma of the difference, % of max)": float(100 * np.median(sig) / mx),
        "chi2 per point": float(np.mean((diff / sig) ** 2)),
        "mean difference / sigma": float(np.mean(diff / sig)),
        "largest |difference| (% of max)": float(100 * np.max(np.abs(diff)) / mx),
        "integral dose ratio": float(df.sum() / ds.sum()),
        "integral dose ratio sigma": float(np.hypot(us / ds.sum(), uf / df.sum()) * df.sum() / ds.sum()),
        "points compared": int(sel.sum()),
        "cpu seconds standard": cs,
        "cpu seconds fast": cf,
    }


def main():
    results = {}
    pencils, pencil_curves = {}, {}
    for beam, (kinetic, charge, n) in PENCILS.items():
        for sname, layers in SLABS.items():
            name = f"{beam}, {sname}"
            if FILTER and FILTER not in name:
                continue
            std = cached_standard(name, lambda: pencil_depth_dose(kinetic, charge, n, layers, "standard"))  # noqa: B023
            fast = pencil_depth_dose(kinetic, charge, n, layers, "fast")
            pencils[name] = compare_curves(std[1:], fast[1:])
            if charge < 0 and sname == "water":  # the range figures of docs/validation.md section 1
                for mode, d in (("standard", std[1]), ("fast", fast[1])):
                    for key, value in electron_figures(std[0], d).items():
                        pencils[name][f"{key} {mode}"] = value
                pencils[name]["R50 published"] = r50_reference(kinetic)
                pencils[name]["Rp published"] = rp_reference(kinetic)
            pencil_curves[name] = (std[0], std[1], fast[1])
            print(name, json.dumps({k: round(v, 4) for k, v in pencils[name].items()}), flush=True)
    for beam in BEAMS:
        for pname, phantom in PHANTOMS.items():
            name = f"{beam}, {pname}"
            if FILTER and FILTER not in name:
                continue
            std = cached_standard(name, lambda: run(phantom, beam, "standard"))  # noqa: B023
            fast = run(phantom, beam, "fast")
            results[name] = compare(std, fast, phantom, BEAMS[beam][4])
            print(name, json.dumps({k: round(v, 4) for k, v in results[name].items()}), flush=True)
    # Cases run with a filter (or another scale) replace theirs in the stored tables.
    out = load_results(OUT, "fast_mode.json")
    for key, part in (("broad beams (integrated pencil beams)", pencils), ("10x10 and 1x1 fields", results)):
        for entry in part.values():
            entry["scale"] = SCALE
        out.setdefault(key, {}).update(part)
    out.pop("scale", None)
    save_json(OUT, "fast_mode.json", out)
    if pencil_curves:
        plot(pencil_curves)


def plot(curves):
    beams = sorted({n.split(", ")[0] for n in curves}, key=list(PENCILS).index)
    fig, axes = plt.subplots(len(beams), 1, figsize=(6.4, 2.4 * len(beams)), squeeze=False)
    for ax, beam in zip(axes[:, 0], beams, strict=True):
        for name, (zc, s, f) in curves.items():
            if not name.startswith(beam + ","):
                continue
            line = ax.plot(zc, s / s.max(), "-", lw=0.9, label=name.split(", ")[1])
            ax.plot(zc, f / s.max(), ".", ms=3, color=line[0].get_color())
        ax.set(title=f"{beam}, broad beam: standard (lines) and fast (dots)", ylabel="energy per cm / max")
        ax.legend(fontsize=7)
        ax.grid(alpha=0.3)
    axes[-1, 0].set(xlabel="depth (cm)")
    fig.tight_layout()
    complete = len(curves) == len(PENCILS) * len(SLABS)
    fig.savefig(OUT / ("fast_mode.png" if complete else "fast_mode_partial.png"), dpi=110)


if __name__ == "__main__":
    main()
