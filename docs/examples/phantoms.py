"""Phantoms: boxes, slabs and cylinders, and a phantom from a CT array."""

import numpy as np

from tessul.phantom import CTCalibration, box_phantom, from_ct

# A 20 cm water box of 1 cm voxels with a lung slab, a bone cylinder and an air box.
p = box_phantom(size=20.0, voxel=1.0, material="WATER")
p.add_slab(4.0, 8.0, "LUNG", density=0.26)  # z from 4 to 8 cm, an inflated lung
p.add_cylinder(center=(3.0, 0.0, 12.0), radius=1.5, material="CORTICAL_BONE", axis="y")
p.add_box(lower=(-8.0, -8.0, 14.0), upper=(-4.0, -4.0, 18.0), material="AIR")
print("media:", p.materials)  # medium n of the material cube is materials[n-1]
print("densities (g/cm3):", sorted({round(float(d), 4) for d in p.density.ravel()}))
# Every voxel holds an explicit density: the helpers write the medium's nominal density
# when none is given, so calc_dij (which keeps density-0 voxels out of its matrix) sees them all.
assert p.density.min() > 0

# A phantom from a CT array in Hounsfield units indexed (x, y, z), 0.25 cm voxels,
# with a calibration of our own: HU -> density piecewise linear, HU ranges -> media.
hu = np.full((40, 40, 30), 0.0)
hu[:, :, 10:20] = -750.0  # lung
hu[15:25, 15:25, 22:26] = 1200.0  # bone
calibration = CTCalibration(
    hu=[-1000.0, 0.0, 1000.0, 3000.0],
    density=[0.001, 1.0, 1.6, 2.8],
    media=[(-900.0, "AIR"), (-200.0, "LUNG"), (300.0, "WATER"), (float("inf"), "CORTICAL_BONE")],
)
ct = from_ct(hu, spacing=(0.25, 0.25, 0.25), origin=(-5.0, -5.0, 0.0), calibration=calibration)
print("CT phantom", ct.shape, "media", ct.materials, "bounds x", ct.x_bounds[[0, -1]])
assert ct.materials == ["LUNG", "WATER", "CORTICAL_BONE"]  # only the media that occur, in order
