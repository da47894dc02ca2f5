"""calc_radial: a 10 MeV electron pencil beam on a water cylinder, dose by ring and slab."""

import _tessul
import numpy as np

import tessul

r_bounds = np.array([0.0, 0.25, 0.5, 1.0, 2.0, 4.0, 8.0])  # ring boundaries, cm (first 0)
z_bounds = np.linspace(0.0, 8.0, 33)  # depth slabs of 0.25 cm, front face z = 0
pencil = {
    "kind": 0,  # 0 parallel pencil starting on the front face, 1 point source
    "ssd": 0.0,  # point source only: distance before the front face, cm
    "field_radius": 0.0,  # point source only: radius of the disc it aims at (0: whole face)
    "spot_sigma": 0.0,  # Gaussian spread of the start position, cm
    "divergence_sigma": 0.0,  # Gaussian spread of the direction, rad
    "correlation": 0.0,
}  # position-angle correlation, -1 ... 1

dose, unc, completed, histories, entered, stopped, deposited = _tessul.calc_radial(
    r_bounds,
    z_bounds,
    "WATER",
    1.0,
    pencil,
    {"charge": -1, "n_histories": 20_000, "n_batches": 10, "output_dose": True},
    tessul.default_input_items(),
    {"mono_energy": 10.0},  # spectrum: needed by a pencil or point beam
    None,
    None,
    0,  # collimator, progress, verbosity
)
rings, slabs = len(r_bounds) - 1, len(z_bounds) - 1
dose = dose.reshape((slabs, rings))  # element ring + rings * slab: ring index runs fastest
unc = unc.reshape((slabs, rings))

# Energy per slab (dose times ring mass, summed over rings) is the depth dose of a broad beam.
ring_area = np.pi * np.diff(r_bounds**2)
per_slab = dose @ ring_area
depth = 0.5 * (z_bounds[1:] + z_bounds[:-1])
half = depth[np.argmax(per_slab < 0.5 * per_slab.max())]
print(f"{histories} histories, {entered} entered, deposited fraction {deposited:.3f}")
print(f"axis ring: dose at the surface {dose[0, 0]:.3e} Gy per electron (+- {100 * unc[0, 0]:.1f} %)")
print(f"ring-integrated depth dose falls below half its maximum near {half:.2f} cm")
assert completed and entered == histories
