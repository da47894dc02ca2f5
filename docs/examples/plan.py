"""A small plan end to end: structures, beams aimed at the target, the dose influence matrix,
weights optimised with scipy's L-BFGS-B, and a forward check of independent histories.

Runs in a few minutes on two cores; TESSUL_EXAMPLE_QUICK=1 makes a coarse, noisy version (1 cm
voxels, 5 000 histories per beamlet) in about 40 s of CPU time, a minute or so on two cores (the
documentation's tests run that).
"""

import os

import numpy as np
from scipy.optimize import minimize

from tessul import plan
from tessul.calc import PER_1E9_PARTICLES, dij, forward, load_dij, save_dij, spectrum_6mv
from tessul.phantom import water_phantom
from tessul.plotting import plan_figure

QUICK = os.environ.get("TESSUL_EXAMPLE_QUICK") == "1"
VOXEL, PER_BEAMLET, FORWARD = (1.0, 5_000, 300_000) if QUICK else (0.5, 100_000, 4_000_000)

# 20 cm of water (x, y from -10 to 10, depth z from 0 to 20) with a lung slab at x = 5..9 cm.
phantom = water_phantom(size=20.0, voxel=VOXEL)
phantom.add_slab(5.0, 9.0, "LUNG", axis="x")
target = plan.sphere_mask(phantom, center=(0.0, 0.0, 10.0), radius=3.0)
oar = plan.cylinder_mask(phantom, center=(0.0, 0.0, 15.5), radius=1.5, axis="y")
lung = plan.medium_mask(phantom, "LUNG")
structures = {"target": target, "organ at risk": oar, "lung": lung}

# Five coplanar beams; each keeps the 1 x 1 cm beamlets that the target's projection plus 0.5 cm reaches.
beamlets = plan.beams_to_target(phantom, target, gantry_angles=[0, 72, 144, 216, 288], beamlet_size=1.0, margin=0.5)
print(f"{len(beamlets)} beamlets in {beamlets.n_beams} beams")

# The matrix in Gy per 1e9 particles (entries of order 1e-3, which an optimiser handles well), thinned
# without bias: entries below 1 % of their beamlet's maximum are kept by Russian roulette.
D = dij(
    phantom,
    beamlets,
    spectrum_6mv(),
    n_histories=PER_BEAMLET,
    rel_dose_threshold=0.01,
    want_variance=True,
    unit=PER_1E9_PARTICLES,
)
print(f"matrix {D.matrix.shape}, {D.matrix.nnz / np.prod(D.matrix.shape):.1%} filled, {D.unit.label}")
save_dij("plan_dij.npz", D)
D = load_dij("plan_dij.npz")  # matrix, variances, beamlets, seeds, histories and unit come back

# Objective: 2 Gy in the target, the organ at risk below 1 Gy, a little for the rest.
rows_t, rows_o = plan.rows(D, target), plan.rows(D, oar)
rest = ~(target | oar)
Dt, Do, Dr = (D.matrix[r].tocsr() for r in (rows_t, rows_o, plan.rows(D, rest)))


def objective(w):
    et = Dt @ w - 2.0
    eo = np.maximum(Do @ w - 1.0, 0.0)
    er = Dr @ w
    f = et @ et / et.size + 5.0 * eo @ eo / eo.size + 0.02 * er @ er / er.size
    grad = 2 * (Dt.T @ et / et.size + 5.0 * Do.T @ eo / eo.size + 0.02 * Dr.T @ er / er.size)
    return f, grad


w0 = np.full(len(beamlets), 2.0 / (Dt @ np.ones(len(beamlets))).mean())
opt = minimize(objective, w0, jac=True, method="L-BFGS-B", bounds=[(0, None)] * len(beamlets))
w = opt.x
print(f"L-BFGS-B: {opt.nit} iterations, objective {objective(w0)[0]:.3g} -> {opt.fun:.3g}")

# D.w with its standard uncertainty, and the dose-volume figures.
dose, sigma = plan.plan_dose(D, w)
for name, mask in structures.items():
    s = plan.dose_stats(dose, mask, phantom)
    print(f"{name:14s} mean {s.mean:.2f} Gy  D95 {s.d95:.2f}  D2 {s.d2:.2f}  max {s.maximum:.2f}")
print(f"target HI {plan.homogeneity_index(dose, target, phantom):.3f}, V95% {plan.v_at(dose, target, 1.9):.1f} %")

# Forward check: the same weights, in the same unit, with fresh histories (forward's default seeds
# differ from dij's), compared voxel by voxel through z-scores.
fwd = forward(phantom, beamlets, w, spectrum_6mv(), n_histories=FORWARD, unit=D.unit)
z = plan.z_scores(fwd, D, w)
high = target & (dose > 0.5 * dose.max())
print(f"forward vs D.w in the target: z mean {np.nanmean(z[high]):+.2f}, sd {np.nanstd(z[high]):.2f}")
total_sd = np.sqrt((sigma**2).sum() + ((fwd.dose * fwd.uncertainty) ** 2).sum())
print(f"integral dose forward / D.w = {fwd.dose.sum() / dose.sum():.4f} +- {total_sd / dose.sum():.4f}")

# The engine's plain cut at the same threshold would have dropped every entry at or below 1 % of
# its column's maximum; the roulette matrix holds the same entries above it, so the cut is at hand:
m = D.matrix.tocsc(copy=True)
colmax = m.max(axis=0).toarray().ravel()
m.data[m.data <= 0.01 * np.repeat(colmax, np.diff(m.indptr))] = 0.0
m.eliminate_zeros()
cut = plan.to_cube(D, m @ w)
print(
    f"with the cut instead: integral dose {cut.sum() / fwd.dose.sum() - 1:+.1%} against the forward run, "
    f"target D95 {plan.d_at(cut, target, 95):.2f} Gy instead of {plan.d_at(dose, target, 95):.2f}"
)

isodoses = [0.5, 1.0, 1.5, 1.9, 2.1]
plan_figure("plan.png", phantom, dose, structures, isodoses, center=(0, 0, 10), check=fwd.dose)
assert opt.nit > 1 and abs(np.nanmean(z[high])) < 0.5 and 0.6 < np.nanstd(z[high]) < 1.6
