"""Cost of a magnetic field: the time of the same calculation with a 0.35 T and
a 1.5 T field across the beam (along y) over its time without one, measured
side by side in one process (alternating runs, best of `repeats`, CPU time of
the process, which a loaded machine disturbs less than the wall clock).  Cases: the
6 MV-like 10x10 cm field of 100 beamlets on the 30 cm water cube of 5 mm
voxels, the same on a water-air-water slab phantom (a 5 cm air gap at 5 cm
depth, where electrons curl in the air), and a 10 MeV electron beam on the
water cube.  Prints figures only.

    PYTHONPATH=build:python python3 benchmarks/bench_magnetic.py [n_histories] [repeats] [threads]

Last figures (50000 3 1, loaded machine): 1.5 T 1.41, 1.42 and 1.21; 0.35 T 1.14 to 1.16.
"""

import sys
import time

import _tessul
import numpy as np

from cases import bench_items, field_beamlets, forward_options, reference_phantom
from tessul.calc import mono, spectrum_6mv

FIELDS = (None, "0 0.35 0", "0 1.5 0")
EXTRA = {}


def slab_phantom():
    """The reference water cube with the voxels from 5 to 10 cm deep at air density."""
    phantom = reference_phantom()
    z = 0.5 * (phantom.z_bounds[1:] + phantom.z_bounds[:-1])
    air = (z > 5.0) & (z < 10.0)
    phantom.density[:, :, air] = 0.0012
    return phantom


def seconds_of(phantom, beams, spectrum, n, charge, field):
    items = bench_items("7 8", **({"magnetic field": field, **EXTRA} if field else {}))
    t0 = time.process_time()
    _tessul.calc_forward(
        **phantom.args(),
        **beams.args(),
        weights=np.ones(len(beams)),
        options=forward_options(n, charge=charge),
        input_items=items,
        spectrum=spectrum,
        collimator=None,
        progress=None,
        verbosity=0,
    )
    return time.process_time() - t0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    before = _tessul._testing.max_threads()
    _tessul._testing.set_threads(threads)
    beams = field_beamlets()
    cases = [
        ("6 MV 10x10 cm, water", reference_phantom(), spectrum_6mv(), n, 0),
        ("6 MV 10x10 cm, water-air-water", slab_phantom(), spectrum_6mv(), n, 0),
        ("10 MeV electrons 10x10 cm, water", reference_phantom(), mono(10.0), n // 10, -1),
    ]
    print(f"{threads} thread(s), best of {repeats} alternating runs; the machine may be loaded: compare ratios only")
    for name, phantom, spectrum, count, charge in cases:
        best = {f: float("inf") for f in FIELDS}
        for _ in range(repeats):
            for f in FIELDS:
                best[f] = min(best[f], seconds_of(phantom, beams, spectrum, count, charge, f))
        ratios = "  ".join(f"{f.split()[1]} T: {best[f] / best[None]:.2f}" for f in FIELDS[1:])
        print(f"{name:34s} {count:8d} histories  no field {best[None]:6.2f} s  time ratio  {ratios}")
    _tessul._testing.set_threads(before)


if __name__ == "__main__":
    main()
