"""The levels of Lockwood's calorimetric profiles: every measured 1 MeV profile integrated to the
deposited fraction of the beam energy and set against Z, beside the engine's deposited fraction in
the same set-up (lockwood.json) and, for copper (Z 29), whose profile the reference file does not
hold, the engine's own run to set beside the value transcribed from the report.

The integral of a measured profile depends a little on how its ends are closed; three closures
are given: the first value held to the surface and the fall-off continued straight to zero (the
one lockwood.py uses), the surface value extrapolated from the first two points, and no tail
beyond the deepest point.

    PYTHONPATH=build:python python3 docs/validation/lockwood_levels.py [n_copper] [--out DIR | --refresh]
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import lockwood  # noqa: E402
from vcommon import _linked_default_folder, load_results, output_folder, save_json  # noqa: E402

from tessul.data.charged import MediumPhysics  # noqa: E402
from tessul.data.media import MediumSpec  # noqa: E402
from tessul.data.pegs import write_pegs_file  # noqa: E402

Z = {"carbon": 6, "aluminium": 13, "iron": 26}
# Copper: 8.96 g/cm^3, I = 322 eV (ICRU Report 37).
COPPER = MediumSpec("COPPER", 8.96, (("Cu", 1.0),), i_value=322.0)
# Deposited fraction of copper at 1 MeV from a transcription of the full report (the reference file
# holds only the aluminium, graphite and iron profiles; not checked against the printed report).
COPPER_TRANSCRIBED = 0.85


def closures(case: dict) -> dict[str, float]:
    """Deposited fraction of the beam energy from the measured points, three ways of closing the ends."""
    x, y = np.array(case["depth_fraction"]), np.array(case["energy_deposition"])
    scale = case["r0_g_cm2"] / case["energy_MeV"]
    end = x[-1] + y[-1] * (x[-1] - x[-2]) / (y[-2] - y[-1])
    surface = y[0] - (y[1] - y[0]) / (x[1] - x[0]) * x[0]
    return {
        "held surface, straight tail": lockwood.measured_energy_fraction(case),
        "extrapolated surface, straight tail": float(np.trapezoid(np.r_[surface, y, 0.0], np.r_[0.0, x, end]) * scale),
        "held surface, no tail": float(np.trapezoid(np.r_[y[0], y], np.r_[0.0, x]) * scale),
    }


def csda_range(spec: MediumSpec, kinetic: float) -> float:
    """CSDA range (g/cm^2) from the generator's total stopping power."""
    phys = MediumPhysics(spec)
    t = np.geomspace(1e-3, kinetic, 2000)
    s = phys.collision_stopping(t, None, False) + np.array([phys.brems_stopping(v, None) for v in t])
    return float(np.trapezoid(1.0 / s, t) * spec.density)


def copper_run(n: int) -> dict[str, float]:
    folder = _linked_default_folder(Path(tempfile.mkdtemp()) / "cu", "tessul.pegs4dat")
    write_pegs_file(str(folder / "tessul.pegs4dat"), [COPPER])
    case = {"material": "copper", "energy_MeV": 1.0, "r0_g_cm2": csda_range(COPPER, 1.0)}
    run = lockwood.deposition(case, str(folder) + "/", n, medium=COPPER)
    deposited = float(np.sum(run["dep"] * run["width"]) * case["r0_g_cm2"] / case["energy_MeV"])
    return {"r0_g_cm2": case["r0_g_cm2"], "deposited": deposited, "n": n}


def main() -> None:
    out_dir = output_folder()
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 40_000
    engine = load_results(out_dir, "lockwood.json")
    table = {}
    for case in lockwood.reference_cases():
        name = case["material"].split()[0]
        key = f"{name} {case['energy_MeV']:g} MeV"
        row: dict[str, object] = {"Z": Z[name], "measured": closures(case)}
        if key in engine:
            row["engine (lockwood.json)"] = engine[key]["energy_fraction_engine"]
        table[key] = row
        print(key, row, flush=True)
    cu = copper_run(n)
    table["copper 1 MeV"] = {"Z": 29, "transcribed": COPPER_TRANSCRIBED, "engine": cu}
    print("copper", table["copper 1 MeV"], flush=True)
    save_json(out_dir, "lockwood_levels.json", table)


if __name__ == "__main__":
    main()
