"""calc_forward throughput: histories per second of a 6 MV-like 10x10 cm field
of 100 weighted beamlets on a 30 cm water cube of 5 mm voxels, 1 and 2 threads,
without and with an aperture-mask collimator.  Prints figures only.

    PYTHONPATH=build:python python3 benchmarks/bench_forward.py [n_histories]
"""

import sys
import time

import _tessul
import numpy as np

from tessul.beams import rectangular_field
from tessul.calc import spectrum_6mv
from tessul.defaults import default_input_items
from tessul.phantom import water_phantom


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500000
    items = dict(default_input_items())
    items.update({"global ecut": 0.7, "global pcut": 0.01, "rng seeds": "7 8"})
    phantom = water_phantom(30.0, 0.5)
    beams = rectangular_field(10.0, 1.0, sad=100.0, isocenter=(0.0, 0.0, 10.0))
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
    options = {
        "n_histories": n,
        "n_batches": 10,
        "output_dose": True,
        "charge": 0,
        "gaussian_source": False,
        "source_width": 0.0,
    }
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
