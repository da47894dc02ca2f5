"""The demo: a 6 MV-like field on a water phantom with a lung and a bone slab.

It runs the three voxel calculations a planning system uses (a broad field
with ``calc_cube``, a dose influence matrix with ``calc_dij`` and the forward
dose of the same beamlets with ``calc_forward``), prints a short summary and
writes a figure and the arrays into an output folder.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO

import numpy as np

from .beams import rectangular_field
from .calc import dij, dose_cube, forward
from .phantom import VoxelPhantom, box_phantom


@dataclass
class DemoSettings:
    out: Path
    histories: int = 4_000_000  # calc_cube histories
    dij_histories: int = 10_000  # histories per beamlet
    forward_histories: int = 500_000
    batches: int = 10
    progress: bool = True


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


def run_demo(settings: DemoSettings, stream: TextIO) -> dict[str, float]:
    """Runs the demo; returns the summary figures it printed."""
    out = settings.out
    out.mkdir(parents=True, exist_ok=True)
    phantom = demo_phantom()
    spectrum = _spectrum()
    threads = os.environ.get("OMP_NUM_THREADS") or str(os.cpu_count() or 1)
    print(
        f"Tessul demo: 6 MV-like 10 x 10 cm field at SSD 100 cm on {phantom.shape[0]} x {phantom.shape[1]} x "
        f"{phantom.shape[2]} voxels (water, lung 5-10 cm, bone 14-16 cm), {threads} threads",
        file=stream,
    )
    t0 = time.perf_counter()
    cube = dose_cube(
        phantom,
        spectrum,
        field_size=(10, 10),
        ssd=100.0,
        n_histories=settings.histories,
        n_batches=settings.batches,
        progress=settings.progress,
    )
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
    print("calc_cube (10 x 10 cm field):", file=stream)
    print(f"  histories            {cube.histories:,}", file=stream)
    print(
        f"  time                 {cube.seconds:.1f} s ({summary['histories_per_second']:,.0f} histories/s)", file=stream
    )
    print(f"  efficiency 1/(s^2 T) {summary['efficiency']:.1f} per s (voxels above half the maximum)", file=stream)
    print(f"  dmax                 {summary['dmax_cm']:.2f} cm depth", file=stream)
    print(f"  dose at dmax         {summary['dose_max_gy_per_history']:.3e} Gy per history", file=stream)
    print(f"  uncertainty at dmax  {100 * summary['uncertainty_at_dmax']:.2f} %", file=stream)
    print(f"  deposited fraction   {cube.deposited_fraction:.3f} of the incident energy", file=stream)

    beamlets = rectangular_field(field_size=(5, 5), beamlet_size=1.0, sad=100.0, isocenter=(0.0, 0.0, 10.0))
    d = dij(
        phantom,
        beamlets,
        spectrum,
        n_histories=settings.dij_histories,
        n_batches=4,
        rel_dose_threshold=0.01,
        progress=settings.progress,
    )
    weights = np.linspace(0.5, 1.5, len(beamlets))
    fw = forward(
        phantom,
        beamlets,
        weights,
        spectrum,
        n_histories=settings.forward_histories,
        n_batches=settings.batches,
        progress=settings.progress,
    )
    # The forward dose of weighted beamlets is the matrix (dose per particle of
    # each beamlet) times the weights; compare where both are well defined.
    from_dij = phantom.cube(d.matrix @ weights)
    mask = fw.dose > 0.5 * fw.dose.max()
    ratio = float(np.mean(from_dij[mask]) / np.mean(fw.dose[mask])) if np.any(mask) else float("nan")
    summary.update(
        {
            "dij_beamlets": float(d.columns),
            "dij_nonzeros": float(d.matrix.nnz),
            "dij_seconds": d.seconds,
            "forward_seconds": fw.seconds,
            "dij_over_forward": ratio,
        }
    )
    print(f"calc_dij ({len(beamlets)} beamlets of 1 x 1 cm, {settings.dij_histories:,} histories each):", file=stream)
    print(
        f"  matrix               {d.matrix.shape[0]:,} x {d.matrix.shape[1]} with {d.matrix.nnz:,} entries, "
        f"{d.seconds:.1f} s ({d.seconds / max(len(beamlets), 1):.2f} s per beamlet)",
        file=stream,
    )
    print(
        f"calc_forward (same beamlets, weights 0.5 to 1.5, {fw.histories:,} histories): {fw.seconds:.1f} s", file=stream
    )
    print(f"  matrix x weights / forward dose, high-dose voxels: {ratio:.3f}", file=stream)

    np.savez_compressed(
        out / "tessul_demo.npz",
        dose=dose,
        uncertainty=unc,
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
    try:
        from .plotting import summary_figure  # noqa: PLC0415

        summary_figure(
            phantom,
            dose,
            unc,
            str(figure),
            profile_depth=10.0,
            title="Tessul demo: 6 MV-like 10 x 10 cm field, water with lung (5-10 cm) and bone (14-16 cm)",
        )
        print(f"Wrote {figure} and {out / 'tessul_demo.npz'}", file=stream)
    except ImportError:
        print(f"Wrote {out / 'tessul_demo.npz'} (install matplotlib for the figure)", file=stream)
    print(f"Total time {time.perf_counter() - t0:.1f} s", file=stream)
    return summary
