"""Engine memory per voxel: the peak resident memory a calc_cube and a calc_dij
call add to the process beyond the caller's arrays, for a water phantom of
n^3 voxels (default 256^3).  The phantom's arrays exist before the call;
calc_cube's dose and uncertainty arrays (16 bytes per voxel) are the caller's
result and are counted apart.  Prints figures only (Linux: reads the peak from
/proc/self/status after resetting it through /proc/self/clear_refs).

    PYTHONPATH=build:python python3 benchmarks/bench_memory.py [n] [histories]
"""

import sys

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


if __name__ == "__main__":
    main()
