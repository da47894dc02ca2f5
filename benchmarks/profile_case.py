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

from cases import beam_spectrum, bench_items, cube_options, dij_options, field_beamlets, reference_phantom
from tessul.calc import spectrum_6mv
from tessul.phantom import box_phantom


def main():
    case, count = sys.argv[1], int(sys.argv[2])
    _tessul._testing.set_threads(1)
    items = bench_items("33 97", **dict(a.split("=", 1) for a in sys.argv[3:]))
    if case in ("photon", "electron"):
        _tessul.calc_cube(
            **reference_phantom().args(),
            options=cube_options(case, count),
            input_items=items,
            spectrum=beam_spectrum(case),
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
    beams = field_beamlets((float(count), 1.0))
    _tessul.calc_dij(
        **phantom.args(),
        **beams.args(),
        options=dij_options(1000),
        input_items=items,
        spectrum=spectrum_6mv(),
        progress=None,
        verbosity=0,
    )


if __name__ == "__main__":
    main()
