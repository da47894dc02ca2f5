"""Transport in a magnetic field:

1. helix: 1 MeV electrons and positrons in near-vacuum (water at 1e-6 g/cm3) at 0.35 T
   and 1.5 T: radius of the circle their track lies on against p / (e B);
2. Fano cavity: 0.5 MeV electrons uniform per unit mass and isotropic in a 1 cm cube of
   water at 0.01 g/cm3 inside 0.5 cm of water at 1 g/cm3; cavity-to-wall dose per mass at
   0, 0.35 and 1.5 T, with steps that turn at most 0.03 and 0.09 rad;
3. 6 MV, 10 x 10 cm field at SSD 100 cm, field along y (across the beam): depth dose,
   build-up and lateral profiles in water at 0, 0.35 and 1.5 T; and the same through
   water (0-5 cm), air (5-8 cm) and water (8-20 cm): the electron return effect at the
   water-to-air interface and the dose where the beam re-enters water.

Writes magnetic_field.json.

    PYTHONPATH=build:python python3 docs/validation/magnetic_field.py [scale] [parts]

``scale`` multiplies the numbers of histories (default 1); ``parts`` is any of
"helix,fano,beam" (default all three; fano runs 60 x scale rounds, saving after each).
"""

import json
import os
import sys
import time

import numpy as np
from _tessul import _testing as T
from vcommon import HERE, RM

import tessul
from tessul.calc import dose_cube, spectrum_6mv
from tessul.phantom import VoxelPhantom

CURVATURE = 2.99792458  # 1/cm per tesla at 1 MeV/c
THREADS = int(os.environ.get("OMP_NUM_THREADS", "2"))


def items(**changes):
    base = tessul.default_input_items()
    base.update({k: str(v) for k, v in changes.items()})
    return list(base.items())


def install(xb, yb, zb, densities):
    d = np.asarray(densities, dtype=float).ravel()
    T.geom_init_voxel(
        np.asarray(xb, float), np.asarray(yb, float), np.asarray(zb, float), np.ones(d.size, np.int32), d, ["WATER"]
    )


def helix():
    out = []
    pitch = np.radians(10.0)
    for tesla in (0.35, 1.5):
        for charge in (-1, 1):
            p = np.sqrt(1.0 * (1.0 + 2 * RM))
            radius = p / (CURVATURE * tesla)
            half = max(2.0, 3 * radius)
            install(np.linspace(-half, half, 5), np.linspace(-half, half, 5), [-0.5, 0.0, 0.5], np.full(32, 1e-6))
            _, _, left = T.transport_run_beam(
                items(**{"magnetic field": f"0 0 {tesla}"}),
                charge,
                1.0,
                (0, 0, 0),
                (np.cos(pitch), 0, np.sin(pitch)),
                1,
                1,
                True,
            )
            x, y = left[0, :2]
            measured = (x * x + y * y) / (2 * abs(y)) / np.cos(pitch)
            out.append(
                {
                    "tesla": tesla,
                    "charge": charge,
                    "radius_cm": float(radius),
                    "measured_cm": float(measured),
                    "relative_difference": float(measured / radius - 1),
                    "turns_towards_y": float(np.sign(y)),
                }
            )
            print(f"helix {tesla} T charge {charge:+d}: r {measured:.5f} cm, p/(eB) {radius:.5f} cm")
    return out


BOUNDS = np.array([-1.0, -0.75, -0.5, 0.5, 0.75, 1.0])
# Regions (1 + ix + 5 iy + 25 iz) of the cavity and the inner shell: every point
# from which a 0.5 MeV electron can reach the cavity (CSDA range 0.18 cm).
INNER = [1 + ix + 5 * iy + 25 * iz for iz in range(1, 4) for iy in range(1, 4) for ix in range(1, 4)]


def fano_once(tesla, turn, n, seeds, inner=False):
    """Cavity and wall (inner shell) dose per mass over the source's energy per
    mass; with ``inner`` the histories start in the cavity and the inner shell
    only (enough for the cavity, not for the wall)."""
    dens = np.ones((5, 5, 5))
    dens[2, 2, 2] = 0.01
    install(BOUNDS, BOUNDS, BOUNDS, dens)
    changes = {"rng seeds": seeds, "magnetic field max turn": turn}
    if tesla:
        changes["magnetic field"] = f"{tesla} 0 0"
    starts = INNER if inner else []
    e = np.asarray(T.transport_run_uniform(items(**changes), -1, 0.5, n, THREADS, starts))[1:].reshape(5, 5, 5)
    w = np.diff(BOUNDS)
    mass = w[:, None, None] * w[None, :, None] * w[None, None, :] * dens
    shell = np.zeros((5, 5, 5), bool)
    shell[1:4, 1:4, 1:4] = True
    source = mass[shell].sum() if inner else mass.sum()
    shell[2, 2, 2] = False
    expected = 0.5 * n / source
    return e[2, 2, 2] / mass[2, 2, 2] / expected, e[shell].sum() / mass[shell].sum() / expected


FANO_CASES = ((0.0, 0.06), (0.35, 0.03), (0.35, 0.09), (1.5, 0.03), (1.5, 0.09))


def fano_summary(tesla, turn, cavity, wall, n):
    """The cavity-to-wall ratio of one case and its standard error from the spread
    of the independent runs (each its own seeds)."""
    c, w = np.asarray(cavity), np.asarray(wall)
    ratio = c.mean() / w.mean()
    sem = ratio * np.hypot(c.std(ddof=1) / np.sqrt(c.size) / c.mean(), w.std(ddof=1) / np.sqrt(w.size) / w.mean())
    return {
        "tesla": tesla,
        "max_turn_rad": turn,
        "cavity_runs": int(c.size),
        "wall_runs": int(w.size),
        "histories_per_run": n,
        "cavity_over_source": float(c.mean()),
        "cavity_run_sd": float(c.std(ddof=1)),
        "wall_over_source": float(w.mean()),
        "cavity_over_wall": float(ratio),
        "sem": float(sem),
    }


def fano(scale, save):
    """Rounds over the cases, so that stopping early leaves every case with as
    many runs: per round and case one run from the inner source for the cavity,
    and every fifth round one from the whole source for the wall.  The results
    are saved after every round."""
    n, rounds = 200_000, int(60 * scale)
    runs = {case: ([], []) for case in FANO_CASES}
    t0 = time.time()
    for k in range(rounds):
        for tesla, turn in FANO_CASES:
            cavity, wall = runs[tesla, turn]
            cavity.append(fano_once(tesla, turn, n, f"{5001 + k} 23", inner=True)[0])
            if k % 5 == 0:
                wall.append(fano_once(tesla, turn, n, f"{7001 + k} 29")[1])
        if k >= 4:
            save([fano_summary(*case, *runs[case], n) for case in FANO_CASES])
            print(f"round {k + 1}: {time.time() - t0:.0f} s", flush=True)
    for row in [fano_summary(*case, *runs[case], n) for case in FANO_CASES]:
        print(
            f"Fano {row['tesla']} T turn {row['max_turn_rad']}: cavity/wall {row['cavity_over_wall']:.4f} "
            f"+- {row['sem']:.4f} ({row['cavity_runs']} runs), wall/source {row['wall_over_source']:.4f}"
        )


def slab_phantom(air):
    """20 x 20 x 20 cm: 0.5 cm columns along x, a 5 cm central strip in y, 0.25 cm slabs;
    with ``air`` the slabs from 5 to 8 cm are air."""
    xb = np.arange(-10.0, 10.01, 0.5)
    yb = np.array([-10.0, -2.5, 2.5, 10.0])
    zb = np.arange(0.0, 20.01, 0.25)
    zc = 0.5 * (zb[1:] + zb[:-1])
    material = np.ones((len(xb) - 1, len(yb) - 1, len(zb) - 1), np.int32)
    density = np.ones(material.shape)
    if air:
        gap = (zc > 5.0) & (zc < 8.0)
        material[:, :, gap] = 2
        density[:, :, gap] = 0.0012
    return VoxelPhantom(density, material, xb, yb, zb, ["WATER", "AIR"])


def half_max_centre(x, profile):
    """Midpoint of the two 50 % points of a profile (linear interpolation)."""
    half = 0.5 * profile.max()
    above = np.nonzero(profile >= half)[0]
    i0, i1 = above[0], above[-1]
    left = np.interp(half, [profile[i0 - 1], profile[i0]], [x[i0 - 1], x[i0]])
    right = np.interp(half, [profile[i1 + 1], profile[i1]], [x[i1 + 1], x[i1]])
    return 0.5 * (left + right), right - left


def beam(scale):
    out = {}
    n = int(2_000_000 * scale)
    for air in (False, True):
        phantom = slab_phantom(air)
        xc = 0.5 * (phantom.x_bounds[1:] + phantom.x_bounds[:-1])
        zc = 0.5 * (phantom.z_bounds[1:] + phantom.z_bounds[:-1])
        axis = np.abs(xc) < 1.5
        rows = {}
        for tesla in (0.0, 0.35, 1.5):
            r = dose_cube(
                phantom,
                spectrum_6mv(),
                (10.0, 10.0),
                100.0,
                n_histories=n,
                n_batches=10,
                seeds=(51, 7),
                magnetic_field=(0.0, tesla, 0.0),
                progress=False,
            )
            d = r.dose[:, 1, :]
            pdd = d[axis].mean(axis=0)
            unc = np.sqrt(((r.dose[:, 1, :] * r.uncertainty[:, 1, :])[axis] ** 2).sum(axis=0)) / axis.sum()
            row = {"pdd": pdd.tolist(), "pdd_sem": unc.tolist(), "seconds": r.seconds}
            water = ~((zc > 5.0) & (zc < 8.0)) if air else np.ones_like(zc, bool)
            k = int(np.argmax(np.where(water & (zc < 5.0), pdd, 0)))
            row["dmax_cm"] = float(zc[k])
            for depth in (1.5, 10.0):
                j = int(np.argmin(np.abs(zc - depth)))
                profile = d[:, j - 1 : j + 2].mean(axis=1)
                centre, width = half_max_centre(xc, profile)
                row[f"profile_centre_cm_at_{depth}"] = float(centre)
                row[f"profile_width_cm_at_{depth}"] = float(width)
            rows[str(tesla)] = row
            print(
                f"{'water-air-water' if air else 'water'} {tesla} T: dmax {row['dmax_cm']} cm, centre at 1.5/10 cm "
                f"{row['profile_centre_cm_at_1.5']:.3f}/{row['profile_centre_cm_at_10.0']:.3f} cm, {r.seconds:.0f} s"
            )
        base = np.array(rows["0.0"]["pdd"])
        for tesla in ("0.35", "1.5"):
            ratio = np.array(rows[tesla]["pdd"]) / base
            rows[tesla]["ratio_to_no_field"] = ratio.tolist()
            build_up = (zc > 0.25) & (zc < 0.75)
            deep = (zc > 10.0) & (zc < 15.0)
            rows[tesla]["build_up_ratio_0.25_0.75"] = float(
                np.array(rows[tesla]["pdd"])[build_up].sum() / base[build_up].sum()
            )
            rows[tesla]["deep_ratio_10_15"] = float(np.array(rows[tesla]["pdd"])[deep].sum() / base[deep].sum())
            print(
                f"  {tesla} T: build-up x{rows[tesla]['build_up_ratio_0.25_0.75']:.3f}, "
                f"10-15 cm x{rows[tesla]['deep_ratio_10_15']:.3f}"
            )
            if air:
                before = int(np.argmin(np.abs(zc - 4.875)))  # last water slab before the air
                after = int(np.argmin(np.abs(zc - 8.125)))  # first water slab behind it
                rows[tesla]["exit_interface_ratio"] = float(ratio[before])
                rows[tesla]["reentry_interface_ratio"] = float(ratio[after])
                print(f"  {tesla} T: dose before the air x{ratio[before]:.3f}, behind it x{ratio[after]:.3f}")
        out["water_air_water" if air else "water"] = {"z_cm": zc.tolist(), "fields": rows}
    return out


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    parts = sys.argv[2].split(",") if len(sys.argv) > 2 else ["helix", "fano", "beam"]
    path = HERE / "magnetic_field.json"
    results = json.loads(path.read_text()) if path.exists() else {}
    if "helix" in parts:
        results["helix"] = helix()
    if "fano" in parts:
        results.pop("fano_default", None)

        def save(rows):
            results["fano"] = rows
            path.write_text(json.dumps(results, indent=1) + "\n")

        fano(scale, save)
    if "beam" in parts:
        results["beam"] = beam(scale)
    path.write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
