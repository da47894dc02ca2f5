"""Why the engine's 1 MeV graphite fall-off lies short of Lockwood's measurement: the transport
mechanics, the energy-loss straggling the engine leaves out, and the beam energy.

1. transport: the calorimetry set-up in continuous slowing down (no discrete events), the engine
   (both modes) against collision-by-collision transport of the same cross sections (screened
   Rutherford with the engine's collision number and screening, each deflection rejected against
   the single-scattering spin row; energy lost along each flight at the medium's stopping power);
2. straggling: the analog run again with the fluctuations of the energy lost in collisions below
   the Moller threshold (Bohr's variance 2 pi r_e^2 m c^2 n_e W_c / beta^2 per cm; a gamma
   distribution with that mean and variance per flight), which condensed history replaces by
   their mean;
3. energy: the engine with full physics at 1.00, 1.02 and 1.03 MeV against the measured profile.

    PYTHONPATH=build:python python3 docs/validation/graphite_fall_off.py [n_analog] [n_engine]   # ~4 min
"""

from __future__ import annotations

import json
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import backscatter  # noqa: E402
import lockwood  # noqa: E402
from analog import RM, WaterElastic, rotate  # noqa: E402
from vcommon import output_folder, save_json  # noqa: E402

BOHR = 0.1535375  # 2 pi r_e^2 m c^2 N_A, MeV cm^2/g


def _case() -> dict:
    return next(c for c in lockwood.reference_cases() if c["material"].startswith("carbon"))


def _deposit(dep, z0, ell, w, zb, energy) -> None:
    """Energy lost along each flight, spread over four points of it, into the slabs of edges zb."""
    for f in (0.125, 0.375, 0.625, 0.875):
        zz = z0 + f * ell * w
        b = np.searchsorted(zb, zz, side="right") - 1
        ok = (zz >= 0) & (b < dep.size)
        np.add.at(dep, b[ok], 0.25 * energy[ok])


def _lost(rng, sp, ell, t, straggling: float) -> np.ndarray:
    """Energy lost over each flight: the mean, or gamma-distributed about it with Bohr's variance."""
    mean = sp * ell
    if not straggling:
        return mean
    p2 = t * (t + 2 * RM)
    var = straggling * (p2 + RM * RM) / p2 * ell
    return rng.gamma(mean * mean / var, var / mean)


def analog_deposition(
    case: dict,
    n: int,
    t_cut: float,
    straggling: float = 0.0,
    seed: int = 1,
    rho: float = 1.7,
    edges: np.ndarray | None = None,
):
    """(depth / r0, MeV cm^2/g per electron) in slabs of 0.02 r0 (or between the given edges, in
    r0) of medium 0 (set up by the caller; density rho), continuous slowing down, electrons below
    t_cut deposit the rest where they stop."""
    data, spin = WaterElastic(), backscatter.SpinRow()
    r0, t0 = case["r0_g_cm2"], case["energy_MeV"]
    rng = np.random.default_rng(seed)
    edges = np.arange(0.0, 1.1 + lockwood.SLAB / 2, lockwood.SLAB) if edges is None else np.asarray(edges)
    zb = edges * r0 / rho
    dep = np.zeros(edges.size - 1)
    z, u, v, w, e = np.zeros(n), np.zeros(n), np.zeros(n), np.ones(n), np.full(n, t0)
    alive = np.arange(n)
    while alive.size:
        t = e[alive]
        lam, chi = data.collisions(t)
        ell = rng.exponential(1.0, alive.size) / lam
        loss = _lost(rng, data.stopping(t), ell, t, straggling)
        last = t - loss <= t_cut
        ell = np.where(last, ell * (t - t_cut) / np.maximum(loss, 1e-300), ell)
        loss = np.where(last, t, loss)
        _deposit(dep, z[alive], ell, w[alive], zb, np.where(last, t - t_cut, loss))
        zend = z[alive] + ell * w[alive]
        stop = last & (zend >= 0) & (zend < zb[-1])
        np.add.at(dep, np.searchsorted(zb, zend[stop], side="right") - 1, t_cut)
        z[alive], e[alive] = zend, t - loss
        keep = ~last & (zend >= 0)
        a = alive[keep]
        u[a], v[a], w[a] = rotate(u[a], v[a], w[a], backscatter._row_cos(e[a], chi[keep], spin, rng), rng)
        alive = a
    return 0.5 * (edges[1:] + edges[:-1]), dep / (n * np.diff(zb) * rho)


def part_transport(n_analog: int, n_engine: int) -> dict:
    case = _case()
    folder = backscatter.data_folder(tempfile.mkdtemp() + "/csda", continuous=True)
    out = {}
    for mode in ("standard", "fast"):
        run = lockwood.deposition(case, folder, n_engine, transport_mode=mode)
        out[f"engine {mode}"] = lockwood.half_max_depth(run["x"], run["dep"])
    backscatter.set_up_medium(folder, "GRAPHITE")
    for name, strag in (("analog", 0.0), ("analog with straggling", 1.0)):
        wc = 0.02  # the Moller threshold of the calorimetry runs (kinetic), MeV
        x, d = analog_deposition(case, n_analog, wc, straggling=strag * BOHR * 0.4995 * 1.7 * wc)
        out[name] = lockwood.half_max_depth(x, d)
        out[name + ": ratio at the measured depths"] = list(
            np.round(np.interp(case["depth_fraction"], x, d) / np.array(case["energy_deposition"]), 3)
        )
    return out


def part_energy(n_engine: int) -> dict:
    case = _case()
    folder = lockwood.data_folder(tempfile.mkdtemp() + "/lw")
    out = {}
    for e in (1.0, 1.02, 1.03):
        c = lockwood.compare(case, lockwood.deposition(dict(case, energy_MeV=e), folder, n_engine))
        out[f"{e:g} MeV"] = {k: round(c[k], 4) for k in ("mean_ratio", "shape_rms_sd", "half_max_depth_engine")}
    return out


def main() -> None:
    out_dir = output_folder()
    n_analog = int(sys.argv[1]) if len(sys.argv) > 1 else 40_000
    n_engine = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    res = {"transport (half maximum, r0)": part_transport(n_analog, n_engine), "energy": part_energy(n_engine)}
    res.update(n_analog=n_analog, n_engine=n_engine, measured_half_max=0.7377)
    print(json.dumps(res, indent=1))
    save_json(out_dir, "graphite_fall_off.json", res)


if __name__ == "__main__":
    main()
