"""A phase space: write an IAEA file with tessul.phsp, then calc_forward_phsp."""

import _tessul
import numpy as np

import tessul
from tessul.phantom import water_phantom
from tessul.phsp import read_phsp, write_phsp

# 20 000 photons of 2 MeV spread uniformly over 4 x 4 cm in the plane z = -50,
# all flying along +z (z, u, v, w are the same for every particle: header constants).
rng = np.random.default_rng(7)
n = 20_000
header, records = write_phsp(
    "square_2MeV",  # writes square_2MeV.IAEAheader and .IAEAphsp
    type=np.full(n, "photon"),
    energy=np.full(n, 2.0),  # kinetic energy, MeV
    x=rng.uniform(-2.0, 2.0, n),  # cm
    y=rng.uniform(-2.0, 2.0, n),
    constants={"z": -50.0, "u": 0.0, "v": 0.0, "w": 1.0},
)
print("wrote", header.name, "and", records.name, "with", len(read_phsp("square_2MeV")), "particles")

phantom = water_phantom(size=(12.0, 12.0, 10.0), voxel=(1.0, 1.0, 1.0))
dose, unc, completed, histories, entered, stopped, deposited = _tessul.calc_forward_phsp(
    **phantom.args(),
    phsp={
        "path": "square_2MeV",  # the stem, or either file name
        "order": 0,  # 0 replay in order (from particle `first`), 1 draw at random
        "first": 0,
        "rotation": [1, 0, 0, 0, 1, 0, 0, 0, 1],  # phase space -> phantom: R p + T, row by row
        "translation": [0.0, 0.0, 0.0],
    },  # cm
    options={"n_histories": 20_000, "n_batches": 10, "output_dose": True},
    input_items=tessul.default_input_items(),
    collimator=None,
    progress=None,
    verbosity=0,
)
dose = phantom.cube(dose)  # Gy per particle drawn from the file
print(f"completed={completed}, {histories} histories, {entered} entered the phantom")
print("axis dose (Gy per particle):", np.array2string(dose[6, 6, :], precision=2))
assert completed and entered == histories
