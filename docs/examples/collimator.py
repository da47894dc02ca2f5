"""An aperture-mask collimator in front of a beamlet field (calc_forward)."""

import numpy as np

from tessul.beams import rectangular_field
from tessul.calc import forward, mono
from tessul.phantom import water_phantom

phantom = water_phantom(size=(16.0, 16.0, 6.0), voxel=(1.0, 1.0, 2.0))
field = rectangular_field(field_size=10.0, beamlet_size=10.0, sad=100.0, isocenter=(0.0, 0.0, 0.0))

# A mask in the plane z = -50 (halfway between the source at z = -100 and the phantom), cells of
# 0.5 x 0.5 cm from (-5, -5): it blocks x < 0 and lets the other half through; nothing passes beside it.
transmission = np.ones((20, 20))  # (cells along x, cells along y)
transmission[:10, :] = 0.0
mask = {
    "z": -50.0,
    "x0": -5.0,
    "y0": -5.0,
    "dx": 0.5,
    "dy": 0.5,
    "transmission": transmission,
    "outside": 0.0,
    "roulette": False,
}  # True: partial transmissions played as Russian roulette

result = forward(phantom, field, [1.0], mono(1.25), n_histories=20_000, n_batches=10, collimator=mask)
stopped = result.extra["stopped_by_collimator"]
profile = result.dose[:, 8, 0]  # along x at y = 0.5 cm, first 2 cm of depth
print(f"{stopped} of {result.histories} histories stopped by the mask")
print("profile (Gy per unit weight):", np.array2string(profile, precision=1))
assert profile[:7].max() < 0.1 * profile[9:].max()
