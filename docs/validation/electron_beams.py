"""Electron depth dose of monoenergetic broad parallel beams on water (3 to 20 MeV), standard and
fast transport: dmax, R50 and Rp against the published references, R50 against both forms that
Rogers and Bielajew (1986) give (their fitted range-energy relation and their tabulated computed
values).  Writes electron_pdd.png and electron_beams.json.

    PYTHONPATH=build:python python3 docs/validation/electron_beams.py [n_histories] [--out DIR | --refresh]
"""

from __future__ import annotations

import sys

import numpy as np
import vcommon as vc

ENERGIES = (3.0, 5.0, 6.0, 8.0, 10.0, 20.0)
MODES = ("standard", "fast")


def slab_width(e0: float) -> float:
    """Slabs of about 2 % of the range: the fall-off is read between slab centres."""
    return 0.025 if e0 < 4 else 0.05 if e0 < 7 else 0.1


def broad_beam(e0: float, n: int, mode: str = "standard", seeds: str = "33 97") -> tuple[np.ndarray, np.ndarray]:
    """Depth dose of an infinitely broad parallel beam of e0 MeV electrons on water."""
    return vc.slab_depth_dose(e0, n, depth=0.6 * e0, dz=slab_width(e0), **{"transport mode": mode, "rng seeds": seeds})


def main() -> None:
    import matplotlib  # noqa: PLC0415

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # noqa: PLC0415

    out = vc.output_folder()
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 40_000
    results: dict[str, dict] = {}
    fig, ax = plt.subplots(figsize=(6.4, 4.2))
    for e0 in ENERGIES:
        row: dict[str, object] = {"reference_R50": vc.r50_reference(e0), "reference_Rp": vc.rp_reference(e0), "n": n}
        if e0 in vc.R50_TABULATED:
            row["tabulated_R50"] = vc.R50_TABULATED[e0]
        for mode in MODES:
            z, d = broad_beam(e0, n, mode)
            f = vc.electron_figures(z, d)
            row[mode] = f
            print(e0, mode, {k: round(v, 4) for k, v in f.items()}, flush=True)
            if mode == "standard":
                label = f"{e0:g} MeV: R50 {f['R50']:.2f} cm, Rp {f['Rp']:.2f} cm"
                c = ax.plot(z, 100 * d / d.max(), lw=1.0, label=label)[0].get_color()
                ax.plot([row["reference_R50"]], [50.0], "o", mfc="none", color=c)
                if e0 in vc.R50_TABULATED:
                    ax.plot([vc.R50_TABULATED[e0]], [50.0], "x", color=c)
                ax.plot([row["reference_Rp"]], [0.0], "v", mfc="none", color=c)
        results[f"{e0:g} MeV"] = row
    ax.set(xlabel="depth (cm)", ylabel="dose (% of maximum)", title="Monoenergetic broad electron beams in water")
    ax.legend(fontsize=6, title="engine (lines); R50: o fitted, x tabulated; v Rp", title_fontsize=6)
    ax.grid(alpha=0.3)
    fig.text(
        0.01, 0.01, "R50 o: " + vc.R50_SOURCE + "\nR50 x: " + vc.R50_TABLE_SOURCE + "\nRp: " + vc.RP_SOURCE, fontsize=5
    )
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    fig.savefig(out / "electron_pdd.png", dpi=120)
    vc.save_json(out, "electron_beams.json", results)


if __name__ == "__main__":
    main()
