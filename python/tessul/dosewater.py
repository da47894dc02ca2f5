"""Dose to water from the dose to medium that the engine scores.

A small cavity of water in a medium receives the dose to medium times the
water-to-medium ratio of mass collision stopping powers, averaged over the
electron spectrum at that point (Siebers, Keall, Nahum and Mohan, Phys. Med.
Biol. 45 (2000) 983).  The ratio varies little with the electron energy in
megavoltage photon beams, so one representative electron energy stands for
the spectrum: by default 1 MeV, close to the mean energy of the electrons
that a 6 to 10 MV beam sets in motion.  The stopping powers are our own
(:mod:`tessul.data.charged`: Bethe with the density effect of each default
medium); they give, at 1 MeV, 1.011 for lung, 1.011 for muscle, 1.005 for
soft tissue, 0.981 for adipose tissue and 1.112 for cortical bone, in line
with the 1.00-1.01 for soft tissues and lung and 1.11-1.12 for cortical bone
of Siebers et al.  Between 0.5 and 2 MeV the tissue ratios change by less
than 0.3 % and that of cortical bone by 1 %.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .phantom import VoxelPhantom

#: Representative electron kinetic energy (MeV) of megavoltage photon beams.
REPRESENTATIVE_ENERGY = 1.0


def water_to_medium_ratio(medium: str, energy: float = REPRESENTATIVE_ENERGY) -> float:
    """Water-to-medium ratio of unrestricted mass collision stopping powers at ``energy`` MeV."""
    from .data.charged import MediumPhysics  # noqa: PLC0415
    from .data.media import default_medium  # noqa: PLC0415

    if not (np.isfinite(energy) and energy > 0):
        raise ValueError(f"energy must be positive (MeV), got {energy!r}")

    def mass_stopping(name: str) -> float:
        try:
            physics = MediumPhysics(default_medium(name))
        except KeyError:
            raise ValueError(
                f"medium {name!r} is not a default medium, so its stopping power for dose to water is unknown"
            ) from None
        return float(physics.collision_stopping(np.array([energy]), None, False)[0] / physics.rho)

    return mass_stopping("WATER") / mass_stopping(medium)


def dose_to_water(dose: ArrayLike, phantom: VoxelPhantom, energy: float = REPRESENTATIVE_ENERGY) -> NDArray[np.float64]:
    """The dose to medium ``dose`` (shaped as the phantom) converted to dose to water, voxel
    by voxel with the ratio of the voxel's medium."""
    d = np.asarray(dose, dtype=np.float64)
    if d.shape != phantom.shape:
        raise ValueError(f"dose has shape {d.shape}, the phantom {phantom.shape}")
    ratios = np.array([1.0] + [water_to_medium_ratio(m, energy) for m in phantom.materials])
    return np.asarray(d * ratios[phantom.material])


__all__: Sequence[str] = ["REPRESENTATIVE_ENERGY", "dose_to_water", "water_to_medium_ratio"]
