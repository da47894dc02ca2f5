"""Plots of a dose cube (matplotlib comes with tessul)."""

import matplotlib.pyplot as plt

from tessul.calc import dose_cube, spectrum_6mv
from tessul.phantom import water_phantom
from tessul.plotting import plot_depth_dose, plot_profile, summary_figure

phantom = water_phantom(size=(20.0, 20.0, 20.0), voxel=(2.0, 2.0, 1.0))
phantom.add_slab(5.0, 10.0, "LUNG", density=0.26)
result = dose_cube(phantom, spectrum_6mv(), field_size=(10.0, 10.0), n_histories=100_000, n_batches=10)

# Depth dose with its 2-sigma band, profile and slice in one figure ...
summary_figure(
    phantom,
    result.dose,
    result.uncertainty,
    "summary.png",
    profile_depth=7.5,
    title="6 MV-like 10 x 10 cm field, lung from 5 to 10 cm",
)

# ... or the single panels on axes of your own.
fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4), constrained_layout=True)
plot_depth_dose(left, phantom, result.dose, result.uncertainty, label="water + lung")
plot_profile(right, phantom, result.dose, depth=12.0)
fig.savefig("panels.png", dpi=100)
print("wrote summary.png and panels.png")
