"""First calculation: a 6 MV-like 10 x 10 cm field on a water box (calc_cube)."""

import numpy as np

from tessul.calc import dose_cube, spectrum_6mv
from tessul.phantom import water_phantom

# 20 x 20 x 20 cm of water, voxels of 2 x 2 cm across and 1 cm along the depth,
# front face at z = 0, centred on the z axis
phantom = water_phantom(size=20.0, voxel=(2.0, 2.0, 1.0))

result = dose_cube(
    phantom,
    spectrum_6mv(),  # the shipped approximate 6 MV photon spectrum
    field_size=(10.0, 10.0),  # cm, on the front face
    ssd=100.0,  # point source on the z axis, 100 cm before the front face
    n_histories=50_000,
    n_batches=10,
)

# result.dose is shaped (nx, ny, nz) and in Gy per history; result.uncertainty is relative
depth = phantom.centers[2] - phantom.z_bounds[0]
ix, iy, _ = phantom.voxel_index(0.0, 0.0, 0.5)  # the voxel column holding the z axis
axis_dose = result.dose[ix, iy, :]
k = int(np.argmax(axis_dose))
print(f"{result.histories} histories in {result.seconds:.1f} s")
print(
    f"maximum on the axis at {depth[k]:.1f} cm: {axis_dose[k]:.3e} Gy per history "
    f"+- {100 * result.uncertainty[ix, iy, k]:.1f} %"
)
print(f"deposited fraction {result.deposited_fraction:.3f}")
assert axis_dose[k] > 0 and result.uncertainty[ix, iy, k] < 0.2
