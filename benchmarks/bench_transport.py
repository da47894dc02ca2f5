"""Transport loop throughput: histories per second of monoenergetic pencil
beams (6 MeV photons, 10 MeV electrons) on a 30 cm water cube of 5 mm voxels
with the default data (ecut 0.7 MeV, pcut 0.01 MeV), 1 and 2 threads.  The set-up
time (data files, tables) is measured with a 1-history run and subtracted.
Prints figures only.

    PYTHONPATH=build:python python3 benchmarks/bench_transport.py [n_histories]
"""

import sys
import time

import numpy as np
from _tessul import _testing as T

from tessul.defaults import default_input_items


def timed_run(items, charge, kinetic, n, threads):
    xb = np.linspace(-15.0, 15.0, 61)
    zb = np.linspace(0.0, 30.0, 61)
    cells = 60 * 60 * 60
    T.geom_init_voxel(xb, xb.copy(), zb, np.ones(cells, dtype=np.int32), np.zeros(cells), ["WATER"])
    t0 = time.perf_counter()
    T.transport_run_beam(items, charge, kinetic, (0.0, 0.0, -1.0), (0.0, 0.0, 1.0), n, threads)
    return time.perf_counter() - t0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    items = dict(default_input_items())
    items.update({"global ecut": "0.7", "global pcut": "0.01"})
    items = list(items.items())
    for label, charge, kinetic, count in (("6 MeV photons", 0, 6.0, n), ("10 MeV electrons", -1, 10.0, n // 10)):
        setup = timed_run(items, charge, kinetic, 1, 1)
        rates = {}
        for threads in (1, 2):
            seconds = timed_run(items, charge, kinetic, count, threads) - setup
            rates[threads] = count / seconds
            print(f"{label:17s} {count:8d} histories, {threads} thread(s): {rates[threads]:10.0f} histories/s")
        print(f"{label:17s} speed-up 1 -> 2 threads: {rates[2] / rates[1]:.2f}  (set-up {setup:.2f} s)")


if __name__ == "__main__":
    main()
