"""calc_forward throughput: histories per second of a 6 MV-like 10x10 cm field
of 100 weighted beamlets on a 30 cm water cube of 5 mm voxels, 1 and 2 threads,
without and with an aperture-mask collimator.  Prints figures only.

    PYTHONPATH=build:python python3 benchmarks/bench_forward.py [n_histories]
"""

import sys
import time

import _tessul
import numpy as np

from cases import bench_items, field_beamlets, forward_options, reference_phantom
from tessul.calc import spectrum_6mv


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500000
    items = bench_items("7 8")
    phantom = reference_phantom()
    beams = field_beamlets()
    weights = np.linspace(0.5, 1.5, len(beams))
    mask = {
        "transmission": np.full((20, 20), 0.9),
        "z": -40.0,
        "x0": -10.0,
        "y0": -10.0,
        "dx": 1.0,
        "dy": 1.0,
        "outside": 0.0,
        "roulette": False,
    }
    options = forward_options(n)
    before = _tessul._testing.max_threads()
    for collimator in (None, mask):
        for threads in (1, 2):
            _tessul._testing.set_threads(threads)
            t0 = time.perf_counter()
            out = _tessul.calc_forward(
                **phantom.args(),
                **beams.args(),
                weights=weights,
                options=options,
                input_items=items,
                spectrum=spectrum_6mv(),
                collimator=collimator,
                progress=None,
                verbosity=0,
            )
            seconds = time.perf_counter() - t0
            dose, unc = out[0], out[1]
            sel = dose >= 0.5 * dose.max()
            s = float(np.mean(unc[sel]))
            print(
                f"calc_forward 100 beamlets {'with' if collimator else 'without'} mask, {threads} thread(s): "
                f"{out[3] / seconds:10.0f} histories/s  efficiency {1 / (s * s * seconds):8.3f} /s"
            )
    _tessul._testing.set_threads(before)


if __name__ == "__main__":
    main()
