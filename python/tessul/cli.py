"""The ``tessul`` command line."""

from __future__ import annotations

import argparse
import sys
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from . import __version__


class _UsageError(Exception):
    """A mistake in what the user asked for: reported in one line, exit status 2."""


def _positive_int(text: str) -> int:
    try:
        value = int(text.replace("_", ""))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {value}")
    return value


class _HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Help with the descriptions laid out as written and the defaults shown
    (those that are values: flags and "not given" say their default in words)."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        text = action.help or ""
        if action.default not in (None, False, argparse.SUPPRESS) and "%(default)" not in text:
            text += " (default: %(default)s)"
        return text


_DEMO_TEXT = """\
Runs the demo: a 6 MV-like 10 x 10 cm field at SSD 100 cm on a 30 cm water
phantom with a lung slab (5-10 cm deep, 0.26 g/cm3) and a cortical bone slab
(14-16 cm), with the three voxel calculations: calc_cube (the broad field),
calc_dij (a 5 x 5 cm field cut into 25 beamlets of 1 x 1 cm) and
calc_forward (the same beamlets, weighted).  Prints a summary and writes
tessul_demo.png (depth dose averaged over the central 4 x 4 cm, profile at
12 cm depth, dose slice) and tessul_demo.npz (dose, uncertainty, grid,
media, forward dose and the matrix in CSC arrays) into the output folder."""

_DATA_TEXT = """\
Interaction data: `tessul data build --out DIR` writes a complete data folder
(the default media, or custom media given with --medium or --media-json) that
the calculations read through the input item "data folder".  The options of
`build` follow."""

_DIJ_TEXT = """\
Computes a dose influence matrix (voxels x beamlets) described in a job file,
on a Dask cluster (pip install 'tessul[dask]'): a local one with --workers,
or a running scheduler with --scheduler.  Writes an .npz with the matrix in
CSC arrays and the phantom's shape.

The job file is TOML (or JSON for a .json suffix) with these sections:

  [phantom]   npz = "file.npz" (relative to the job file; arrays density,
              material, x_bounds, y_bounds, z_bounds, materials), or
              size, voxel, material, density and an optional list
              slabs = [{start, stop, material, density}, ...] along z
  [beam]      field_size, beamlet_size (cm), gantry_angles (degrees, one
              field per angle), sad (cm), isocenter (cm)
  [run]       n_histories (per beamlet), n_batches, charge,
              rel_dose_threshold, want_variance, seeds = [a, b],
              spectrum = "6MV" or a table as the engine takes it
  [input_items]  engine input items, "name" = "value"

Unknown sections and keys are refused.  Example:

  [phantom]
  size = 20.0
  voxel = 1.0
  [beam]
  field_size = 4.0
  beamlet_size = 1.0
  gantry_angles = [0.0, 90.0]
  isocenter = [0.0, 0.0, 10.0]
  [run]
  n_histories = 2000
  spectrum = "6MV"
"""


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="tessul", description="Tessul Monte Carlo dose engine")
    p.add_argument("--version", action="version", version=f"tessul {__version__}")
    sub = p.add_subparsers(dest="command", required=True)

    demo = sub.add_parser(
        "demo",
        help="run the demo: a 6 MV-like field on water with lung and bone",
        description=_DEMO_TEXT,
        formatter_class=_HelpFormatter,
    )
    demo.add_argument("--out", type=Path, default=Path("tessul-demo"), help="output folder")
    demo.add_argument("--histories", type=_positive_int, default=4_000_000, help="calc_cube histories")
    demo.add_argument("--dij-histories", type=_positive_int, default=10_000, help="calc_dij histories per beamlet")
    demo.add_argument("--forward-histories", type=_positive_int, default=500_000, help="calc_forward histories")
    demo.add_argument(
        "--quick", action="store_true", help="a smoke test: a few seconds, large uncertainties (overrides the counts)"
    )
    demo.add_argument(
        "--fast", action="store_true", help='the engine\'s "fast" transport mode (input item "transport mode")'
    )
    demo.add_argument("--verbose", action="store_true", help="also show the engine's set-up lines and run summaries")
    demo.add_argument("--no-progress", action="store_true", help="no progress bars")

    data = sub.add_parser(
        "data",
        help="interaction data: build the default data set or custom media",
        description=_DATA_TEXT,
        add_help=False,
    )
    data.add_argument("args", nargs=argparse.REMAINDER, help="build --out DIR [options]; --help for the options")

    job = sub.add_parser(
        "dij",
        help="compute a dose influence matrix described in a TOML or JSON job file",
        description=_DIJ_TEXT,
        formatter_class=_HelpFormatter,
    )
    job.add_argument("job", type=Path, help="job file (TOML, or JSON with a .json suffix)")
    job.add_argument(
        "--out",
        type=Path,
        default=None,
        help="output .npz (default: the job file with the suffix .dij.npz; given a folder, that name in it)",
    )
    where = job.add_mutually_exclusive_group()
    where.add_argument("--scheduler", default=None, help="address of a running Dask scheduler")
    where.add_argument("--workers", type=_positive_int, default=None, help="start a local cluster of N workers")
    job.add_argument(
        "--chunk", type=_positive_int, default=None, help="beamlets per task (default: chosen for the cluster)"
    )
    job.add_argument("--no-progress", action="store_true", help="no progress bar")
    _add_recalc(sub)
    from .commission_cli import add_parser as add_commission_parser  # noqa: PLC0415

    add_commission_parser(sub)
    return p


_RECALC_TEXT = """\
Recalculates a DICOM RT Plan on its CT with the machine's beam model and
writes the plan's total dose (all fractions, Gy) as an RT Dose referencing
the plan.  With --compare (the planning system's RT Dose) it prints the dose
difference at the isocentre, the global gamma pass rates at 3 %/3 mm and
2 %/2 mm (10 % threshold), and with --structures a dose-volume table per
structure for both doses.  The dose grid is the CT's unless --grid asks for
the compared dose's grid or a voxel size (the CT is then resampled: density
averaged, medium by majority of mass).  The report gives the statistical
uncertainty reached (mean over the voxels above 50 % of the maximum dose,
and at the isocentre)."""


def _add_recalc(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(
        "recalc",
        help="recalculate a DICOM RT Plan on its CT and write the dose as RT Dose",
        description=_RECALC_TEXT,
        formatter_class=_HelpFormatter,
    )
    p.add_argument("ct_folder", type=Path, help="folder of the CT series")
    p.add_argument("rtplan", type=Path, help="the RT Plan file")
    p.add_argument("--out", type=Path, required=True, help="the RT Dose file to write")
    p.add_argument("--structures", type=Path, default=None, help="RT Structure Set for the dose-volume table")
    p.add_argument("--compare", type=Path, default=None, help="RT Dose to compare with (the planning system's)")
    p.add_argument("--machine", default=None, help="machine file or shipped machine name (default: default)")
    p.add_argument("--series", default=None, help="SeriesInstanceUID of the CT series, when the folder holds several")
    p.add_argument("--fast", action="store_true", help='the "fast" transport mode, with photon splitting (nsplit 10)')
    p.add_argument("--histories", type=_positive_int, default=10_000_000, help="histories in all")
    p.add_argument(
        "--seed",
        type=int,
        default=None,
        help="random seed (default: a fixed one): the same seed repeats the same histories",
    )
    p.add_argument("--dose-to", choices=("medium", "water"), default="medium", help="dose to medium or to water")
    p.add_argument(
        "--grid",
        default="ct",
        help='dose grid: "ct", "compare", or a voxel size in mm, one value or x,y,z (e.g. 5,5,6)',
    )
    p.add_argument("--pixel", type=float, default=2.5, help="fluence pixel and beamlet size, mm")
    p.add_argument("--tongue-groove", type=float, default=0.0, help="tongue-and-groove band, mm (0: off)")
    p.add_argument(
        "--arc-step",
        type=float,
        default=None,
        help="gantry degrees per sample of an arc: narrower intervals are merged, wider ones split "
        "(default: one sample per control-point interval)",
    )
    p.add_argument("--no-progress", action="store_true", help="no progress messages or bars")
    p.add_argument("--magnetic-field", default=None, help="field in tesla along IEC fixed y, or bx,by,bz (IEC fixed)")


def _recalc_grid(text: str) -> str | tuple[float, ...]:
    if text in ("ct", "compare"):
        return text
    try:
        mm = [float(v) for v in text.split(",")]
    except ValueError:
        raise _UsageError(f'--grid must be "ct", "compare" or a voxel size in mm, got {text!r}') from None
    if len(mm) not in (1, 3):
        raise _UsageError(f"--grid takes one size or three (x,y,z) in mm, got {text!r}")
    return tuple(v / 10.0 for v in (mm * 3 if len(mm) == 1 else mm))


def _demo(args: argparse.Namespace) -> int:
    from .demo import DemoSettings, run_demo  # noqa: PLC0415

    s = DemoSettings(
        out=args.out,
        histories=args.histories,
        dij_histories=args.dij_histories,
        forward_histories=args.forward_histories,
        progress=not args.no_progress,
        verbose=args.verbose,
        fast=args.fast,
    )
    if args.quick:
        s.histories, s.dij_histories, s.forward_histories = 20_000, 400, 10_000
    for option, value in (("--histories", s.histories), ("--forward-histories", s.forward_histories)):
        if value < s.batches:  # refused before the demo starts, not halfway through it
            raise _UsageError(f"{option} {value} is below the demo's {s.batches} batches: give at least {s.batches}")
    run_demo(s, sys.stdout)
    return 0


def _data(args: argparse.Namespace) -> int:
    from .data.__main__ import main as data_main  # noqa: PLC0415

    rest = list(args.args)
    if not rest or rest[0] in ("-h", "--help"):
        # The data tool's own parser holds the options; show them under this
        # command's description so that `tessul data --help` stands alone.
        from .data import DEFAULT_AE, DEFAULT_AP, DEFAULT_MEKE, DEFAULT_UE, DEFAULT_UP  # noqa: PLC0415

        defaults = f"--ae {DEFAULT_AE}, --ap {DEFAULT_AP}, --ue {DEFAULT_UE}, --up {DEFAULT_UP}, --meke {DEFAULT_MEKE}"
        print(f"usage: tessul data build --out DIR [options]\n\n{_DATA_TEXT}\nDefaults: {defaults}.\n")
        try:
            data_main(["build", "--help"])
        except SystemExit as exc:
            return int(exc.code or 0) if rest else 2
        return 0 if rest else 2
    return int(data_main(rest) or 0)


def _dij(args: argparse.Namespace) -> int:
    import importlib.util  # noqa: PLC0415

    if importlib.util.find_spec("distributed") is None:
        raise _UsageError("distributed runs need dask: pip install 'tessul[dask]'")
    from .distributed import run_job_file  # noqa: PLC0415

    run_job_file(
        args.job,
        out=args.out,
        scheduler=args.scheduler,
        workers=args.workers,
        chunk=args.chunk,
        progress=not args.no_progress,
    )
    return 0


def _recalc(args: argparse.Namespace) -> int:
    from .recalc import check_options, report  # noqa: PLC0415

    grid = _recalc_grid(args.grid)
    check_options(args.pixel / 10.0, args.tongue_groove / 10.0, args.arc_step, grid, cli=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = _run_recalc(args, grid)
    for w in caught:
        print(f"tessul recalc: warning: {w.message}", file=sys.stderr)
    print(report(result), end="")
    if not result.dose.max() > 0:
        print("tessul recalc: error: no dose landed in the dose grid", file=sys.stderr)
        return 1
    return 0


def _run_recalc(args: argparse.Namespace, grid: str | tuple[float, ...]) -> Any:
    from .recalc import recalculate_plan  # noqa: PLC0415

    return recalculate_plan(
        args.ct_folder,
        args.rtplan,
        out=args.out,
        structures=args.structures,
        compare=args.compare,
        machine=args.machine,
        transport_mode="fast" if args.fast else "standard",
        n_histories=args.histories,
        dose_to=args.dose_to,
        grid=grid,
        pixel=args.pixel / 10.0,
        tongue_groove=args.tongue_groove / 10.0,
        arc_step=args.arc_step,
        seeds=None if args.seed is None else (args.seed, 0),
        series_uid=args.series,
        progress=False if args.no_progress else None,
        magnetic_field=None if args.magnetic_field is None else args.magnetic_field.split(","),
    )


def _commission(args: argparse.Namespace) -> int:
    from .commission_cli import run_cli  # noqa: PLC0415

    return run_cli(args)


def main(argv: Sequence[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    command = argv[0] if argv else "tessul"
    try:
        if argv[:1] == ["data"]:
            # Everything after `data` belongs to the data tool, --help included.
            args = argparse.Namespace(command="data", args=argv[1:])
        else:
            args = _parser().parse_args(argv)
        command = args.command
        handlers = {"demo": _demo, "data": _data, "dij": _dij, "recalc": _recalc, "commission": _commission}
        return handlers[args.command](args)
    except KeyboardInterrupt:
        print("tessul: interrupted", file=sys.stderr)
        return 130
    except (_UsageError, ValueError, KeyError, RuntimeError, OSError, ImportError) as exc:
        # Mistakes in the input (and engine failures, which name their cause)
        # are reported in one line, without a traceback.
        text = exc.args[0] if isinstance(exc, KeyError) and exc.args else exc
        print(f"tessul {command}: error: {text}", file=sys.stderr)
        return 2


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
