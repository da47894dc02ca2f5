"""Measured energy deposition of 1 MeV electrons in aluminium, graphite and iron (Lockwood et
al. 1980, calorimetry) against the engine: a pencil on a wide cylinder (radius 20 cm, the
broad-beam depth profile by reciprocity), slabs of 0.02 r0 (0.002 r0 over the first 0.02 r0),
energy per slab over its areal density.  Writes lockwood.json and lockwood.png.

    PYTHONPATH=build:python python3 docs/validation/lockwood.py [n_histories] [--out DIR | --refresh]
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

from tessul.calc import mono, radial
from tessul.data.media import MediumSpec, default_medium
from tessul.data.pegs import write_pegs_file

HERE = Path(__file__).resolve().parent
REFERENCE_NAME = "electron-energy-deposition-lockwood-1980.json"
RADIUS = 20.0  # cm: wide enough to hold the whole lateral spread (the ranges are below 0.6 g/cm^2)
SLAB = 0.02  # slab thickness in units of r0
# Over the first 0.02 r0 the profile of a dense medium rises steeply (zirconium: by half), so
# one slab there would report its mean for a point measured near the surface: thinner slabs.
SURFACE_SLAB = 0.002
ECUT = 0.531  # total energy (20 keV kinetic): far below the 1 MeV of the beam, near the data's lowest cut

# Media of the three cases.  Aluminium is a default medium.  Graphite: I = 78 eV (ICRU Report
# 37), density 1.7 g/cm^3 (the report gives no density; per areal density the profile depends on it
# only through the density effect); iron: I = 286 eV (ICRU Report 37); their density-effect
# parameters come from the general Sternheimer-Peierls prescription of the generator.
MEDIA = {
    "ALUMINUM": default_medium("ALUMINUM"),
    "GRAPHITE": MediumSpec("GRAPHITE", 1.7, (("C", 1.0),), i_value=78.0),
    "IRON": MediumSpec("IRON", 7.874, (("Fe", 1.0),), i_value=286.0),
}
CASES = {"aluminium": "ALUMINUM", "carbon": "GRAPHITE", "iron": "IRON"}


def reference_file() -> Path | None:
    """The published data file: $TESSUL_REFERENCE_DIR, else the copy kept beside this script
    (reference/, the measured values with their source named in the file), else shared/reference/
    beside an enclosing folder of the repository."""
    env = os.environ.get("TESSUL_REFERENCE_DIR")
    places = [Path(env)] if env else [HERE / "reference"] + [p / "shared" / "reference" for p in HERE.parents]
    for place in places:
        if (place / REFERENCE_NAME).is_file():
            return place / REFERENCE_NAME
    return None


def reference_cases() -> list[dict]:
    path = reference_file()
    if path is None:
        raise FileNotFoundError(f"{REFERENCE_NAME} not found (set TESSUL_REFERENCE_DIR)")
    return json.loads(path.read_text())["cases"]


def data_folder(path: str | Path) -> str:
    """The default data with a medium file holding the three media of the benchmark."""
    import tessul  # noqa: PLC0415

    path = Path(path)
    path.mkdir(parents=True, exist_ok=True)
    default = Path(tessul.default_input_items()["data folder"])
    for f in default.iterdir():
        if f.name != "tessul.pegs4dat" and not (path / f.name).exists():
            (path / f.name).symlink_to(f)
    if not (path / "tessul.pegs4dat").exists():
        write_pegs_file(str(path / "tessul.pegs4dat"), list(MEDIA.values()))
    return str(path) + os.sep


def slab_edges() -> np.ndarray:
    """Slab edges in r0: SURFACE_SLAB over the first SLAB, SLAB beyond, down to 1.1 r0."""
    return np.round(np.r_[np.arange(0.0, SLAB, SURFACE_SLAB), np.arange(SLAB, 1.1 + SLAB / 2, SLAB)], 9)


def deposition(
    case: dict,
    folder: str,
    n: int,
    seeds: str = "33 97",
    transport_mode: str = "standard",
    edges: np.ndarray | None = None,
    medium: MediumSpec | None = None,
) -> dict[str, np.ndarray]:
    """Energy deposition (MeV cm^2/g per incident electron) in slabs of 0.02 r0 down to 1.1 r0, the
    first of them cut into slabs of 0.002 r0 (or between the given slab edges, in r0), with its
    standard error per slab, in the given charged-particle transport mode; the medium is the
    case's unless one is given."""
    import tessul  # noqa: PLC0415

    medium = medium or MEDIA[CASES[case["material"].split()[0]]]
    r0 = case["r0_g_cm2"]
    edges = slab_edges() if edges is None else np.asarray(edges, dtype=float)
    zb = edges * r0 / medium.density
    items = tessul.default_input_items()
    items.update(
        {"data folder": folder, "pegs file": folder + "tessul.pegs4dat", "global ecut": str(ECUT), "rng seeds": seeds}
    )
    source = {
        "kind": 0,
        "ssd": 0.0,
        "field_radius": 0.0,
        "spot_sigma": 0.0,
        "divergence_sigma": 0.0,
        "correlation": 0.0,
    }
    res = radial(
        [0.0, RADIUS],
        zb,
        source,
        mono(case["energy_MeV"]),
        material=medium.name,
        density=medium.density,
        n_histories=n,
        n_batches=10,
        charge=-1,
        output_dose=False,
        input_items=items,
        transport_mode=transport_mode,
    )
    areal = np.diff(zb) * medium.density
    dep = res.dose[0] / areal
    return {
        "x": 0.5 * (edges[1:] + edges[:-1]),
        "width": np.diff(edges),
        "dep": dep,
        "err": dep * res.uncertainty[0],
        "seconds": res.seconds,
    }


def half_max_depth(x: np.ndarray, y: np.ndarray) -> float:
    """Depth (in r0) where the profile falls through half its maximum beyond the maximum."""
    k = int(np.argmax(y))
    j = k + int(np.nonzero(y[k:] < 0.5 * y[k])[0][0])
    return float(np.interp(0.5 * y[k], [y[j], y[j - 1]], [x[j], x[j - 1]]))


def measured_energy_fraction(case: dict) -> float:
    """Energy deposited per incident energy from the measured points: trapezoids, the first
    value held to the surface and the fall-off continued straight to zero."""
    x, y = np.array(case["depth_fraction"]), np.array(case["energy_deposition"])
    end = x[-1] + y[-1] * (x[-1] - x[-2]) / (y[-2] - y[-1])
    xx, yy = np.concatenate([[0.0], x, [end]]), np.concatenate([[y[0]], y, [0.0]])
    return float(np.trapezoid(yy, xx) * case["r0_g_cm2"] / case["energy_MeV"])


def compare(case: dict, run: dict[str, np.ndarray]) -> dict[str, object]:
    """The engine at the measured depths (linear interpolation between slab centres; the first
    point, closer to the surface than the first slab centre, takes the first slab), the ratio
    engine / measured at each depth and the shape agreement: the rms of the differences after
    scaling the engine to the measured mean, in combined standard deviations (measurement
    uncertainty and the run's noise)."""
    xm = np.array(case["depth_fraction"])
    ym = np.array(case["energy_deposition"])
    ye = np.interp(xm, run["x"], run["dep"])
    se = np.interp(xm, run["x"], run["err"])
    ratio = ye / ym
    scale = float(np.sum(ye * ym) / np.sum(ye * ye))
    sigma = np.hypot(case["relative_uncertainty"] * ym, scale * se)
    shape_rms = float(np.sqrt(np.mean(((scale * ye - ym) / sigma) ** 2)))
    k_e, k_m = int(np.argmax(run["dep"])), int(np.argmax(ym))
    return {
        "depth_fraction": xm.tolist(),
        "measured": ym.tolist(),
        "engine": ye.tolist(),
        "engine_se": se.tolist(),
        "ratio": ratio.tolist(),
        "mean_ratio": float(ratio.mean()),
        "shape_rms_sd": shape_rms,
        "peak_depth_engine": float(run["x"][k_e]),
        "peak_depth_measured": float(xm[k_m]),
        "half_max_depth_engine": half_max_depth(run["x"], run["dep"]),
        "half_max_depth_measured": half_max_depth(xm, ym),
        "energy_fraction_engine": float(np.sum(run["dep"] * run["width"]) * case["r0_g_cm2"] / case["energy_MeV"]),
        "energy_fraction_measured": measured_energy_fraction(case),
    }


def main() -> None:
    import matplotlib  # noqa: PLC0415

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # noqa: PLC0415
    from vcommon import output_folder, save_json  # noqa: PLC0415

    target = output_folder()
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 150_000
    folder = data_folder(tempfile.mkdtemp() + "/lockwood")
    out = {}
    fig, (ax, axr) = plt.subplots(2, 1, figsize=(6.4, 6.4), sharex=True, height_ratios=(2, 1))
    for case in reference_cases():
        run = deposition(case, folder, n)
        c = compare(case, run)
        c.update(n=n, seconds=run["seconds"])
        name = f"{case['material'].split()[0]} {case['energy_MeV']:g} MeV"
        out[name] = c
        print(name, {k: round(v, 3) for k, v in c.items() if isinstance(v, float)}, flush=True)
        line = ax.plot(run["x"], run["dep"], lw=1.0, label=f"{name}: engine")[0]
        ax.errorbar(
            c["depth_fraction"],
            c["measured"],
            yerr=case["relative_uncertainty"] * np.array(c["measured"]),
            fmt="o",
            ms=3,
            mfc="none",
            color=line.get_color(),
            label=f"{name}: measured",
        )
        axr.plot(c["depth_fraction"], c["ratio"], ".-", ms=4, lw=0.8, color=line.get_color())
    ax.set(ylabel="MeV cm$^2$/g per electron", title="Energy deposition of normally incident electrons")
    ax.legend(fontsize=7)
    ax.grid(alpha=0.3)
    axr.axhline(1.0, color="k", lw=0.6)
    axr.set(xlabel="depth / r0", ylabel="engine / measured", ylim=(0.7, 1.3))
    axr.grid(alpha=0.3)
    fig.text(0.01, 0.005, "measured: Lockwood et al., Sandia report SAND79-0414 (1980)", fontsize=6)
    fig.tight_layout(rect=(0, 0.02, 1, 1))
    fig.savefig(target / "lockwood.png", dpi=120)
    save_json(target, "lockwood.json", out)


if __name__ == "__main__":
    main()
