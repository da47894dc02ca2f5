"""Beam geometry from IEC 61217 machine angles, for a phantom read from DICOM.

A phantom made by :mod:`tessul.dicom` lives in the DICOM patient frame: x
towards the patient's left, y towards the posterior, z towards the head, in
cm.  This module places a beam given as a clinician gives it (gantry,
collimator and couch angles in degrees, the isocentre in DICOM patient
coordinates in mm, the patient's position on the couch) into that frame.

The chain of IEC 61217 systems used:

* fixed system f: origin at the isocentre; X_f to the right of an observer at
  the foot of the couch facing the gantry, Y_f towards the gantry, Z_f up;
* patient support s: f turned by the couch angle about Z_f (a positive angle
  turns the couch anticlockwise seen from above);
* gantry g: f turned by the gantry angle about Y_f (positive clockwise seen
  from the isocentre looking at the gantry); the source sits at +SAD on Z_g,
  so at gantry 0 the beam points down (-Z_f) and at 90 it comes from +X_f;
* beam limiting device b: g turned by the collimator angle about Z_g
  (positive clockwise seen from the isocentre looking at the source); the
  field's x and y are X_b and Y_b.

Every rotation is right-handed about the positive axis.  The patient's axes
in the patient support system follow from the patient position:

======== ============ ============ ============
position X_s          Y_s          Z_s (up)
======== ============ ============ ============
HFS      +x (left)    +z (head)    -y (anterior)
HFP      -x (right)   +z (head)    +y (posterior)
FFS      -x (right)   -z (feet)    -y (anterior)
FFP      +x (left)    -z (feet)    +y (posterior)
======== ============ ============ ============

So a gantry-0 beam on a supine patient enters anteriorly, and at gantry 90
on a head-first supine patient it enters from the patient's left.
Decubitus positions are refused.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .beams import Beamlets, tiled_field

#: Rows: the IEC patient support axes X_s, Y_s, Z_s written in DICOM patient axes.
PATIENT_AXES: dict[str, NDArray[np.float64]] = {
    "HFS": np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, -1.0, 0.0]]),
    "HFP": np.array([[-1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, 1.0, 0.0]]),
    "FFS": np.array([[-1.0, 0.0, 0.0], [0.0, 0.0, -1.0], [0.0, -1.0, 0.0]]),
    "FFP": np.array([[1.0, 0.0, 0.0], [0.0, 0.0, -1.0], [0.0, 1.0, 0.0]]),
}


def _rot_y(deg: float) -> NDArray[np.float64]:
    t = np.deg2rad(deg)
    c, s = np.cos(t), np.sin(t)
    return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]])


def _rot_z(deg: float) -> NDArray[np.float64]:
    t = np.deg2rad(deg)
    c, s = np.cos(t), np.sin(t)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def _angle(value: float, name: str) -> float:
    v = float(value)
    if not np.isfinite(v):
        raise ValueError(f"{name} must be a finite angle in degrees, got {value!r}")
    return v


@dataclass
class BeamGeometry:
    """A beam in the phantom's frame (DICOM patient axes, cm).

    ``direction`` is the unit vector from the source to the isocentre;
    ``x_axis`` and ``y_axis`` are the field's X_b and Y_b (unit vectors).
    """

    source: NDArray[np.float64]
    isocenter: NDArray[np.float64]
    direction: NDArray[np.float64]
    x_axis: NDArray[np.float64]
    y_axis: NDArray[np.float64]
    sad: float


def beam_geometry(
    gantry: float,
    collimator: float = 0.0,
    couch: float = 0.0,
    isocenter_mm: Sequence[float] = (0.0, 0.0, 0.0),
    patient_position: str = "HFS",
    sad: float = 100.0,
) -> BeamGeometry:
    """The beam of IEC 61217 ``gantry``, ``collimator`` and ``couch`` angles
    (degrees) about ``isocenter_mm`` (DICOM patient coordinates, mm) for a
    patient lying ``patient_position`` (HFS, HFP, FFS, FFP; the CT's
    PatientPosition), with the source ``sad`` cm from the isocentre."""
    g = _angle(gantry, "gantry")
    c = _angle(collimator, "collimator")
    t = _angle(couch, "couch")
    pos = str(patient_position).strip().upper()
    if pos not in PATIENT_AXES:
        raise ValueError(
            f"patient_position must be one of {', '.join(PATIENT_AXES)} (the CT's PatientPosition), "
            f"got {patient_position!r}"
        )
    if not (np.isfinite(sad) and sad > 0):
        raise ValueError(f"sad must be positive, got {sad!r}")
    iso = np.asarray(isocenter_mm, dtype=float)
    if iso.shape != (3,) or not np.all(np.isfinite(iso)):
        raise ValueError(f"isocenter_mm must be 3 finite coordinates in mm, got {isocenter_mm!r}")
    # A vector in f, seen in the patient: undo the couch turn (s = Rz^T f),
    # then write the patient support axes in DICOM axes.
    to_patient = PATIENT_AXES[pos].T @ _rot_z(t).T
    beam_axes_f = _rot_y(g) @ _rot_z(c)  # columns: X_b, Y_b, Z_b in f
    x_b, y_b, z_b = (to_patient @ beam_axes_f[:, k] for k in range(3))
    iso_cm = iso / 10.0
    return BeamGeometry(
        source=iso_cm + float(sad) * z_b,
        isocenter=iso_cm,
        direction=-z_b,
        x_axis=x_b,
        y_axis=y_b,
        sad=float(sad),
    )


def iec_field(
    geometry: BeamGeometry,
    field_size: float | Sequence[float] = 10.0,
    beamlet_size: float | Sequence[float] = 1.0,
) -> Beamlets:
    """A rectangular field of ``field_size`` (X_b, Y_b) cm at the isocentre,
    centred on the beam axis, tiled by beamlets of ``beamlet_size`` cm.

    Beamlet k = i + nx * j covers column i along X_b and row j along Y_b.
    With weights of 1 it is the open field (``tessul.calc.forward``); each
    beamlet is a column of ``tessul.calc.dij``.
    """
    return tiled_field(geometry.source, geometry.isocenter, geometry.x_axis, geometry.y_axis, field_size, beamlet_size)


#: Strongest magnetic field the engine accepts, tesla.
MAX_FIELD_TESLA = 20.0


def field_vector(field: float | Sequence[float] | Sequence[str]) -> tuple[float, float, float]:
    """A magnetic field as three finite numbers in tesla, at most 20 T in
    magnitude: a single number is a field of that strength along IEC fixed
    Y_f (the bore of an MR-linac, towards the gantry), three numbers are the
    vector itself."""
    try:
        values = np.atleast_1d(np.asarray(field, dtype=float)).reshape(-1)
    except (TypeError, ValueError):
        raise ValueError(f"magnetic field must be one or three finite numbers in tesla, got {field!r}") from None
    if values.size == 1:
        values = np.array([0.0, float(values[0]), 0.0])
    if values.size != 3 or not np.all(np.isfinite(values)):
        raise ValueError(f"magnetic field must be one or three finite numbers in tesla, got {field!r}")
    magnitude = float(np.linalg.norm(values))
    if magnitude > MAX_FIELD_TESLA:
        raise ValueError(f"magnetic field of {magnitude:g} T ({field!r}) is above the {MAX_FIELD_TESLA:g} T accepted")
    return float(values[0]), float(values[1]), float(values[2])


def field_in_patient(
    field: float | Sequence[float] | Sequence[str], patient_position: str = "HFS", couch: float = 0.0
) -> tuple[float, float, float]:
    """A magnetic field fixed in the room, given in IEC 61217 fixed coordinates
    (one number: tesla along Y_f; three: the vector (X_f, Y_f, Z_f)), written in
    the CT's frame (DICOM patient axes) for a patient lying ``patient_position``
    on a couch turned by ``couch`` degrees.  An MR-linac's 1.5 T along its bore
    is ``field_in_patient(1.5)``: along +z (towards the head) for a head-first
    supine patient."""
    b = np.array(field_vector(field))
    pos = str(patient_position).strip().upper()
    if pos not in PATIENT_AXES:
        raise ValueError(f"patient_position must be one of {', '.join(PATIENT_AXES)}, got {patient_position!r}")
    to_patient = PATIENT_AXES[pos].T @ _rot_z(_angle(couch, "couch")).T
    x, y, z = (float(v) + 0.0 for v in to_patient @ b)
    return x, y, z
