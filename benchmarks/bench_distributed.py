"""Distributed calc_dij on a local Dask cluster: the speed-up of 2 worker
processes over 1, and the overhead per chunk.

Job: 200 beamlets (two fields, gantry angles 0 and 90 degrees, each a
10 x 10 cm field of 1 cm beamlets at 100 cm SAD) of the shipped 6 MV spectrum
on a 20 cm water cube of 5 mm voxels, ``histories`` per beamlet, cut into
chunks of 10 beamlets (20 chunks).  Each worker runs one OpenMP thread
(OMP_NUM_THREADS=1), so the comparison is about processes.  The same chunking
and seeds give the same matrix on 1 and on 2 workers, which is checked.

Overhead per chunk: the same 200 beamlets with 2 histories each, one beamlet
per chunk, on the 1-worker cluster: wall time per chunk, split into the time
inside the task (the engine call: reading the data files and setting up, the
engine's fixed cost per call; the same call is also timed in this process)
and the rest (Dask's round trip: scheduling, messages, the result's return).

Cluster start-up is timed separately and excluded from the job times.

The two clusters run the job in turn, ``rounds`` times, and the median ratio
is the speed-up.  On a shared machine other programs take cores, so every
round also times a fixed pure-Python loop on all workers at once (1 worker
against 2 doing twice the work): the parallelism the machine offered, against
which the job's speed-up is to be read.

    PYTHONPATH=build:python python3 benchmarks/bench_distributed.py [histories_per_beamlet [rounds]]
"""

import os
import sys
import time

import _tessul
import numpy as np
from dask.distributed import get_task_stream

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


def _spin():
    s = 0
    for i in range(10_000_000):
        s += i
    return s


class Cluster:
    """A local cluster of ``workers`` processes with one OpenMP thread each."""

    def __init__(self, workers):
        t0 = time.perf_counter()
        self.client = make_client(workers=workers, threads=1)
        self.start = time.perf_counter() - t0

    def run(self, phantom, beamlets, **kw):
        """The job's result and wall time; ``self.cpu`` holds the CPU seconds each worker spent."""
        before = self.client.run(time.process_time)
        t0 = time.perf_counter()
        result = dij_distributed(phantom, beamlets, spectrum_6mv(), client=self.client, progress=False, **kw)
        seconds = time.perf_counter() - t0
        after = self.client.run(time.process_time)
        self.cpu = [after[w] - before[w] for w in before]
        return result, seconds

    def spin(self):
        """Wall time of a fixed pure-Python loop run on every worker at once."""
        t0 = time.perf_counter()
        self.client.run(_spin)
        return time.perf_counter() - t0

    def close(self):
        cluster = self.client.cluster
        self.client.close()
        cluster.close()


def load():
    return "load average {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    phantom, beamlets = job()
    items = {"rng seeds": "5 6"}
    kw = dict(n_histories=n, n_batches=4, input_items=items, chunk=10)
    print(f"job: {len(beamlets)} beamlets x {n} histories, {phantom.n_voxels} voxels, 20 chunks of 10 beamlets")
    print(f"machine: {os.cpu_count()} cores, {load()}")
    one, two = Cluster(1), Cluster(2)
    print(f"cluster start: 1 worker {one.start:.1f} s, 2 workers {two.start:.1f} s (not in the job times)")
    ratios, available, projected = [], [], []
    try:
        for r in range(rounds):
            # alternate the two so that a change of the machine's load hits both; the
            # same pure-Python loop on every worker at once measures the parallelism
            # the machine offers at that moment (2 on an idle 2-core machine)
            a = one.spin() / two.spin() * 2
            m1, t1 = one.run(phantom, beamlets, **kw)
            m2, t2 = two.run(phantom, beamlets, **kw)
            b = one.spin() / two.spin() * 2
            same = (m1.matrix != m2.matrix).nnz == 0 and np.array_equal(m1.matrix.indptr, m2.matrix.indptr)
            ratios.append(t1 / t2)
            available.append(0.5 * (a + b))
            projected.append(sum(one.cpu) / max(two.cpu))
            print(
                f"round {r + 1}: 1 worker {t1:6.1f} s, 2 workers {t2:6.1f} s, speed-up {t1 / t2:.2f}; "
                f"machine offers {a:.2f} / {b:.2f} (same matrix: {same}, {m1.matrix.nnz} entries; {load()})"
            )
            print(
                f"         worker CPU time: 1 worker {sum(one.cpu):6.1f} s, 2 workers "
                f"{' + '.join(f'{c:.1f}' for c in two.cpu)} s; projected speed-up {projected[-1]:.2f}"
            )
        # overhead per chunk, on the one-worker cluster: wall time per chunk, and
        # the time the worker spent inside the task (the engine call)
        tiny = dict(n_histories=2, n_batches=2, input_items=items, chunk=1)
        with get_task_stream(one.client) as stream:
            _, tt = one.run(phantom, beamlets, **tiny)
        inside = [sum(s["stop"] - s["start"] for s in t["startstops"] if s["action"] == "compute") for t in stream.data]
    finally:
        one.close()
        two.close()
    print(
        f"speed-up of 2 workers over 1 (median of {rounds}): {float(np.median(ratios)):.2f}; "
        f"pure-Python loop on the same processes: {float(np.median(available)):.2f}; "
        f"projected from CPU times: {float(np.median(projected)):.2f}"
    )

    # overhead per chunk
    per_chunk = tt / len(beamlets)
    task = float(np.median(inside))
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
        f"overhead per chunk: {1e3 * per_chunk:6.1f} ms ({len(beamlets)} one-beamlet chunks of 2 histories on "
        f"1 worker, {tt:.1f} s): {1e3 * task:6.1f} ms inside the task (engine call; the same call in this "
        f"process {1e3 * engine:6.1f} ms), {1e3 * (per_chunk - task):6.1f} ms of Dask round trip"
    )


if __name__ == "__main__":
    main()
