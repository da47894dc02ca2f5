"""The fast transport mode against the standard one, in one run on one machine:

1. efficiency 1/(s^2 C) of calc_cube on the case of bench_cube.py (6 MV-like
   10x10 cm field, shipped 6 MV spectrum, SSD 90 cm, 30 cm water cube of 5 mm
   voxels, ecut 0.7 MeV, pcut 0.01 MeV, 10 batches), without variance
   reduction and with the photon splitting settings given by --nsplit;
2. calc_dij seconds per beamlet at 2 % in the beamlet's maximum: a 3x3 field of
   1x1 cm 6 MV-like beamlets (SAD 100 cm, isocentre at 10 cm depth) on the same
   water cube, 10 batches (the uncertainty near the maximum: see at_two_percent).

s is the mean relative uncertainty of the voxels above half the maximum dose (the
maximum of the mean of both modes' doses, normalised, so that both are taken
over the same voxels);
C the CPU time of the transport (process CPU time from the first batch to the
end of the call, one thread unless --threads): the set-up of a call (reading
the interaction data, about 0.05 s, and the fast mode's room table) is printed
apart, as "set-up", since it does not grow with the run; the fast mode's track
pool is filled during the transport and counts in C.  The time per beamlet at
2 % scales the measured time per beamlet by (u / 0.02)^2, u the median over the
beamlets of the relative uncertainty near the beamlet's maximum (at_two_percent).
Prints figures only.

    PYTHONPATH=build:python python3 benchmarks/bench_fast.py [-n N] [--dij-n N] [--threads T] [--nsplit 1,10]
"""

import argparse
import os

import _tessul
import numpy as np

from tessul.beams import rectangular_field
from tessul.calc import spectrum_6mv
from tessul.defaults import default_input_items
from tessul.phantom import water_phantom

MODES = ("standard", "fast")


def cpu_seconds():
    t = os.times()
    return t.user + t.system


def items_for(mode, seeds, **extra):
    items = dict(default_input_items())
    items.update({"global ecut": 0.7, "global pcut": 0.01, "rng seeds": seeds, "transport mode": mode})
    items.update({k: str(v) for k, v in extra.items()})
    return items


def cube_efficiency(phantom, mode, n, nsplit):
    options = {
        "ssd": 90.0,
        "x_min": -5.0,
        "x_max": 5.0,
        "y_min": -5.0,
        "y_max": 5.0,
        "n_histories": n,
        "n_batches": 10,
        "charge": 0,
        "output_dose": True,
    }
    stamps = []
    c0 = cpu_seconds()
    dose, unc, histories, _ = _tessul.calc_cube(
        **phantom.args(),
        options=options,
        input_items=items_for(mode, "33 97", nsplit=nsplit),
        spectrum=spectrum_6mv(),
        progress=lambda f: stamps.append(cpu_seconds()),
        verbosity=0,
    )
    return histories, dose, unc, stamps[0] - c0, cpu_seconds() - stamps[0]


def dij_per_beamlet(phantom, mode, n, nsplit=1):
    options = {
        "n_histories": n,
        "n_batches": 10,
        "charge": 0,
        "rel_dose_threshold": 0.0,
        "gaussian_source": False,
        "source_width": 0.0,
        "want_variance": True,
    }
    beams = rectangular_field(3.0, 1.0, sad=100.0, isocenter=(0.0, 0.0, 10.0))
    stamps = []
    values, rows, indptr, variances, columns = _tessul.calc_dij(
        **phantom.args(),
        **beams.args(),
        options=options,
        input_items=items_for(mode, "5 6", nsplit=nsplit),
        spectrum=spectrum_6mv(),
        progress=lambda f: stamps.append(cpu_seconds()),
        verbosity=0,
    )
    per_call = options["n_batches"] + 1
    done = stamps[per_call - 1 :: per_call]
    per_beamlet = (done[-1] - done[0]) / (len(done) - 1)
    dense = np.zeros((columns, phantom.density.size))
    var = np.zeros_like(dense)
    for j in range(columns):
        part = slice(indptr[j], indptr[j + 1])
        dense[j, rows[part]] = values[part]
        var[j, rows[part]] = variances[part]
    return per_beamlet, dense, var


def at_two_percent(runs):
    """Per mode: seconds per beamlet, u, and the seconds per beamlet for u = 2 %.  u is the median
    over the beamlets of the mean relative uncertainty of the voxels above 80 % of the beamlet's
    maximum, which stands for the uncertainty at the maximum with far less noise than one voxel;
    the voxels are chosen on the mean of both modes' columns (the maximum of one noisy column is
    a high fluctuation)."""
    mean = sum(r[1] / r[1].sum(axis=1, keepdims=True) for r in runs.values())
    near_peak = mean >= 0.8 * mean.max(axis=1, keepdims=True)
    out = {}
    for mode, (per_beamlet, dense, var) in runs.items():
        # Voxels this mode's column missed (possible in very short runs) are left out.
        hit = [near_peak[j] & (dense[j] > 0) for j in range(dense.shape[0])]
        rel = [np.mean(np.sqrt(var[j, hit[j]]) / dense[j, hit[j]]) for j in range(dense.shape[0]) if hit[j].any()]
        u = float(np.median(rel))
        out[mode] = (per_beamlet, u, per_beamlet * (u / 0.02) ** 2)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=100000, help="photon histories of calc_cube in the standard mode")
    parser.add_argument("--fast-scale", type=float, default=1.0, help="histories of the fast mode / -n")
    parser.add_argument("--dij-n", type=int, default=20000, help="histories per beamlet of calc_dij")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--nsplit", default="1", help="comma-separated photon splitting numbers")
    parser.add_argument("--dij-nsplit", type=int, default=1, help="photon splitting of the calc_dij runs")
    args = parser.parse_args()
    _tessul._testing.set_threads(args.threads)
    phantom = water_phantom(30.0, 0.5)
    print(f"load average at start: {os.getloadavg()[0]:.1f}")

    print(
        f"{'calc_cube':10s} {'mode':9s} {'nsplit':>6s} {'histories':>9s} {'s':>7s} {'set-up':>7s} {'C (s)':>7s}"
        f" {'1/(s^2 C)':>10s}"
    )
    reference = None
    for nsplit in (int(k) for k in args.nsplit.split(",")):
        runs = {}
        for mode in MODES:
            n = args.n if mode == "standard" else int(args.n * args.fast_scale)
            runs[mode] = cube_efficiency(phantom, mode, max(1000, n // nsplit), nsplit)
        # One voxel set for both modes: above half the maximum of their mean dose (the maximum of
        # one noisy run is itself a high fluctuation, which would make the sets differ).
        mean_dose = sum(r[1] / r[1].sum() for r in runs.values())
        sel = mean_dose >= 0.5 * mean_dose.max()
        for mode, (histories, _, unc, setup, cpu) in runs.items():
            s = float(np.mean(unc[sel]))
            eff = 1.0 / (s * s * cpu)
            if mode == "standard" and nsplit == 1:
                reference = eff
            ratio = f"  {eff / reference:6.1f} x standard (no splitting)" if reference else ""
            print(
                f"{'':10s} {mode:9s} {nsplit:6d} {histories:9d} {s:7.4f} {setup:7.2f} {cpu:7.2f} {eff:10.1f}{ratio}",
                flush=True,
            )

    print(f"calc_dij, nsplit {args.dij_nsplit}")
    print(f"{'calc_dij':10s} {'mode':9s} {'s/beamlet':>10s} {'u(max)':>7s} {'s/beamlet at 2 %':>17s}")
    runs = {}
    for mode in MODES:
        n = args.dij_n if mode == "standard" else int(args.dij_n * args.fast_scale)
        runs[mode] = dij_per_beamlet(phantom, mode, max(100, n // args.dij_nsplit), args.dij_nsplit)
    at2 = {}
    for mode, (per_beamlet, u, at2[mode]) in at_two_percent(runs).items():
        print(f"{'':10s} {mode:9s} {per_beamlet:10.3f} {100 * u:6.2f}% {at2[mode]:17.3f}", flush=True)
    print(f"calc_dij speed-up at 2 %: {at2['standard'] / at2['fast']:.1f} x")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
