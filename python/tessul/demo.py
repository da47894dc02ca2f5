"""The demo: a 6 MV-like field on a water phantom with a lung and a bone slab.

It runs the three voxel calculations a planning system uses (a broad field
with ``calc_cube``, a dose influence matrix with ``calc_dij`` and the forward
dose of the same beamlets with ``calc_forward``), prints a short summary and
writes a figure and the arrays into an output folder.

At default verbosity the demo prints its summary and one progress bar per
calculation, nothing else: the engine's set-up lines (data files read,
variance reduction, random-number key) are caught and shown only with
``verbose``.
"""

from __future__ import annotations

import os
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

import numpy as np

from ._capture import engine_output
from .beams import rectangular_field
from .calc import dij, dose_cube, forward
from .phantom import VoxelPhantom, box_phantom
from .progress import Progress

#: The depth dose is averaged over the voxels whose centres lie within this
#: many cm of the axis in x and y (the central 4 x 4 cm of the demo's 1 cm
#: voxels: the flat middle of the 10 x 10 cm field), the profile over the same
#: band in y and over 1 cm of depth, in the water between lung and bone.
AVERAGE_HALF_WIDTH = 2.0
PROFILE_DEPTH = 12.0
PROFILE_DEPTH_HALF_WIDTH = 0.5

#: The demo's matrix is thinned relative to each beamlet's largest entry by
#: Russian roulette (``threshold_mode="roulette"``): the matrix shrinks, every
#: entry keeps its expected value.
DIJ_THRESHOLD = 0.01
DIJ_THRESHOLD_MODE = "roulette"

#: Above this many histories in all (cube, every beamlet's, forward) the demo
#: says before it starts how long it takes.
LONG_RUN_HISTORIES = 1_000_000
#: Wall seconds per million of the demo's histories on a machine of two cores: the
#: default counts (4.75 million) took 74 s in the standard mode, and 11.4 s of CPU
#: (one thread, on a loaded machine) in the fast mode.
SECONDS_PER_MILLION = {"standard": 15.6, "fast": 2.4}


@dataclass
class DemoSettings:
    out: Path
    histories: int = 4_000_000  # calc_cube histories
    dij_histories: int = 10_000  # histories per beamlet
    forward_histories: int = 500_000
    batches: int = 10
    progress: bool = True
    verbose: bool = False  # show the engine's set-up lines and run summaries
    fast: bool = False  # the engine's "fast" transport mode


def demo_phantom() -> VoxelPhantom:
    """30 x 30 x 30 cm water, 1 cm voxels across, 0.5 cm along depth; lung
    (0.26 g/cm^3) from 5 to 10 cm depth and cortical bone from 14 to 16 cm, across the whole width."""
    p = box_phantom(size=(30, 30, 30), voxel=(1.0, 1.0, 0.5))
    p.add_slab(5.0, 10.0, "LUNG", density=0.26)  # inflated lung
    p.add_slab(14.0, 16.0, "CORTICAL_BONE")
    return p


def _spectrum() -> dict[str, object]:
    from .calc import spectrum_6mv  # noqa: PLC0415

    return spectrum_6mv()


class _Bar:
    """A progress bar the calculation helper only advances: the demo fills it to
    100 % once the calculation has returned (a cube run reports the fraction
    done before each batch, so its last report is 90 % of 10 batches)."""

    def __init__(self, description: str) -> None:
        self.bar = Progress(description)

    def __call__(self, fraction: float) -> bool:
        return self.bar(fraction)


@contextmanager
def _calculation(settings: DemoSettings, description: str, stream: TextIO) -> Iterator[Any]:
    """The progress argument of one calculation, with the engine's output caught."""
    bar = _Bar(description) if settings.progress else None
    try:
        with engine_output(show=settings.verbose, stream=stream):
            yield bar if bar is not None else False
        if bar is not None:
            bar.bar.finish()
    finally:
        if bar is not None:
            bar.bar.close()


def _engine_args(settings: DemoSettings) -> dict[str, Any]:
    return {
        "verbosity": 2 if settings.verbose else 0,
        "input_items": {"transport mode": "fast"} if settings.fast else None,
    }


def run_demo(settings: DemoSettings, stream: TextIO) -> dict[str, float]:
    """Runs the demo; returns the summary figures it printed."""
    out = settings.out
    out.mkdir(parents=True, exist_ok=True)
    phantom = demo_phantom()
    spectrum = _spectrum()
    beamlets = rectangular_field(field_size=(5, 5), beamlet_size=1.0, sad=100.0, isocenter=(0.0, 0.0, 10.0))
    threads = os.environ.get("OMP_NUM_THREADS") or str(os.cpu_count() or 1)
    mode = ', input item "transport mode" = "fast"' if settings.fast else ""
    _say(
        stream,
        f"Tessul demo: 6 MV-like 10 x 10 cm field at SSD 100 cm on {phantom.shape[0]} x {phantom.shape[1]} x "
        f"{phantom.shape[2]} voxels (water, lung 5-10 cm, bone 14-16 cm), {threads} threads{mode}",
    )
    note = duration_note(settings, len(beamlets))
    if note:
        _say(stream, note)
    t0 = time.perf_counter()
    with _calculation(settings, "calc_cube", stream) as bar:
        cube = dose_cube(
            phantom,
            spectrum,
            field_size=(10, 10),
            ssd=100.0,
            n_histories=settings.histories,
            n_batches=settings.batches,
            progress=bar,
            **_engine_args(settings),
        )
    summary = _cube_summary(phantom, cube, stream)
    with _calculation(settings, "calc_dij", stream) as bar:
        d = dij(
            phantom,
            beamlets,
            spectrum,
            n_histories=settings.dij_histories,
            n_batches=4,
            rel_dose_threshold=DIJ_THRESHOLD,
            threshold_mode=DIJ_THRESHOLD_MODE,
            progress=bar,
            **_engine_args(settings),
        )
    weights = np.linspace(0.5, 1.5, len(beamlets))
    with _calculation(settings, "calc_forward", stream) as bar:
        fw = forward(
            phantom,
            beamlets,
            weights,
            spectrum,
            n_histories=settings.forward_histories,
            n_batches=settings.batches,
            progress=bar,
            **_engine_args(settings),
        )
    summary.update(_dij_summary(phantom, d, fw, weights, settings, stream))
    _write_results(out, phantom, cube, d, fw, stream)
    _say(stream, f"Total time {time.perf_counter() - t0:.1f} s")
    return summary


def duration_note(settings: DemoSettings, n_beamlets: int) -> str | None:
    """What the demo says before a long run (None for a short one): its
    history count, how long it takes on two cores, and the quick alternative."""
    total = settings.histories + n_beamlets * settings.dij_histories + settings.forward_histories
    if total <= LONG_RUN_HISTORIES:
        return None
    seconds = total / 1e6 * SECONDS_PER_MILLION["fast" if settings.fast else "standard"]
    took = f"{seconds / 60:.0f} minutes" if seconds >= 90 else f"{max(10 * round(seconds / 10), 5)} s"
    return (
        f"{total:,} histories in all: this takes about {took} on a machine of two cores "
        "(`tessul demo --quick` is a smoke test of a few seconds, with large uncertainties)."
    )


def _say(stream: TextIO, text: str) -> None:
    print(text, file=stream, flush=True)


def _cube_summary(phantom: VoxelPhantom, cube: Any, stream: TextIO) -> dict[str, float]:
    dose, unc = cube.dose, cube.uncertainty
    i, j, k = np.unravel_index(int(np.argmax(dose)), dose.shape)
    zc = phantom.centers[2]
    summary = {
        "histories": float(cube.histories),
        "seconds": cube.seconds,
        "histories_per_second": cube.histories / cube.seconds if cube.seconds > 0 else 0.0,
        "efficiency": cube.efficiency(),
        "dmax_cm": float(zc[k] - phantom.z_bounds[0]),
        "dose_max_gy_per_history": float(dose[i, j, k]),
        "uncertainty_at_dmax": float(unc[i, j, k]),
        "deposited_fraction": cube.deposited_fraction,
    }
    lines: list[tuple[str, str]] = [
        ("histories", f"{cube.histories:,}"),
        ("time", f"{cube.seconds:.1f} s ({summary['histories_per_second']:,.0f} histories/s)"),
        ("efficiency 1/(s^2 T)", f"{summary['efficiency']:.1f} per s (voxels above half the maximum)"),
        ("dmax", f"{summary['dmax_cm']:.2f} cm depth"),
        ("dose at dmax", f"{summary['dose_max_gy_per_history']:.3e} Gy per history"),
        ("uncertainty at dmax", f"{100 * summary['uncertainty_at_dmax']:.2f} % (one voxel)"),
        ("deposited fraction", f"{cube.deposited_fraction:.3f} of the incident energy"),
    ]
    _say(stream, "calc_cube (10 x 10 cm field):")
    for name, value in lines:
        _say(stream, f"  {name:<21}{value}")
    return summary


def _dij_summary(
    phantom: VoxelPhantom, d: Any, fw: Any, weights: Any, settings: DemoSettings, stream: TextIO
) -> dict[str, float]:
    n = d.matrix.shape[1]
    # The forward dose of weighted beamlets is the matrix (dose per particle of
    # each beamlet) times the weights.  Compared as integral dose (summed over
    # every voxel): a ratio over voxels picked by one run's own high values
    # would be biased low by that run's noise.
    from_dij = phantom.cube(d.matrix @ weights)
    total = float(np.sum(fw.dose))
    ratio = float(np.sum(from_dij)) / total if total > 0 else float("nan")
    _say(stream, f"calc_dij ({n} beamlets of 1 x 1 cm, {settings.dij_histories:,} histories each):")
    _say(
        stream,
        f"  matrix               {d.matrix.shape[0]:,} x {n} with {d.matrix.nnz:,} entries, "
        f"{d.seconds:.1f} s ({d.seconds / max(n, 1):.2f} s per beamlet)",
    )
    # Said from the run's own record, so that the line cannot drift from what was done.
    threshold = float(d.settings["options"]["rel_dose_threshold"])
    _say(stream, f"  {'thinning':<21}{_thinning_text(threshold, str(d.settings['threshold_mode']))}")
    _say(stream, f"calc_forward (same beamlets, weights 0.5 to 1.5, {fw.histories:,} histories): {fw.seconds:.1f} s")
    _say(stream, f"  matrix x weights / forward dose, integral dose: {ratio:.3f}")
    return {
        "dij_beamlets": float(d.columns),
        "dij_nonzeros": float(d.matrix.nnz),
        "dij_seconds": d.seconds,
        "forward_seconds": fw.seconds,
        "dij_over_forward": ratio,
    }


def _thinning_text(threshold: float, mode: str) -> str:
    """What the dij helper did with the small entries, in one line."""
    t = f"{100 * threshold:g} %"
    if threshold <= 0:
        return "none: every entry the engine scored is kept"
    if mode == "roulette":
        return f"unbiased Russian roulette at {t} of each beamlet's maximum t (d <= t kept as t with probability d/t)"
    return f"the engine's cut at {t} of each beamlet's maximum: entries at or below it are dropped"


def _write_results(out: Path, phantom: VoxelPhantom, cube: Any, d: Any, fw: Any, stream: TextIO) -> None:
    np.savez_compressed(
        out / "tessul_demo.npz",
        dose=cube.dose,
        uncertainty=cube.uncertainty,
        x_bounds=phantom.x_bounds,
        y_bounds=phantom.y_bounds,
        z_bounds=phantom.z_bounds,
        material=phantom.material,
        forward_dose=fw.dose,
        forward_uncertainty=fw.uncertainty,
        dij_data=d.matrix.data,
        dij_indices=d.matrix.indices,
        dij_indptr=d.matrix.indptr,
    )
    figure = out / "tessul_demo.png"
    from .plotting import summary_figure  # noqa: PLC0415

    summary_figure(
        phantom,
        cube.dose,
        cube.uncertainty,
        str(figure),
        profile_depth=PROFILE_DEPTH,
        title="Tessul demo: 6 MV-like 10 x 10 cm field, water with lung (5-10 cm) and bone (14-16 cm)",
        half_width=AVERAGE_HALF_WIDTH,
        depth_half_width=PROFILE_DEPTH_HALF_WIDTH,
    )
    _say(stream, f"Wrote {figure} and {out / 'tessul_demo.npz'}")
