"""Where the condensed-history step's low spreads come from.

The step's end point is placed by the lateral-displacement formula of the step (two half-step
deflections, a uniformly drawn weight e, the constants 0.9082483 = 1/2 + 1/sqrt(6), 0.1020621,
0.0263747 and the energy-loss corrections).  This script applies that formula, written out here
in NumPy, to half-step deflections taken from the analog (collision-by-collision) simulation of
the same screened Rutherford cross section (spin-free data), and compares the spreads of the end
point with those of the analog end points over the whole path and with the engine's step:

- formula on exact half-step angles = engine  -> the spreads are the formula's;
- formula on exact half-step angles = analog  -> the engine's angles would be at fault.

Then it measures what the step does to depth doses: a 10 MeV broad beam in 0.5 cm slabs against
the same beam in 0.1 cm slabs summed to 0.5 cm (the thin slabs shorten the steps).

Writes msc_displacement.json.

    PYTHONPATH=build:python python3 docs/validation/msc_displacement.py [n_step] [n_histories]
"""

from __future__ import annotations

import json
import sys
import tempfile

import numpy as np
from _tessul import _testing as T
from analog import WaterElastic, analog_step
from vcommon import RM, electron_figures, output_folder, save_json, set_up_water, slab_depth_dose, spin_free_folder


def formula_end_points(data: WaterElastic, t0: float, path: float, de: float, d1: np.ndarray, d2: np.ndarray):
    """End points (per unit path) of the step's displacement formula for the half-step end
    directions d1 and d2 (each relative to the direction at the start of its half)."""
    rng = np.random.default_rng(11)
    tm = t0 - 0.5 * de
    tau = tm / RM
    eps, eps_p = de / tm, de / t0
    estar = tm * (1 - eps**2 * (6 + 10 * tau + 5 * tau**2) / (24 * tau**2 + 72 * tau + 48))
    lam2, chi = data.collisions(np.array([estar]))  # collisions per cm, screening parameter
    lam = 0.5 * path * lam2[0]
    chi = chi[0]
    lnt = np.log(estar)
    k = int(data.scale * lnt + data.offset) - 1
    cxi = T.data_table("eMoment1Corr")[2 * k] * lnt + T.data_table("eMoment1Corr")[2 * k + 1]
    cgam = T.data_table("eMoment2Corr")[2 * k] * lnt + T.data_table("eMoment2Corr")[2 * k + 1]
    big_l = np.log(1 + 1 / chi)
    q1 = 2 * chi * (big_l * (1 + chi) - 1)
    gamma = 6 * chi * (1 + chi) * (big_l * (1 + 2 * chi) - 2) / q1 * cgam
    xi = q1 * lam
    w1, w2 = d1[:, 2], d2[:, 2]
    s1 = np.hypot(d1[:, 0], d1[:, 1])
    s2 = np.hypot(d2[:, 0], d2[:, 1])
    phi1 = rng.random(len(w1)) * 2 * np.pi  # the azimuths are uniform and independent
    phi2 = rng.random(len(w1)) * 2 * np.pi
    c1, dd1, c2, dd2 = np.cos(phi1), np.sin(phi1), np.cos(phi2), np.sin(phi2)
    h1, h2 = s2 * c2, s2 * dd2
    a = w1 * h1 + s1 * w2
    us, vs, ws = a * c1 - h2 * dd1, a * dd1 + h2 * c1, w1 * w2 - s1 * h1
    xi_p = 2 * xi * cxi
    e = rng.random(len(w1))
    e1 = 0.5 * (1 - e)
    l1, l2 = big_l * (1 + chi) - 1, big_l * (1 + 2 * chi) - 2
    delta = 0.9082483 - (0.1020621 - 0.0263747 * gamma) * xi_p
    tmp = ((2 + tau * (tau + 2)) / ((tau + 1) * (tau + 2)) - (tau + 1) / ((tau + 2) * l1)) * eps
    delta += 0.40824829 * (eps_p * (tau + 1) / ((tau + 2) * l1 * l2) - 0.25 * tmp**2)
    b, c = e * delta, e * (1 - delta)
    g = w1 * h2
    ut = b * s1 * c1 + c * (c1 * h1 - dd1 * g) + e1 * us * (1 - tmp)
    vt = b * s1 * dd1 + c * (dd1 * h1 + c1 * g) + e1 * vs * (1 - tmp)
    wt = e1 * (1 + tmp) + b * w1 + c * w2 + e1 * ws * (1 - tmp)
    return np.stack([ut, vt, wt], 1)


def spreads(pos: np.ndarray) -> dict[str, float]:
    """Mean depth, the depth's standard deviation and the rms lateral displacement with their
    standard errors (from the fourth moments: the depth deficit is heavy-tailed, so its spread
    is known only to several per cent from 20 000 steps), and the 1 % and 10 % depth quantiles."""
    z = pos[:, 2]
    n = len(z)
    sd = float(z.std())
    se_sd = float(np.sqrt(np.mean((z - z.mean()) ** 4) - sd**4) / (2 * sd * np.sqrt(n)))
    r2 = pos[:, 0] ** 2 + pos[:, 1] ** 2
    rms = float(np.sqrt(r2.mean()))
    return {
        "mean depth": float(z.mean()),
        "sd depth": sd,
        "sd depth se": se_sd,
        "rms lateral": rms,
        "rms lateral se": float(r2.std() / np.sqrt(n) / (2 * rms)),
        "depth 1 % quantile": float(np.percentile(z, 1)),
        "depth 10 % quantile": float(np.percentile(z, 10)),
    }


def main() -> None:
    out_dir = output_folder()
    n_step = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    n_hist = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    tmp = tempfile.mkdtemp()
    folder = spin_free_folder(tmp + "/nospin")
    set_up_water(folder)
    data = WaterElastic()
    out: dict[str, object] = {"n_step": n_step, "n_histories": n_hist, "steps": []}
    for t0, path, de in [(10.0, 0.5, 0.0), (2.0, 0.2, 0.4)]:
        engine = np.asarray(T.transport_msc_steps(0, -1, 1.0, de, path, t0, n_step))[:, :3] / path
        whole, _ = analog_step(data, t0, path, de, n_step, seed=3)
        _, d1 = analog_step(data, t0, 0.5 * path, 0.5 * de, n_step, seed=5)
        _, d2 = analog_step(data, t0 - 0.5 * de, 0.5 * path, 0.5 * de, n_step, seed=7)
        row = {
            "T": t0,
            "path": path,
            "dE": de,
            "engine": spreads(engine),
            "formula on analog half-step angles": spreads(formula_end_points(data, t0, path, de, d1, d2)),
            "analog": spreads(whole / path),
        }
        out["steps"].append(row)
        print(json.dumps(row), flush=True)
    T.data_free()

    # depth dose of a 10 MeV broad beam: 0.5 cm slabs against 0.1 cm slabs summed to 0.5 cm
    z5, d5 = slab_depth_dose(10.0, n_hist, 6.0, 0.5, **{"rng seeds": "21 4"})
    z1, d1_ = slab_depth_dose(10.0, n_hist, 6.0, 0.1, **{"rng seeds": "23 4"})
    d1s = d1_.reshape(-1, 5).mean(axis=1)
    f1 = electron_figures(z1, d1_)
    out["depth_dose_10MeV"] = {
        "z": z5.tolist(),
        "slabs 0.5 cm": d5.tolist(),
        "slabs 0.1 cm, summed to 0.5 cm": d1s.tolist(),
        "ratio": (d5 / d1s).tolist(),
        "R50 from 0.1 cm slabs": f1["R50"],
    }
    print(json.dumps(out["depth_dose_10MeV"]), flush=True)
    save_json(out_dir, "msc_displacement.json", out)


if __name__ == "__main__":
    main()
