"""Engine memory per voxel: the peak resident memory a calc_cube and a calc_dij
call add to the process beyond the caller's arrays, for a water phantom of
n^3 voxels (default 256^3).  The phantom's arrays exist before the call;
calc_cube's dose and uncertainty arrays (16 bytes per voxel) are the caller's
result and are counted apart.  Prints figures only (Linux: reads the peak from
/proc/self/status after resetting it through /proc/self/clear_refs).

    PYTHONPATH=build:python python3 benchmarks/bench_memory.py [n] [histories]

With ``roulette`` first, the memory of ``tessul.calc.dij`` with the roulette
threshold instead: a 6 MV field of side x side beamlets of 1 cm (default
15 x 15 = 225) on a water cube of n^3 voxels of 2.5 mm (default 128^3), each
case in a process of its own.  The matrix's thinning keeps some entries; the
figure to hold against their bytes is the peak the call adds beyond the
engine's own working memory, which is measured by a run that keeps no entry
(threshold 1, one beamlet).  The same matrix thinned only at the end of one
engine call (the columns all held unthinned first) is shown beside it.

    PYTHONPATH=build:python python3 benchmarks/bench_memory.py roulette [n] [histories] [side] [threshold]
"""

import subprocess
import sys
import time

import _tessul

from cases import bench_items
from tessul.beams import rectangular_field
from tessul.calc import spectrum_6mv
from tessul.phantom import box_phantom

CUBE_RESULT_BYTES = 16  # dose and uncertainty, float64 each


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def measure(call):
    reset_peak()
    before = status_kib("VmRSS")
    result = call()
    return 1024.0 * (status_kib("VmHWM") - before), result


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    histories = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    items = bench_items("1 2")
    phantom = box_phantom(size=0.5 * n, voxel=0.5, density=1.0)
    voxels = phantom.n_voxels
    # A first small call loads the data files and warms the allocator, so that
    # the figures below hold only what a calculation of this size adds.
    small = box_phantom(size=2.0, voxel=0.5, density=1.0)
    cube_options = {
        "ssd": 90.0,
        "x_min": -5.0,
        "x_max": 5.0,
        "y_min": -5.0,
        "y_max": 5.0,
        "n_histories": 100,
        "n_batches": 2,
        "charge": 0,
        "output_dose": True,
    }
    _tessul.calc_cube(
        **small.args(), options=cube_options, input_items=items, spectrum=spectrum_6mv(), progress=None, verbosity=0
    )

    cube_options["n_histories"] = histories
    cube_options["n_batches"] = 10
    added, (dose, unc, _, _) = measure(
        lambda: _tessul.calc_cube(
            **phantom.args(),
            options=cube_options,
            input_items=items,
            spectrum=spectrum_6mv(),
            progress=None,
            verbosity=0,
        )
    )
    touched = int((unc < 0.9999).sum())
    engine = added / voxels - CUBE_RESULT_BYTES
    print(
        f"calc_cube {n}^3 ({voxels} voxels, {histories} histories, {touched} voxels with dose): "
        f"peak added {added / 2**20:8.1f} MiB = {added / voxels:5.1f} bytes/voxel, "
        f"less the result arrays (16): engine {engine:5.1f} bytes/voxel"
    )
    del dose, unc

    beams = rectangular_field(2.0, 1.0, sad=100.0, isocenter=(0.0, 0.0, 10.0))
    dij_options = {
        "n_histories": 1000,
        "n_batches": 4,
        "charge": 0,
        "rel_dose_threshold": 0.0,
        "gaussian_source": False,
        "source_width": 0.0,
        "want_variance": False,
    }
    added, result = measure(
        lambda: _tessul.calc_dij(
            **phantom.args(),
            **beams.args(),
            options=dij_options,
            input_items=items,
            spectrum=spectrum_6mv(),
            progress=None,
            verbosity=0,
        )
    )
    entries = len(result[0])
    print(
        f"calc_dij  {n}^3, {result[4]} beamlets: peak added {added / 2**20:8.1f} MiB = "
        f"{added / voxels:5.1f} bytes/voxel ({entries} matrix entries returned)"
    )


def roulette_case(mode, n, histories, side, threshold):
    """One case in this process; prints the peak added and the kept bytes as 'name value' lines."""
    import numpy as np

    import tessul._engine_call as engine_call
    from tessul.calc import dij

    items = bench_items("1 2")
    phantom = box_phantom(size=0.25 * n, voxel=0.25, density=1.0)
    beams = rectangular_field(float(side), 1.0, sad=100.0, isocenter=(0.0, 0.0, 0.125 * n))
    small = box_phantom(size=2.0, voxel=0.5, density=1.0)
    centre = rectangular_field(1.0, 1.0, sad=100.0, isocenter=(0.0, 0.0, 1.0))
    dij(small, centre, spectrum_6mv(), n_histories=100, n_batches=2, input_items=items, progress=False)

    def engine_only():
        options = {
            "n_histories": histories,
            "n_batches": 10,
            "charge": 0,
            "rel_dose_threshold": 1.0,
            "gaussian_source": False,
            "source_width": 0.0,
            "want_variance": True,
        }
        args = {**phantom.args(), **beams[:1].args(), "options": options, "input_items": items}
        return _tessul.calc_dij(**args, spectrum=spectrum_6mv(), progress=None, verbosity=0)

    def matrix():
        kw = dict(n_histories=histories, rel_dose_threshold=threshold, want_variance=True, progress=False)
        return dij(phantom, beams, spectrum_6mv(), input_items=items, **kw)

    if mode == "at_end":  # one engine call: every column held unthinned until the end
        engine_call.next_chunk = lambda thinned, done, total: total - done
    calls = []
    counted = engine_call.engine_call
    engine_call.engine_call = lambda *a: calls.append(1) or counted(*a)
    call = engine_only if mode == "engine" else matrix
    t0 = time.process_time()
    added, result = measure(call)
    print("added", added, len(calls), time.process_time() - t0)
    if mode != "engine":
        m, v = result.matrix, result.variances
        print("kept", m.data.nbytes + m.indices.nbytes + m.indptr.nbytes + v.data.nbytes)
        print("entries", m.nnz, "fill", m.nnz / (phantom.n_voxels * len(beams)), "sum", float(np.sum(m.data)))


def roulette_main(argv):
    n, histories, side = (int(a) for a in (argv + ["128", "2000", "15"][len(argv) :])[:3])
    threshold = float(argv[3]) if len(argv) > 3 else 0.01
    figures = {}
    for mode in ("engine", "streamed", "at_end"):
        args = [sys.executable, __file__, "roulette-case", mode, str(n), str(histories), str(side), str(threshold)]
        run = subprocess.run(args, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"case {mode} failed:\n{run.stderr}")
        out = run.stdout
        figures[mode] = {line.split()[0]: line.split()[1:] for line in out.splitlines() if line.strip()}
    engine = float(figures["engine"]["added"][0])
    print(f"dij roulette {threshold}: {n}^3 voxels of 2.5 mm, {side * side} beamlets, {histories} histories each")
    print(f"  engine working memory (a run keeping no entry): {engine / 2**20:8.1f} MiB")
    for mode, label in (("streamed", "thinned as the columns come"), ("at_end", "thinned at the end (one call)")):
        f = figures[mode]
        added, kept = float(f["added"][0]), float(f["kept"][0])
        print(
            f"  {label:30s}: peak added {added / 2**20:8.1f} MiB, beyond the engine's "
            f"{(added - engine) / 2**20:8.1f} MiB = {(added - engine) / kept:5.2f} x the kept entries "
            f"({kept / 2**20:.1f} MiB, {f['entries'][0]} entries, fill {float(f['entries'][2]):.4f}, "
            f"sum {float(f['entries'][4]):.6e}); {f['added'][1]} engine calls, {float(f['added'][2]):.1f} CPU-s"
        )


if __name__ == "__main__":
    if sys.argv[1:2] == ["roulette"]:
        roulette_main(sys.argv[2:])
    elif sys.argv[1:2] == ["roulette-case"]:
        mode, n, histories, side, threshold = sys.argv[2:7]
        roulette_case(mode, int(n), int(histories), int(side), float(threshold))
    else:
        main()
