"""A beamlet field: its dose influence matrix (calc_dij) and a weighted dose (calc_forward)."""

import numpy as np

from tessul.beams import rectangular_field
from tessul.calc import dij, forward, spectrum_6mv
from tessul.phantom import water_phantom

phantom = water_phantom(size=(16.0, 16.0, 16.0), voxel=(1.0, 1.0, 2.0))

# A 6 x 6 cm field at the isocentre (0, 0, 8), source 100 cm away, gantry 0 (beam along +z),
# cut into 2 x 2 cm beamlets: 9 beamlets, beamlet k = i + 3 j.
beamlets = rectangular_field(field_size=6.0, beamlet_size=2.0, gantry_angle=0.0, sad=100.0, isocenter=(0.0, 0.0, 8.0))
print(len(beamlets), "beamlets from source point", beamlets.source[0])

# Dose influence matrix: 4000 histories per beamlet, entries in Gy per particle of the beamlet.
D = dij(phantom, beamlets, spectrum_6mv(), n_histories=4000, n_batches=4, rel_dose_threshold=0.01, want_variance=True)
print("matrix", D.matrix.shape, "with", D.matrix.nnz, "entries")  # (voxels, beamlets), scipy CSC

# Forward dose of weighted beamlets: the weights multiply each beamlet's dose per particle,
# so the expected forward dose is D @ weights.
weights = np.linspace(1.0, 2.0, len(beamlets))
fwd = forward(phantom, beamlets, weights, spectrum_6mv(), n_histories=60_000, n_batches=10)
from_matrix = phantom.cube(D.matrix @ weights)

high = fwd.dose > 0.5 * fwd.dose.max()
ratio = fwd.dose[high].sum() / from_matrix[high].sum()
print(f"forward / (D @ w) over the voxels above half the maximum: {ratio:.3f}")
print(f"mean relative uncertainty there: forward {fwd.uncertainty[high].mean():.3f}")
print("sampled weight fraction", fwd.extra["sampled_weight_fraction"])
assert abs(ratio - 1.0) < 0.1
