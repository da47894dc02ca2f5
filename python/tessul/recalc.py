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
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .gamma import GammaResult, gamma_index
from .iec import field_in_patient, field_vector
from .phantom import VoxelPhantom
from .resample import Grid, resample_mask, resample_phantom, trilinear

DOSE_KINDS = ("medium", "water")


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
    g = Grid.covering(phantom, grid)
    return g, f"a grid of {_describe(g)}, CT resampled"


def _describe(g: Grid) -> str:
    size = " x ".join(f"{10 * s:g}" for s in g.spacing)
    return f"{g.shape[0]} x {g.shape[1]} x {g.shape[2]} voxels of {size} mm"


def _run_beams(
    phantom: VoxelPhantom, beamlets: Mapping[float, Any], machine: Any, n_histories: int, run: Mapping[str, Any]
) -> tuple[NDArray[np.float64], NDArray[np.float64], int, float]:
    """Dose (Gy) of every energy's beamlets, histories shared in proportion to the photons."""
    photons = {e: float(np.sum(w * machine.beam(e).photons_per_mu(b))) for e, (b, w) in beamlets.items()}
    total = sum(photons.values())
    dose = np.zeros(phantom.shape)
    var = np.zeros(phantom.shape)
    histories, seconds = 0, 0.0
    seeds = run.get("seeds")
    for k, (e, (b, w)) in enumerate(sorted(beamlets.items())):
        n = max(1000, int(round(n_histories * photons[e] / total)))
        kw = dict(run)
        if seeds is not None:
            kw["seeds"] = (int(seeds[0]) + 2 * k, int(seeds[1]))
        r = machine.beam(e).forward(phantom, b, w, n_histories=n, **kw)
        dose += r.dose
        var += (r.dose * r.uncertainty) ** 2
        histories += int(r.histories)
        seconds += float(r.seconds)
    with np.errstate(invalid="ignore", divide="ignore"):
        unc = np.where(dose > 0, np.sqrt(var) / np.where(dose > 0, dose, 1.0), 0.0)
    return dose, unc, histories, seconds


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
    from .dicom import _pydicom, _save, write_rt_dose  # noqa: PLC0415

    kind = "dose to water" if result.dose_kind == "water" else "dose to medium"
    comment = f"Tessul MC {kind}"
    write_rt_dose(path, result.dose, result.phantom, ct, summation="PLAN", comment=comment)
    pydicom = _pydicom()
    ds = pydicom.dcmread(str(path))
    ref = pydicom.Dataset()
    ref.ReferencedSOPClassUID = "1.2.840.10008.5.1.4.1.1.481.5"
    ref.ReferencedSOPInstanceUID = plan.sop_instance_uid
    ds.ReferencedRTPlanSequence = pydicom.sequence.Sequence([ref])
    ds.SeriesDescription = f"{comment}; {run_note}"[:64]
    if result.grid_note != "the CT's grid":
        ds.ReferencedImageSequence = pydicom.sequence.Sequence([])  # the grid is not the CT's slices
    _save(ds, path)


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
    magnetic_field: float | Sequence[float] | Sequence[str] | None = None,
) -> RecalcResult:
    """Recalculates the plan ``rtplan`` on the CT in ``ct_folder`` (see the module's description).

    ``machine``: a :class:`tessul.machine.Machine`, a machine file or a shipped
    machine's name (default: the default machine); ``pixel``: the fluence and beamlet size (cm at the isocentre);
    ``tongue_groove``: the tongue-and-groove band (cm, 0 = off); ``arc_step``:
    the gantry span (degrees) merged into one sample of an arc (None: every
    control-point interval is a sample); ``magnetic_field``: the machine's field in IEC fixed
    coordinates (tesla along Y_f, or a vector; turned into the CT's frame, couch at 0).
    Writes the RT Dose to ``out`` if given.
    """
    from .dicom import read_ct_series, read_rt_dose  # noqa: PLC0415
    from .dosewater import dose_to_water  # noqa: PLC0415
    from .fluence import fluence_beamlets, plan_fluence  # noqa: PLC0415
    from .machine import load_machine  # noqa: PLC0415
    from .rtplan import read_rt_plan  # noqa: PLC0415

    if dose_to not in DOSE_KINDS:
        raise ValueError(f"dose_to must be one of {', '.join(DOSE_KINDS)}, got {dose_to!r}")
    field = None if magnetic_field is None else field_vector(magnetic_field)  # refused before the CT is read
    ct = read_ct_series(ct_folder)
    plan = read_rt_plan(rtplan)
    notes = list(plan.skipped)
    if plan.frame_of_reference_uid and ct.frame_of_reference_uid != plan.frame_of_reference_uid:
        raise ValueError(
            f"RT Plan {rtplan} lies in the frame of reference {plan.frame_of_reference_uid}, "
            f"the CT in {ct.frame_of_reference_uid}"
        )
    mach = machine if hasattr(machine, "beam") else load_machine(machine)
    theirs = read_rt_dose(compare) if compare is not None else None
    phantom = ct.phantom()
    target_grid, grid_note = _calc_grid(grid, phantom, theirs)
    if target_grid is not None:
        phantom = resample_phantom(phantom, target_grid)
    position = ct.patient_position or plan.patient_position or "HFS"
    maps = plan_fluence(plan, mach, pixel=pixel, arc_step=arc_step, tongue_groove=tongue_groove)
    beamlets = fluence_beamlets(maps, position, scale=float(plan.fractions))
    run = {"transport_mode": transport_mode, "progress": progress, "seeds": seeds}
    if field is not None:
        run["magnetic_field"] = field_in_patient(field, position)
    medium, unc, histories, seconds = _run_beams(phantom, beamlets, mach, int(n_histories), run)
    dose = dose_to_water(medium, phantom) if dose_to == "water" else medium
    iso = np.asarray(plan.beams[0].control_points[0].isocenter_mm, dtype=float) / 10.0
    result = RecalcResult(dose, unc, phantom, dose_to, grid_note, histories, seconds, iso, notes=notes)
    result.dose_to_medium = medium
    if structures is not None:
        result.structures = _structures(structures, ct, phantom, target_grid, structure_names)
    compare_doses(result, theirs)
    if out is not None:
        mode = "fast" if transport_mode == "fast" else "standard"
        _write(Path(out), result, ct, plan, f"{mode} transport, {histories} histories")
        result.out = Path(out)
    return result


def report(result: RecalcResult) -> str:
    """The text ``tessul recalc`` prints: the run, the comparison and the structure table."""
    f = io.StringIO()
    kind = "dose to water" if result.dose_kind == "water" else "dose to medium"
    print(f"Plan dose ({kind}, all fractions) on {result.grid_note}", file=f)
    print(f"  {result.histories} histories in {result.seconds:.1f} s; maximum {result.dose.max():.3f} Gy", file=f)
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


_CLI_TEXT = """\
Recalculates a DICOM RT Plan on its CT with the machine's beam model and
writes the plan's total dose (all fractions, Gy) as an RT Dose referencing
the plan.  With --compare (the planning system's RT Dose) it prints the dose
difference at the isocentre, the global gamma pass rates at 3 %/3 mm and
2 %/2 mm (10 % threshold), and with --structures a dose-volume table per
structure for both doses.  The dose grid is the CT's unless --grid asks for
the compared dose's grid or a voxel size (the CT is then resampled: density
averaged, medium by majority of mass).
"""


def add_parser(sub: Any) -> None:
    """Registers the ``recalc`` command on the subparsers ``sub`` of ``tessul``."""
    import argparse  # noqa: PLC0415

    p = sub.add_parser(
        "recalc",
        help="recalculate a DICOM RT Plan on its CT and write the dose as RT Dose",
        description=_CLI_TEXT,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("ct_folder", type=Path, help="folder of the CT series")
    p.add_argument("rtplan", type=Path, help="the RT Plan file")
    p.add_argument("--out", type=Path, required=True, help="the RT Dose file to write")
    p.add_argument("--structures", type=Path, default=None, help="RT Structure Set for the dose-volume table")
    p.add_argument("--compare", type=Path, default=None, help="RT Dose to compare with (the planning system's)")
    p.add_argument("--machine", default=None, help="machine file or shipped machine name (default: default)")
    p.add_argument("--fast", action="store_true", help='the "fast" transport mode')
    p.add_argument("--histories", type=int, default=10_000_000, help="histories in all (default 10000000)")
    p.add_argument("--dose-to", choices=DOSE_KINDS, default="medium", help="dose to medium (default) or to water")
    p.add_argument(
        "--grid",
        default="ct",
        help='dose grid: "ct" (default), "compare", or a voxel size in mm, one value or x,y,z (e.g. 5,5,6)',
    )
    p.add_argument("--pixel", type=float, default=2.5, help="fluence pixel and beamlet size, mm (default 2.5)")
    p.add_argument("--tongue-groove", type=float, default=0.0, help="tongue-and-groove band, mm (default 0: off)")
    p.add_argument("--arc-step", type=float, default=None, help="degrees of an arc merged into one gantry sample")
    p.add_argument("--no-progress", action="store_true", help="no progress bars")
    p.add_argument("--magnetic-field", default=None, help="field in tesla along IEC fixed y, or bx,by,bz (IEC fixed)")


def _grid_arg(text: str) -> str | tuple[float, ...]:
    if text in ("ct", "compare"):
        return text
    try:
        mm = [float(v) for v in text.split(",")]
    except ValueError:
        raise ValueError(f'--grid must be "ct", "compare" or a voxel size in mm, got {text!r}') from None
    if len(mm) not in (1, 3):
        raise ValueError(f"--grid takes one size or three (x,y,z), got {text!r}")
    return tuple(v / 10.0 for v in (mm * 3 if len(mm) == 1 else mm))


def run_cli(args: Any) -> int:
    """Runs ``tessul recalc`` with its parsed arguments and prints the report."""
    if args.histories < 1:
        raise ValueError(f"--histories must be a positive integer, got {args.histories}")
    result = recalculate_plan(
        args.ct_folder,
        args.rtplan,
        out=args.out,
        structures=args.structures,
        compare=args.compare,
        machine=args.machine,
        transport_mode="fast" if args.fast else "standard",
        n_histories=args.histories,
        dose_to=args.dose_to,
        grid=_grid_arg(args.grid),
        pixel=args.pixel / 10.0,
        tongue_groove=args.tongue_groove / 10.0,
        arc_step=args.arc_step,
        progress=False if args.no_progress else None,
        magnetic_field=None if args.magnetic_field is None else args.magnetic_field.split(","),
    )
    print(report(result), end="")
    return 0


__all__: Sequence[str] = ["Comparison", "RecalcResult", "StructureRow", "compare_doses", "recalculate_plan", "report"]
