"""Recalculating a clinical plan: CT + RT Plan in, the plan's dose out as RT Dose.

:func:`recalculate_plan` (and the command ``tessul recalc``) reads the CT
series and the RT Plan, turns every beam's delivery into fluence and
beamlets (:mod:`tessul.fluence`), computes their dose with the machine's
beam model (:mod:`tessul.machine`) for the plan's total (all fractions, Gy),
and writes it as an RT Dose that references the plan.

Choices the user makes, none made silently:

- the dose grid: the CT's (default), the grid of the RT Dose it is compared
  with (``grid="compare"``), or a coarser grid of a given voxel size in cm
  (``grid=(0.5, 0.5, 0.6)``); the CT is then resampled (:mod:`tessul.resample`:
  density averaged, medium by majority of mass) and the structures with it;
- dose to medium (the engine's, default) or dose to water
  (:mod:`tessul.dosewater`), recorded in the RT Dose's comment and series
  description;
- the transport mode, the histories and the seeds.

With a dose to compare (``compare=``, the planning system's RT Dose), the
result holds the dose difference at the isocentre, the global gamma pass
rates at 3 %/3 mm and 2 %/2 mm (10 % threshold) on the compared dose's grid
(:mod:`tessul.gamma`), and, with structures, each structure's dose-volume
figures for both doses on the calculation grid.
"""

from __future__ import annotations

import io
import sys
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .gamma import GammaResult, gamma_index
from .iec import field_in_patient, field_vector
from .phantom import VoxelPhantom
from .resample import Grid, resample_mask, resample_phantom, trilinear

DOSE_KINDS = ("medium", "water")
#: Beamlets are grouped by beam model: nominal energy (MV) and flattening-filter free or not.
BeamKey = tuple[float, bool]
#: Sensible ranges (cm) of the sizes a recalculation takes; a value outside is
#: most often mm typed as cm or the reverse, and would ask for a grid of
#: billions of cells, so it is refused before anything is allocated.
SIZE_BOUNDS_CM = {"pixel": (0.05, 2.0), "tongue_groove": (0.0, 0.5), "grid": (0.05, 5.0)}
#: Most voxels of a calculation grid (a 512 x 512 x 400 CT).
MAX_GRID_VOXELS = 512 * 512 * 400
#: Input items of a fast-mode recalculation unless ``input_items`` says otherwise: the photon
#: splitting the machine's calibration was run with, which the fast mode makes pay off.
FAST_ITEMS = {"nsplit": "10"}


@dataclass
class StructureRow:
    """Dose-volume figures of one structure for the calculated and the compared dose (Gy)."""

    name: str
    volume_cc: float
    ours: dict[str, float]
    theirs: dict[str, float] | None = None


@dataclass
class Comparison:
    """The calculated dose against another (usually the planning system's)."""

    isocenter_ours: float
    isocenter_theirs: float
    gammas: list[GammaResult]
    max_theirs: float
    isocenter_gamma: float = float("nan")  # 3 %/3 mm gamma at the compared dose's voxel nearest the isocentre

    @property
    def isocenter_difference(self) -> float:
        """(ours - theirs) / theirs at the isocentre, in per cent."""
        return 100.0 * (self.isocenter_ours - self.isocenter_theirs) / self.isocenter_theirs


@dataclass
class RecalcResult:
    """The recalculated plan: ``dose`` (Gy, all fractions) and its relative ``uncertainty``
    on ``phantom``'s grid, the dose kind (``"medium"`` or ``"water"``), what the run was."""

    dose: NDArray[np.float64]
    uncertainty: NDArray[np.float64]
    phantom: VoxelPhantom
    dose_kind: str
    grid_note: str
    histories: int
    seconds: float
    isocenter_cm: NDArray[np.float64]
    structures: dict[str, NDArray[np.bool_]] = field(default_factory=dict)
    table: list[StructureRow] = field(default_factory=list)
    comparison: Comparison | None = None
    compared: NDArray[np.float64] | None = None  # the compared dose on the calculation grid
    out: Path | None = None
    notes: list[str] = field(default_factory=list)
    dose_to_medium: NDArray[np.float64] | None = None  # the engine's dose, whatever ``dose`` holds


def compare_doses(result: RecalcResult, theirs: Any) -> RecalcResult:
    """Fills ``result``'s comparison with ``theirs`` (an RT Dose file or
    :class:`tessul.dicom.RTDose`; None: none) and its structure table (both doses where
    there is a comparison).  Returns ``result``."""
    from .dicom import read_rt_dose  # noqa: PLC0415

    if theirs is not None and not hasattr(theirs, "dose"):
        theirs = read_rt_dose(theirs)
    phantom = result.phantom
    if theirs is not None:
        result.comparison, result.compared = _compare(result.dose, phantom, theirs, result.isocenter_cm)
    result.table = []
    for name, mask in result.structures.items():
        if not mask.any():
            continue
        vol = float(np.sum(mask) * np.prod([np.diff(b).mean() for b in phantom.bounds]))
        row = StructureRow(name, vol, _figures(result.dose, mask, phantom))
        if result.compared is not None:
            row.theirs = _figures(result.compared, mask, phantom)
        result.table.append(row)
    return result


def _figures(dose: NDArray[np.float64], mask: NDArray[np.bool_], phantom: VoxelPhantom) -> dict[str, float]:
    from .plan import dose_stats  # noqa: PLC0415

    s = dose_stats(dose, mask, phantom)
    return {"mean": s.mean, "D98": s.d98, "D95": s.d95, "D50": s.d50, "D2": s.d2, "max": s.maximum}


def check_options(pixel: float, tongue_groove: float, arc_step: float | None, grid: Any, cli: bool = False) -> None:
    """Refuses sizes outside :data:`SIZE_BOUNDS_CM` and an arc step that is not a
    positive angle, before anything is allocated.  Sizes are in cm; the message
    quotes them in mm as the command line's options (``cli``), else in cm."""
    sizes = [("pixel", pixel), ("tongue_groove", tongue_groove)]
    if not isinstance(grid, str):
        sizes += [("grid", float(v)) for v in np.broadcast_to(np.asarray(grid, dtype=float), (3,))]
    for key, cm in sizes:
        lo, hi = SIZE_BOUNDS_CM[key]
        if not (np.isfinite(cm) and lo <= cm <= hi):
            scale, unit = (10.0, "mm") if cli else (1.0, "cm")
            name = f"--{key.replace('_', '-')} {scale * cm:g}" if cli else f"{key}={cm:g}"
            raise ValueError(f"{name} {unit} is outside {scale * lo:g} to {scale * hi:g} {unit}")
    if arc_step is not None and not (np.isfinite(arc_step) and 0 < arc_step <= 360):
        name = "--arc-step" if cli else "arc_step="
        raise ValueError(f"{name} {arc_step:g} degrees is not an angle above 0 and up to 360")


def _calc_grid(grid: str | float | Sequence[float], phantom: VoxelPhantom, compare: Any) -> tuple[Grid | None, str]:
    if isinstance(grid, str):
        if grid == "ct":
            return None, "the CT's grid"
        if grid == "compare":
            if compare is None:
                raise ValueError('grid="compare" needs a dose to compare with')
            g = Grid.of_centres(compare.x / 10.0, compare.y / 10.0, compare.z / 10.0)
            return g, f"the compared dose's grid ({_describe(g)}), CT resampled"
        raise ValueError(f'grid must be "ct", "compare" or a voxel size in cm, got {grid!r}')
    size = np.broadcast_to(np.asarray(grid, dtype=float), (3,))
    extent = np.array([b[-1] - b[0] for b in phantom.bounds])
    n = np.ceil(extent / size)
    if np.prod(n) > MAX_GRID_VOXELS:
        raise ValueError(
            f"a grid of {' x '.join(f'{10 * v:g}' for v in size)} mm voxels over the CT would hold "
            f"{np.prod(n):.3g} voxels, more than {MAX_GRID_VOXELS}"
        )
    g = Grid.covering(phantom, grid)
    return g, f"a grid of {_describe(g)}, CT resampled"


def _describe(g: Grid) -> str:
    size = " x ".join(f"{10 * s:g}" for s in g.spacing)
    return f"{g.shape[0]} x {g.shape[1]} x {g.shape[2]} voxels of {size} mm"


def _run_beams(
    phantom: VoxelPhantom, groups: Mapping[BeamKey, Any], models: Mapping[BeamKey, Any], n_histories: int, run: Any
) -> tuple[NDArray[np.float64], NDArray[np.float64], int, float]:
    """Dose (Gy) of every beam model's beamlets, histories shared in proportion to the photons."""
    photons = {key: float(np.sum(w * models[key].photons_per_mu(b))) for key, (b, w) in groups.items()}
    total = sum(photons.values())
    from .results import relative_in_quadrature  # noqa: PLC0415

    dose = np.zeros(phantom.shape)
    parts = []
    histories, seconds = 0, 0.0
    seeds = run.get("seeds")
    for k, (key, (b, w)) in enumerate(sorted(groups.items())):
        n = max(1000, int(round(n_histories * photons[key] / total)))
        kw = dict(run)
        if seeds is not None:
            kw["seeds"] = (int(seeds[0]) + 2 * k, int(seeds[1]))
        r = models[key].forward(phantom, b, w, n_histories=n, **kw)
        dose += r.dose
        parts.append((r.dose, r.uncertainty))
        histories += int(r.histories)
        seconds += float(r.seconds)
    return dose, relative_in_quadrature(dose, parts), histories, seconds


def _structures(
    path: str | Path, ct: Any, phantom: VoxelPhantom, grid: Grid | None, names: Sequence[str] | None
) -> dict[str, NDArray[np.bool_]]:
    from .dicom import read_rt_structures  # noqa: PLC0415

    masks = read_rt_structures(path, ct, names)
    if grid is None:
        return masks
    fine = tuple(ct.origin[k] + ct.spacing[k] * np.arange(ct.shape[k] + 1) for k in range(3))
    return {k: resample_mask(m, fine, grid) for k, m in masks.items() if m.any()}


def _compare(
    dose: NDArray[np.float64], phantom: VoxelPhantom, theirs: Any, iso_cm: NDArray[np.float64]
) -> tuple[Comparison, NDArray[np.float64]]:
    """Gamma on the compared dose's grid; isocentre doses; the compared dose on our grid."""
    ours_axes = [10.0 * c for c in phantom.centers]
    their_axes = [theirs.x, theirs.y, theirs.z]
    spans = [(max(a[0], b[0]), min(a[-1], b[-1])) for a, b in zip(ours_axes, their_axes, strict=True)]
    if any(lo > hi for lo, hi in spans):
        raise ValueError("the compared RT Dose does not overlap the calculation grid anywhere")
    if any(not (min(a[0], a[-1]) <= p <= max(a[0], a[-1])) for a, p in zip(their_axes, 10.0 * iso_cm, strict=True)):
        raise ValueError("the compared RT Dose does not cover the isocentre, so the doses there cannot be compared")
    gammas = [gamma_index(theirs.dose, their_axes, dose, ours_axes, p, p) for p in (3.0, 2.0)]
    iso = 10.0 * iso_cm[None, :]
    ours_iso = float(trilinear(dose, ours_axes, iso)[0])
    theirs_iso = float(trilinear(theirs.dose, their_axes, iso)[0])
    cx, cy, cz = np.meshgrid(*ours_axes, indexing="ij")
    on_ours = trilinear(theirs.dose, their_axes, np.column_stack([cx.ravel(), cy.ravel(), cz.ravel()]))
    on_ours = np.nan_to_num(on_ours.reshape(phantom.shape), nan=0.0)
    near = tuple(int(np.argmin(np.abs(a - p))) for a, p in zip(their_axes, iso[0], strict=True))
    comp = Comparison(ours_iso, theirs_iso, gammas, float(theirs.dose.max()), float(gammas[0].gamma[near]))
    return comp, on_ours


def _write(path: Path, result: RecalcResult, ct: Any, plan: Any, run_note: str) -> None:
    """The RT Dose, with the plan referenced and the dose kind recorded."""
    from .dicom import write_rt_dose  # noqa: PLC0415

    kind = "dose to water" if result.dose_kind == "water" else "dose to medium"
    comment = f"Tessul MC {kind}"
    write_rt_dose(
        path,
        result.dose,
        result.phantom,
        ct,
        summation="PLAN",
        comment=comment,
        plan_uid=plan.sop_instance_uid,
        description=f"{comment}; {run_note}",
    )


def _stage(progress: Any, text: str) -> None:
    """One line on a terminal saying what the run does now (a long preparation is not silence)."""
    if progress is not False and sys.stderr.isatty():
        print(f"tessul recalc: {text}", file=sys.stderr, flush=True)


def _check_out(out: str | Path | None, inputs: Sequence[str | Path | None], ct_folder: str | Path) -> None:
    """Refuses an output path that is one of the inputs (it would be overwritten by the dose)."""
    if out is None:
        return
    target = Path(out).resolve()
    if target.is_dir():
        raise ValueError(f"--out {out} is a folder; give the RT Dose file to write")
    folder = Path(ct_folder).resolve()
    named = [Path(p).resolve() for p in inputs if p is not None]
    if target in named:
        raise ValueError(f"the output {out} is one of the inputs; the dose would overwrite it")
    if target.exists() and target.parent == folder:
        raise ValueError(f"the output {out} is a file of the CT folder {ct_folder}; the dose would overwrite it")


def _beam_label(beam: Any) -> str:
    return f"beam {beam.number} ({beam.name or 'unnamed'})"


def _turn(a: float, b: float) -> float:
    """The signed turn from angle ``a`` to ``b`` (degrees, the short way)."""
    return (b - a + 180.0) % 360.0 - 180.0


def _per_interval(beam: Any) -> list[Any]:
    """The beam itself, or, when its collimator or couch turns, one beam per
    control-point interval that delivers meterset, at the interval's mean
    collimator and couch angles (as an arc is taken at each interval's mean
    gantry angle): the beamlets of one fluence map share one orientation."""
    cps = beam.control_points
    if all(abs(_turn(cps[0].collimator, c.collimator)) + abs(_turn(cps[0].couch, c.couch)) < 1e-6 for c in cps):
        return [beam]
    parts = []
    for a, b in zip(cps[:-1], cps[1:], strict=True):
        delivered = b.meterset - a.meterset
        if delivered <= 0:
            continue
        angles = {
            "collimator": (a.collimator + 0.5 * _turn(a.collimator, b.collimator)) % 360.0,
            "couch": (a.couch + 0.5 * _turn(a.couch, b.couch)) % 360.0,
        }
        ends = [replace(a, meterset=0.0, **angles), replace(b, meterset=1.0, **angles)]
        parts.append(replace(beam, mu=beam.mu * delivered, control_points=ends))
    return parts


def _patient_position(plan: Any, ct: Any, path: str | Path) -> str:
    """The set-up position that places the beams: the plan's, which must agree with the CT's."""
    mine, theirs = plan.patient_position.strip().upper(), ct.patient_position.strip().upper()
    if mine and theirs and mine != theirs:
        raise ValueError(
            f"RT Plan {path} sets the patient up {mine}, but CT series {ct.series_uid} was taken {theirs}; "
            "the beams cannot be placed on this CT"
        )
    return mine or theirs or "HFS"


def _check_isocentres(plan: Any, phantom: VoxelPhantom, path: str | Path) -> None:
    """Every beam's isocentre must lie within the CT, or the dose would miss the grid."""
    lo = np.array([b[0] for b in phantom.bounds]) * 10.0
    hi = np.array([b[-1] for b in phantom.bounds]) * 10.0
    for beam in plan.beams:
        for k, cp in enumerate(beam.control_points):
            iso = np.asarray(cp.isocenter_mm, dtype=float)
            if np.any(iso < lo) or np.any(iso > hi):
                box = ", ".join(f"{a:.1f} to {b:.1f}" for a, b in zip(lo, hi, strict=True))
                raise ValueError(
                    f"RT Plan {path}: {_beam_label(beam)}, control point {k}: the isocentre "
                    f"({', '.join(f'{v:g}' for v in iso)}) mm lies outside the CT ({box} mm)"
                )


def _check_couch_in_field(plan: Any, path: str | Path) -> None:
    """A field fixed in the room is turned into the CT's frame once for the whole plan,
    with the couch at 0; MR-linacs do not turn their couch, so a beam that does is refused."""
    for beam in plan.beams:
        for k, cp in enumerate(beam.control_points):
            if abs(_turn(0.0, cp.couch)) > 1e-6:
                raise ValueError(
                    f"RT Plan {path}: {_beam_label(beam)}, control point {k}: the couch is turned by "
                    f"{cp.couch:g} degrees; a magnetic field is taken only with the couch at 0 degrees"
                )


def _plan_warnings(plan: Any, ct: Any, machine: Any, path: str | Path) -> list[str]:
    """What the plan says about itself that does not fit: another machine, no frame of reference."""
    out = []
    names = sorted({b.machine for b in plan.beams if b.machine and b.machine != machine.name})
    if names:
        out.append(
            f"RT Plan {path} was made for the treatment machine {', '.join(map(repr, names))}; "
            f"the dose is computed with the machine {machine.name!r}"
        )
    if not plan.frame_of_reference_uid:
        out.append(
            f"RT Plan {path} carries no frame of reference, so it cannot be checked against CT series "
            f"{ct.series_uid} (frame {ct.frame_of_reference_uid or 'none'}); the isocentre is taken in the CT's"
        )
    return out


def _read_compare(compare: str | Path | None, ct: Any) -> Any:
    """The RT Dose to compare with, refused when it lies in another frame of reference."""
    from .dicom import read_rt_dose  # noqa: PLC0415

    if compare is None:
        return None
    theirs = read_rt_dose(compare)
    if theirs.frame_of_reference_uid and ct.frame_of_reference_uid != theirs.frame_of_reference_uid:
        raise ValueError(
            f"RT Dose {compare} lies in the frame of reference {theirs.frame_of_reference_uid}, "
            f"CT series {ct.series_uid} in {ct.frame_of_reference_uid}: they cannot be compared"
        )
    return theirs


def _split_arc(beam: Any, arc_step: float | None) -> Any:
    """The beam with every arc interval wider than ``arc_step`` degrees cut into equal
    parts, machine state interpolated linearly in meterset (as the delivery moves)."""
    if arc_step is None or not beam.is_arc:
        return beam
    cps = beam.control_points
    points = [cps[0]]
    for a, b in zip(cps[:-1], cps[1:], strict=True):
        turn = _turn(a.gantry, b.gantry)
        parts = max(1, int(np.ceil(abs(turn) / arc_step - 1e-9)))
        for m in range(1, parts):
            t = m / parts
            points.append(
                replace(
                    a,
                    meterset=a.meterset + t * (b.meterset - a.meterset),
                    gantry=(a.gantry + t * turn) % 360.0,
                    jaw_x=tuple(np.add(a.jaw_x, t * np.subtract(b.jaw_x, a.jaw_x))),
                    jaw_y=tuple(np.add(a.jaw_y, t * np.subtract(b.jaw_y, a.jaw_y))),
                    leaves=None if a.leaves is None else a.leaves + t * (b.leaves - a.leaves),
                )
            )
        points.append(b)
    return replace(beam, control_points=points)


def _beam_model(machine: Any, beam: Any) -> Any:
    """The machine's model of the beam's energy (and flattening filter), refused naming the beam."""
    e = beam.nominal_energy_mv
    try:
        return machine.beam(e, fff=True) if beam.fff else machine.beam(e)
    except (TypeError, KeyError, ValueError):
        kind = f"{e:g} MV FFF" if beam.fff else f"{e:g} MV"
        raise ValueError(f"{_beam_label(beam)}: machine {machine.name!r} has no {kind} beam") from None


def _plan_beamlets(
    plan: Any, machine: Any, position: str, sizes: Mapping[str, Any]
) -> tuple[dict[BeamKey, Any], dict[BeamKey, Any]]:
    """The plan's beamlets and weights (MU at full fluence, all fractions) and the beam
    model of each group, grouped by energy and flattening filter."""
    from .fluence import LeafModel, beam_fluence, fluence_beamlets  # noqa: PLC0415

    maps: dict[BeamKey, list[Any]] = {}
    models: dict[BeamKey, Any] = {}
    for beam in plan.beams:
        key = (float(beam.nominal_energy_mv), bool(beam.fff))
        models[key] = _beam_model(machine, beam)
        leaves = LeafModel.of(models[key], sizes["tongue_groove"])
        for part in _per_interval(_split_arc(beam, sizes["arc_step"])):
            maps.setdefault(key, []).extend(beam_fluence(part, leaves, sizes["pixel"], arc_step=sizes["arc_step"]))
    groups = {}
    for key, group in maps.items():
        found = fluence_beamlets(group, position, scale=float(plan.fractions))
        if found:
            groups[key] = next(iter(found.values()))
    if not groups:
        raise ValueError(f"RT Plan {plan.label or plan.sop_instance_uid}: no beam lets any fluence through")
    return groups, models


def recalculate_plan(
    ct_folder: str | Path,
    rtplan: str | Path,
    out: str | Path | None = None,
    structures: str | Path | None = None,
    compare: str | Path | None = None,
    machine: Any = None,
    transport_mode: str = "standard",
    n_histories: int = 10_000_000,
    dose_to: str = "medium",
    grid: str | float | Sequence[float] = "ct",
    pixel: float = 0.25,
    tongue_groove: float = 0.0,
    arc_step: float | None = None,
    structure_names: Sequence[str] | None = None,
    seeds: Sequence[int] | None = None,
    progress: Any = None,
    series_uid: str | None = None,
    input_items: Mapping[str, Any] | None = None,
    magnetic_field: float | Sequence[float] | Sequence[str] | None = None,
) -> RecalcResult:
    """Recalculates the plan ``rtplan`` on the CT in ``ct_folder`` (see the module's description).

    ``machine``: a :class:`tessul.machine.Machine`, a machine file or a shipped
    machine's name (default: the default machine); ``pixel``: the fluence and beamlet size (cm at the isocentre);
    ``tongue_groove``: the tongue-and-groove band (cm, 0 = off); ``arc_step``:
    the gantry span (degrees) of one sample of an arc: wider control-point
    intervals are cut into equal parts, narrower ones merged up to it (None:
    every control-point interval is a sample); ``seeds``: the generator's two
    seeds (None: fixed defaults); ``series_uid``: the CT series to use when
    ``ct_folder`` holds several; ``input_items``: engine items of the transport
    (in the fast mode over :data:`FAST_ITEMS`); ``magnetic_field``: the machine's field in
    IEC fixed coordinates (tesla along Y_f, or a vector), turned into the CT's frame (a beam
    whose couch is not at 0 degrees is refused with a field).  Writes the RT Dose to ``out`` if given, atomically.

    Refused before the transport starts, naming the file, the beam and the
    control point: sizes outside :data:`SIZE_BOUNDS_CM`, an ``out`` that names
    an input, a plan in another frame of reference than the CT, a set-up
    position the CT contradicts, an isocentre outside the CT, a beam the
    machine has no model for (an FFF beam needs ``machine.beam(e, fff=True)``),
    a compared dose of another frame or without overlap.  Warned: a plan made
    for another treatment machine, a plan without a frame of reference.  A
    collimator or couch that turns within a beam is taken per control-point
    interval at the interval's mean angles.
    """
    from .dicom import read_ct_series, read_rt_plan  # noqa: PLC0415
    from .dosewater import dose_to_water  # noqa: PLC0415
    from .machine import load_machine  # noqa: PLC0415

    if dose_to not in DOSE_KINDS:
        raise ValueError(f"dose_to must be one of {', '.join(DOSE_KINDS)}, got {dose_to!r}")
    check_options(pixel, tongue_groove, arc_step, grid)
    field = None if magnetic_field is None else field_vector(magnetic_field)
    _check_out(out, [rtplan, structures, compare], ct_folder)
    _stage(progress, "reading the CT series and the plan")
    ct = read_ct_series(ct_folder, series_uid)
    plan = read_rt_plan(rtplan)
    if field is not None:
        _check_couch_in_field(plan, rtplan)
    if plan.frame_of_reference_uid and ct.frame_of_reference_uid != plan.frame_of_reference_uid:
        raise ValueError(
            f"RT Plan {rtplan} lies in the frame of reference {plan.frame_of_reference_uid}, "
            f"the CT in {ct.frame_of_reference_uid}"
        )
    position = _patient_position(plan, ct, rtplan)
    mach = machine if hasattr(machine, "beam") else load_machine(machine)
    for text in _plan_warnings(plan, ct, mach, rtplan):
        warnings.warn(text, stacklevel=2)
    theirs = _read_compare(compare, ct)
    phantom = ct.phantom()
    _check_isocentres(plan, phantom, rtplan)
    target_grid, grid_note = _calc_grid(grid, phantom, theirs)
    if target_grid is not None:
        phantom = resample_phantom(phantom, target_grid)
    _stage(progress, "preparing the beamlets")
    sizes = {"pixel": pixel, "tongue_groove": tongue_groove, "arc_step": arc_step}
    groups, models = _plan_beamlets(plan, mach, position, sizes)
    _stage(progress, "transport")
    items = dict(FAST_ITEMS if transport_mode == "fast" else {}, **(input_items or {}))
    run = {"transport_mode": transport_mode, "progress": progress, "seeds": seeds, "input_items": items or None}
    if field is not None:
        run["magnetic_field"] = field_in_patient(field, position)
    medium, unc, histories, seconds = _run_beams(phantom, groups, models, int(n_histories), run)
    dose = dose_to_water(medium, phantom) if dose_to == "water" else medium
    iso = np.asarray(plan.beams[0].control_points[0].isocenter_mm, dtype=float) / 10.0
    result = RecalcResult(dose, unc, phantom, dose_to, grid_note, histories, seconds, iso, notes=list(plan.skipped))
    result.dose_to_medium = medium
    if structures is not None:
        result.structures = _structures(structures, ct, phantom, target_grid, structure_names)
    compare_doses(result, theirs)
    if out is not None:
        mode = "fast" if transport_mode == "fast" else "standard"
        _stage(progress, f"writing {out}")
        _write(Path(out), result, ct, plan, f"{mode} transport, {histories} histories")
        result.out = Path(out)
    return result


def uncertainty_reached(result: RecalcResult) -> tuple[float, float]:
    """The relative uncertainty of the dose: its mean over the voxels above 50 % of the
    maximum, and in the voxel holding the isocentre (nan where there is no dose)."""
    dose, unc = result.dose, result.uncertainty
    high = dose >= 0.5 * dose.max() if dose.max() > 0 else np.zeros(dose.shape, dtype=bool)
    mean = float(np.mean(unc[high])) if high.any() else float("nan")
    idx = tuple(
        int(np.clip(np.searchsorted(b, c) - 1, 0, len(b) - 2))
        for b, c in zip(result.phantom.bounds, result.isocenter_cm, strict=True)
    )
    return mean, float(unc[idx]) if dose[idx] > 0 else float("nan")


def report(result: RecalcResult) -> str:
    """The text ``tessul recalc`` prints: the run, the comparison and the structure table."""
    f = io.StringIO()
    kind = "dose to water" if result.dose_kind == "water" else "dose to medium"
    print(f"Plan dose ({kind}, all fractions) on {result.grid_note}", file=f)
    print(f"  {result.histories} histories in {result.seconds:.1f} s; maximum {result.dose.max():.3f} Gy", file=f)
    high, at_iso = uncertainty_reached(result)
    print(
        f"  statistical uncertainty (one standard deviation): {100 * high:.2f} % on average over the voxels "
        f"above 50 % of the maximum, {100 * at_iso:.2f} % at the isocentre",
        file=f,
    )
    if not result.dose.max() > 0:
        print("  warning: no dose landed in the grid", file=f)
    for note in result.notes:
        print(f"  left out: {note}", file=f)
    c = result.comparison
    if c is not None:
        print(
            f"Isocentre: {c.isocenter_ours:.3f} Gy here, {c.isocenter_theirs:.3f} Gy compared "
            f"({c.isocenter_difference:+.1f} %, {100 * (c.isocenter_ours - c.isocenter_theirs) / c.max_theirs:+.1f} % "
            f"of the compared maximum; gamma 3 %/3 mm there {c.isocenter_gamma:.2f})",
            file=f,
        )
        for g in c.gammas:
            print(
                f"Gamma {g.dose_percent:g} %/{g.dta_mm:g} mm (global, {100 * g.threshold:g} % threshold): "
                f"{g.pass_rate:.1f} % of {g.evaluated_points} points pass",
                file=f,
            )
    if result.table:
        head = f"{'structure':<24}{'cc':>8}  {'mean':>7}{'D98':>7}{'D95':>7}{'D50':>7}{'D2':>7}"
        print("Dose-volume figures (Gy): here" + ("; below, the compared dose" if c else ""), file=f)
        print(head, file=f)
        for row in result.table:
            for label, figs in (("", row.ours), ("  compared", row.theirs)):
                if figs is None:
                    continue
                name = row.name if not label else label
                vals = "".join(f"{figs[k]:7.2f}" for k in ("mean", "D98", "D95", "D50", "D2"))
                cc = f"{row.volume_cc:8.1f}" if not label else " " * 8
                print(f"{name[:24]:<24}{cc}  {vals}", file=f)
    if result.out is not None:
        print(f"RT Dose written to {result.out}", file=f)
    return f.getvalue()


__all__: Sequence[str] = [
    "Comparison",
    "RecalcResult",
    "StructureRow",
    "check_options",
    "compare_doses",
    "recalculate_plan",
    "report",
    "uncertainty_reached",
]
