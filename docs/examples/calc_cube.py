"""calc_cube called directly: every argument of the compiled function spelled out."""

import _tessul
import numpy as np

import tessul

nx, ny, nz = 10, 10, 15
density = np.full((nx, ny, nz), 1.0, order="F")  # g/cm3, column-major
material = np.ones((nx, ny, nz), dtype=np.int32, order="F")  # 1 -> materials[0]
material[:, :, 5:10] = 2  # a lung slab from 5 to 10 cm depth
density[:, :, 5:10] = 0.26
x_bounds = np.linspace(-10.0, 10.0, nx + 1)  # cm
y_bounds = np.linspace(-10.0, 10.0, ny + 1)
z_bounds = np.linspace(0.0, 15.0, nz + 1)  # front face at z = 0

dose, uncertainty, histories, deposited = _tessul.calc_cube(
    density,
    material,
    x_bounds,
    y_bounds,
    z_bounds,
    ["WATER", "LUNG"],  # names in the medium file
    {
        "ssd": 90.0,  # source at (0, 0, z_bounds[0] - ssd)
        "x_min": -5.0,
        "x_max": 5.0,
        "y_min": -5.0,
        "y_max": 5.0,  # field on the front face, cm
        "n_histories": 20_000,
        "n_batches": 10,
        "charge": 0,  # photons
        "output_dose": True,
    },  # Gy per history (False: MeV per history)
    tessul.default_input_items(),
    {"mono_energy": 2.0},  # MeV
    None,  # no progress callable
    0,  # verbosity
)
dose = dose.reshape((nx, ny, nz), order="F")  # flat arrays in voxel order ix + nx*(iy + ny*iz)
uncertainty = uncertainty.reshape((nx, ny, nz), order="F")
print(histories, "histories, deposited fraction", round(deposited, 3))
print("axis dose (Gy per history):", np.array2string(dose[5, 5, :], precision=2))
assert histories == 20_000 and dose.shape == (10, 10, 15)
