"""The sample plan recalculated on its STAND-IN CT and compared with the planning system's dose.

Writes sample_plan.json (the figures of docs/recalc.md) and sample_plan.png (an axial
slice through the isocentre: the planning system's dose, ours, their difference, and the
dose-volume histograms of both).  The CT is a stand-in built from the structure set
(tessul.sampleplan): the figures check the delivery, the beam model and the calibration,
not the patient's anatomy.

    PYTHONPATH=build:python OMP_NUM_THREADS=2 python docs/validation/sample_plan.py [--histories N]
"""

import argparse
import dataclasses
import sys
import time
from pathlib import Path

import numpy as np

from tessul.machine import calibrated_machine, load_machine
from tessul.plan import dvh
from tessul.recalc import compare_doses, recalculate_plan, report
from tessul.sampleplan import build_standin_ct, fetch_sample_plan

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from vcommon import output_folder, save_json  # noqa: E402

STRUCTURES = ["BODY", "Tumor Bed", "Tumor Bed Block", "Breast", "Lt Lung", "Heart"]


def fast_machine(histories: int):
    """The default machine calibrated in the fast mode (the mode of the recalculation)."""
    return calibrated_machine(load_machine(), "fast", histories)


def run(grid, histories: int, machine) -> dict:
    """The recalculation in dose to water and the same run's dose to medium, each compared."""
    data = fetch_sample_plan()
    ct = build_standin_ct(data)
    t = time.perf_counter()
    r = recalculate_plan(
        ct,
        data / "rtplan.dcm",
        structures=data / "rtss.dcm",
        compare=data / "rtdose.dcm",
        machine=machine,
        transport_mode="fast",
        dose_to="water",
        n_histories=histories,
        grid=grid,
        structure_names=STRUCTURES,
        seeds=(1, 2),
        progress=False,
    )
    wall = time.perf_counter() - t
    print(report(r), file=sys.stderr)
    medium = dataclasses.replace(r, dose=r.dose_to_medium, dose_kind="medium")
    compare_doses(medium, data / "rtdose.dcm")
    print(report(medium), file=sys.stderr)
    out = {"grid": r.grid_note, "histories": r.histories, "seconds_transport": round(r.seconds, 1)}
    out["seconds_wall"] = round(wall, 1)
    out["dose_to_water"] = _figures(r)
    out["dose_to_medium"] = _figures(medium)
    return {"result": r, "figures": out}


def _figures(r) -> dict:
    c = r.comparison
    top = c.max_theirs
    return {
        "isocentre_gy": [round(c.isocenter_ours, 3), round(c.isocenter_theirs, 3)],
        "isocentre_difference_percent": round(c.isocenter_difference, 2),
        "isocentre_difference_percent_of_max": round(100 * (c.isocenter_ours - c.isocenter_theirs) / top, 2),
        "isocentre_gamma_3_3": round(c.isocenter_gamma, 2),
        "gamma_pass_percent": {f"{g.dose_percent:g}%/{g.dta_mm:g}mm": round(g.pass_rate, 2) for g in c.gammas},
        "gamma_points": c.gammas[0].evaluated_points,
        "structures": {
            row.name: {"cc": round(row.volume_cc, 1), "ours": _round(row.ours), "planning": _round(row.theirs)}
            for row in r.table
        },
    }


def _round(d):
    return None if d is None else {k: round(v, 3) for k, v in d.items()}


def figure(r, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    p = r.phantom
    cx, cy, cz = p.centers
    k = int(np.argmin(np.abs(cz - r.isocenter_cm[2])))
    top = float(r.compared.max())
    ext = [cx[0] * 10, cx[-1] * 10, cy[-1] * 10, cy[0] * 10]
    body = r.structures.get("BODY")
    sl = np.s_[:, :, k]
    fig, ax = plt.subplots(1, 4, figsize=(19, 4.6))
    for a, cube, title in (
        (ax[0], r.compared, "planning system (Gy)"),
        (ax[1], r.dose, "Tessul, fast mode, dose to water (Gy)"),
    ):
        im = a.imshow(cube[sl].T, extent=ext, cmap="jet", vmin=0, vmax=top)
        fig.colorbar(im, ax=a, fraction=0.046)
        a.set_title(title)
    diff = 100 * (r.dose - r.compared) / top
    if body is not None:
        diff = np.where(body, diff, np.nan)
    im = ax[2].imshow(diff[sl].T, extent=ext, cmap="RdBu_r", vmin=-10, vmax=10)
    fig.colorbar(im, ax=ax[2], fraction=0.046)
    ax[2].set_title("Tessul - planning, % of the maximum")
    for a in ax[:3]:
        a.set_xlim(-50, 200)
        a.set_ylim(-150, -420)
        a.set_xlabel("x (mm)")
        a.set_ylabel("y (mm)")
        a.plot(10 * r.isocenter_cm[0], 10 * r.isocenter_cm[1], "k+", ms=12)
    levels = np.linspace(0, 1.1 * top, 300)
    for (name, mask), colour in zip(r.structures.items(), plt.cm.tab10.colors, strict=False):
        if name == "BODY" or not mask.any():
            continue
        ax[3].plot(*dvh(r.dose, mask, p, levels), color=colour, label=name)
        ax[3].plot(*dvh(r.compared, mask, p, levels), color=colour, ls="--")
    ax[3].set_xlabel("dose (Gy)")
    ax[3].set_ylabel("volume (%)")
    ax[3].set_title("DVH: Tessul (solid), planning (dashed)")
    ax[3].legend(fontsize=8)
    fig.suptitle(f"Sample plan on its STAND-IN CT, axial slice z = {10 * cz[k]:.1f} mm through the isocentre (+)")
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main() -> None:
    out_dir = output_folder()
    ap = argparse.ArgumentParser(epilog="--out DIR or --refresh: where the figures go (default ./validation-out)")
    ap.add_argument("--histories", type=int, default=20_000_000)
    ap.add_argument("--calibration-histories", type=int, default=5_000_000)
    args = ap.parse_args()
    machine = fast_machine(args.calibration_histories)
    out = {"machine_fast_fluence_per_mu": {f"{e:g}": b.fluence_per_mu for e, b in machine.beams.items()}}
    coarse = run((0.5, 0.5, 0.6), 3_000_000, machine)
    out["coarse_grid_as_in_the_test"] = coarse["figures"]
    fine = run("compare", args.histories, machine)
    out["planning_grid"] = fine["figures"]
    save_json(out_dir, "sample_plan.json", out)
    figure(fine["result"], out_dir / "sample_plan.png")


if __name__ == "__main__":
    main()
