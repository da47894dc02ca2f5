"""Treatment machines: the beam model of each nominal energy, read from a small JSON file.

The package is split by job: the model (:mod:`.model`), the collimator-plane geometry
(:mod:`.geometry`), the engine runs and the calibration (:mod:`.runs`) and the file reader
(:mod:`.files`); every public name is importable from ``tessul.machine``.

A machine file (docs/machine.md describes every field) holds, per nominal energy, the photon
spectrum on the axis, the focal spot, an optional extra-focal (head scatter) source, the plane in
which the collimators form the field edges, the MLC and jaw transmission, the dosimetric leaf
gap, and the calibration in reference conditions (source photons per cm^2 at 100 cm per monitor
unit, and the statistical uncertainty of that figure).  :func:`load_machine` reads one (the
shipped default machine when no name is given) and checks every field.

:meth:`BeamModel.forward` computes the dose of weighted beamlets with the model:

- the beamlets are seen through the collimator plane: each parallelogram is carried along its
  rays to ``collimator_distance`` cm from its source point (a point source sends the same rays
  either way), so that a focal spot blurs the field edge as a real collimator does, by
  sigma x (distance beyond the collimator) / (collimator distance);
- the focal photons start from a Gaussian spot of ``spot_sigma`` cm at the target;
- the extra-focal photons (a share ``fraction`` of the photons per MU) start from a broad
  Gaussian of ``sigma`` cm, ``distance`` cm below the target, and pass through the same
  openings: a small field hides more of this source from the axis than a large one, which is
  what makes the output in air grow with field size;
- weights are monitor units at the beamlet's full fluence (1 = the beamlet open for 1 MU); the
  dose is then in Gy.
"""

from .files import (
    DEFAULT_MACHINE,
    MACHINE_FOLDER,
    READ_FORMATS,
    beam_to_dict,
    load_machine,
    machine_from_dict,
    machine_path,
    save_machine,
)
from .geometry import at_collimator, extra_focal_beamlets, seen_area
from .model import FLUENCE_DISTANCE, MACHINE_FORMAT, BeamModel, Machine
from .runs import WEAK_BEAMLET_MARGIN, calibrated, calibrated_machine, model_forward, roulette_weak_beamlets

__all__ = [
    "DEFAULT_MACHINE",
    "FLUENCE_DISTANCE",
    "MACHINE_FOLDER",
    "MACHINE_FORMAT",
    "READ_FORMATS",
    "WEAK_BEAMLET_MARGIN",
    "BeamModel",
    "Machine",
    "at_collimator",
    "beam_to_dict",
    "calibrated",
    "calibrated_machine",
    "extra_focal_beamlets",
    "load_machine",
    "machine_from_dict",
    "machine_path",
    "model_forward",
    "roulette_weak_beamlets",
    "save_machine",
    "seen_area",
]
