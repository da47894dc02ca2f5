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
    n_histories=200_000,
    n_batches=10,
)
print(f"{result.histories} histories in {result.seconds:.1f} s, deposited fraction {result.deposited_fraction:.3f}")

# result.dose is shaped (nx, ny, nz) and in Gy per history; result.uncertainty is relative.
# The z axis runs along the corners of four voxel columns: their mean is the dose on the axis,
# with a standard uncertainty half that of one column.
columns = [phantom.voxel_index(sx, sy, 0.5)[:2] for sx in (-1.0, 1.0) for sy in (-1.0, 1.0)]
dose = np.mean([result.dose[i, j, :] for i, j in columns], axis=0)
sigma = np.sqrt(np.sum([(result.dose[i, j, :] * result.uncertainty[i, j, :]) ** 2 for i, j in columns], axis=0)) / 4
depth = phantom.centers[2] - phantom.z_bounds[0]
k = int(np.argmax(dose))
print("depth dose on the axis, Gy per history, with its standard uncertainty:")
for j in range(min(k + 3, dose.size)):
    print(f"  {depth[j]:4.1f} cm  {dose[j]:.3e}  +- {100 * sigma[j] / dose[j]:.1f} %")

# The highest voxel is the maximum only if its neighbours lie clearly below it: a difference
# within about two standard uncertainties is noise, and more histories are needed to settle it.
neighbours = [j for j in (k - 1, k + 1) if 0 <= j < dose.size]
close = [depth[j] for j in neighbours if dose[k] - dose[j] < 2 * np.hypot(sigma[k], sigma[j])]
if close:
    print(
        f"highest at {depth[k]:.1f} cm, but {'the voxels' if len(close) > 1 else 'the voxel'} at "
        f"{' and '.join(f'{z:.1f}' for z in close)} cm lie within two standard uncertainties of it: "
        "this run cannot tell where between them the maximum lies"
    )
else:
    print(f"maximum at {depth[k]:.1f} cm depth: its neighbours lie more than two standard uncertainties below it")
assert dose[k] > 0 and sigma[k] / dose[k] < 0.1
