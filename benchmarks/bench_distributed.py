"""Distributed calc_dij on a local Dask cluster: the speed-up of 2 worker
processes over 1, and the overhead per chunk.

Job: 200 beamlets (two opposed-free gantry angles, 0 and 90 degrees, of a
10 x 10 cm field of 1 cm beamlets at 100 cm SAD) of the shipped 6 MV spectrum
on a 20 cm water cube of 5 mm voxels, ``histories`` per beamlet, cut into
chunks of 10 beamlets (20 chunks).  Each worker runs one OpenMP thread
(OMP_NUM_THREADS=1), so the comparison is about processes.  The same chunking
and seeds give the same matrix on 1 and on 2 workers, which is checked.

Overhead per chunk: the same 200 beamlets with 2 histories each, one beamlet
per chunk, on 2 workers; the worker time per chunk (wall time x workers /
chunks) set against the time of the engine's own fixed cost, measured as a
local calc_dij call of one beamlet with 2 histories in this process.

Cluster start-up is timed separately and excluded from the job times.

    PYTHONPATH=build:python python3 benchmarks/bench_distributed.py [histories_per_beamlet]
"""

import sys
import time

import _tessul
import numpy as np

from tessul.beams import rectangular_field
from tessul.calc import spectrum_6mv
from tessul.defaults import default_input_items
from tessul.distributed import dij_distributed, make_client
from tessul.phantom import box_phantom


def job():
    phantom = box_phantom(size=20.0, voxel=0.5, density=1.0)
    iso = (0.0, 0.0, 10.0)
    beamlets = rectangular_field(10.0, 1.0, 0.0, 100.0, iso) + rectangular_field(10.0, 1.0, 90.0, 100.0, iso)
    return phantom, beamlets


def on_cluster(workers, phantom, beamlets, **kw):
    t0 = time.perf_counter()
    client = make_client(workers=workers, threads=1)
    start = time.perf_counter() - t0
    try:
        t0 = time.perf_counter()
        result = dij_distributed(phantom, beamlets, spectrum_6mv(), client=client, progress=False, **kw)
        seconds = time.perf_counter() - t0
    finally:
        cluster = client.cluster
        client.close()
        cluster.close()
    return result, seconds, start


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    phantom, beamlets = job()
    items = {"rng seeds": "5 6"}
    kw = dict(n_histories=n, n_batches=4, input_items=items, chunk=10)
    print(f"job: {len(beamlets)} beamlets x {n} histories, {phantom.n_voxels} voxels, chunks of 10 beamlets")
    one, t1, s1 = on_cluster(1, phantom, beamlets, **kw)
    two, t2, s2 = on_cluster(2, phantom, beamlets, **kw)
    same = (one.matrix != two.matrix).nnz == 0 and np.array_equal(one.matrix.indptr, two.matrix.indptr)
    print(f"1 worker : {t1:7.1f} s  ({1e3 * t1 / len(beamlets):6.1f} ms per beamlet; cluster start {s1:.1f} s)")
    print(f"2 workers: {t2:7.1f} s  ({1e3 * t2 / len(beamlets):6.1f} ms per beamlet; cluster start {s2:.1f} s)")
    print(f"speed-up 2 workers over 1: {t1 / t2:.2f}  (same matrix on both: {same}, {one.matrix.nnz} entries)")

    # overhead per chunk
    tiny = dict(n_histories=2, n_batches=2, input_items=items, chunk=1)
    _, tt, _ = on_cluster(2, phantom, beamlets, **tiny)
    per_chunk = tt * 2 / len(beamlets)
    options = {
        "n_histories": 2,
        "n_batches": 2,
        "charge": 0,
        "rel_dose_threshold": 0.0,
        "gaussian_source": False,
        "source_width": 0.0,
        "want_variance": False,
    }
    _tessul._testing.set_threads(1)
    calls = []
    for _ in range(5):
        t0 = time.perf_counter()
        _tessul.calc_dij(
            **phantom.args(),
            i_beam=beamlets.i_beam[:1],
            source=beamlets.source,
            corner=np.asfortranarray(beamlets.corner[:1]),
            side1=np.asfortranarray(beamlets.side1[:1]),
            side2=np.asfortranarray(beamlets.side2[:1]),
            options=options,
            input_items={**default_input_items(), **items},
            spectrum=spectrum_6mv(),
            progress=None,
            verbosity=0,
        )
        calls.append(time.perf_counter() - t0)
    engine = float(np.median(calls))
    print(
        f"overhead per chunk: {1e3 * per_chunk:6.1f} ms of worker time ({len(beamlets)} one-beamlet chunks of 2 "
        f"histories on 2 workers, {tt:.1f} s); engine's fixed cost per call {1e3 * engine:6.1f} ms, "
        f"Dask's share {1e3 * (per_chunk - engine):6.1f} ms"
    )


if __name__ == "__main__":
    main()
