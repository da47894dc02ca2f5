"""Fingerprint of the dose arrays of fixed-seed runs, for checking that a speed
change leaves the results bit for bit the same (1 thread).

    PYTHONPATH=build:python python3 benchmarks/dose_hash.py [n_histories] [--fast]

With --fast every run uses the fast transport ("transport mode" "fast"), so
that a change to shared code can be checked against both modes.
"""

import hashlib
import sys

import _tessul
import numpy as np

import cases
from tessul.beams import rectangular_field
from tessul.calc import forward, mono, spectrum_6mv
from tessul.phantom import water_phantom

SETTINGS = (
    ("photons, defaults", 0, {}),
    ("photons, nsplit 8 esave 2 rr 0.8/8", 0, {"nsplit": "8", "esave": "2.0", "e_rr": "0.8", "f_rr": "8"}),
    ("electrons, defaults", -1, {}),
    ("electrons, esave 3", -1, {"esave": "3.0"}),
)


MODE: dict[str, str] = {}


def bench_items(seeds: str, **extra: str) -> dict:
    return cases.bench_items(seeds, **MODE, **extra)


def main():
    args = [a for a in sys.argv[1:] if a != "--fast"]
    if "--fast" in sys.argv[1:]:
        MODE["transport mode"] = "fast"
    n = int(args[0]) if args else 20000
    _tessul._testing.set_threads(1)
    phantom = water_phantom(20.0, 0.5)
    for label, charge, extra in SETTINGS:
        items = bench_items("33 97", **extra)
        options = {
            "ssd": 90.0,
            "x_min": -3.0,
            "x_max": 3.0,
            "y_min": -3.0,
            "y_max": 3.0,
            "n_histories": n if charge == 0 else n // 4,
            "n_batches": 4,
            "charge": charge,
            "output_dose": True,
        }
        spectrum = spectrum_6mv("legacy") if charge == 0 else mono(10.0)
        dose, unc, histories, frac = _tessul.calc_cube(
            **phantom.args(), options=options, input_items=items, spectrum=spectrum, progress=None, verbosity=0
        )
        h = hashlib.sha256(np.ascontiguousarray(dose).tobytes() + np.ascontiguousarray(unc).tobytes()).hexdigest()
        print(f"{label:40s} {h[:16]}  sum {float(dose.sum()):.12e}")

    # A small dose influence matrix: values, rows and column pointers.
    items = bench_items("5 6")
    beams = rectangular_field(2.0, 1.0, sad=100.0, isocenter=(0.0, 0.0, 5.0))
    options = {
        "n_histories": n // 20,
        "n_batches": 4,
        "charge": 0,
        "rel_dose_threshold": 0.01,
        "gaussian_source": False,
        "source_width": 0.0,
        "want_variance": True,
    }
    values, rows, indptr, variances, columns = _tessul.calc_dij(
        **phantom.args(),
        **beams.args(),
        options=options,
        input_items=items,
        spectrum=spectrum_6mv("legacy"),
        progress=None,
        verbosity=0,
    )
    parts = [np.ascontiguousarray(a).tobytes() for a in (values, rows, indptr, variances)]
    h = hashlib.sha256(b"".join(parts)).hexdigest()
    print(f"{'dij, 4 beamlets':40s} {h[:16]}  sum {float(np.sum(values)):.12e}")

    # A weighted forward calculation with an electron beam (beamlet source).
    items = bench_items("7 8")
    result = forward(
        phantom,
        beams,
        [1.0, 0.5, 0.25, 2.0],
        mono(8.0),
        n_histories=n // 8,
        n_batches=4,
        charge=-1,
        input_items=items,
        transport_mode=MODE.get("transport mode", "standard"),
    )
    h = hashlib.sha256(
        np.ascontiguousarray(result.dose).tobytes() + np.ascontiguousarray(result.uncertainty).tobytes()
    ).hexdigest()
    print(f"{'forward, electrons':40s} {h[:16]}  sum {float(result.dose.sum()):.12e}")

    # The cylinder phantom with a divergent point source of photons.
    source = {
        "kind": 1,
        "ssd": 90.0,
        "field_radius": 3.0,
        "spot_sigma": 0.0,
        "divergence_sigma": 0.0,
        "correlation": 0.0,
    }
    opts = {"charge": 0, "n_histories": n // 4, "n_batches": 4, "output_dose": True}
    rdose, runc = _tessul.calc_radial(
        np.linspace(0.0, 6.0, 13),
        np.linspace(0.0, 10.0, 21),
        "WATER",
        1.0,
        source,
        opts,
        items,
        spectrum_6mv("legacy"),
        None,
        None,
        0,
    )[:2]
    h = hashlib.sha256(np.ascontiguousarray(rdose).tobytes() + np.ascontiguousarray(runc).tobytes()).hexdigest()
    print(f"{'radial, photons':40s} {h[:16]}  sum {float(rdose.sum()):.12e}")


if __name__ == "__main__":
    main()
