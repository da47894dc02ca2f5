"""Geometry set-up and point location figures.

Prints the time initRegionMedia takes to build the region tables of a 256^3
voxel phantom (16.7 million voxels, 9 media, mixed vacuum) and the cost of
locateRegion per point on evenly and unevenly divided grids.

Run: PYTHONPATH=build:python python3 benchmarks/bench_geometry.py
"""

import time

import _tessul._testing as t
import numpy as np

N = 256
NMED = 9
REPEATS = 3


def region_setup_seconds():
    rng = np.random.default_rng(0)
    n = N**3
    material = rng.integers(0, NMED + 1, n, dtype=np.int32)
    density = rng.uniform(0.0, 2.0, n)
    density[rng.random(n) < 0.1] = 0.0  # some voxels at the medium's own density
    b = np.linspace(-25.6, 25.6, N + 1)
    t.geom_init_voxel(b, b, b, material, density, [f"m{i}" for i in range(NMED)])
    t.geom_set_media([(0.521, 0.01, 1.0 + 0.1 * i) for i in range(NMED)])
    items = [("global ecut", "0.7"), ("global pcut", "0.01")]
    times = []
    for _ in range(REPEATS):
        t.geom_free()
        times.append(t.geom_init_region_media(items, return_tables=False)["seconds"])
    t.geom_free()
    return min(times), times


def locate_ns_per_point(uneven):
    rng = np.random.default_rng(1)
    b = np.linspace(-25.6, 25.6, N + 1)
    if uneven:
        b = b + rng.uniform(-0.02, 0.02, N + 1) * (np.arange(N + 1) % (N) != 0)
    t.geom_init_voxel(b, b, b, np.ones(N**3, np.int32), np.zeros(N**3), ["w"])
    m = 2_000_000
    x, y, z = (rng.uniform(-26, 26, m) for _ in range(3))
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        t.geom_locate(x, y, z)
        best = min(best, time.perf_counter() - t0)
    return best / m * 1e9


if __name__ == "__main__":
    best, times = region_setup_seconds()
    print(
        f"initRegionMedia, {N}^3 = {N**3 / 1e6:.1f} million voxels, {NMED} media: "
        f"{best:.3f} s (best of {REPEATS}: {', '.join(f'{s:.3f}' for s in times)}); target < 0.5 s"
    )
    print(f"locateRegion, evenly divided axes:   {locate_ns_per_point(False):.1f} ns per point")
    print(f"locateRegion, unevenly divided axes: {locate_ns_per_point(True):.1f} ns per point")
