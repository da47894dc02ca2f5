"""Reading a DICOM RT Plan: the photon beams a plan delivers, control point by control point.

Needs ``pydicom``.  :func:`read_rt_plan` (also reachable as
``tessul.dicom.read_rt_plan``) reads a DICOM file or a bare implicit-VR
data set as treatment systems export plans, and returns a :class:`Plan`: the fractions, and
per beam its machine, nominal energy, source-axis distance, monitor units per
fraction and every control point with its full state (gantry, collimator and
couch angles, isocentre, cumulative meterset weight, jaws and MLC leaves).
DICOM stores in later control points only what changes; here every point
carries the whole state, earlier values carried forward.

Units: lengths as DICOM gives them at the isocentre plane, in mm (jaws,
leaves, leaf boundaries, the isocentre in patient coordinates); the
source-axis distance in cm as elsewhere in Tessul; angles in degrees.

Delivered: static beams, step-and-shoot and sliding-window (dynamic) MLC
beams, arcs (a gantry angle per control point).  Jaws are X/Y or ASYMX/ASYMY,
the MLC an MLCX (leaves moving along the field's x).  Refused with a message
naming the beam: radiation other than photons, wedges, compensators, boluses,
blocks, applicators, an MLC moving along y (MLCY), and control points that
leave a required value undefined.  Beams that deliver no meterset in the
fraction group (set-up fields) are left out and listed in ``Plan.skipped``.
"""

from __future__ import annotations

import struct
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._io import RT_PLAN_STORAGE, first_line, read_dataset, sop_class

#: Accessories a beam may carry that this reader cannot model: (count attribute, what).
_REFUSED_ACCESSORIES = (
    ("NumberOfWedges", "wedges"),
    ("NumberOfCompensators", "compensators"),
    ("NumberOfBoli", "boluses"),
    ("NumberOfBlocks", "blocks"),
)
#: The kinds of beam delivery a plan may name (all but TREATMENT are left out).
_DELIVERY_TYPES = ("TREATMENT", "OPEN_PORTFILM", "TRMT_PORTFILM", "CONTINUATION", "SETUP")
#: A jaw that no control point sets stands this far open (mm, at the isocentre).
OPEN_JAW_MM = 200.0
#: Farthest a jaw or leaf reaches from the beam axis (mm at the isocentre):
#: beyond any machine's travel, so that a position past it is a damaged value.
MAX_TRAVEL_MM = 300.0


@dataclass
class ControlPoint:
    """The full machine state at one control point (lengths in mm at the isocentre plane).

    ``meterset`` is the cumulative meterset weight as a fraction of the
    beam's total (0 at the first point, 1 at the last); ``jaw_x`` and
    ``jaw_y`` are (lower, upper) positions; ``leaves`` is (2, n) with the
    x1 bank (negative side) in row 0 and the x2 bank in row 1, or None
    without an MLC.
    """

    meterset: float
    gantry: float
    collimator: float
    couch: float
    isocenter_mm: NDArray[np.float64]
    jaw_x: tuple[float, float]
    jaw_y: tuple[float, float]
    leaves: NDArray[np.float64] | None


@dataclass
class Beam:
    """One treatment beam of a plan."""

    number: int
    name: str
    machine: str
    nominal_energy_mv: float
    sad: float  # cm
    beam_type: str  # STATIC or DYNAMIC
    mu: float  # monitor units per fraction
    control_points: list[ControlPoint]
    leaf_boundaries_mm: NDArray[np.float64] | None  # n + 1 boundaries along y, or None without an MLC
    fff: bool = False  # a flattening-filter-free beam (primary fluence mode NON_STANDARD, FFF)

    @property
    def is_arc(self) -> bool:
        """Whether the gantry turns during the beam."""
        g = [cp.gantry for cp in self.control_points]
        return bool(np.ptp(np.unwrap(np.deg2rad(g))) > 1e-6)

    @property
    def delivery(self) -> str:
        """static, step-and-shoot, dynamic or arc."""
        if self.is_arc:
            return "arc"
        cps = self.control_points
        if len(cps) <= 2 and all(_same_aperture(cps[0], c) for c in cps):
            return "static"
        moving = any(
            cps[k + 1].meterset > cps[k].meterset and not _same_aperture(cps[k], cps[k + 1])
            for k in range(len(cps) - 1)
        )
        return "dynamic" if moving else "step-and-shoot"


@dataclass
class Plan:
    """The photon beams of an RT Plan, in the patient coordinates of its frame of reference."""

    label: str
    sop_instance_uid: str
    frame_of_reference_uid: str
    patient_position: str
    fractions: int
    beams: list[Beam]
    skipped: list[str] = field(default_factory=list)

    @property
    def total_mu(self) -> float:
        """Monitor units of the whole plan (all beams, all fractions)."""
        return float(sum(b.mu for b in self.beams) * self.fractions)


def _same_aperture(a: ControlPoint, b: ControlPoint) -> bool:
    leaves = (a.leaves is None and b.leaves is None) or (
        a.leaves is not None and b.leaves is not None and np.allclose(a.leaves, b.leaves, atol=1e-6)
    )
    return leaves and np.allclose(a.jaw_x + a.jaw_y, b.jaw_x + b.jaw_y, atol=1e-6)


def _float(value: Any, what: str, beam: str) -> float:
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"beam {beam}: {what} is not a number ({value!r})") from None
    if not np.isfinite(v):
        raise ValueError(f"beam {beam}: {what} is not finite ({value!r})")
    return v


def _beam_label(ds: Any) -> str:
    return f"{getattr(ds, 'BeamNumber', '?')} ({str(getattr(ds, 'BeamName', '') or '').strip() or 'unnamed'})"


def _check_supported(ds: Any, label: str) -> None:
    kind = str(getattr(ds, "RadiationType", "") or "").upper()
    if kind != "PHOTON":
        raise ValueError(f"beam {label}: radiation type {kind or '(none)'} is not supported; only photon beams are")
    for attribute, what in _REFUSED_ACCESSORIES:
        n = int(getattr(ds, attribute, 0) or 0)
        if n > 0:
            raise ValueError(f"beam {label} carries {n} {what}, which are not supported")
    if getattr(ds, "ApplicatorSequence", None):
        raise ValueError(f"beam {label} carries an applicator, which is not supported")
    for cp in getattr(ds, "ControlPointSequence", []):
        if getattr(cp, "WedgePositionSequence", None):
            raise ValueError(f"beam {label}: a control point positions a wedge, which is not supported")


def _devices(ds: Any, label: str) -> tuple[dict[str, int], NDArray[np.float64] | None]:
    """The beam's limiting devices (type -> number of pairs) and the MLC's leaf boundaries."""
    pairs: dict[str, int] = {}
    bounds = None
    for dev in getattr(ds, "BeamLimitingDeviceSequence", []):
        kind = str(dev.RTBeamLimitingDeviceType).upper()
        pairs[kind] = int(getattr(dev, "NumberOfLeafJawPairs", 1) or 1)
        if kind == "MLCX":
            b = np.asarray([float(v) for v in getattr(dev, "LeafPositionBoundaries", [])], dtype=np.float64)
            if b.size != pairs[kind] + 1 or np.any(np.diff(b) <= 0):
                raise ValueError(
                    f"beam {label}: the MLC has {pairs[kind]} leaf pairs but {b.size} ascending leaf boundaries"
                )
            bounds = b
        elif kind in ("MLCY",):
            raise ValueError(f"beam {label}: an MLC moving along y ({kind}) is not supported")
        elif kind not in ("X", "Y", "ASYMX", "ASYMY"):
            raise ValueError(f"beam {label}: beam limiting device {kind} is not supported")
    return pairs, bounds


def _positions(cp: Any, pairs: dict[str, int], label: str, k: int) -> dict[str, NDArray[np.float64]]:
    out = {}
    for item in getattr(cp, "BeamLimitingDevicePositionSequence", []):
        kind = str(item.RTBeamLimitingDeviceType).upper()
        if kind not in pairs:
            raise ValueError(f"beam {label}, control point {k}: positions for {kind}, a device the beam does not list")
        p = np.asarray([float(v) for v in getattr(item, "LeafJawPositions", [])], dtype=np.float64)
        if p.size != 2 * pairs[kind]:
            raise ValueError(
                f"beam {label}, control point {k}: {kind} has {p.size} positions, expected {2 * pairs[kind]}"
            )
        if not np.all(np.isfinite(p)):
            raise ValueError(f"beam {label}, control point {k}: {kind} positions are not finite")
        if np.any(np.abs(p) > MAX_TRAVEL_MM):
            raise ValueError(
                f"beam {label}, control point {k}: {kind} reaches {np.abs(p).max():g} mm from the axis, "
                f"outside any machine's travel ({MAX_TRAVEL_MM:g} mm)"
            )
        if np.any(p[: pairs[kind]] > p[pairs[kind] :] + 1e-6):
            raise ValueError(f"beam {label}, control point {k}: {kind} positions cross (x1 beyond x2)")
        out[kind] = p
    return out


def _control_points(ds: Any, label: str, pairs: dict[str, int]) -> tuple[list[ControlPoint], float]:
    """Every control point with the full state, and the beam's nominal energy (MV)."""
    seq = list(getattr(ds, "ControlPointSequence", []))
    if len(seq) < 2:
        raise ValueError(f"beam {label} has {len(seq)} control points; a beam needs at least 2")
    stated = getattr(ds, "NumberOfControlPoints", None)
    if stated is not None and int(stated) != len(seq):
        raise ValueError(f"beam {label} states {int(stated)} control points but holds {len(seq)} (cut short?)")
    given = getattr(ds, "FinalCumulativeMetersetWeight", None)
    final = 1.0 if given is None or str(given).strip() == "" else _float(given, "FinalCumulativeMetersetWeight", label)
    if final <= 0:
        raise ValueError(f"beam {label}: FinalCumulativeMetersetWeight is {final:g}, not above 0")
    state: dict[str, Any] = {}
    energy = None
    out: list[ControlPoint] = []
    for k, cp in enumerate(seq):
        for attr, key in (
            ("GantryAngle", "gantry"),
            ("BeamLimitingDeviceAngle", "collimator"),
            ("PatientSupportAngle", "couch"),
        ):
            if getattr(cp, attr, None) is not None:
                state[key] = _float(getattr(cp, attr), attr, label)
        if getattr(cp, "IsocenterPosition", None) is not None:
            state["iso"] = np.asarray([float(v) for v in cp.IsocenterPosition], dtype=np.float64)
        if getattr(cp, "NominalBeamEnergy", None) is not None:
            e = _float(cp.NominalBeamEnergy, "NominalBeamEnergy", label)
            if energy is not None and abs(e - energy) > 1e-6:
                raise ValueError(f"beam {label}: the nominal energy changes at control point {k}")
            energy = e
        state.update(_positions(cp, pairs, label, k))
        if k == 0:
            # The first control point holds every device's position: a device
            # without one would otherwise be taken as fully open.
            unset = [kind for kind in pairs if kind not in state]
            if unset:
                raise ValueError(f"beam {label}, control point 0: no positions for {', '.join(unset)}")
        missing = [key for key in ("gantry", "collimator", "couch", "iso") if key not in state]
        if missing:
            raise ValueError(f"beam {label}, control point {k}: no value for {', '.join(missing)}")
        w = getattr(cp, "CumulativeMetersetWeight", None)
        if w is None:
            raise ValueError(f"beam {label}, control point {k}: no CumulativeMetersetWeight")
        out.append(_point(state, _float(w, "CumulativeMetersetWeight", label) / final, pairs, label))
    m = np.array([c.meterset for c in out])
    if np.any(np.diff(m) < -1e-9) or abs(m[0]) > 1e-6 or abs(m[-1] - 1.0) > 1e-6:
        raise ValueError(f"beam {label}: the cumulative meterset weights must rise from 0 to the final weight")
    if energy is None:
        raise ValueError(f"beam {label}: no NominalBeamEnergy")
    return out, energy


def _jaw(state: dict[str, Any], axis: str) -> tuple[float, float]:
    for kind in (f"ASYM{axis}", axis):
        if kind in state:
            p = state[kind]
            return float(p[0]), float(p[1])
    return -OPEN_JAW_MM, OPEN_JAW_MM


def _point(state: dict[str, Any], meterset: float, pairs: dict[str, int], label: str) -> ControlPoint:
    leaves = None
    if "MLCX" in pairs:
        if "MLCX" not in state:
            raise ValueError(f"beam {label}: the MLC's leaf positions are not given at the first control point")
        n = pairs["MLCX"]
        leaves = np.vstack([state["MLCX"][:n], state["MLCX"][n:]])
    return ControlPoint(
        meterset=meterset,
        gantry=float(state["gantry"]) % 360.0,
        collimator=float(state["collimator"]),
        couch=float(state["couch"]),
        isocenter_mm=np.array(state["iso"]),
        jaw_x=_jaw(state, "X"),
        jaw_y=_jaw(state, "Y"),
        leaves=leaves,
    )


def _fraction_group(ds: Any, path: Path, number: int | None) -> tuple[int, dict[int, float]]:
    groups = list(getattr(ds, "FractionGroupSequence", []))
    if not groups:
        raise ValueError(f"RT Plan {path} has no fraction group, so its monitor units are unknown")
    if number is None:
        if len(groups) > 1:
            have = ", ".join(str(getattr(g, "FractionGroupNumber", "?")) for g in groups)
            raise ValueError(f"RT Plan {path} has several fraction groups ({have}); choose one with fraction_group=")
        group = groups[0]
    else:
        chosen = [g for g in groups if int(getattr(g, "FractionGroupNumber", -1)) == int(number)]
        if not chosen:
            raise ValueError(f"RT Plan {path} has no fraction group {number}")
        group = chosen[0]
    fractions = int(getattr(group, "NumberOfFractionsPlanned", 1) or 1)
    if fractions < 1:
        raise ValueError(f"RT Plan {path}: NumberOfFractionsPlanned is {fractions}")
    mu = {}
    for ref in getattr(group, "ReferencedBeamSequence", []):
        number = int(ref.ReferencedBeamNumber)
        value = getattr(ref, "BeamMeterset", None)
        mu[number] = (
            0.0 if value is None or str(value).strip() == "" else _float(value, "BeamMeterset (MU)", str(number))
        )
        if mu[number] < 0:
            raise ValueError(f"beam {number}: BeamMeterset is {mu[number]:g} MU, below 0")
    stated = getattr(group, "NumberOfBeams", None)
    if stated is not None and int(stated) != len(mu):
        raise ValueError(f"RT Plan {path}: the fraction group states {int(stated)} beams but references {len(mu)}")
    return fractions, mu


def _fluence_mode(ds: Any, label: str) -> bool:
    """Whether the beam is flattening-filter free, by its primary fluence mode."""
    modes = list(getattr(ds, "PrimaryFluenceModeSequence", []) or [])
    if not modes:
        return False
    mode = str(getattr(modes[0], "FluenceMode", "STANDARD") or "STANDARD").upper()
    ident = str(getattr(modes[0], "FluenceModeID", "") or "").upper()
    if mode == "STANDARD":
        return False
    if mode == "NON_STANDARD" and ident == "FFF":
        return True
    raise ValueError(f"beam {label}: primary fluence mode {mode} {ident or '(no FluenceModeID)'} is not supported")


def _read_beam(ds: Any, mu: float) -> Beam:
    label = _beam_label(ds)
    _check_supported(ds, label)
    fff = _fluence_mode(ds, label)
    pairs, bounds = _devices(ds, label)
    cps, energy = _control_points(ds, label, pairs)
    sad_mm = _float(getattr(ds, "SourceAxisDistance", 1000.0), "SourceAxisDistance", label)
    return Beam(
        number=int(ds.BeamNumber),
        name=str(getattr(ds, "BeamName", "") or ""),
        machine=str(getattr(ds, "TreatmentMachineName", "") or ""),
        nominal_energy_mv=energy,
        sad=sad_mm / 10.0,
        beam_type=str(getattr(ds, "BeamType", "STATIC") or "STATIC").upper(),
        mu=mu,
        control_points=cps,
        leaf_boundaries_mm=bounds,
        fff=fff,
    )


def read_rt_plan(path: str | Path, fraction_group: int | None = None) -> Plan:
    """Reads the photon beams of an RT Plan (see the module's description).

    ``fraction_group`` chooses the FractionGroupNumber when the plan has
    several.  A beam whose meterset in the group is 0 or absent (a set-up
    field) is left out and named in ``Plan.skipped``; every other beam must be
    deliverable as described, or the plan is refused naming the file, the
    beam and the control point.  A beam the fraction group references but the
    plan lacks, a negative meterset and a file cut short are refused."""
    target = Path(path)
    try:
        ds = read_dataset(target)
        ds.walk(lambda _ds, _elem: None)  # every element parsed now: a file cut short fails here, named
    except Exception as exc:  # noqa: BLE001 - named, whatever went wrong
        raise ValueError(f"RT Plan {target} could not be read (damaged or cut short?): {first_line(exc)}") from None
    try:
        return _plan(ds, target, fraction_group)
    except ValueError as exc:
        text = str(exc).replace("\n", " ")
        raise ValueError(text if str(target) in text else f"RT Plan {target}: {text}") from None
    except (AttributeError, TypeError, KeyError, IndexError, struct.error, OverflowError) as exc:
        raise ValueError(
            f"RT Plan {target} is damaged or cut short ({type(exc).__name__}: {first_line(exc)})"
        ) from None


def _plan(ds: Any, target: Path, fraction_group: int | None) -> Plan:
    if str(getattr(ds, "Modality", "")) != "RTPLAN":
        raise ValueError(f"{target} is not an RT Plan (Modality {getattr(ds, 'Modality', '')!r})")
    if getattr(ds, "IonBeamSequence", None):
        raise ValueError(f"RT Plan {target} holds ion beams, which are not supported")
    if sop_class(ds) not in ("", RT_PLAN_STORAGE):
        raise ValueError(f"{target} is not an RT Plan (SOP class {sop_class(ds)})")
    fractions, mu = _fraction_group(ds, target, fraction_group)
    items = list(getattr(ds, "BeamSequence", []))
    present = {int(getattr(item, "BeamNumber", -1)) for item in items}
    lacking = sorted(n for n, m in mu.items() if m > 0 and n not in present)
    if lacking:
        raise ValueError(
            f"RT Plan {target}: the fraction group gives monitor units to beam {', '.join(map(str, lacking))}, "
            "which the plan does not hold (a file cut short?)"
        )
    beams, skipped = [], []
    for item in items:
        label = _beam_label(item)
        kind = str(getattr(item, "TreatmentDeliveryType", "TREATMENT") or "TREATMENT").upper()
        if kind not in _DELIVERY_TYPES:
            raise ValueError(f"beam {label}: TreatmentDeliveryType {kind!r} is none of {', '.join(_DELIVERY_TYPES)}")
        number = int(getattr(item, "BeamNumber", -1))
        if kind != "TREATMENT" or mu.get(number, 0.0) <= 0:
            skipped.append(f"beam {label}: {kind.lower() if kind != 'TREATMENT' else 'no meterset'}")
            continue
        beams.append(_read_beam(item, mu[number]))
    if not beams:
        raise ValueError(f"RT Plan {target} delivers no treatment beam")
    setups = list(getattr(ds, "PatientSetupSequence", []))
    position = str(getattr(setups[0], "PatientPosition", "") or "") if setups else ""
    frames = [str(getattr(f, "FrameOfReferenceUID", "")) for f in getattr(ds, "ReferencedFrameOfReferenceSequence", [])]
    return Plan(
        label=str(getattr(ds, "RTPlanLabel", "") or ""),
        sop_instance_uid=str(getattr(ds, "SOPInstanceUID", "")),
        frame_of_reference_uid=str(getattr(ds, "FrameOfReferenceUID", "") or (frames[0] if frames else "")),
        patient_position=position,
        fractions=fractions,
        beams=beams,
        skipped=skipped,
    )


__all__: Sequence[str] = ["OPEN_JAW_MM", "RT_PLAN_STORAGE", "Beam", "ControlPoint", "Plan", "read_rt_plan"]
