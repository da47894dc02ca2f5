"""The ``tessul`` command line."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from pathlib import Path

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


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="tessul", description="Tessul Monte Carlo dose engine")
    p.add_argument("--version", action="version", version=f"tessul {__version__}")
    sub = p.add_subparsers(dest="command", required=True)

    demo = sub.add_parser("demo", help="run the demo: a 6 MV-like field on water with lung and bone")
    demo.add_argument("--out", type=Path, default=Path("tessul-demo"), help="output folder (default: tessul-demo)")
    demo.add_argument("--histories", type=_positive_int, default=4_000_000, help="calc_cube histories")
    demo.add_argument("--dij-histories", type=_positive_int, default=10_000, help="calc_dij histories per beamlet")
    demo.add_argument("--forward-histories", type=_positive_int, default=500_000, help="calc_forward histories")
    demo.add_argument("--quick", action="store_true", help="a smoke test: a few seconds, large uncertainties")
    demo.add_argument("--no-progress", action="store_true", help="no progress bars")

    data = sub.add_parser("data", help="interaction data: build the default data set or custom media")
    data.add_argument("args", nargs=argparse.REMAINDER, help="arguments of python -m tessul.data")

    job = sub.add_parser("dij", help="compute a dose influence matrix described in a TOML or JSON job file")
    job.add_argument("job", type=Path, help="job file")
    job.add_argument("--out", type=Path, default=None, help="output .npz (default: next to the job file)")
    where = job.add_mutually_exclusive_group()
    where.add_argument("--scheduler", default=None, help="address of a running Dask scheduler")
    where.add_argument("--workers", type=_positive_int, default=None, help="start a local cluster of N workers")
    job.add_argument("--chunk", type=_positive_int, default=None, help="beamlets per task")
    job.add_argument("--no-progress", action="store_true", help="no progress bar")
    return p


def _demo(args: argparse.Namespace) -> int:
    from .demo import DemoSettings, run_demo  # noqa: PLC0415

    s = DemoSettings(
        out=args.out,
        histories=args.histories,
        dij_histories=args.dij_histories,
        forward_histories=args.forward_histories,
        progress=not args.no_progress,
    )
    if args.quick:
        s.histories, s.dij_histories, s.forward_histories = 20_000, 400, 10_000
    run_demo(s, sys.stdout)
    return 0


def _data(args: argparse.Namespace) -> int:
    from .data.__main__ import main as data_main  # noqa: PLC0415

    return int(data_main(args.args) or 0)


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


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    handlers = {"demo": _demo, "data": _data, "dij": _dij}
    try:
        return handlers[args.command](args)
    except KeyboardInterrupt:
        print("tessul: interrupted", file=sys.stderr)
        return 130
    except (_UsageError, ValueError, KeyError, RuntimeError, OSError) as exc:
        # Mistakes in the input (and engine failures, which name their cause)
        # are reported in one line, without a traceback.
        text = exc.args[0] if isinstance(exc, KeyError) and exc.args else exc
        print(f"tessul {args.command}: error: {text}", file=sys.stderr)
        return 2


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
