"""Atomic form factors for Rayleigh scattering (Z = 1..50) from xraylib.

The file holds 100 momentum-transfer values x = sin(theta/2)/lambda (1/angstrom), then for every
element the form factor at those x. The transport interpolates the squared form factor as a power
law between neighbouring points and samples x up to x_max = 80.655 E[MeV]; the grid reaches
1e6 1/angstrom (x_max of a 12 GeV photon), dense where the form factors fall off (0.02 to 30).
"""

from __future__ import annotations

import numpy as np

from .elements import MAX_Z

N_X = 100
X_TAIL = 10.0  # 1/angstrom, end of the range taken from the database


def form_factor_grid() -> np.ndarray:
    """The 100 x values (1/angstrom), ascending."""
    low = np.geomspace(1e-4, 0.02, 11)
    mid = np.geomspace(0.02, 30.0, 61)[1:]
    high = np.geomspace(30.0, 1e6, 30)[1:]
    x = np.concatenate([low, mid, high])
    assert len(x) == N_X
    return x


def form_factors(z: int, x: np.ndarray) -> np.ndarray:
    import xraylib  # noqa: PLC0415  (optional dependency, needed only to regenerate the data)

    f = np.array([float(xraylib.FF_Rayl(z, float(q))) for q in x])
    # Far out (x > 10) the database's spline oscillates and turns negative; continue the form
    # factor there by the power law of its tail between 3 and 10 (hydrogen-like x^-4 for light
    # elements). Photons reach x > 10 only above 0.12 MeV, where Rayleigh scattering is a small
    # fraction of the attenuation and almost all of it lies at smaller x.
    tail = (x >= 3.0) & (x <= X_TAIL)
    slope = min(np.polyfit(np.log(x[tail]), np.log(f[tail]), 1)[0], -2.0)
    i_c = np.searchsorted(x, X_TAIL, side="right") - 1
    far = x > X_TAIL
    f[far] = f[i_c] * (x[far] / x[i_c]) ** slope
    # a form factor never rises with x
    return np.minimum.accumulate(f)


def write_form_factor_file(path: str) -> None:
    """Write the form factor file (grid, then 50 blocks of 100 values)."""
    x = form_factor_grid()
    out = []
    for i in range(0, N_X, 5):
        out.append(" ".join(f"{v:.8e}" for v in x[i : i + 5]) + "\n")
    for z in range(1, MAX_Z + 1):
        f = form_factors(z, x)
        for i in range(0, N_X, 5):
            out.append(" ".join(f"{v:.8e}" for v in f[i : i + 5]) + "\n")
    with open(path, "w", encoding="ascii", newline="\n") as fh:
        fh.writelines(out)
