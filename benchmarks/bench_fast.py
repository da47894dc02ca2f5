"""The fast transport mode against the standard one, in one run on one machine:

1. efficiency 1/(s^2 C) of calc_cube on the case of bench_cube.py (6 MV-like
   10x10 cm field, shipped 6 MV spectrum, SSD 90 cm, 30 cm water cube of 5 mm
   voxels, ecut 0.7 MeV, pcut 0.01 MeV, 10 batches), without variance
   reduction and with the photon splitting settings given by --nsplit;
2. calc_dij seconds per beamlet at 2 % in the beamlet's maximum: a 3x3 field of
   1x1 cm 6 MV-like beamlets (SAD 100 cm, isocentre at 10 cm depth) on the same
   water cube.

s is the mean relative uncertainty of the voxels above half the maximum dose;
C the CPU time of the transport (process CPU time from the first batch to the
end of the call, one thread unless --threads): the set-up of a call (reading
the interaction data, about 0.1 s, and the fast mode's room table and track
pool) is printed apart, as "set-up", since it does not grow with the run.
The time per beamlet at 2 % scales the measured time per beamlet by
(u / 0.02)^2, u the median over the beamlets of the relative uncertainty of the
beamlet's maximum.  Prints figures only.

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
    cpu = cpu_seconds() - stamps[0]
    s = float(np.mean(unc[dose >= 0.5 * dose.max()]))
    return histories, s, stamps[0] - c0, cpu


def dij_per_beamlet(phantom, mode, n):
    options = {
        "n_histories": n,
        "n_batches": 4,
        "charge": 0,
        "rel_dose_threshold": 0.0,
        "gaussian_source": False,
        "source_width": 0.0,
        "want_variance": True,
    }
    beams = rectangular_field(3.0, 1.0, sad=100.0, isocenter=(0.0, 0.0, 10.0))
    stamps = []
    values, _, indptr, variances, columns = _tessul.calc_dij(
        **phantom.args(),
        **beams.args(),
        options=options,
        input_items=items_for(mode, "5 6"),
        spectrum=spectrum_6mv(),
        progress=lambda f: stamps.append(cpu_seconds()),
        verbosity=0,
    )
    per_call = options["n_batches"] + 1
    done = stamps[per_call - 1 :: per_call]
    per_beamlet = (done[-1] - done[0]) / (len(done) - 1)
    rel = []
    for j in range(columns):
        part = slice(indptr[j], indptr[j + 1])
        k = int(np.argmax(values[part]))
        rel.append(np.sqrt(variances[part][k]) / values[part][k])
    u = float(np.median(rel))
    return per_beamlet, u, per_beamlet * (u / 0.02) ** 2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=100000, help="photon histories of calc_cube in the standard mode")
    parser.add_argument("--fast-scale", type=float, default=1.0, help="histories of the fast mode / -n")
    parser.add_argument("--dij-n", type=int, default=20000, help="histories per beamlet of calc_dij")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--nsplit", default="1", help="comma-separated photon splitting numbers")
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
        for mode in MODES:
            n = args.n if mode == "standard" else int(args.n * args.fast_scale)
            histories, s, setup, cpu = cube_efficiency(phantom, mode, max(1000, n // nsplit), nsplit)
            eff = 1.0 / (s * s * cpu)
            if mode == "standard" and nsplit == 1:
                reference = eff
            ratio = f"  {eff / reference:6.1f} x standard (no splitting)" if reference else ""
            print(
                f"{'':10s} {mode:9s} {nsplit:6d} {histories:9d} {s:7.4f} {setup:7.2f} {cpu:7.2f} {eff:10.1f}{ratio}",
                flush=True,
            )

    print(f"{'calc_dij':10s} {'mode':9s} {'s/beamlet':>10s} {'u(max)':>7s} {'s/beamlet at 2 %':>17s}")
    at2 = {}
    for mode in MODES:
        n = args.dij_n if mode == "standard" else int(args.dij_n * args.fast_scale)
        per_beamlet, u, at2[mode] = dij_per_beamlet(phantom, mode, n)
        print(f"{'':10s} {mode:9s} {per_beamlet:10.2f} {100 * u:6.2f}% {at2[mode]:17.2f}", flush=True)
    print(f"calc_dij speed-up at 2 %: {at2['standard'] / at2['fast']:.1f} x")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
