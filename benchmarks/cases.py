"""The cases the benchmark scripts share: the input items at the benchmark
cut-offs, the calc_cube field of the throughput runs, the options of
calc_forward and calc_dij, and the water phantom and beamlet field they run on.
"""

from typing import Any

from tessul.beams import rectangular_field
from tessul.calc import mono, spectrum_6mv
from tessul.defaults import default_input_items
from tessul.phantom import water_phantom

# Electron histories cost about ten photon histories.
HISTORY_SCALE = {"photon": 1.0, "electron": 0.1}


def bench_items(seeds: str, **extra: Any) -> dict[str, Any]:
    """Default input items with ecut 0.7 MeV (total energy), pcut 10 keV and
    the given "rng seeds"; `extra` adds or replaces items."""
    items = dict(default_input_items())
    items.update({"global ecut": 0.7, "global pcut": 0.01, "rng seeds": seeds})
    items.update(extra)
    return items


def reference_phantom(size: float = 30.0):
    """The water cube of 5 mm voxels most benchmarks run on."""
    return water_phantom(size, 0.5)


def cube_options(
    beam: str, n_histories: int, half_width: float = 5.0, n_batches: int = 10, ssd: float = 90.0
) -> dict[str, Any]:
    """calc_cube's options: a square field of 2 half_width cm at the front face."""
    return {
        "ssd": ssd,
        "x_min": -half_width,
        "x_max": half_width,
        "y_min": -half_width,
        "y_max": half_width,
        "n_histories": n_histories,
        "n_batches": n_batches,
        "charge": 0 if beam == "photon" else -1,
        "output_dose": True,
    }


def beam_spectrum(beam: str) -> dict[str, Any]:
    """The 6 MV-like photon spectrum, or 10 MeV electrons."""
    return spectrum_6mv("legacy") if beam == "photon" else mono(10.0)


def forward_options(n_histories: int, n_batches: int = 10, charge: int = 0) -> dict[str, Any]:
    return {
        "n_histories": n_histories,
        "n_batches": n_batches,
        "output_dose": True,
        "charge": charge,
        "gaussian_source": False,
        "source_width": 0.0,
    }


def dij_options(n_histories: int, n_batches: int = 4, want_variance: bool = True) -> dict[str, Any]:
    return {
        "n_histories": n_histories,
        "n_batches": n_batches,
        "charge": 0,
        "rel_dose_threshold": 0.0,
        "gaussian_source": False,
        "source_width": 0.0,
        "want_variance": want_variance,
    }


def field_beamlets(size: Any = 10.0, depth: float = 10.0):
    """A field of 1 cm beamlets seen from 100 cm, isocentre `depth` cm deep."""
    return rectangular_field(size, 1.0, sad=100.0, isocenter=(0.0, 0.0, depth))
