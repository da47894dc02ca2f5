"""Commissioning and validation of the default machine (tessul.machine, python/tessul/data/machines):
the 10 MV spectrum fitted to the published 10 MV depth dose, the focal spot and extra-focal
source against the penumbra and the output factors, and the Gy per MU calibration.

Every run is in the fast transport mode with photon splitting ("nsplit" 10), which agrees with the
standard mode within the noise (docs/validation.md, fast transport).  Stages, in order; each
stores its results in beam_model.json:

    PYTHONPATH=build:python python3 docs/validation/beam_model.py basis [n_per_bin]   # 10 MV bins
    PYTHONPATH=build:python python3 docs/validation/beam_model.py fit                # no transport
    PYTHONPATH=build:python python3 docs/validation/beam_model.py spectrum T0        # writes the file
    PYTHONPATH=build:python python3 docs/validation/beam_model.py pdd [n]            # 10 MV depth dose
    PYTHONPATH=build:python python3 docs/validation/beam_model.py fields E [n]       # E = 6 or 10
    PYTHONPATH=build:python python3 docs/validation/beam_model.py calibrate E [n]    # updates the machine
    PYTHONPATH=build:python python3 docs/validation/beam_model.py figure

``basis`` and ``fit`` repeat the 6 MV commissioning (linac_6mv.py) on the 10 MV bin grid: every
bin is run once, and the depth dose of any electron energy is the superposition of the bin curves
with the probabilities the engine's sampling table gives the bins.  ``pdd`` runs the shipped
10 MV spectrum itself.  ``fields`` runs the machine's beam model: a 10 x 10 cm field at SSD
100 cm (penumbra at 10 cm depth and depth dose) and 5, 10 and 20 cm square fields at the
isocentre, 10 cm deep at SSD 90 cm (output factors per MU, relative to 10 x 10 cm).
"""

from __future__ import annotations

import json
import sys
import time

import numpy as np
from vcommon import HERE, items, level_crossing, load_results, output_folder, photon_figures, save_json

from tessul.calc import dose_cube, histogram
from tessul.data.linac_spectrum import E_MIN, mean_energy, on_axis_spectrum, table_weights
from tessul.linac import EDGES_10MV, FILTER_CM_10MV, spectrum_10mv, write_10mv_spectrum
from tessul.machine import MACHINE_FOLDER, load_machine, seen_area
from tessul.phantom import VoxelPhantom

OUT = HERE  # the folder of beam_model.json and .png: set from the command line
MODE = "fast"
SPLIT = {"nsplit": 10}
# BJR Supplement 25 (1996), 10 MV, 10 cm x 10 cm at SSD 100 cm: PDD(10) about 73 %, dmax about
# 2.3-2.5 cm (the compilation spans several units; we fit to 73.0 % and check dmax against 2.4 cm).
BJR25_10MV = {"PDD10": 73.0, "dmax": 2.4, "dmax_range": (2.3, 2.5)}
BJR25_SOURCE = "BJR Supplement 25 (1996), central-axis depth-dose data, 10 MV, 10 cm x 10 cm, SSD 100 cm"
# Typical clinical figures (6 MV) the model is set against: 80-20 % penumbra of a 10 cm x 10 cm
# field at 10 cm depth 6-7 mm (clinical 6-8 mm); the in-air output ratio Sc about 0.97 at 5 x 5
# and 1.03 at 20 x 20 cm (as tabulated for many linacs by AAPM TG-74, Zhu et al., Med. Phys. 36
# (2009) 5261); total output factors at depth about 0.92-0.94 at 5 x 5 and 1.05-1.08 at 20 x 20.
TARGETS = {
    "penumbra_mm": (6.0, 7.0),
    "Sc": {"5": 0.97, "20": 1.03},
    "output_factor": {"5": (0.92, 0.94), "20": (1.05, 1.08)},
}
T0_SCAN = np.arange(9.0, 12.001, 0.05)


def load() -> dict:
    return load_results(OUT, "beam_model.json")


def save(data: dict) -> None:
    save_json(OUT, "beam_model.json", data)


def _round(a) -> list:
    return [float(f"{v:.6g}") for v in np.asarray(a, dtype=float).ravel()]


def _phantom(xb: np.ndarray, yb: np.ndarray, zb: np.ndarray) -> VoxelPhantom:
    shape = (len(xb) - 1, len(yb) - 1, len(zb) - 1)
    return VoxelPhantom(np.ones(shape, order="F"), np.ones(shape, dtype=np.int32, order="F"), xb, yb, zb, ["WATER"])


def pdd_phantom() -> VoxelPhantom:
    """40 x 40 x 30 cm of water: x in 0.2 cm bins over the central 16 cm (profiles), a 2 cm bin on
    the axis in y, z in 0.2 cm bins to 5 cm and 0.5 cm bins beyond."""
    xb = np.concatenate([[-20.0, -12.0], np.arange(-8.0, 8.001, 0.2), [12.0, 20.0]])
    yb = np.array([-20.0, -4.0, -1.0, 1.0, 4.0, 20.0])
    zb = np.concatenate([np.arange(0.0, 4.99, 0.2), np.arange(5.25, 29.8, 0.5), [30.0]])
    return _phantom(xb, yb, zb)


def output_phantom() -> VoxelPhantom:
    """40 x 40 x 30 cm of water, front face at SSD 90 cm: a 2 x 2 x 2 cm voxel on the axis at
    10 cm depth (the isocentre; the dose of a 5 x 5 cm field falls by well under 1 % over it),
    coarse elsewhere."""
    xb = np.array([-20.0, -12.0, -6.0, -1.0, 1.0, 6.0, 12.0, 20.0])
    zb = np.array([-10.0, -1.0, 1.0, 20.0])
    return _phantom(xb, xb.copy(), zb)


def axis_profile(ph: VoxelPhantom, dose: np.ndarray, unc: np.ndarray, half_width: float = 1.0):
    xc, yc, zc = ph.centers
    jy = int(np.argmin(np.abs(yc)))
    ix = np.abs(xc) < half_width
    pdd = dose[ix, jy, :].mean(axis=0)
    err = np.sqrt(((dose[ix, jy, :] * unc[ix, jy, :]) ** 2).sum(axis=0)) / ix.sum()
    k10 = int(np.argmin(np.abs(zc - 10.0)))
    return {"z": zc, "pdd": pdd, "pdd_unc": err, "x": xc, "profile": dose[:, jy, k10]}


def penumbra(x: np.ndarray, profile: np.ndarray) -> float:
    """80-20 % width (cm, mean of both edges) of a profile normalised on the central 2 cm."""
    p = profile / profile[np.abs(x) < 1.0].mean()
    i0 = int(np.argmin(np.abs(x)))
    return float(np.mean([abs(level_crossing(x, p, 0.2, i0, s) - level_crossing(x, p, 0.8, i0, s)) for s in (-1, 1)]))


def cube_run(spectrum, n: int, seeds: str) -> dict:
    ph = pdd_phantom()
    res = dose_cube(
        ph,
        spectrum,
        (10.0, 10.0),
        100.0,
        n_histories=n,
        n_batches=10,
        transport_mode=MODE,
        input_items=items(**SPLIT, **{"rng seeds": seeds}),
    )
    return axis_profile(ph, res.dose, res.uncertainty) | {"seconds": res.seconds}


def basis(n: int) -> None:
    lows = np.concatenate([[E_MIN], EDGES_10MV[:-1]])
    bins = []
    for i, (lo, hi) in enumerate(zip(lows, EDGES_10MV, strict=True)):
        r = cube_run(histogram([hi], [1.0], e_min=lo), n, f"{311 + i} 5")
        bins.append({k: _round(v) for k, v in r.items() if k != "seconds"} | {"seconds": r["seconds"]})
        print(f"bin {lo:.2f}-{hi:.2f} MeV: {r['seconds']:.0f} s", flush=True)
    data = load()
    data["basis10"] = {"n_per_bin": n, "mode": MODE, "nsplit": SPLIT["nsplit"], "bins": bins}
    save(data)


def superpose(bins: list[dict], counts: np.ndarray) -> dict[str, np.ndarray]:
    w = table_weights(np.concatenate([counts, np.zeros(len(bins) - len(counts))]))
    out = {key: sum(wi * np.array(b[key]) for wi, b in zip(w, bins, strict=True)) for key in ("pdd", "profile")}
    out["z"], out["x"] = np.array(bins[0]["z"]), np.array(bins[0]["x"])
    return out


def figures(r: dict) -> dict[str, float]:
    f = photon_figures(np.asarray(r["z"]), np.asarray(r["pdd"]), np.asarray(r["x"]), np.asarray(r["profile"]))
    f["penumbra"] = penumbra(np.asarray(r["x"]), np.asarray(r["profile"]))
    return f


def fit() -> None:
    data = load()
    bins = data["basis10"]["bins"]
    rows = []
    for t0 in T0_SCAN:
        counts = on_axis_spectrum(float(t0), FILTER_CM_10MV, edges=EDGES_10MV)
        rows.append(
            {"T0": float(t0), "mean_energy": mean_energy(counts, EDGES_10MV), **figures(superpose(bins, counts))}
        )
    pdd10 = np.array([r["PDD10"] for r in rows])
    slope, icpt = np.polyfit(T0_SCAN, pdd10, 1)
    t_fit = float((BJR25_10MV["PDD10"] - icpt) / slope)
    data["fit10"] = {"scan": rows, "slope_per_MeV": float(slope), "intercept": float(icpt), "fitted_T0": t_fit}
    print(f"PDD(10) = {icpt:.2f} + {slope:.3f} T0, fitted T0 = {t_fit:.3f} MeV")
    save(data)


def pdd(n: int) -> None:
    data = load()
    r = cube_run(spectrum_10mv(), n, "33 97")
    f = figures(r) | {"n": n, "seconds": r["seconds"], "reference": BJR25_10MV, "source": BJR25_SOURCE}
    data["pdd10"] = f
    data["pdd10_curves"] = {k: _round(r[k]) for k in ("z", "pdd", "pdd_unc", "x", "profile")}
    print({k: v for k, v in f.items() if isinstance(v, float)})
    save(data)


def model_run(model, ph: VoxelPhantom, ssd: float, field: float, n: int, seeds: tuple[int, int]):
    """Dose per unit fluence (one photon per cm^2 at 100 cm) of a square field of ``field`` cm at
    100 cm from the source, the phantom's front face at ``ssd``."""
    from tessul.beams import rectangular_field  # noqa: PLC0415

    front = float(ph.z_bounds[0])
    beam = rectangular_field(field, field, sad=100.0, isocenter=(0.0, 0.0, front + 100.0 - ssd))
    seed_item = {"rng seeds": f"{seeds[0]} {seeds[1]}"}
    return model.forward(
        ph,
        beam,
        seen_area(beam, 100.0),
        per_photon=True,
        n_histories=n,
        transport_mode=MODE,
        input_items=items(**SPLIT, **seed_item),
    )


def fields(energy: float, n: int) -> None:
    model = load_machine().beam(energy)
    t = time.time()
    ph = pdd_phantom()
    r = model_run(model, ph, 100.0, 10.0, n, (51, 7))
    curves = axis_profile(ph, r.dose, r.uncertainty)
    out = {"model": _model_text(model), "n": n, "penumbra_10x10_mm": 10 * penumbra(curves["x"], curves["profile"])}
    out |= {k: v for k, v in figures(curves).items() if k != "penumbra"}
    ph = output_phantom()
    doses = {}
    # histories grow with the field's area (less than in proportion: the big field's noise is
    # the smaller share of the ratio's)
    for i, (size, share) in enumerate(((5.0, 1.0), (10.0, 1.5), (20.0, 4.0))):
        r = model_run(model, ph, 90.0, size, int(share * n), (61 + i, 7))
        doses[f"{size:g}"] = (float(r.dose[3, 3, 1]), float(r.uncertainty[3, 3, 1]))
    ref = doses["10"]
    out["output_factor"] = {k: d / ref[0] for k, (d, _) in doses.items()}
    out["output_factor_se"] = {
        k: 0.0 if k == "10" else d / ref[0] * float(np.hypot(u, ref[1])) for k, (d, u) in doses.items()
    }
    out["Sc_model"] = {k: sc_model(model, float(k)) for k in doses}
    out["cpu_wall_seconds"] = time.time() - t
    data = load()
    data.setdefault("fields", {})[f"{energy:g} MV"] = out
    data.setdefault("field_curves", {})[f"{energy:g} MV"] = {k: _round(curves[k]) for k in ("z", "pdd", "x", "profile")}
    print(json.dumps(out, indent=1))
    save(data)


def sc_model(model, field: float) -> float:
    """The model's in-air output ratio relative to 10 x 10 cm: the focal photons reach the axis
    whatever the field, the extra-focal ones only from the part of their Gaussian that the axis
    point sees through the opening."""
    from math import erf, sqrt  # noqa: PLC0415

    if model.extra_focal is None:
        return 1.0
    ef, dc, sad = model.extra_focal, model.collimator_distance, model.sad

    def seen(size: float) -> float:
        h = 0.5 * size * dc / sad * (sad - ef["distance"]) / (sad - dc)
        return erf(h / (ef["sigma"] * sqrt(2.0))) ** 2

    f = ef["fraction"]
    return (1 - f + f * seen(field)) / (1 - f + f * seen(10.0))


def _model_text(model) -> dict:
    return {
        "spot_sigma": model.spot_sigma,
        "collimator_distance": model.collimator_distance,
        "extra_focal": model.extra_focal,
    }


def calibrate(energy: float, n: int) -> None:
    from tessul.calibration import mu_calibration  # noqa: PLC0415

    model = load_machine().beam(energy)
    cal = mu_calibration(model=model, n_histories=n, transport_mode=MODE, input_items=items(**SPLIT))
    print(cal.summary())
    path = MACHINE_FOLDER + "/default.json"
    machine = json.loads(open(path).read())
    beam = machine["beams"][f"{energy:g}"]
    beam["fluence_per_mu"] = float(f"{cal.fluence_per_mu:.6g}")
    beam["gy_per_mu_uncertainty"] = float(f"{cal.gy_per_mu_uncertainty:.2g}")
    beam.setdefault("commissioning", {})["calibration"] = (
        f"{cal.histories} histories, {MODE} transport with nsplit {SPLIT['nsplit']}: dmax {cal.dmax_cm:.2f} cm, "
        f"relative standard uncertainty {100 * cal.uncertainty:.2f} %"
    )
    with open(path, "w") as fh:
        fh.write(json.dumps(machine, indent=1) + "\n")
    data = load()
    data.setdefault("calibration", {})[f"{energy:g} MV"] = {
        "fluence_per_mu": cal.fluence_per_mu,
        "relative_uncertainty": cal.uncertainty,
        "dmax_cm": cal.dmax_cm,
        "histories": cal.histories,
        "gy_per_mu": cal.gy_per_mu,
        "gy_per_mu_uncertainty": cal.gy_per_mu_uncertainty,
    }
    save(data)


def _fit_panel(ax, data: dict) -> None:
    fit = data["fit10"]
    t = np.array([r["T0"] for r in fit["scan"]])
    ax.plot(t, [r["PDD10"] for r in fit["scan"]], ".", ms=3, label="superposed basis runs")
    ax.axhline(BJR25_10MV["PDD10"], color="k", lw=0.6, label=f"BJR 25: {BJR25_10MV['PDD10']:g} %")
    ax.axvline(fit["fitted_T0"], color="C3", lw=0.8, label=f"fitted {fit['fitted_T0']:.2f} MeV")
    ax.set(xlabel="electron energy on the target (MeV)", ylabel="PDD(10) (%)", title="10 MV: fit of T0")
    ax.legend(fontsize=7)


def _pdd_panel(ax, data: dict) -> None:
    c, v = data["pdd10_curves"], data["pdd10"]
    z, d = np.array(c["z"]), np.array(c["pdd"])
    norm = v["PDD10"] / 100.0 / np.interp(10.0, z, d)
    ax.plot(z, 100 * d * norm, ".-", ms=3, lw=0.8, label="shipped 10 MV spectrum")
    ax.plot([BJR25_10MV["dmax"], 10.0], [100.0, BJR25_10MV["PDD10"]], "s", mfc="none", color="k", label="BJR 25")
    ax.axvspan(*BJR25_10MV["dmax_range"], color="0.85", zorder=0)
    ax.set(xlabel="depth (cm)", ylabel="percentage depth dose", title="10 MV, 10 x 10 cm, SSD 100 cm")
    ax.legend(fontsize=7)


def _profile_panel(ax, data: dict) -> None:
    for name, c in data.get("field_curves", {}).items():
        x, p = np.array(c["x"]), np.array(c["profile"])
        pen = data["fields"][name]["penumbra_10x10_mm"]
        ax.plot(x, p / p[np.abs(x) < 1.0].mean(), lw=0.9, label=f"{name}: 80-20 % {pen:.1f} mm")
    for level in (0.2, 0.8):
        ax.axhline(level, color="0.6", lw=0.5)
    ax.set(xlim=(2.0, 8.0), xlabel="x (cm)", ylabel="relative dose", title="Model: profile at 10 cm, 10 x 10 cm")
    ax.legend(fontsize=7)


def _output_panel(ax, data: dict) -> None:
    for k, (name, f) in enumerate(data.get("fields", {}).items()):
        sizes = sorted(f["output_factor"], key=float)
        ax.errorbar(
            [float(s) + 0.3 * k for s in sizes],
            [f["output_factor"][s] for s in sizes],
            [f["output_factor_se"][s] for s in sizes],
            fmt="o",
            ms=4,
            label=f"{name} model (Monte Carlo)",
        )
        ax.plot([float(s) for s in sizes], [f["Sc_model"][s] for s in sizes], "x", color=f"C{k}", label=f"{name} Sc")
    for size, (lo, hi) in TARGETS["output_factor"].items():
        ax.fill_between(
            [float(size) - 1, float(size) + 1], lo, hi, color="0.8", label="typical 6 MV" if size == "5" else None
        )
    ax.set(
        xlabel="square field at the isocentre (cm)",
        ylabel="output relative to 10 x 10 cm",
        title="Output factors, 10 cm deep, SSD 90 cm",
    )
    ax.legend(fontsize=7)


def figure(data: dict) -> None:
    import matplotlib  # noqa: PLC0415

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # noqa: PLC0415

    fig, axes = plt.subplots(2, 2, figsize=(10.0, 7.6))
    for ax, panel in zip(axes.ravel(), (_fit_panel, _pdd_panel, _profile_panel, _output_panel), strict=True):
        panel(ax, data)
        ax.grid(alpha=0.3)
    fig.text(
        0.01,
        0.005,
        "references: " + BJR25_SOURCE + "; output factors and penumbra: typical clinical values",
        fontsize=6,
    )
    fig.tight_layout(rect=(0, 0.02, 1, 1))
    fig.savefig(OUT / "beam_model.png", dpi=110)


if __name__ == "__main__":
    OUT = output_folder()
    stage = sys.argv[1] if len(sys.argv) > 1 else "figure"
    args = sys.argv[2:]
    if stage == "basis":
        basis(int(args[0]) if args else 200_000)
    elif stage == "fit":
        fit()
    elif stage == "spectrum":
        write_10mv_spectrum(t0=float(args[0]))
    elif stage == "pdd":
        pdd(int(args[0]) if args else 2_000_000)
    elif stage == "fields":
        fields(float(args[0]), int(args[1]) if len(args) > 1 else 1_000_000)
    elif stage == "calibrate":
        calibrate(float(args[0]), int(args[1]) if len(args) > 1 else 2_000_000)
    elif stage == "figure":
        figure(load())
    else:
        raise SystemExit(f"unknown stage {stage!r}")
