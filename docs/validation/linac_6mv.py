"""Commissioning of the 6 MV spectrum model (tessul.data.linac_spectrum): its one free parameter,
the kinetic energy of the electrons on the target, is fitted to the published PDD(10) of a 6 MV
10 cm x 10 cm field at SSD 100 cm; the fitted beam is then checked on what the fit did not use
(dmax, PDD(20), TPR20,10 and the profile's penumbra at 10 cm).

Stages (run in order; each stores its results in linac_6mv.json):

    PYTHONPATH=build:python python3 docs/validation/linac_6mv.py basis [n_per_bin]    # ~4 min
    PYTHONPATH=build:python python3 docs/validation/linac_6mv.py fit
    PYTHONPATH=build:python python3 docs/validation/linac_6mv.py validate [n]        # ~4 min
    PYTHONPATH=build:python python3 docs/validation/linac_6mv.py tpr [n]             # ~5 min

``basis`` computes the depth dose and profile of every bin of the spectrum grid (energies drawn
uniformly inside the bin) on the water cube of vcommon.beam_phantom.  Dose is linear in the
fluence, so the depth dose of any spectrum on this grid is the sum of the bin curves weighted with
the probabilities the engine's sampling table gives each bin: ``fit`` scans the electron energy
without further Monte Carlo runs.  ``validate`` runs the fitted spectrum itself (the check of
the superposition), ``tpr`` the two set-ups of TPR20,10 (SSD 80 cm and 90 cm, the field
10 cm x 10 cm at 100 cm, dose at 20 cm and 10 cm depth on the axis).
"""

from __future__ import annotations

import sys

import numpy as np
from vcommon import (
    HERE,
    PHOTON_REFERENCE,
    PHOTON_SOURCE,
    load_results,
    output_folder,
    photon_figures,
    photon_run,
    save_json,
)

from tessul.calc import histogram
from tessul.data.linac_spectrum import E_MIN, EDGES, FILTER_CM, mean_energy, on_axis_spectrum, table_weights

OUT = HERE  # the folder of linac_6mv.json and .png: set from the command line
REF_DMAX, REF_PDD10, REF_PDD20 = PHOTON_REFERENCE["6 MV, SSD 100"]
# TPR20,10 from the reference depth doses by the relation of TRS-398 (IAEA 2000, after Followill
# et al. 1998) for 10 cm x 10 cm fields at SSD 100: TPR20,10 = 1.2661 PDD20/PDD10 - 0.0595.
REF_TPR = 1.2661 * REF_PDD20 / REF_PDD10 - 0.0595
ENERGIES = np.arange(5.0, 7.001, 0.05)


def load() -> dict:
    return load_results(OUT, "linac_6mv.json")


def save(data: dict) -> None:
    save_json(OUT, "linac_6mv.json", data)


def basis(n: int) -> None:
    lows = np.concatenate([[E_MIN], EDGES[:-1]])
    bins = []
    for i, (lo, hi) in enumerate(zip(lows, EDGES, strict=True)):
        r = photon_run(histogram([hi], [1.0], e_min=lo), 100.0, n, seeds=f"{211 + i} 5", half_width=2.0)
        bins.append({k: np.asarray(v).tolist() for k, v in r.items() if k != "seconds"} | {"seconds": r["seconds"]})
        print(f"bin {lo:.2f}-{hi:.2f} MeV: {r['seconds']:.0f} s", flush=True)
    data = load()
    data["basis"] = {"n_per_bin": n, "bins": bins}
    save(data)


def superpose(bins: list[dict], counts: np.ndarray) -> dict[str, np.ndarray]:
    w = table_weights(np.concatenate([counts, np.zeros(len(bins) - len(counts))]))
    out = {}
    for key in ("pdd", "profile"):
        out[key] = sum(wi * np.array(b[key]) for wi, b in zip(w, bins, strict=True))
    out["pdd_unc"] = np.sqrt(sum((wi * np.array(b["pdd_unc"])) ** 2 for wi, b in zip(w, bins, strict=True)))
    out["z"], out["x"] = np.array(bins[0]["z"]), np.array(bins[0]["x"])
    return out


def fit() -> None:
    data = load()
    bins = data["basis"]["bins"]
    scans = {}
    for filter_cm in (1.0, FILTER_CM, 3.0):
        rows = []
        for t0 in ENERGIES:
            s = superpose(bins, on_axis_spectrum(float(t0), filter_cm))
            f = photon_figures(s["z"], s["pdd"], s["x"], s["profile"])
            rows.append({"T0": float(t0), "mean_energy": mean_energy(on_axis_spectrum(float(t0), filter_cm)), **f})
        pdd10 = np.array([r["PDD10"] for r in rows])
        # straight line through the scan (PDD(10) rises smoothly with T0; the single points carry
        # the noise of the basis runs) solved for the reference
        slope, icpt = np.polyfit(ENERGIES, pdd10, 1)
        t_fit = float((REF_PDD10 - icpt) / slope)
        scans[f"{filter_cm:g} cm Cu"] = {"scan": rows, "slope_per_MeV": float(slope), "fitted_T0": t_fit}
        print(f"filter {filter_cm:g} cm: PDD(10) = {icpt:.2f} + {slope:.3f} T0, fitted T0 = {t_fit:.3f} MeV")
    data["fit"] = scans
    save(data)


def tpr_setup(spectrum, ssd: float, depth: float, n: int, seeds: str) -> tuple[float, float]:
    """Dose and its standard error on the axis (a 4 cm x 4 cm x 2 cm voxel centred at `depth`;
    the dose is flat within 1 % over it) of a field that is 10 cm x 10 cm at 100 cm from the
    source, the surface at `ssd`."""
    from vcommon import items  # noqa: PLC0415

    from tessul.calc import dose_cube  # noqa: PLC0415
    from tessul.phantom import VoxelPhantom  # noqa: PLC0415

    xb = np.array([-15.0, -2.0, 2.0, 15.0])
    zb = np.array([0.0, depth - 1.0, depth + 1.0, 30.0])
    shape = (3, 3, 3)
    ph = VoxelPhantom(
        np.ones(shape, order="F"), np.ones(shape, dtype=np.int32, order="F"), xb, xb.copy(), zb, ["WATER"]
    )
    field = 10.0 * ssd / 100.0
    res = dose_cube(
        ph, spectrum, (field, field), ssd, n_histories=n, n_batches=10, input_items=items(**{"rng seeds": seeds})
    )
    return float(res.dose[1, 1, 1]), float(res.dose[1, 1, 1] * res.uncertainty[1, 1, 1])


def tpr(n: int) -> None:
    from tessul.calc import spectrum_6mv  # noqa: PLC0415

    data = load()
    d20, e20 = tpr_setup(spectrum_6mv(), 80.0, 20.0, n, "41 3")
    d10, e10 = tpr_setup(spectrum_6mv(), 90.0, 10.0, n, "43 3")
    ratio = d20 / d10
    data["validation"].update(TPR2010=ratio, TPR2010_se=ratio * float(np.hypot(e20 / d20, e10 / d10)), TPR2010_n=n)
    print({k: round(v, 4) for k, v in data["validation"].items()})
    save(data)


def validate(n: int) -> None:
    from tessul.calc import spectrum_6mv  # noqa: PLC0415

    data = load()
    spectrum = spectrum_6mv()
    r = photon_run(spectrum, 100.0, n, seeds="33 97", half_width=2.0)
    f = photon_figures(r["z"], r["pdd"], r["x"], r["profile"])
    f.update(n=n, seconds=r["seconds"])
    f.update(reference_dmax=REF_DMAX, reference_PDD10=REF_PDD10, reference_PDD20=REF_PDD20, reference_TPR2010=REF_TPR)
    data["validation"] = f
    data["validation_curves"] = {k: np.asarray(r[k]).tolist() for k in ("z", "pdd", "pdd_unc", "x", "profile")}
    print({k: round(v, 4) for k, v in f.items()})
    save(data)
    figure(data)


def figure(data: dict) -> None:
    import matplotlib  # noqa: PLC0415

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # noqa: PLC0415

    fit_row = data["fit"][f"{FILTER_CM:g} cm Cu"]
    fig, (a1, a2) = plt.subplots(1, 2, figsize=(9.6, 3.8))
    t = np.array([r["T0"] for r in fit_row["scan"]])
    a1.plot(t, [r["PDD10"] for r in fit_row["scan"]], ".", label="superposed basis runs")
    a1.axhline(REF_PDD10, color="k", lw=0.6, label=f"reference {REF_PDD10:g} %")
    a1.axvline(fit_row["fitted_T0"], color="C3", lw=0.8, label=f"fitted {fit_row['fitted_T0']:.2f} MeV")
    a1.set(xlabel="electron energy on the target (MeV)", ylabel="PDD(10) (%)", title="Fit of the one parameter")
    a1.legend(fontsize=7)
    a1.grid(alpha=0.3)
    v, c = data["validation"], data["validation_curves"]
    z, pdd = np.array(c["z"]), np.array(c["pdd"])
    norm = v["PDD10"] / 100.0 / pdd[np.argmin(np.abs(z - 10.0))]
    a2.plot(z, 100 * pdd * norm, ".-", ms=3, lw=0.8, label="commissioned spectrum")
    a2.plot([REF_DMAX, 10.0, 20.0], [100.0, REF_PDD10, REF_PDD20], "s", mfc="none", color="k", label="reference")
    a2.set(xlabel="depth (cm)", ylabel="percentage depth dose", title="6 MV, 10 cm x 10 cm, SSD 100 cm")
    a2.legend(fontsize=7)
    a2.grid(alpha=0.3)
    fig.text(0.01, 0.01, "reference: " + PHOTON_SOURCE, fontsize=6)
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    fig.savefig(OUT / "linac_6mv.png", dpi=120)


if __name__ == "__main__":
    OUT = output_folder()
    stage = sys.argv[1] if len(sys.argv) > 1 else "fit"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    if stage == "basis":
        basis(count or 400_000)
    elif stage == "fit":
        fit()
    elif stage == "validate":
        validate(count or 4_000_000)
    elif stage == "tpr":
        tpr(count or 3_000_000)
    else:
        raise SystemExit(f"unknown stage {stage!r}: basis, fit or validate")
