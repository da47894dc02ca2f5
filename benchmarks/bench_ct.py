"""The fast transport against the standard one on a CT, in one run on one machine.

Efficiency 1/(s^2 C) of a 6 MV 10x10 cm field (shipped 6 MV spectrum, SSD
90 cm, ecut 0.7 MeV, pcut 0.01 MeV, 10 batches), standard and fast modes at
nsplit 1 and 10, on:

  water  the 30 cm water cube of 5 mm voxels of bench_fast.py;
  ct     a CT-like phantom built from a HU array through the default CT
         calibration: 20 x 20 x 20 cm of 2.5 mm voxels, slabs along the beam
         of fat (-100 HU), soft tissue (40 HU), lung (-750 HU), bone
         (1000 HU), an air cavity (-1000 HU) and soft tissue again, with
         Gaussian noise of 20 HU on every voxel;
  ct1mm  the same with 1 mm voxels along depth (2.5 x 2.5 x 1 mm).

s is the mean relative uncertainty of the voxels above half the maximum dose
(the voxel set taken on the mean of all runs of a phantom, so that every run is
judged on the same voxels); C the process CPU time of the transport (from the
first batch to the end of the call, one thread), as in bench_fast.py.  Each
line gives the ratio to the standard mode at nsplit 1 and at its best
setting among those run.  Prints figures only.

With --setup, prints instead the set-up of one call on a large CT-like grid
(256 x 256 x 128 cells of 1 x 1 x 2 mm, the phantom above with its slabs, 8.4
million cells): the process CPU seconds before the first batch of a calc_cube
call with few histories (1000, 10 batches), in each mode, best of --repeats.
The fast mode's extra over the standard mode is its room table and track
pool.

    PYTHONPATH=build:python python3 benchmarks/bench_ct.py [-n N] [--cases water,ct,ct1mm] [--nsplit 1,10]
        [--modes standard,fast]
    PYTHONPATH=build:python python3 benchmarks/bench_ct.py --setup [--repeats 3]
"""

import argparse
import os
import sys

import _tessul
import numpy as np

from bench_fast import cube_efficiency
from tessul.phantom import from_ct, water_phantom

SLABS = ((0.0, 2.0, -100.0), (2.0, 5.0, 40.0), (5.0, 11.0, -750.0), (11.0, 12.0, 1000.0), (12.0, 14.0, 40.0))
SLABS += ((14.0, 16.0, -1000.0), (16.0, 20.0, 40.0))


def ct_phantom(dz, voxel=0.25, size=20.0, noise=20.0, seed=3):
    n, nz = int(round(size / voxel)), int(round(size / dz))
    z = (np.arange(nz) + 0.5) * dz
    hu = np.zeros((n, n, nz))
    for z0, z1, value in SLABS:
        hu[:, :, (z >= z0) & (z < z1)] = value
    hu += np.random.default_rng(seed).normal(0.0, noise, hu.shape)
    return from_ct(hu, (voxel, voxel, dz), origin=(-size / 2, -size / 2, 0.0))


PHANTOMS = {"water": lambda: water_phantom(30.0, 0.5), "ct": lambda: ct_phantom(0.25), "ct1mm": lambda: ct_phantom(0.1)}


def cube_run(phantom, mode, n, nsplit):
    """Dose, uncertainty and transport CPU seconds of the field of bench_fast.py."""
    _, dose, unc, _, cpu = cube_efficiency(phantom, mode, n, nsplit)
    return dose, unc, cpu


def report(case, runs):
    mean_dose = sum(d / d.sum() for d, _, _ in runs.values())
    sel = mean_dose >= 0.5 * mean_dose.max()
    eff = {}
    for key, (_, unc, cpu) in runs.items():
        s = float(np.mean(unc[sel]))
        eff[key] = (s, cpu, 1.0 / (s * s * cpu))
    plain = eff.get(("standard", 1), (0, 0, float("nan")))[2]
    best = max((e for (mode, _), (_, _, e) in eff.items() if mode == "standard"), default=float("nan"))
    for (mode, nsplit), (s, cpu, e) in eff.items():
        print(
            f"{case:6s} {mode:9s} {nsplit:6d} {s:7.4f} {cpu:8.2f} {e:10.2f} {e / plain:8.1f} {e / best:8.1f}",
            flush=True,
        )


def setup_seconds(repeats):
    """Set-up CPU seconds of one call per mode on the 256 x 256 x 128 grid, best of `repeats`."""
    phantom = ct_phantom(0.2, voxel=0.1, size=25.6)
    print(f"grid {phantom.args()['density'].shape}, load average at start: {os.getloadavg()[0]:.1f}")
    best = {}
    sys.stdout.flush()
    saved, null = [os.dup(1), os.dup(2)], os.open(os.devnull, os.O_WRONLY)
    for fd in (1, 2):  # the engine's progress lines
        os.dup2(null, fd)
    try:
        for _ in range(repeats):
            for mode in ("standard", "fast"):
                _, _, _, setup, _ = cube_efficiency(phantom, mode, 1000, 1)
                best[mode] = min(best.get(mode, setup), setup)
    finally:
        for fd in (1, 2):
            os.dup2(saved[fd - 1], fd)
            os.close(saved[fd - 1])
        os.close(null)
    for mode, seconds in best.items():
        print(f"set-up {mode:9s} {seconds:6.2f} s")
    print(f"fast - standard   {best['fast'] - best['standard']:6.2f} s")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=100000, help="histories of the standard mode at nsplit 1")
    parser.add_argument("--fast-scale", type=float, default=4.0, help="histories of the fast mode / -n")
    parser.add_argument("--cases", default="water,ct,ct1mm")
    parser.add_argument("--nsplit", default="1,10")
    parser.add_argument("--modes", default="standard,fast", help="modes to run (the ratios need standard)")
    parser.add_argument("--setup", action="store_true", help="time the set-up on a 256 x 256 x 128 grid instead")
    parser.add_argument("--repeats", type=int, default=3, help="calls per mode with --setup")
    args = parser.parse_args()
    _tessul._testing.set_threads(1)
    if args.setup:
        setup_seconds(args.repeats)
        return
    print(f"load average at start: {os.getloadavg()[0]:.1f}")
    head = f"{'case':6s} {'mode':9s} {'nsplit':>6s} {'s':>7s} {'C (s)':>8s} {'1/(s^2 C)':>10s}"
    print(f"{head} {'x plain':>8s} {'x best':>8s}")
    for case in args.cases.split(","):
        phantom = PHANTOMS[case]()
        runs = {}
        for mode in args.modes.split(","):
            for nsplit in (int(k) for k in args.nsplit.split(",")):
                n = args.n if mode == "standard" else int(args.n * args.fast_scale)
                runs[(mode, nsplit)] = cube_run(phantom, mode, max(1000, n // nsplit), nsplit)
        report(case, runs)
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
