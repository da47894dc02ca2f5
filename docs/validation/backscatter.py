"""Electron backscatter from thick targets at normal incidence.

1. engine: backscattered number and energy fractions of 0.5, 1 and 2 MeV electrons on thick slabs
   of graphite, aluminium, iron and silver, standard and fast transport, against the empirical
   number-backscatter relation of Tabata, Ito and Okabe (Nucl. Instrum. Methods 94 (1971) 509);
2. analog: the same targets in continuous slowing down (no discrete events: the stopping power is
   the total one), the engine's condensed history against collision-by-collision transport of the
   same elastic cross section (screened Rutherford with the engine's screening and collision
   number, each deflection rejected against the single-scattering spin row the engine uses).

Writes backscatter.json (each part updates its own key).

    PYTHONPATH=build:python python3 docs/validation/backscatter.py engine [n_histories] [slab_cm]
    PYTHONPATH=build:python python3 docs/validation/backscatter.py analog [n_engine] [n_analog] [cases]
"""

from __future__ import annotations

import json
import math
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

import tessul
from tessul.data.media import MediumSpec, default_medium

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from analog import RM, WaterElastic, rotate  # noqa: E402
from vcommon import _linked_default_folder, continuous_tables, load_results, output_folder, save_json  # noqa: E402

ECUT = 0.531  # total energy: 20 keV kinetic, as in the calorimetry comparison
AREAL_DEPTH = 2.5  # g/cm^2: beyond the CSDA range of 2 MeV electrons in every medium here
# Targets: graphite and iron as in the calorimetry comparison (I from ICRU Report 37), silver
# (I = 470 eV, ICRU Report 37) as the heaviest element the photon data hold.
MEDIA = {
    "C": MediumSpec("GRAPHITE", 1.7, (("C", 1.0),), i_value=78.0),
    "Al": default_medium("ALUMINUM"),
    "Fe": MediumSpec("IRON", 7.874, (("Fe", 1.0),), i_value=286.0),
    "Ag": MediumSpec("SILVER", 10.5, (("Ag", 1.0),), i_value=470.0),
}
Z = {"C": 6, "Al": 13, "Fe": 26, "Ag": 47}
ENERGIES = (0.5, 1.0, 2.0)
FINE_CELL = 0.002  # cm: slabs of 1-3 % of the range at 1 MeV, where the steps are set by the faces


def tabata_number_backscatter(z: float, kinetic: float) -> float:
    """Number backscatter coefficient of a thick target at normal incidence, the empirical relation
    of Tabata, Ito and Okabe (1971): eta = a1 / (1 + a2 tau^a3), tau = T / m c^2, with
    a1 = b1 exp(-b2 Z^-b3), a2 = b4 + b5 Z^-b6, a3 = b7 - b8 / Z."""
    b = (1.15, 8.35, 0.525, 0.0185, 8.27, 1.72, 1.57, 1.88)
    tau = kinetic / RM
    a1 = b[0] * math.exp(-b[1] * z ** -b[2])
    a2 = b[3] + b[4] * z ** -b[5]
    a3 = b[6] - b[7] / z
    return a1 / (1.0 + a2 * tau**a3)


def data_folder(
    path: str | Path, continuous: bool = False, elastic: float = 1.0, media: list[MediumSpec] | None = None
) -> str:
    """The default data with a medium file holding the four targets (or the given media); with continuous=True their
    charged-particle tables have no discrete events (stopping power = total stopping power);
    elastic scales their elastic cross sections (b_c and chi_cc^2 alike: the number of
    collisions per cm changes, the screening angle stays)."""
    import tessul.data.pegs as pegs  # noqa: PLC0415
    from tessul.data.charged import MediumPhysics  # noqa: PLC0415

    path = _linked_default_folder(path, "tessul.pegs4dat")
    original = pegs.medium_tables

    def tables(phys, ae, ap, ue, meke):
        offset, scale, t, vals = original(phys, ae, ap, ue, meke)
        if continuous:
            continuous_tables(phys, ae, ap, t, vals)
        return offset, scale, t, vals

    moliere = MediumPhysics.moliere_constants

    def scaled(self):
        bc, chi2 = moliere(self)
        return bc * elastic, chi2 * elastic

    pegs.medium_tables = tables
    MediumPhysics.moliere_constants = scaled  # type: ignore[method-assign]
    try:
        pegs.write_pegs_file(str(path / "tessul.pegs4dat"), media or list(MEDIA.values()))
    finally:
        pegs.medium_tables = original
        MediumPhysics.moliere_constants = moliere  # type: ignore[method-assign]
    return str(path) + os.sep


def run_items(folder: str, mode: str) -> list[tuple[str, str]]:
    it = tessul.default_input_items()
    it.update({"data folder": folder, "pegs file": folder + "tessul.pegs4dat", "global ecut": str(ECUT)})
    it["transport mode"] = mode
    return list(it.items())


def engine_backscatter(
    folder: str, target: str, kinetic: float, n: int, mode: str, cell: float | None = None
) -> dict[str, float]:
    """Pencil beam at normal incidence on a slab AREAL_DEPTH thick and 10 cm wide, one voxel deep or
    cut into slabs `cell` cm thick: the fractions of the incident electrons and of their energy that
    leave through the front face as electrons, and the energy deposited."""
    from _tessul import _testing as T  # noqa: PLC0415

    spec = MEDIA[target]
    xb = np.array([-5.0, 5.0])
    depth = AREAL_DEPTH / spec.density
    zb = np.array([0.0, depth]) if cell is None else np.arange(0.0, depth + 0.5 * cell, cell)
    nz = len(zb) - 1
    T.geom_init_voxel(xb, xb.copy(), zb, np.ones(nz, dtype=np.int32), np.full(nz, spec.density), [spec.name])
    energy, _, left = T.transport_run_beam(
        run_items(folder, mode), -1, kinetic, (0.0, 0.0, -1.0), (0.0, 0.0, 1.0), n, 1, True
    )
    back = left[(left[:, 5] < 0) & (left[:, 2] < 1e-9) & (left[:, 7] < 0)]
    return {
        "number": len(back) / n,
        "number_se": math.sqrt(len(back)) / n,
        "energy": float(back[:, 6].sum()) / (n * kinetic),
        "deposited": float(energy[1:].sum()) / (n * kinetic),
    }


class SpinRow:
    """The single-scattering spin rejection of medium 0 as the engine interpolates it."""

    def __init__(self) -> None:
        from _tessul import _testing as T  # noqa: PLC0415

        s = T.data_scalars()
        self.b2min, self.b2scale = s["spinBeta2Min"], s["spinBeta2Scale"]
        self.lemin, self.lescale = s["spinLogEMin"], s["spinLogEScale"]
        self.rej = np.asarray(T.data_table("spinRejection"))

    def factor(self, t: np.ndarray, cos: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        p2 = t * (t + 2 * RM)
        b2 = p2 / (p2 + RM * RM)
        lne = np.log(t)
        ab = (b2 - self.b2min) * self.b2scale
        ae = (lne - self.lemin) * self.lescale
        hi, mid = b2 >= self.b2min, lne > self.lemin
        ie = np.where(hi, np.floor(ab) + 16, np.where(mid, np.floor(ae), 0)).astype(int)
        f = np.where(hi, ab - np.floor(ab), np.where(mid, ae - np.floor(ae), -1.0))
        ie = np.minimum(ie + (f > rng.random(t.size)), 31)
        v = 31.0 * np.sqrt(np.clip((1.0 - cos) / 2.0, 0.0, 1.0))
        k = np.minimum(v.astype(int), 30)
        g = v - k
        n = (ie * 16) * 32 + k  # medium 0, electrons, single-scattering row jq = 0
        return (1 - g) * self.rej[n] + g * self.rej[n + 1]


class MottRatio:
    """A Mott-to-Rutherford ratio R(T, sin(theta/2)) of one element, bilinear in (ln T, s): the
    closed form of McKinley and Feshbach the data carry ("mf") or the exact ratio of a point
    nucleus from the Dirac partial-wave series ("exact")."""

    def __init__(self, z: int, kind: str, t_lo: float, t_hi: float) -> None:
        from tessul.data import spin  # noqa: PLC0415

        self.lt = np.linspace(math.log(t_lo), math.log(t_hi), 24)
        self.s = np.linspace(0.0, 1.0, 41)
        rows = []
        for lt in self.lt:
            b2 = float(spin.beta2_of(1000.0 * math.exp(lt)))
            if kind == "mf":
                rows.append(spin.mott_ratio(self.s, z, b2, -1))
            else:
                th = 2 * np.arcsin(np.clip(self.s[1:], 0, 1 - 1e-12))
                rows.append(np.concatenate([[1.0], spin.point_coulomb_mott_ratio(th, z, b2, -1)]))
        self.r = np.array(rows)
        self.rmax = float(self.r.max()) * 1.001

    def __call__(self, t: np.ndarray, cos: np.ndarray) -> np.ndarray:
        a = np.clip((np.log(t) - self.lt[0]) / (self.lt[1] - self.lt[0]), 0, len(self.lt) - 1.000001)
        i = a.astype(int)
        f = a - i
        b = np.clip(np.sqrt(np.clip((1 - cos) / 2, 0, 1)) * (len(self.s) - 1), 0, len(self.s) - 1.000001)
        j = b.astype(int)
        g = b - j
        r = self.r
        return (1 - f) * ((1 - g) * r[i, j] + g * r[i, j + 1]) + f * ((1 - g) * r[i + 1, j] + g * r[i + 1, j + 1])


def _sr_cos(chi: np.ndarray, rng) -> np.ndarray:
    r = rng.random(chi.size)
    return 1 - 2 * chi * r / (1 - r + chi)


def _row_cos(t, chi, spin: SpinRow, rng) -> np.ndarray:
    """Screened Rutherford deflections accepted against the spin row, as the engine's single
    scattering samples them: resampled until accepted."""
    todo = np.arange(t.size)
    cos = np.empty(t.size)
    while todo.size:
        c = _sr_cos(chi[todo], rng)
        ok = rng.random(todo.size) <= spin.factor(t[todo], c, rng)
        cos[todo[ok]] = c[ok]
        todo = todo[~ok]
    return cos


def analog_backscatter(kinetic: float, n: int, t_cut: float, angular: str = "row", z: int = 0, seed: int = 1):
    """Collision-by-collision transport in a half-space of medium 0 (data set up by the caller)
    in continuous slowing down: the fractions of number and energy that come back through the
    surface.  The collision number and screening are the engine's; the angular law is
    angular = "row": screened Rutherford accepted against the engine's single-scattering spin row
    (what the engine samples); "mf" / "exact": the screened Rutherford cross section times the
    Mott ratio of element z (McKinley-Feshbach / exact point nucleus), as an absolute cross
    section (collisions at the rate lambda R_max, each kept with probability R / R_max).  An
    electron deeper than its remaining CSDA range cannot return and is dropped."""
    data = WaterElastic()
    spin = SpinRow() if angular == "row" else None
    mott = MottRatio(z, angular, t_cut, kinetic) if angular != "row" else None
    boost = mott.rmax if mott is not None else 1.0
    rng = np.random.default_rng(seed)
    grid = np.geomspace(t_cut, kinetic, 400)
    rng_tab = np.concatenate([[0.0], np.cumsum(np.diff(grid) / data.stopping(0.5 * (grid[1:] + grid[:-1])))])
    z_ = np.zeros(n)
    u, v, w = np.zeros(n), np.zeros(n), np.ones(n)
    e = np.full(n, kinetic)
    alive = np.arange(n)
    n_back, e_back = 0, 0.0
    while alive.size:
        t = e[alive]
        lam, chi = data.collisions(t)
        ell = rng.exponential(1.0, alive.size) / (lam * boost)
        sp = data.stopping(t)
        zn = z_[alive] + ell * w[alive]
        out = zn < 0
        n_back += int(out.sum())
        e_back += float((t[out] + sp[out] * z_[alive][out] / w[alive][out]).sum())
        tn = t - sp * ell
        keep = ~out & (tn > t_cut) & (zn < np.interp(tn, grid, rng_tab))
        z_[alive], e[alive] = zn, tn
        a, tk, ck = alive[keep], tn[keep], chi[keep]
        if spin is not None:
            cos = _row_cos(tk, ck, spin, rng)
        else:
            cos = _sr_cos(ck, rng)
            cos = np.where(rng.random(cos.size) * boost <= mott(tk, cos), cos, 1.0)
        u[a], v[a], w[a] = rotate(u[a], v[a], w[a], cos, rng)
        alive = a
    return {"number": n_back / n, "number_se": math.sqrt(n_back) / n, "energy": e_back / (n * kinetic)}


def set_up_medium(folder: str, name: str) -> None:
    from _tessul import _testing as T  # noqa: PLC0415

    it = dict(run_items(folder, "standard"))
    T.data_set_items(it)
    T.data_set_verbosity(0)
    T.data_set_media([name])
    T.data_init_media()


def part_engine(n: int, cell: float | None = None) -> dict:
    folder = data_folder(tempfile.mkdtemp() + "/bs")
    out = {}
    for target in MEDIA:
        for t0 in ENERGIES:
            row = {"tabata_number": tabata_number_backscatter(Z[target], t0), "n": n}
            for mode in ("standard", "fast"):
                row[mode] = engine_backscatter(folder, target, t0, n, mode, cell)
            out[f"{target} {t0:g}"] = row
            print(target, t0, json.dumps(row), flush=True)
    return out


def part_analog(n_engine: int, n_analog: int, cases: list[str], angulars: list[str]) -> dict:
    folder = data_folder(tempfile.mkdtemp() + "/bs_csda", continuous=True)
    out = {}
    for case in cases:
        target, t0 = case.split()[0], float(case.split()[1])
        row = {"n_engine": n_engine, "n_analog": n_analog}
        for mode in ("standard", "fast"):
            row[mode] = engine_backscatter(folder, target, t0, n_engine, mode)
            row[f"{mode}, {FINE_CELL:g} cm slabs"] = engine_backscatter(folder, target, t0, n_engine, mode, FINE_CELL)
        set_up_medium(folder, MEDIA[target].name)
        for angular in angulars:
            row[f"analog {angular}"] = analog_backscatter(t0, n_analog, ECUT - RM, angular, Z[target])
            print(case, angular, row[f"analog {angular}"], flush=True)
        out[case] = row
        print(case, json.dumps(row), flush=True)
    return out


def main() -> None:
    out_dir = output_folder()
    part = sys.argv[1]
    results = load_results(out_dir, "backscatter.json")
    if part == "engine":
        cell = float(sys.argv[3]) if len(sys.argv) > 3 else None
        key = "engine" if cell is None else f"engine, {cell:g} cm slabs"
        results[key] = part_engine(int(sys.argv[2]) if len(sys.argv) > 2 else 20_000, cell)
    elif part == "analog":
        n_e = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
        n_a = int(sys.argv[3]) if len(sys.argv) > 3 else 5_000
        cases = sys.argv[4].split(",") if len(sys.argv) > 4 else ["Fe 1", "C 1", "Al 1"]
        angulars = sys.argv[5].split(",") if len(sys.argv) > 5 else ["row", "mf", "exact"]
        results.setdefault("analog", {}).update(part_analog(n_e, n_a, cases, angulars))
    save_json(out_dir, "backscatter.json", results)


if __name__ == "__main__":
    main()
