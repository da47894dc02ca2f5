"""One calculation on one thread, to run under a profiler: the benchmark's
calc_cube case (6 MV-like photons or 10 MeV electrons, 10x10 cm field, 30 cm
water cube of 5 mm voxels, ecut 0.7 MeV, pcut 0.01 MeV, no variance reduction
unless items are given) or a calc_dij run of k 1x1 cm beamlets on 64^3 water or
on the same water block inside a 256^3 vacuum grid.  Prints nothing.

    valgrind --tool=callgrind --toggle-collect='*runFieldBatch*' PYTHON benchmarks/profile_case.py photon 10000
    valgrind --tool=callgrind --toggle-collect='*runFieldBatch*' PYTHON benchmarks/profile_case.py electron 1000
    valgrind --tool=callgrind --toggle-collect='*::calc_dij*' PYTHON benchmarks/profile_case.py dij64 6
    valgrind --tool=callgrind --toggle-collect='*::calc_dij*' PYTHON benchmarks/profile_case.py dij256 6

PYTHON is the interpreter's own path (python3 -c 'import sys; print(sys.executable)'):
valgrind does not follow a launcher script.  Extra arguments key=value are
input items (for example nsplit=10 esave=2.0).
"""

import sys

import _tessul
import numpy as np

from tessul.beams import rectangular_field
from tessul.calc import mono, spectrum_6mv
from tessul.defaults import default_input_items
from tessul.phantom import box_phantom, water_phantom


def main():
    case, count = sys.argv[1], int(sys.argv[2])
    _tessul._testing.set_threads(1)
    items = dict(default_input_items())
    items.update({"global ecut": 0.7, "global pcut": 0.01, "rng seeds": "33 97"})
    items.update(dict(a.split("=", 1) for a in sys.argv[3:]))
    if case in ("photon", "electron"):
        options = {
            "ssd": 90.0,
            "x_min": -5.0,
            "x_max": 5.0,
            "y_min": -5.0,
            "y_max": 5.0,
            "n_histories": count,
            "n_batches": 10,
            "charge": 0 if case == "photon" else -1,
            "output_dose": True,
        }
        spectrum = spectrum_6mv() if case == "photon" else mono(10.0)
        _tessul.calc_cube(
            **water_phantom(30.0, 0.5).args(),
            options=options,
            input_items=items,
            spectrum=spectrum,
            progress=None,
            verbosity=0,
        )
        return
    shape = (64, 64, 64) if case == "dij64" else (256, 256, 256)
    phantom = box_phantom(size=tuple(0.5 * k for k in shape), voxel=0.5, density=1.0)
    if case == "dij256":
        water = np.zeros(shape, dtype=bool)
        water[96:160, 96:160, :64] = True
        phantom.material[~water] = 0
    options = {
        "n_histories": 1000,
        "n_batches": 4,
        "charge": 0,
        "rel_dose_threshold": 0.0,
        "gaussian_source": False,
        "source_width": 0.0,
        "want_variance": True,
    }
    beams = rectangular_field((float(count), 1.0), 1.0, sad=100.0, isocenter=(0.0, 0.0, 10.0))
    _tessul.calc_dij(
        **phantom.args(),
        **beams.args(),
        options=options,
        input_items=items,
        spectrum=spectrum_6mv(),
        progress=None,
        verbosity=0,
    )


if __name__ == "__main__":
    main()
