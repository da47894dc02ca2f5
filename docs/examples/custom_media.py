"""Data for a custom medium: generate a medium file, then use it next to the default data."""

import subprocess
import sys

import numpy as np

import tessul
from tessul.calc import dose_cube, mono
from tessul.phantom import water_phantom

# A medium file with WATER and a gel given by density and mass fractions. --no-photon and
# --no-scattering skip the element-wise files: the shipped ones serve every medium of Z <= 50.
subprocess.run(
    [
        sys.executable,
        "-m",
        "tessul.data",
        "build",
        "--out",
        "gel_data",
        "--media",
        "WATER",
        "--medium",
        "GEL,rho=1.04,H=0.105,C=0.10,N=0.02,O=0.775",
        "--no-photon",
        "--no-scattering",
    ],
    check=True,
    stdout=subprocess.DEVNULL,
)
items = {"pegs file": "gel_data/tessul.pegs4dat"}  # the rest comes from default_input_items()

phantom = water_phantom(size=(10.0, 10.0, 10.0), voxel=(2.0, 2.0, 1.0))
phantom.add_slab(3.0, 6.0, "GEL", density=1.04)  # not a default medium: give its density
result = dose_cube(phantom, mono(1.25), field_size=(6.0, 6.0), n_histories=20_000, n_batches=10, input_items=items)
print("media", phantom.materials, "axis dose:", np.array2string(result.dose[2, 2, :], precision=2))
assert tessul.default_input_items()["data folder"].endswith(("/", "\\"))
assert result.dose[2, 2, 4] > 0
