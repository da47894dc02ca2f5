"""calc_dij time per beamlet: a 100-beamlet (10x10 of 1 cm) 6 MV-like field on
64^3 and 256^3 water phantoms of 5 mm voxels.  The cost of a column should follow
the beamlet's footprint (the voxels it reaches), not the number of voxels of the
phantom.  Prints figures only.

    PYTHONPATH=build:python python3 benchmarks/bench_dij.py [histories_per_beamlet]
"""

import sys
import time

import _tessul
from tessul.defaults import default_input_items

from bench_cube import spectrum_6mv
from tessul.beams import rectangular_field
from tessul.phantom import box_phantom


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    items = dict(default_input_items())
    items.update({"global ecut": 0.7, "global pcut": 0.01, "rng seeds": "5 6"})
    options = {
        "n_histories": n,
        "n_batches": 4,
        "charge": 0,
        "rel_dose_threshold": 0.0,
        "gaussian_source": False,
        "source_width": 0.0,
        "want_variance": False,
    }
    for side in (64, 256):
        size = side * 0.5
        # density given explicitly: calc_dij converts with the density as given
        phantom = box_phantom(size=size, voxel=0.5, density=1.0)
        beams = rectangular_field(10.0, 1.0, sad=100.0, isocenter=(0.0, 0.0, 10.0))
        t0 = time.perf_counter()
        values, rows, indptr, _, columns = _tessul.calc_dij(
            **phantom.args(),
            **beams.args(),
            options=options,
            input_items=items,
            spectrum=spectrum_6mv(),
            progress=None,
            verbosity=0,
        )
        seconds = time.perf_counter() - t0
        nnz = len(values)
        print(
            f"calc_dij {side}^3 ({phantom.n_voxels} voxels), {columns} beamlets x {n} histories: "
            f"{1e3 * seconds / columns:8.1f} ms per beamlet, {nnz / columns:9.0f} entries per column, "
            f"{1e9 * seconds / max(nnz, 1):8.1f} ns per entry (total {seconds:.1f} s)"
        )
        del phantom, values, rows, indptr


if __name__ == "__main__":
    main()
