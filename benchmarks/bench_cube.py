"""calc_cube throughput: histories per second and efficiency 1/(s^2 T) of a
6 MV-like 10x10 cm field (the shipped 6 MV spectrum) on a 30 cm water cube of 5 mm voxels (ecut 0.7 MeV,
pcut 0.01 MeV), with 1 and 2 threads in the same process.

s is the mean relative uncertainty of the voxels above half the maximum dose,
T the wall time.  Prints figures only.

    PYTHONPATH=build:python python3 benchmarks/bench_cube.py [n_histories]
"""

import sys
import time

import _tessul
import numpy as np

from tessul.calc import spectrum_6mv
from tessul.defaults import default_input_items
from tessul.phantom import water_phantom


def run(phantom, items, n_histories, threads):
    _tessul._testing.set_threads(threads)
    options = {
        "ssd": 90.0,
        "x_min": -5.0,
        "x_max": 5.0,
        "y_min": -5.0,
        "y_max": 5.0,
        "n_histories": n_histories,
        "n_batches": 10,
        "charge": 0,
        "output_dose": True,
    }
    t0 = time.perf_counter()
    dose, unc, histories, frac = _tessul.calc_cube(
        **phantom.args(), options=options, input_items=items, spectrum=spectrum_6mv(), progress=None, verbosity=0
    )
    seconds = time.perf_counter() - t0
    mask = dose >= 0.5 * dose.max()
    s = float(np.mean(unc[mask]))
    return histories / seconds, 1.0 / (s * s * seconds), s, seconds, frac


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500000
    items = dict(default_input_items())
    items.update({"global ecut": 0.7, "global pcut": 0.01, "rng seeds": "33 97"})
    phantom = water_phantom(30.0, 0.5)
    before = _tessul._testing.max_threads()
    rates = {}
    for threads in (1, 2):
        hps, eff, s, seconds, frac = run(phantom, items, n, threads)
        rates[threads] = hps
        print(
            f"calc_cube 6 MV-like 10x10, 30 cm water at 5 mm, {n} histories, {threads} thread(s): "
            f"{hps:10.0f} histories/s  efficiency {eff:8.3f} /s  (s = {s:.4f}, T = {seconds:.2f} s, "
            f"deposited fraction {frac:.3f})"
        )
    print(f"speed-up 1 -> 2 threads: {rates[2] / rates[1]:.2f}")
    _tessul._testing.set_threads(before)


if __name__ == "__main__":
    main()
