"""Dose in water in front of and behind a 1 cm slab of iron (steel) or titanium in a 6 MV beam:
the backscatter dose enhancement in the last millimetres before the metal and the dose behind
it, as ratios to the homogeneous water phantom run with the same seeds, in both transport modes.
A 10 cm x 10 cm field (legacy 6 MV spectrum, SSD 100 cm), water 0-5 cm, metal 5-6 cm, water
6-15 cm; central column 6 cm x 6 cm, 1 mm bins from 4 to 7 cm.  Writes backscatter_interface.json.

    PYTHONPATH=build:python python3 docs/validation/backscatter_interface.py [n_histories]
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

import tessul
from tessul.calc import dose_cube, spectrum_6mv
from tessul.data.media import MediumSpec, default_medium
from tessul.phantom import VoxelPhantom

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from vcommon import output_folder, save_json  # noqa: E402

IRON = MediumSpec("IRON", 7.874, (("Fe", 1.0),), i_value=286.0)
SLABS = {"water": None, "iron": ("IRON", 7.874), "titanium": ("TITANIUM", 4.54)}
FRONT, BACK = 5.0, 6.0
ZB = np.concatenate([np.arange(0.0, 3.99, 0.5), np.arange(4.0, 7.0001, 0.1), np.arange(7.5, 15.001, 0.5)])


def data_folder(path: str) -> str:
    """The default data with a medium file of water, titanium and iron."""
    from tessul.data.pegs import write_pegs_file  # noqa: PLC0415

    folder = Path(path)
    folder.mkdir(parents=True, exist_ok=True)
    default = Path(tessul.default_input_items()["data folder"])
    for f in default.iterdir():
        if f.name != "tessul.pegs4dat":
            (folder / f.name).symlink_to(f)
    write_pegs_file(str(folder / "tessul.pegs4dat"), [default_medium("WATER"), default_medium("TITANIUM"), IRON])
    return str(folder) + os.sep


def phantom(slab: tuple[str, float] | None) -> VoxelPhantom:
    xb = np.array([-15.0, -8.0, -3.0, 3.0, 8.0, 15.0])
    shape = (5, 5, len(ZB) - 1)
    material = np.ones(shape, dtype=np.int32, order="F")
    density = np.ones(shape, order="F")
    names = ["WATER"]
    if slab is not None:
        names.append(slab[0])
        zc = 0.5 * (ZB[1:] + ZB[:-1])
        k = (zc > FRONT) & (zc < BACK)
        material[:, :, k] = 2
        density[:, :, k] = slab[1]
    return VoxelPhantom(density, material, xb, xb.copy(), ZB, names)


def main() -> None:
    out_dir = output_folder()
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    folder = data_folder(tempfile.mkdtemp() + "/interface")
    items = tessul.default_input_items()
    items.update({"data folder": folder, "pegs file": folder + "tessul.pegs4dat", "rng seeds": "33 97"})
    zc = 0.5 * (ZB[1:] + ZB[:-1])
    out: dict[str, dict] = {"n": n}
    for mode in ("standard", "fast"):
        runs = {}
        for name, slab in SLABS.items():
            res = dose_cube(
                phantom(slab),
                spectrum_6mv("legacy"),
                (10.0, 10.0),
                100.0,
                n,
                10,
                input_items=items,
                transport_mode=mode,
            )
            runs[name] = (res.dose[2, 2, :], res.dose[2, 2, :] * res.uncertainty[2, 2, :], res.seconds)
        water, water_se, _ = runs["water"]
        for name in ("iron", "titanium"):
            dose, se, seconds = runs[name]
            ratio = dose / water
            ratio_se = ratio * np.hypot(se / dose, water_se / water)
            pick = {
                "last mm before": FRONT - 0.05,
                "2-3 mm before": FRONT - 0.25,
                "first mm behind": BACK + 0.05,
                "5 mm behind": BACK + 0.55,
                "1 cm behind": BACK + 0.95,
            }
            row = {
                k: (float(ratio[np.argmin(np.abs(zc - z))]), float(ratio_se[np.argmin(np.abs(zc - z))]))
                for k, z in pick.items()
            }
            row["seconds"] = seconds
            out[f"{name} {mode}"] = row
            print(name, mode, json.dumps(row), flush=True)
    save_json(out_dir, "backscatter_interface.json", out)


if __name__ == "__main__":
    main()
