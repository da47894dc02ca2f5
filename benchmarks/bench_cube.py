"""calc_cube throughput and efficiency 1/(s^2 T) on a 30 cm water cube of 5 mm
voxels (ecut 0.7 MeV, pcut 0.01 MeV): a 6 MV-like 10x10 cm photon field (the
shipped 6 MV spectrum) and a 10 MeV 10x10 cm electron beam, over a table of
variance-reduction settings (the input items "nsplit", "esave", "e_rr",
"f_rr") with 1 and 2 threads in the same process, and the peak resident memory.

s is the mean relative uncertainty of the voxels above half the maximum dose,
T the wall time of the call and C the CPU time the process spent in it (both
medians of --repeat runs).  On a machine shared with other work T depends on
the load; C does much less, so 1/(s^2 C) is the efficiency per core, and
2 C(1 thread) / C(2 threads) the speed-up two free cores would give (the
measured one is T(1 thread) / T(2 threads)).  Each setting runs n / nsplit
histories, so that every row costs about the same time.  Prints figures only.

    PYTHONPATH=build:python python3 benchmarks/bench_cube.py [--beam photon|electron|both] [-n N] [--repeat R]
"""

import argparse
import os
import resource
import statistics
import time

import _tessul
import numpy as np

from cases import HISTORY_SCALE, beam_spectrum, bench_items, cube_options, reference_phantom

# (label, input items) per beam; nsplit divides the number of histories.
SETTINGS = {
    "photon": (
        ("no variance reduction", {}),
        ("range rejection esave 2", {"esave": "2.0"}),
        ("roulette e_rr 1, f_rr 2", {"e_rr": "1.0", "f_rr": "2"}),
        ("nsplit 5, esave 2", {"nsplit": "5", "esave": "2.0"}),
        ("nsplit 10, esave 2", {"nsplit": "10", "esave": "2.0"}),
        ("nsplit 10, esave 2, e_rr 1, f_rr 10", {"nsplit": "10", "esave": "2.0", "e_rr": "1.0", "f_rr": "10"}),
    ),
    "electron": (
        ("no variance reduction", {}),
        ("range rejection esave 2", {"esave": "2.0"}),
        ("range rejection esave 5", {"esave": "5.0"}),
        ("roulette e_rr 1, f_rr 2", {"e_rr": "1.0", "f_rr": "2"}),
    ),
}


def run(phantom, beam, items, n_histories, threads):
    _tessul._testing.set_threads(threads)
    options = cube_options(beam, n_histories)
    spectrum = beam_spectrum(beam)
    c0 = os.times()
    t0 = time.perf_counter()
    dose, unc, histories, _ = _tessul.calc_cube(
        **phantom.args(), options=options, input_items=items, spectrum=spectrum, progress=None, verbosity=0
    )
    seconds = time.perf_counter() - t0
    c1 = os.times()
    cpu = (c1.user - c0.user) + (c1.system - c0.system)
    s = float(np.mean(unc[dose >= 0.5 * dose.max()]))
    return histories, seconds, cpu, s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--beam", choices=("photon", "electron", "both"), default="both")
    parser.add_argument("-n", type=int, default=200000, help="photon histories of a row without splitting")
    parser.add_argument("--repeat", type=int, default=1, help="runs per row and thread count (median time)")
    args = parser.parse_args()
    phantom = reference_phantom()
    before = _tessul._testing.max_threads()
    beams = ("photon", "electron") if args.beam == "both" else (args.beam,)
    print(
        f"{'beam':8s} {'settings':38s} {'histories':>9s} {'thr':>3s} {'hist/s':>8s} {'s':>7s} {'T (s)':>6s} "
        f"{'C (s)':>6s} {'1/(s^2 T)':>9s} {'1/(s^2 C)':>9s} {'speed-up':>8s} {'2 C1/C2':>7s}"
    )
    for beam in beams:
        for label, extra in SETTINGS[beam]:
            items = bench_items("33 97", **extra)
            nsplit = max(1, int(extra.get("nsplit", "1")))
            n = max(1000, int(args.n * HISTORY_SCALE[beam]) // nsplit)
            wall, cpu = {}, {}
            for threads in (1, 2):
                runs = [run(phantom, beam, items, n, threads) for _ in range(args.repeat)]
                histories, _, _, s = runs[0]
                wall[threads] = statistics.median(r[1] for r in runs)
                cpu[threads] = statistics.median(r[2] for r in runs)
                t, c = wall[threads], cpu[threads]
                scaling = f"{wall[1] / t:8.2f} {2 * cpu[1] / c:7.2f}" if threads == 2 else ""
                print(
                    f"{beam:8s} {label:38s} {histories:9d} {threads:3d} {histories / t:8.0f} {s:7.4f} {t:6.2f} "
                    f"{c:6.2f} {1.0 / (s * s * t):9.2f} {1.0 / (s * s * c):9.2f} {scaling}",
                    flush=True,
                )
    _tessul._testing.set_threads(before)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"peak resident memory of the process: {peak:.0f} MiB")


if __name__ == "__main__":
    main()
