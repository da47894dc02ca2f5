"""Two closer looks at the fast transport mode against the standard one, beyond fast_mode.py.

seeds: the field comparison of fast_mode.py for one case, repeated over several independent
    seed sets per mode.  Every pair of sets is compared with fast_mode.py's criteria: pairs of the
    same mode (null pairs: any difference is noise) show how far the pass rate, the mean
    difference and chi^2 scatter by chance with 8 runs per mode and about 70 correlated points;
    standard-fast pairs are then judged against that spread rather than against one draw.
    Finally all sets of each mode are pooled: the pooled difference at the compared points, and
    its systematic part (noise removed), with the pass rate that systematic part alone would cost
    at the noise of one comparison.

slabs: the depth dose of a broad beam (a pencil on laterally infinite slabs of 1 mm, by
    reciprocity an infinitely broad beam) of electrons in water, in batches of independent
    seeds, the differences fast - standard summed over bands of depth around the fall-off (in % of
    the maximum and in units of their uncertainty).  Low noise where the depth dose is steep.

    PYTHONPATH=build:python python3 docs/validation/fast_mode_checks.py seeds SCALE "CASE" N_STD N_FAST
    PYTHONPATH=build:python python3 docs/validation/fast_mode_checks.py slabs MEV HISTORIES BATCHES

for example `seeds 1 "6 MeV e- 10x10, water" 2 4` (about 5 CPU-minutes) or `slabs 2 320000 16`.
"""

from __future__ import annotations

import itertools
import sys
import time
from math import erf, sqrt

import numpy as np

COMMAND, ARGS = (sys.argv[1], sys.argv[2:]) if len(sys.argv) > 1 else ("", [])
sys.argv[1:] = ["1"]  # fast_mode.py reads a scale and a filter at import; neither is used here
import fast_mode as V  # noqa: E402

from tessul.defaults import default_input_items  # noqa: E402

STD_SEEDS = [23, 37, 41, 43]  # second seed of each standard set (the first is the run's number)
FAST_SEEDS = [29, 31, 33, 35, 39, 47, 53, 59]


def field_runs(phantom, beam, mode, scale, seed2):
    spectrum, charge, field, n, _ = V.BEAMS[beam]
    runs = []
    for k in range(V.RUNS):
        items = default_input_items()
        items.update({"global ecut": "0.7", "global pcut": "0.01", "rng seeds": f"{11 + k} {seed2}"})
        items["transport mode"] = mode
        per = max(2, int(n * scale) // V.RUNS)
        runs.append(V.dose_cube(phantom, spectrum(), (field, field), 100.0, per, 2, charge, input_items=items).dose)
    return np.array(runs)


def pooled_systematic(std, fast, k):
    """Pooled difference at fast_mode.py's points; the pass rate of one comparison (8 runs per
    mode) by noise alone and with the systematic part of the pooled difference added."""
    pdd = V.curves(std, k, [])[0].mean(axis=0)
    izmax = int(np.argmax(pdd))
    beyond = np.nonzero((np.arange(V.NZ) > izmax) & (pdd < 0.5 * pdd.max()))[0]
    iz50 = int(beyond[0]) if beyond.size else V.NZ - 3
    zp = sorted({max(izmax - 1, 0), max((izmax + iz50) // 2 - 1, 0), max(iz50 - 1, 0)})
    mx = pdd.max()
    d, u, tol, s1 = [], [], [], []
    for ps, pf in zip(V.curves(std, k, zp), V.curves(fast, k, zp), strict=True):
        ds = ps.mean(axis=0)
        sel = ds > 0.2 * mx
        d.append((pf.mean(axis=0) - ds)[sel])
        u.append(np.hypot(ps.std(0, ddof=1) / np.sqrt(len(ps)), pf.std(0, ddof=1) / np.sqrt(len(pf)))[sel])
        tol.append((0.01 * mx + 0.1 * np.abs(np.gradient(ds, V.VOXEL)))[sel])
        s1.append(np.hypot(ps.std(0, ddof=1), pf.std(0, ddof=1))[sel] / np.sqrt(V.RUNS))
    d, u, tol, s1 = (np.concatenate(a) for a in (d, u, tol, s1))
    sys_d = np.sqrt(np.maximum(d**2 - u**2, 0.0))
    noise = np.mean([erf(a / (sqrt(2) * s)) for a, s in zip(tol, s1, strict=True)])
    with_sys = np.mean(
        [
            0.5 * (erf((a - b) / (sqrt(2) * s)) + erf((a + b) / (sqrt(2) * s)))
            for a, s, b in zip(tol, s1, sys_d, strict=True)
        ]
    )
    t = d / u
    print(
        f"pooled ({len(std)} standard, {len(fast)} fast runs): mean difference/sigma {t.mean():+.3f}, chi2 per point "
        f"{np.mean(t**2):.2f}, largest |difference| {100 * np.abs(d).max() / mx:.2f} % of max, systematic part "
        f"(rms) {100 * np.sqrt(np.mean(sys_d**2)) / mx:.2f} % of max; pass rate of one comparison by noise alone "
        f"{noise:.3f}, with that systematic part {with_sys:.3f}"
    )


def seeds():
    scale, case, n_std, n_fast = float(ARGS[0]), ARGS[1], int(ARGS[2]), int(ARGS[3])
    beam, pname = case.split(", ")
    phantom = V.PHANTOMS[pname]
    sets = {}
    t0 = time.process_time()
    for mode, seeds2, n in (("standard", STD_SEEDS, n_std), ("fast", FAST_SEEDS, n_fast)):
        for s in seeds2[:n]:
            sets[f"{mode[0]}{s}"] = field_runs(phantom, beam, mode, scale, s)
    print(f"{case}, scale {scale}: {time.process_time() - t0:.0f} CPU-s")
    rows = {"null": [], "standard-fast": []}
    for a, b in itertools.combinations(sets, 2):
        kind = "null" if a[0] == b[0] else "standard-fast"
        r = V.compare((sets[a], 0.0), (sets[b], 0.0), phantom, V.BEAMS[beam][4])
        gap = r["pass 1%/1mm"] - r["pass expected from noise"]
        rows[kind].append(
            (gap, r["mean difference / sigma"], r["chi2 per point"], r["largest |difference| (% of max)"])
        )
        print(
            f"  {a:>4} {b:>4} {kind:13s} pass {r['pass 1%/1mm']:.3f} expected {r['pass expected from noise']:.3f} "
            f"mean/sigma {r['mean difference / sigma']:+.3f} chi2 {r['chi2 per point']:.2f} "
            f"largest {r['largest |difference| (% of max)']:.2f}"
        )
    for kind, v in rows.items():
        if v:
            a = np.array(v)
            print(
                f"{kind}: {len(a)} pairs; pass - expected {a[:, 0].mean():+.3f} (sd {a[:, 0].std():.3f}, lowest "
                f"{a[:, 0].min():+.3f}); mean/sigma {a[:, 1].mean():+.3f} (sd {a[:, 1].std():.3f}); chi2 "
                f"{a[:, 2].mean():.2f} (sd {a[:, 2].std():.2f}, highest {a[:, 2].max():.2f})"
            )
    std = np.concatenate([v for key, v in sets.items() if key[0] == "s"])
    fast = np.concatenate([v for key, v in sets.items() if key[0] == "f"])
    pooled_systematic(std, fast, V.BEAMS[beam][4])


# Bands of depth (cm) for the slab comparison, in units of the practical range (about 0.5 cm per MeV).
BANDS = [0.0, 0.1, 0.2, 0.4, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5]


def slab_runs(kinetic, n, batches, mode):
    from _tessul import _testing as T  # noqa: PLC0415

    rp = 0.5 * kinetic
    zb = np.concatenate([np.arange(0.0, 1.5 * rp + 0.05, 0.1), [1.5 * rp + 10.0]])
    xb = np.array([-200.0, 200.0])
    runs = []
    for b in range(batches):
        T.geom_init_voxel(xb, xb.copy(), zb, np.ones(zb.size - 1, dtype=np.int32), np.ones(zb.size - 1), ["WATER"])
        items = default_input_items()
        items.update({"global ecut": "0.7", "global pcut": "0.01", "transport mode": mode})
        items["rng seeds"] = f"{301 + b} {7 if mode == 'standard' else 8}"
        energy, _, _ = T.transport_run_beam(
            list(items.items()), -1, kinetic, (0.0, 0.0, -1.0), (0.0, 0.0, 1.0), n // batches, 1, False
        )
        runs.append(energy[1:-1] / 0.1 / (n // batches))
    return 0.5 * (zb[1:-1] + zb[:-2]), np.array(runs), rp


def slabs():
    kinetic, n, batches = float(ARGS[0]), int(ARGS[1]), int(ARGS[2])
    t0 = time.process_time()
    zc, std, rp = slab_runs(kinetic, n, batches, "standard")
    _, fast, _ = slab_runs(kinetic, n, batches, "fast")
    cpu = time.process_time() - t0
    print(f"{kinetic:g} MeV electrons, broad beam in water, 1 mm slabs, {n} histories per mode ({cpu:.0f} CPU-s)")
    mx = std.mean(axis=0).max()
    print("depth band (cm)   standard (% max)   fast - standard (% max)   (sigma)")
    for lo, hi in itertools.pairwise(BANDS):
        sel = (zc >= lo * rp) & (zc < hi * rp)
        s, f = (100 * x[:, sel].mean(axis=1) / mx for x in (std, fast))
        u = np.hypot(s.std(ddof=1), f.std(ddof=1)) / np.sqrt(batches)
        diff = f.mean() - s.mean()
        print(f"{lo * rp:5.2f}-{hi * rp:5.2f}      {s.mean():8.2f}        {diff:+8.3f}      ({diff / u:+.1f})")
    ratio = fast.sum(axis=1).mean() / std.sum(axis=1).mean()
    print(f"energy deposited in the slabs fast / standard {ratio:.4f}")


if __name__ == "__main__":
    if COMMAND not in ("seeds", "slabs"):
        sys.exit(__doc__)
    {"seeds": seeds, "slabs": slabs}[COMMAND]()
