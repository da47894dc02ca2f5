"""The ``tessul commission`` command: fit a machine to water-tank measurements, or check one."""

from __future__ import annotations

import argparse
import os
import sys
from dataclasses import replace
from typing import Any

_TEXT = """\
Commissions one nominal energy of a machine from water-tank measurements (PTW .mcc, IBA OmniPro
.asc, or the CSV layout of tessul.measurements): fits the spectrum, the focal spot in x and y,
the off-axis fluence profile and the extra-focal source to the scans of the first measured field
(bases computed once by Monte Carlo in the fast mode and cached), calibrates the dose per MU at
the first --calibration, and checks the model on every scan.  Writes the machine file (--out)
and, with --report, a PNG per scan and report.md.

  tessul commission 06MV_10x10.mcc --energy 6 --calibration 100,10,dmax,1.0 --out m.json
  tessul commission --check m.json other_fields.mcc --json check.json

--calibration SSD_CM,FIELD_CM,DEPTH_CM|dmax,CGY_PER_MU may be given more than once: the first
calibrates, the others are compared (as are all of them with --check).  Output factors (CSV with
the columns field_cm, depth_cm, ssd_cm, value) fit the extra-focal source and are compared.
An --out file that exists keeps its other beams: the fitted one is added or replaced (so a
machine's 6 MV and 6 MV FFF beams can be commissioned one after the other into one file).
Exit status 3 when a scan or output factor misses the tolerances (the files are still written)."""


def add_parser(sub: Any) -> None:
    """Adds the ``commission`` subcommand to the ``tessul`` parser."""
    text = {"help": "fit a machine's beam model to water-tank measurements, or check one", "description": _TEXT}
    p = sub.add_parser("commission", formatter_class=argparse.RawDescriptionHelpFormatter, **text)
    p.add_argument("measurements", nargs="+", help="measurement files (.mcc, .asc, .csv)")
    p.add_argument("--check", metavar="MACHINE", default=None, help="check this machine file instead of fitting")
    p.add_argument("--energy", type=float, default=None, help="nominal energy (MV); default: the files' energy")
    p.add_argument("--fff", action="store_true", help="a flattening-filter-free beam")
    p.add_argument("--calibration", action="append", default=[], help="SSD_CM,FIELD_CM,DEPTH_CM|dmax,CGY_PER_MU")
    p.add_argument("--output-factors", default=None, help="CSV of output factors")
    p.add_argument("--out", default=None, help="machine file to write (fitting)")
    p.add_argument("--json", default=None, help="comparison JSON to write (--check)")
    p.add_argument("--report", default=None, help="folder for the PNG per scan and report.md")
    p.add_argument("--histories", type=int, default=4_000_000, help="histories per basis (default 4000000)")
    p.add_argument(
        "--check-histories", type=int, default=8_000_000, help="histories per checking run (default 8000000)"
    )
    p.add_argument("--fast", action="store_true", help="fast transport for the calibration and checking runs too")
    p.add_argument("--cache", default=None, help="folder of the cached bases (default: beside --out)")
    p.add_argument("--mlc-distance", type=float, default=None, help="MLC (x edges) distance from the target, cm")
    p.add_argument("--jaw-distance", type=float, default=None, help="jaw (y edges) distance from the target, cm")
    p.add_argument("--name", default="commissioned", help="the machine's name")
    p.add_argument("--no-progress", action="store_true", help="no progress bars")


def run_cli(args: argparse.Namespace) -> int:
    """Runs ``tessul commission``; returns the exit status (3: tolerances missed)."""
    from .commission import (  # noqa: PLC0415  # noqa: PLC0415
        Settings,
        check,
        check_calibration_point,
        check_json,
        commission,
        computed_output_factors,
        misses,
        of_misses,
        write_json,
        write_report,
    )
    from .machine import load_machine, save_machine  # noqa: PLC0415
    from .measurements import parse_calibration, read_measurements, read_output_factors  # noqa: PLC0415

    calibrations = [parse_calibration(c) for c in args.calibration]
    scans = read_measurements(args.measurements, args.energy)
    energy = args.energy if args.energy is not None else next((s.energy_mv for s in scans if s.energy_mv), None)
    if energy is None:
        raise ValueError("the measurements state no energy: give --energy")
    ofs = read_output_factors(args.output_factors) if args.output_factors else []
    for option, value in (("--histories", args.histories), ("--check-histories", args.check_histories)):
        if value < 1000:
            raise ValueError(f"{option} {value} is too few: give at least 1000")
    out_folder = os.path.dirname(os.path.abspath(args.out or args.json or args.check or "."))
    settings = Settings(
        histories=args.histories,
        check_histories=args.check_histories,
        transport_mode="fast" if args.fast else "standard",
        mlc_distance=args.mlc_distance,
        jaw_distance=args.jaw_distance,
        cache=args.cache or os.path.join(out_folder, "tessul-commission-cache"),
        progress=not args.no_progress,
    )
    if args.check:
        if not args.json:
            raise ValueError("--check needs --json OUT.json")
        model = load_machine(args.check).beam(energy, fff=args.fff)
        comparisons = check(model, scans, settings)
        computed = computed_output_factors(model, ofs, settings) if ofs else []
        points = [check_calibration_point(model, p, settings, 500 + i) for i, p in enumerate(calibrations)]
        missed = misses(comparisons, False) + of_misses(computed)
        write_json(args.json, check_json(comparisons, computed))
        summary: dict[str, Any] = {
            "comparisons": comparisons,
            "output_factors": computed,
            "calibration_points": points,
            "misses": missed,
        }
        title = f"Check of {args.check}"
    else:
        if not args.out:
            raise ValueError("give --out MACHINE.json (or --check MACHINE.json)")
        machine, summary = commission(scans, energy, args.fff, calibrations, ofs, settings, args.name)
        if os.path.isfile(args.out):  # another energy (or its FFF beam) joins the machine's file
            old = load_machine(args.out)
            machine = replace(
                old, beams={**old.beams, **machine.beams}, fff_beams={**old.fff_beams, **machine.fff_beams}
            )
        save_machine(machine, args.out)
        print(f"wrote {args.out} (CPU {summary['cpu_seconds']:.0f} s, fit {summary['fit_seconds']:.1f} s)")
        title = f"Commissioning of {args.out}"
    if args.report:
        write_report(args.report, summary["comparisons"], summary, title)
    for c in summary["comparisons"]:
        print(
            f"{c.scan.name}: {c.scan.describe()}: "
            f"gamma 2%/2mm {100 * c.gamma['2_2']:.1f} %, 1%/1mm {100 * c.gamma['1_1']:.1f} %"
        )
    for line in summary["misses"]:
        print(f"misses: {line}", file=sys.stderr)
    return 3 if summary["misses"] else 0
