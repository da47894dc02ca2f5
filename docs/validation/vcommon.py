"""Shared helpers of the validation scripts: runs, depth-dose figures of merit and the
published reference values they are compared with.

Run any script from the repository root with the built module on the path, e.g.
``PYTHONPATH=build:python python3 docs/validation/electron_beams.py``.  Figures and numbers go to
./validation-out, or to the folder named by ``--out DIR``; ``--refresh`` writes the committed
files beside the scripts instead (docs/validation/*.png, *.json).
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

import tessul

HERE = Path(__file__).resolve().parent
RM = 0.5109989461
DEFAULT_OUT = "validation-out"


def output_folder(argv: list[str] | None = None) -> Path:
    """The folder a script writes its figures and numbers to, taken out of the command line
    (sys.argv by default) so that the script's own arguments keep their places: ``--out DIR``,
    ``--refresh`` for the committed files beside the scripts, else ./validation-out."""
    args = sys.argv if argv is None else argv
    out: str | None = None
    refresh = False
    i = 1
    while i < len(args):
        if args[i] == "--refresh":
            refresh = True
            del args[i]
        elif args[i] == "--out" or args[i].startswith("--out="):
            if args[i] == "--out":
                if i + 1 >= len(args):
                    raise SystemExit("--out needs a folder name")
                out = args[i + 1]
                del args[i : i + 2]
            else:
                out = args[i].split("=", 1)[1]
                del args[i]
        else:
            i += 1
    if refresh and out is not None:
        raise SystemExit("give either --out DIR or --refresh, not both")
    folder = HERE if refresh else Path(out or DEFAULT_OUT).resolve()
    folder.mkdir(parents=True, exist_ok=True)
    if folder != HERE:
        print(f"writing figures and numbers to {folder} (--refresh updates the committed ones)", flush=True)
    return folder


def load_results(folder: Path, name: str) -> dict:
    """Earlier results of a script that updates its file key by key: the file in `folder`, else the
    committed one beside the scripts, else nothing."""
    for place in (folder, HERE):
        if (place / name).is_file():
            return json.loads((place / name).read_text())
    return {}


def save_json(folder: Path, name: str, data: object) -> Path:
    """Writes `data` as JSON to folder/name through a temporary file beside it, so that an
    interrupted run leaves the previous file whole."""
    path = folder / name
    fd, tmp = tempfile.mkstemp(prefix=name + ".", suffix=".tmp", dir=folder)
    with os.fdopen(fd, "w") as f:
        f.write(json.dumps(data, indent=1) + "\n")
    os.replace(tmp, path)
    return path


# --- published reference values -----------------------------------------------------------------
# Monoenergetic broad parallel electron beams on water.
#   R50: Rogers and Bielajew, Med. Phys. 13 (1986) 687, two forms from the same paper:
#     - the fitted relation E0 = 0.656 + 2.059 R50 + 0.022 R50^2;
#     - the R50 values the paper tabulates for the same beams, computed by condensed-history
#       Monte Carlo (broad parallel beams at infinite SSD, ICRU Report 37 stopping powers), as
#       quoted elsewhere: the quotation could not be checked against the printed table.
#   Rp:  ICRU Report 35 (1984), also IAEA TRS-398: E_p,0 = 0.22 + 1.98 Rp + 0.0025 Rp^2.
R50_SOURCE = "Rogers & Bielajew, Med. Phys. 13 (1986) 687: E0 = 0.656 + 2.059 R50 + 0.022 R50^2"
R50_TABLE_SOURCE = (
    "Rogers & Bielajew (1986), computed R50 of monoenergetic broad beams as quoted elsewhere "
    "(not checked against the printed table)"
)
# kinetic energy (MeV): R50 (cm)
R50_TABULATED = {3.0: 1.097, 5.0: 1.952, 8.0: 3.265, 10.0: 4.138, 20.0: 8.451}
RP_SOURCE = "ICRU Report 35 (1984) / IAEA TRS-398: E_p,0 = 0.22 + 1.98 Rp + 0.0025 Rp^2"


def _positive_root(a: float, b: float, c: float) -> float:
    return (-b + np.sqrt(b * b - 4 * a * c)) / (2 * a)


def r50_reference(e0: float) -> float:
    """R50 (cm) of a monoenergetic broad parallel beam of kinetic energy e0 (MeV) on water."""
    return float(_positive_root(0.022, 2.059, 0.656 - e0))


def rp_reference(e0: float) -> float:
    """Practical range (cm) of a monoenergetic beam of e0 MeV on water."""
    return float(_positive_root(0.0025, 1.98, 0.22 - e0))


# Photon beams on water, 10 cm x 10 cm fields: British Journal of Radiology Supplement 25
# (1996), central-axis percentage depth doses.  Co-60 at SSD 80 cm, 6 MV at SSD 100 cm.  Values rounded
# to about 0.5 % (dmax, PDD(10)) and 1 % (PDD(20)): the compilation spans several units per beam.
PHOTON_SOURCE = "BJR Supplement 25 (1996), central-axis depth-dose data, 10 cm x 10 cm fields"
PHOTON_REFERENCE = {
    # beam: (dmax cm, PDD(10) %, PDD(20) %)
    "Co-60 (1.25 MeV), SSD 80": (0.5, 56.0, 29.0),
    "6 MV, SSD 100": (1.5, 67.0, 38.6),
}

# --- runs -------------------------------------------------------------------------------------


def items(folder: str | None = None, **changes: object) -> dict[str, str]:
    it = tessul.default_input_items()
    if folder is not None:
        it["data folder"] = folder if folder.endswith(os.sep) else folder + os.sep
    it.update({k: str(v) for k, v in changes.items()})
    return it


def slab_depth_dose(
    kinetic: float,
    n: int,
    depth: float,
    dz: float = 0.1,
    charge: int = -1,
    folder: str | None = None,
    threads: int = 2,
    **changes: object,
) -> tuple[np.ndarray, np.ndarray]:
    """Depth dose (MeV cm^2/g per particle, i.e. MeV/cm at unit density) of an infinitely broad
    parallel beam on water: a pencil beam on a stack of laterally infinite slabs (by
    reciprocity the laterally integrated pencil-beam dose equals the broad-beam dose)."""
    from _tessul import _testing as T  # noqa: PLC0415

    xb = np.array([-200.0, 200.0])
    zb = np.arange(0.0, depth + dz / 2, dz)
    cells = len(zb) - 1
    T.geom_init_voxel(xb, xb.copy(), zb, np.ones(cells, dtype=np.int32), np.zeros(cells), ["WATER"])
    energy, _, _ = T.transport_run_beam(
        list(items(folder, **changes).items()), charge, kinetic, (0.0, 0.0, -1.0), (0.0, 0.0, 1.0), n, threads, False
    )
    return 0.5 * (zb[1:] + zb[:-1]), energy[1:] / np.diff(zb) / n


def electron_figures(z: np.ndarray, d: np.ndarray) -> dict[str, float]:
    """dmax, R50 and the practical range Rp (tangent through the steepest point of the fall-off,
    taken from a straight-line fit between 20 % and 80 %) of a depth-dose curve."""
    d = d / d.max()
    im = int(np.argmax(d))
    beyond = np.nonzero((z > z[im]) & (d < 0.5))[0]
    i = beyond[0]
    r50 = float(np.interp(0.5, [d[i], d[i - 1]], [z[i], z[i - 1]]))
    sel = (z > z[im]) & (d > 0.2) & (d < 0.8)
    slope, icpt = np.polyfit(z[sel], d[sel], 1)
    # dmax from a parabola through the maximum and its neighbours (the curve is flat there)
    if 0 < im < len(z) - 1:
        a, b, _ = np.polyfit(z[im - 1 : im + 2], d[im - 1 : im + 2], 2)
        dmax = float(-b / (2 * a)) if a < 0 else float(z[im])
    else:
        dmax = float(z[im])
    return {"dmax": dmax, "R50": r50, "Rp": float(-icpt / slope), "Ds": float(d[0])}


def level_crossing(x: np.ndarray, y: np.ndarray, level: float, start: int, step: int) -> float:
    """Position where y falls through `level`, walking from index `start` in direction `step`."""
    i = start
    while 0 <= i + step < len(y) and y[i + step] >= level:
        i += step
    j = i + step
    return float(np.interp(level, [y[j], y[i]], [x[j], x[i]]))


def beam_phantom(layers: list[tuple] | None = None, media: list[str] | None = None, zb: np.ndarray | None = None):
    """A 30 cm water cube for a 10 cm x 10 cm photon beam along z: x in 0.25 cm bins over the
    central 20 cm (profiles), y with a 2 cm bin on the axis between two 3 cm bins, z in 0.2 cm bins to 4 cm and 0.5 cm
    bins (centred on whole and half centimetres) beyond, or the given z bounds.  `layers` replaces the water between
    depths: a list of (upper depth, medium name[, density]) from the front, the last ending at 30 cm
    (default density: the medium's nominal one)."""
    from tessul.phantom import VoxelPhantom, nominal_density  # noqa: PLC0415

    xb = np.concatenate([[-15.0], np.arange(-10.0, 10.001, 0.25), [15.0]])
    yb = np.array([-15.0, -4.0, -1.0, 1.0, 4.0, 15.0])
    if zb is None:
        zb = np.concatenate([np.arange(0.0, 3.99, 0.2), np.arange(4.25, 29.8, 0.5), [30.0]])
    shape = (len(xb) - 1, len(yb) - 1, len(zb) - 1)
    names = media or ["WATER"]
    material = np.ones(shape, dtype=np.int32, order="F")
    density = np.full(shape, nominal_density(names[0]), order="F")
    if layers:
        zc = 0.5 * (zb[1:] + zb[:-1])
        lower = 0.0
        for layer in layers:
            upper, name = layer[0], layer[1]
            k = (zc > lower) & (zc < upper)
            material[:, :, k] = names.index(name) + 1
            density[:, :, k] = layer[2] if len(layer) > 2 else nominal_density(name)
            lower = upper
    return VoxelPhantom(density, material, xb, yb, zb, names)


def photon_run(
    spectrum,
    ssd: float,
    n: int,
    phantom=None,
    field: float = 10.0,
    seeds: str = "33 97",
    half_width: float = 1.0,
    transport_mode: str = "standard",
):
    """Central-axis depth dose (a column 2 cm wide in y and 2 `half_width` wide in x) and the x
    profile at 10 cm depth (8 cm wide in y) of a square field on `phantom` (default: the water
    cube of beam_phantom), in the given charged-particle transport mode."""
    from tessul.calc import dose_cube  # noqa: PLC0415

    ph = phantom if phantom is not None else beam_phantom()
    res = dose_cube(
        ph,
        spectrum,
        (field, field),
        ssd,
        n_histories=n,
        n_batches=10,
        input_items=items(**{"rng seeds": seeds}),
        transport_mode=transport_mode,
    )
    xc, yc, zc = ph.centers
    jy = int(np.argmin(np.abs(yc)))
    ix = np.abs(xc) < half_width
    pdd = res.dose[ix, jy, :].mean(axis=0)
    unc = np.sqrt(((res.dose[ix, jy, :] * res.uncertainty[ix, jy, :]) ** 2).sum(axis=0)) / ix.sum()
    k10 = int(np.argmin(np.abs(zc - 10.0)))
    yw = np.diff(ph.y_bounds)[jy - 1 : jy + 2]
    profile = (res.dose[:, jy - 1 : jy + 2, k10] * yw).sum(axis=1) / yw.sum()
    return {"z": zc, "pdd": pdd, "pdd_unc": unc, "x": xc, "profile": profile, "seconds": res.seconds}


def _buildup(z: np.ndarray, a: float, b: float, c: float, f: float) -> np.ndarray:
    """Build-up towards equilibrium times attenuation: the usual shape of a photon depth dose."""
    return a * (1.0 - f * np.exp(-b * z)) * np.exp(-c * z)


def photon_figures(z: np.ndarray, pdd: np.ndarray, x: np.ndarray, profile: np.ndarray) -> dict[str, float]:
    """dmax and the maximum dose from a fit of the build-up-times-attenuation shape to the first
    6 cm, PDD(10) and PDD(20) from a cubic fit of ln D between 3 and 28 cm (the single voxels
    are too noisy to read either off directly), and the 80 %-20 % penumbra at 10 cm (mean of
    both field edges, profile normalised on the axis)."""
    from scipy.optimize import curve_fit  # noqa: PLC0415

    near = z <= 6.0
    start = (1.1 * pdd[near].max(), 5.0, 0.05, 1.0)
    params, _ = curve_fit(_buildup, z[near], pdd[near], p0=start, maxfev=20000)
    fine = np.linspace(0.02, 6.0, 3000)
    shape = _buildup(fine, *params)
    k = int(np.argmax(shape))
    zmax, dmax = float(fine[k]), float(shape[k])
    deep = (z >= 3.0) & (z <= 28.0) & (pdd > 0)
    tail = np.polyfit(z[deep], np.log(pdd[deep]), 3)

    def at(depth: float) -> float:
        return float(np.exp(np.polyval(tail, depth))) / dmax * 100.0

    centre = profile[np.abs(x) < 1.0].mean()
    p = profile / centre
    i0 = int(np.argmin(np.abs(x)))
    widths = []
    for step in (-1, 1):
        x80 = level_crossing(x, p, 0.8, i0, step)
        x20 = level_crossing(x, p, 0.2, i0, step)
        widths.append(abs(x20 - x80))
    return {"dmax": zmax, "PDD10": at(10.0), "PDD20": at(20.0), "penumbra": float(np.mean(widths))}


def _linked_default_folder(path: str | Path, own: str) -> Path:
    """A folder holding links to the default data files, except the file named `own`."""
    path = Path(path)
    path.mkdir(parents=True, exist_ok=True)
    default = Path(tessul.default_input_items()["data folder"])
    for f in default.iterdir():
        if f.name != own and not (path / f.name).exists():
            (path / f.name).symlink_to(f)
    return path


def spin_free_folder(path: str | Path) -> str:
    """A data folder holding the default data with a spin-free spinms.data (screened Rutherford
    elastic scattering without the spin rejection)."""
    from tessul.data.spin import write_spinms  # noqa: PLC0415

    path = _linked_default_folder(path, "spinms.data")
    if not (path / "spinms.data").exists():
        write_spinms(path / "spinms.data", spin=False)
    return str(path) + os.sep


def water_variant_folder(path: str | Path, change, spin: bool = True) -> str:
    """A data folder with a medium file holding water only, whose charged-particle tables
    change(phys, ae, ap, t, vals) rewrites (vals: the tables per radiation length at the grid
    energies t); the other files are the default ones, or spin-free ones with spin=False.
    Pass "pegs file" = folder + "tessul.pegs4dat" with the folder."""
    import tessul.data.pegs as pegs  # noqa: PLC0415
    from tessul.data import DEFAULT_MEDIUM_SPECS  # noqa: PLC0415

    folder = Path(spin_free_folder(path) if not spin else _linked_default_folder(path, "tessul.pegs4dat"))
    target = folder / "tessul.pegs4dat"
    if target.is_symlink():
        target.unlink()
    original = pegs.medium_tables

    def tables(phys, ae, ap, ue, meke):
        offset, scale, t, vals = original(phys, ae, ap, ue, meke)
        change(phys, ae, ap, t, vals)
        return offset, scale, t, vals

    pegs.medium_tables = tables
    try:
        water = [m for m in DEFAULT_MEDIUM_SPECS if m.name == "WATER"]
        pegs.write_pegs_file(
            str(target), water, pegs.DEFAULT_AE, pegs.DEFAULT_AP, pegs.DEFAULT_UE, pegs.DEFAULT_UP, pegs.DEFAULT_MEKE
        )
    finally:
        pegs.medium_tables = original
    return str(folder) + os.sep


def continuous_tables(phys, ae, ap, t, vals) -> None:
    """Rewrites a medium's charged-particle tables for continuous slowing down: no discrete
    events, the stopping power the total (unrestricted collision plus radiative) one."""
    x0 = phys.radiation_length()
    radiative = np.array([phys.brems_stopping(x, None) for x in t])
    vals["eDiscreteXsec"] = np.zeros_like(t)
    vals["pDiscreteXsec"] = np.zeros_like(t)
    vals["eStopPower"] = (phys.collision_stopping(t, None, False) + radiative) * x0
    vals["pStopPower"] = (phys.collision_stopping(t, None, True) + radiative) * x0


def csda_folder(path: str | Path) -> str:
    """A spin-free data folder whose water has no discrete charged-particle events: the
    stopping power is the total (unrestricted collision plus all radiative) stopping power, so
    electrons slow down continuously.  For comparisons with the analog transport."""
    return water_variant_folder(path, continuous_tables, spin=False)


def set_up_water(folder: str, pegs_file: str | None = None) -> None:
    """Sets up the engine's interaction data for water from `folder` (test hooks)."""
    from _tessul import _testing as T  # noqa: PLC0415

    it = items(folder)
    if pegs_file:
        it["pegs file"] = pegs_file
    T.data_set_items(it)
    T.data_set_verbosity(0)
    T.data_set_media(["WATER"])
    T.data_init_media()
