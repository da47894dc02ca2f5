"""The first tenth of the range of 1 MeV electrons in dense media: where the entrance deposition
comes from.  Three questions, one part each:

1. engine: the calorimetry set-up (pencil on a wide cylinder, full physics, global ecut 0.531 MeV)
   in aluminium, iron and zirconium (Z 40, 6.506 g/cm^3, I = 393 eV, ICRU Report 37), with slabs
   of 0.002 r0 over the first 0.02 r0, 0.01 r0 to 0.1 r0 and 0.02 r0 beyond, with the spin data
   of the default set (1.1, exact Mott ratio) and of the set before it (1.0, the first-order
   closed form; the file is taken from the repository's history): the shape of the entrance
   region, and what a 0.02 r0 slab at the surface reports for a point measured inside it;
2. analog: the same media in continuous slowing down (no discrete events), the engine in the fine
   slabs against collision-by-collision transport of the same cross sections (each deflection
   rejected against the engine's single-scattering spin row), in the same slabs;
3. (both parts report) the entrance values relative to the profile's level at 0.1-0.3 r0.

Writes entrance_surface.json (each part updates its own key).

    PYTHONPATH=build:python python3 docs/validation/entrance_surface.py engine [n_histories]   # ~6 min
    PYTHONPATH=build:python python3 docs/validation/entrance_surface.py analog [n_engine] [n_analog] [media]
    (either with --out DIR or --refresh)
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import backscatter  # noqa: E402
import graphite_fall_off  # noqa: E402
import lockwood  # noqa: E402
from vcommon import _linked_default_folder, load_results, output_folder, save_json  # noqa: E402

from tessul.data.media import MediumSpec, default_medium  # noqa: E402
from tessul.data.pegs import write_pegs_file  # noqa: E402

# r0: the CSDA range of 1 MeV electrons (g/cm^2): Lockwood's values for aluminium (at 1.033 MeV)
# and iron, the generator's own stopping powers for zirconium (they give 0.6085 for iron).
MEDIA = {
    "Al": (default_medium("ALUMINUM"), 1.033, 0.569),
    "Fe": (MediumSpec("IRON", 7.874, (("Fe", 1.0),), i_value=286.0), 1.0, 0.606),
    "Zr": (MediumSpec("ZIRCONIUM", 6.506, (("Zr", 1.0),), i_value=393.0), 1.0, 0.666),
}
EDGES = np.round(
    np.concatenate([np.arange(0, 0.02, 0.002), np.arange(0.02, 0.1, 0.01), np.arange(0.1, 1.1001, 0.02)]), 6
)
SPIN_10_REVISION = "d6eb937^"  # the commit before the exact Mott ratio entered the spin data
SPIN_FILE = "python/tessul/data/default/spinms.data"
PROBES = (0.005, 0.01, 0.016)  # r0: depths of typical first measured points


def spin_10_folder(folder: str) -> str:
    """The folder with the spin data of version 1.0 in place of the default ones."""
    target = Path(folder) / "spinms.data"
    repo = HERE.parents[1]
    data = subprocess.run(
        ["git", "-C", str(repo), "show", f"{SPIN_10_REVISION}:{SPIN_FILE}"], capture_output=True, check=True
    ).stdout
    if target.is_symlink() or target.exists():
        target.unlink()
    target.write_bytes(data)
    return folder


def full_folder(path: Path, spin: str) -> str:
    folder = _linked_default_folder(path, "tessul.pegs4dat")
    if not (folder / "tessul.pegs4dat").exists():
        write_pegs_file(str(folder / "tessul.pegs4dat"), [m[0] for m in MEDIA.values()])
    out = str(folder) + "/"
    return spin_10_folder(out) if spin == "1.0" else out


def case_of(name: str) -> dict:
    spec, energy, r0 = MEDIA[name]
    return {"material": spec.name, "energy_MeV": energy, "r0_g_cm2": r0}


def summary(x: np.ndarray, dep: np.ndarray, err: np.ndarray) -> dict:
    """Entrance values relative to the mean level between 0.1 and 0.3 r0: each fine slab of the
    first 0.02 r0, the 0.02 r0 slab they make up, and the fine profile at the probe depths."""
    width = np.diff(EDGES)
    level = float(np.mean(dep[(x > 0.1) & (x < 0.3)]))
    first = x < 0.02
    coarse = float(np.sum(dep[first] * width[first]) / 0.02)
    return {
        "level_0.1_0.3": level,
        "fine_first_0.02": [round(float(v), 4) for v in dep[first] / level],
        "fine_se": [round(float(v), 4) for v in err[first] / level],
        "slab_0_0.02": round(coarse / level, 4),
        "at_probes": {f"{p:g}": round(float(np.interp(p, x, dep)) / level, 4) for p in PROBES},
        "slab_over_point": {f"{p:g}": round(coarse / float(np.interp(p, x, dep)), 4) for p in PROBES},
    }


def part_engine(n: int) -> dict:
    tmp = Path(tempfile.mkdtemp())
    out: dict = {"n": n, "edges_r0": list(EDGES)}
    for spin in ("1.1", "1.0"):
        folder = full_folder(tmp / spin, spin)
        for name in MEDIA:
            run = lockwood.deposition(case_of(name), folder, n, edges=EDGES, medium=MEDIA[name][0])
            s = summary(run["x"], run["dep"], run["err"])
            s["half_max_depth"] = round(lockwood.half_max_depth(run["x"], run["dep"]), 4)
            out[f"{name}, spin {spin}"] = s
            print(name, spin, s, flush=True)
    return out


def part_analog(n_engine: int, n_analog: int, names: list[str]) -> dict:
    folder = backscatter.data_folder(
        tempfile.mkdtemp() + "/csda", continuous=True, media=[m[0] for m in MEDIA.values()]
    )
    out: dict = {"n_engine": n_engine, "n_analog": n_analog}
    for name in names:
        case = case_of(name)
        spec = MEDIA[name][0]
        run = lockwood.deposition(case, folder, n_engine, edges=EDGES, medium=spec)
        out[f"{name} engine"] = summary(run["x"], run["dep"], run["err"])
        backscatter.set_up_medium(folder, spec.name)
        x, d = graphite_fall_off.analog_deposition(
            case, n_analog, backscatter.ECUT - backscatter.RM, rho=spec.density, edges=EDGES
        )
        # the analog run's noise per slab from its size: about that of the engine's at n_engine
        out[f"{name} analog"] = summary(x, d, run["err"] * np.sqrt(n_engine / n_analog))
        first = run["dep"][x < 0.02] / d[x < 0.02]
        out[f"{name} ratio engine/analog, first 0.02 r0"] = [round(float(v), 4) for v in first]
        print(name, {k: v for k, v in out.items() if k.startswith(name)}, flush=True)
    return out


def main() -> None:
    out_dir = output_folder()
    part = sys.argv[1] if len(sys.argv) > 1 else "engine"
    results = load_results(out_dir, "entrance_surface.json")
    if part == "engine":
        results["engine"] = part_engine(int(sys.argv[2]) if len(sys.argv) > 2 else 40_000)
    elif part == "analog":
        n_e = int(sys.argv[2]) if len(sys.argv) > 2 else 40_000
        n_a = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000
        names = sys.argv[4].split(",") if len(sys.argv) > 4 else ["Fe", "Zr"]
        results.setdefault("analog", {}).update(part_analog(n_e, n_a, names))
    else:
        raise SystemExit(f"unknown part {part!r}: engine or analog")
    save_json(out_dir, "entrance_surface.json", results)


if __name__ == "__main__":
    main()
