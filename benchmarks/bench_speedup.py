"""Parallel speed-up of calc_cube from 1 to 2 threads, measured as adjacent pairs of runs
(1 thread, then 2 threads, repeated) so that a change in the machine's load affects both runs
of a pair alike.  The case is bench_cube's: a 30 cm water cube of 5 mm voxels, 10x10 cm field,
no variance reduction; the 6 MV-like photon beam and a 10 MeV electron beam.  Prints the
speed-up T1/T2 of every pair, the median, and the load average before and after.

What the machine itself allows is measured the same way with a loop that shares nothing (pure
Python arithmetic, one process alone, then two processes at once): 2 T(alone) / T(pair).  On a
virtual machine whose two cores do not run at a steady speed this is below 2, and the engine's
speed-up should be read against it.

    PYTHONPATH=build:python python3 benchmarks/bench_speedup.py [--pairs P] [-n N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

from bench_cube import run
from cases import HISTORY_SCALE, bench_items, reference_phantom

BUSY_LOOP = "x = 0\nfor i in range(20_000_000):\n    x += i * i\n"


def machine_reference(pairs: int) -> list[float]:
    """2 T(alone) / T(pair) of a loop that shares nothing, for adjacent (alone, pair) runs."""
    ratios = []
    for _ in range(pairs):
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-c", BUSY_LOOP], check=True)
        alone = time.perf_counter() - t0
        t0 = time.perf_counter()
        procs = [subprocess.Popen([sys.executable, "-c", BUSY_LOOP]) for _ in range(2)]
        for p in procs:
            p.wait()
        ratios.append(2 * alone / (time.perf_counter() - t0))
    return ratios


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=6)
    parser.add_argument("-n", type=int, default=400000, help="photon histories per run")
    parser.add_argument("--beam", choices=("photon", "electron", "both"), default="both")
    args = parser.parse_args()
    phantom = reference_phantom()
    items = bench_items("33 97")
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    for beam in ("photon", "electron") if args.beam == "both" else (args.beam,):
        n = int(args.n * HISTORY_SCALE[beam])
        ratios, cpu = [], []
        for _ in range(args.pairs):
            _, t1, c1, _ = run(phantom, beam, items, n, 1)
            _, t2, c2, _ = run(phantom, beam, items, n, 2)
            ratios.append(t1 / t2)
            cpu.append(2 * c1 / c2)
            print(f"{beam:8s} {n:8d} histories: T1 {t1:6.2f} s, T2 {t2:6.2f} s, T1/T2 {t1 / t2:5.2f}", flush=True)
        print(
            f"{beam:8s} speed-up median {statistics.median(ratios):.2f} "
            f"(min {min(ratios):.2f}, max {max(ratios):.2f}); 2 C1/C2 median {statistics.median(cpu):.2f}"
        )
    ref = machine_reference(args.pairs)
    print(
        "machine reference (independent loops in 1 and 2 processes): "
        + ", ".join(f"{r:.2f}" for r in ref)
        + f"; median {statistics.median(ref):.2f}"
    )
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
