"""Time of commissioning one energy from the measured 6 MV set (nine scans): the bases, the fit, a
re-fit from the cached bases, and the check of the nine scans by the full model.

    PYTHONPATH=build:python python benchmarks/bench_commission.py [--histories N]
        [--check-histories N] [--standard]

Prints wall and CPU seconds per stage (CPU: this process and its engine threads; on a shared
machine the wall time says little, the CPU time is the figure to compare).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

from tessul.commission import Fit, Settings, check, compute_bases, fit_spot, setups, starting_model
from tessul.measurements import read_measurements

MCC = Path(__file__).resolve().parents[1] / "tests" / "data" / "linac-6mv-measured" / "06MV_10x10.mcc"


def stage(name: str, fn):  # type: ignore[no-untyped-def]
    w0, c0 = time.perf_counter(), time.process_time()
    out = fn()
    print(f"{name:28s} wall {time.perf_counter() - w0:8.1f} s   CPU {time.process_time() - c0:8.1f} s", flush=True)
    return out


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--histories", type=int, default=4_000_000, help="histories per basis")
    p.add_argument("--check-histories", type=int, default=8_000_000, help="histories of the check run")
    p.add_argument("--standard", action="store_true", help="standard transport for the check run")
    a = p.parse_args()
    scans = read_measurements([MCC], 6.0)
    print(
        f"{len(scans)} scans; {a.histories} histories per basis, {a.check_histories} for the check; "
        f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(all)')}",
        file=sys.stderr,
    )
    with tempfile.TemporaryDirectory() as cache:
        s = Settings(a.histories, a.check_histories, "standard" if a.standard else "fast", cache=cache, progress=False)
        start = starting_model(6.0, False)
        setup, fitted = next(iter(setups(scans).items()))
        bases = stage("bases (13 runs)", lambda: compute_bases(setup, fitted, start, s))
        result = stage("fit", lambda: fit_spot(Fit(bases, fitted, start.planes), lambda t: None))
        stage(
            "re-fit from the cache",
            lambda: fit_spot(Fit(compute_bases(setup, fitted, start, s), fitted, start.planes), lambda t: None),
        )
        from tessul.commission import commissioned_model  # noqa: PLC0415

        model = commissioned_model(start, bases, result, start.planes, False)
        stage("check of the nine scans", lambda: check(model, scans, s))


if __name__ == "__main__":
    main()
