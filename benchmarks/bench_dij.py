"""calc_dij time per beamlet: a 100-beamlet (10x10 of 1 cm) 6 MV-like field on
64^3, 256 x 256 x 64 and 256^3 water phantoms of 5 mm voxels.  The cost of a column should follow
the beamlet's footprint (the voxels it reaches), not the number of voxels of the
phantom.  Also the relative uncertainty of each beamlet's maximum (median over
the beamlets) and the time per beamlet that 2 % there would take (the variance
falls as 1/histories).  Prints figures only.

    PYTHONPATH=build:python python3 benchmarks/bench_dij.py [histories_per_beamlet]
"""

import sys
import time

import _tessul
import numpy as np

from cases import bench_items, dij_options, field_beamlets
from tessul.calc import spectrum_6mv
from tessul.phantom import box_phantom


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    items = bench_items("5 6")
    options = dij_options(n)
    # 256 x 256 x 64 and 256^3 hold more water (photons scatter in it and the
    # beamlets reach more voxels); "256^3 in vacuum" is the 64^3 water block
    # placed in a 256^3 grid whose other voxels are vacuum: the same physics on
    # 64 times the voxels, so its cost per beamlet should match that of 64^3.
    for shape, embedded in (
        ((64, 64, 64), False),
        ((256, 256, 64), False),
        ((256, 256, 256), False),
        ((256, 256, 256), True),
    ):
        # density given explicitly: calc_dij converts with the density as given
        phantom = box_phantom(size=tuple(0.5 * k for k in shape), voxel=0.5, density=1.0)
        if embedded:
            water = np.zeros(shape, dtype=bool)
            water[96:160, 96:160, :64] = True
            phantom.material[~water] = 0
        beams = field_beamlets()
        # The progress callable is asked after every batch and after every column
        # (n_batches + 1 calls per beamlet): its clock separates the set-up from
        # the beamlets.
        stamps = []
        t0 = time.perf_counter()
        values, rows, indptr, variances, columns = _tessul.calc_dij(
            **phantom.args(),
            **beams.args(),
            options=options,
            input_items=items,
            spectrum=spectrum_6mv(),
            progress=lambda f, stamps=stamps: stamps.append(time.perf_counter()),
            verbosity=0,
        )
        seconds = time.perf_counter() - t0
        per_call = options["n_batches"] + 1
        column_done = stamps[per_call - 1 :: per_call]
        per_beamlet = (column_done[-1] - column_done[0]) / (len(column_done) - 1)
        setup = stamps[0] - t0 - per_beamlet / options["n_batches"]
        nnz = len(values)
        # Relative uncertainty of each beamlet's maximum, and the time a beamlet
        # would take for 2 % there (the variance falls as 1/histories).
        rel = []
        for j in range(columns):
            part = slice(indptr[j], indptr[j + 1])
            if indptr[j + 1] > indptr[j]:
                k = int(np.argmax(values[part]))
                rel.append(np.sqrt(variances[part][k]) / values[part][k])
        u = float(np.median(rel))
        at2 = per_beamlet * (u / 0.02) ** 2
        print(
            f"calc_dij {shape}{' water 64^3 in vacuum' if embedded else ''} ({phantom.n_voxels} voxels), "
            f"{columns} beamlets x {n} histories: "
            f"{1e3 * per_beamlet:8.1f} ms per beamlet, {nnz / columns:9.0f} entries per column, "
            f"{1e9 * per_beamlet * columns / max(nnz, 1):8.0f} ns per entry; "
            f"set-up {setup:.2f} s, total {seconds:.1f} s; maximum known to {100 * u:.1f} % (median), "
            f"{at2:.2f} s per beamlet at 2 %"
        )
        del phantom, values, rows, indptr, variances


if __name__ == "__main__":
    main()
