"""Whole histories through the photon and charged-particle loops on a water
phantom with the default data: energy conservation, the same dose with one and
two threads, the angular spread after a thin slab and the depth dose across voxel
boundaries."""

import os

import numpy as np
import pytest
from _tessul import _testing as T
from scipy import optimize

import tessul
from conftest import RM

ALPHA = 0.0072973525693
SPIN_E_MIN, SPIN_E_MAX, SPIN_B2_MAX = 1.0, 500.0, 0.9999  # keV, keV, beta^2


def write_no_spin_data(path):
    """Spin data file of the pure screened Rutherford cross section (rejection
    function 1 everywhere, Moliere screening), the no-spin limit."""
    tau_max = SPIN_E_MAX / (RM * 1000)
    b2_min = tau_max * (tau_max + 2) / (tau_max + 1) ** 2
    head = b"no-spin screened Rutherford".ljust(32) + b"1234"
    head += np.array([SPIN_E_MIN, SPIN_E_MAX, b2_min, SPIN_B2_MAX], dtype="<f4").tobytes()
    head = head.ljust(1104, b"\0")
    step = np.float32(np.float32(SPIN_B2_MAX - b2_min) / np.float32(15))
    energies = [SPIN_E_MIN * (SPIN_E_MAX / SPIN_E_MIN) ** (j / 15) for j in range(16)]
    for k in range(1, 16):
        b2 = b2_min + k * step
        energies.append((1 / np.sqrt(1 - b2) - 1) * 510.99894609999996 if b2 < 0.999 else 50585.1)
    angular = np.full(512, 65535, dtype="<u2").tobytes()
    scales = np.ones(16, dtype="<f4").tobytes()
    records = []
    for z in range(1, 51):
        for _charge in range(2):
            for e in energies:
                tau = e / 510.99894609999996
                beta2 = tau * (tau + 2) / (tau + 1) ** 2
                r3 = 1.13 + 3.76 * (ALPHA * z) ** 2 / beta2
                eta = 0.25 * r3 * z ** (2 / 3) / 14719.434543374242 / (tau * (tau + 2))
                big_l = np.log(1 + 1 / eta)
                r1 = 3 * (1 + eta) * ((1 + 2 * eta) * big_l - 2) / ((1 + eta) * big_l - 1)
                records.append(np.array([1.0, r1, 1.0, r3], dtype="<f4").tobytes() + scales + angular)
    path.write_bytes(head + b"".join(records))


NO_SPIN = "no-spin"


@pytest.fixture(scope="module")
def data_folder(tmp_path_factory):
    """The default data set, with a no-spin spin data file when it ships none."""
    default = tessul.default_input_items()["data folder"]
    if os.path.exists(default + "spinms.data"):
        return default
    folder = tmp_path_factory.mktemp("data")
    for name in os.listdir(default):
        (folder / name).symlink_to(os.path.join(default, name))
    write_no_spin_data(folder / "spinms.data")
    (folder / NO_SPIN).write_text("")
    return str(folder) + os.sep


@pytest.fixture(autouse=True)
def _data(data_folder):
    global DATA_FOLDER
    DATA_FOLDER = data_folder


DATA_FOLDER = ""


def items(**changes):
    base = tessul.default_input_items()
    base["data folder"] = DATA_FOLDER
    base.update({k: str(v) for k, v in changes.items()})
    return list(base.items())


def water_slabs(depth=20.0, dz=0.5, half_width=50.0, nx=1):
    """Water box, nx x nx columns laterally and slabs of dz along z from 0."""
    xb = np.linspace(-half_width, half_width, nx + 1)
    zb = np.arange(0.0, depth + dz / 2, dz)
    return xb, zb


def run(phantom, charge, kinetic, n, threads=1, escapes=False, **vr):
    """n histories of a pencil beam along z onto the phantom's centre (the
    engine tables are rebuilt for every run)."""
    xb, zb = phantom
    cells = (len(xb) - 1) ** 2 * (len(zb) - 1)
    T.geom_init_voxel(xb, xb.copy(), zb, np.ones(cells, dtype=np.int32), np.zeros(cells), ["WATER"])
    energy, unscored, left = T.transport_run_beam(
        items(**vr), charge, kinetic, (0.0, 0.0, -1.0), (0.0, 0.0, 1.0), n, threads, escapes
    )
    return (energy, unscored, left) if escapes else (energy, unscored)


@pytest.mark.parametrize("charge,kinetic", [(0, 6.0), (-1, 10.0), (1, 5.0)])
def test_energy_is_conserved_history_by_history(charge, kinetic):
    n = 400
    energy, unscored = run(water_slabs(depth=10.0, dz=1.0, half_width=5.0, nx=5), charge, kinetic, n)
    # Analog transport (no splitting, no roulette): every history's energy is
    # scored somewhere (region 0 holds what charged particles carried out) or
    # left the phantom with a photon.  A positron brings the rest energy of
    # itself and of the electron it annihilates with.
    available = kinetic + (2 * RM if charge > 0 else 0.0)
    assert energy.sum() + unscored == pytest.approx(n * available, rel=1e-9)
    assert energy[1:].sum() > 0.05 * n * available


def test_energy_is_conserved_on_average_with_variance_reduction():
    n = 3000
    phantom = water_slabs(depth=10.0, dz=1.0, half_width=5.0, nx=5)
    energy, unscored = run(phantom, 0, 6.0, n, nsplit=4, e_rr=2.0, f_rr=3.0)
    assert energy.sum() + unscored == pytest.approx(n * 6.0, rel=0.03)


@pytest.mark.parametrize("charge,kinetic", [(0, 2.0), (-1, 6.0)])
def test_one_and_two_threads_give_the_same_dose(charge, kinetic):
    phantom = water_slabs(depth=8.0, dz=0.5, half_width=4.0, nx=4)
    one, _ = run(phantom, charge, kinetic, 300, threads=1)
    two, _ = run(phantom, charge, kinetic, 300, threads=2)
    # Each history has its own random stream; only the order of the atomic
    # additions differs.
    np.testing.assert_allclose(two, one, rtol=1e-11, atol=1e-12 * one.max())


@pytest.mark.parametrize("kinetic,thickness", [(10.0, 0.2), (1.0, 0.05)])
def test_multiple_scattering_width_after_a_thin_slab(kinetic, thickness):
    # Projected angle of the transmitted primaries against Highland's
    # formula (about 11 % accurate over this range) with the mean momentum
    # in the slab; water radiation length 36.08 cm.
    phantom = (np.array([-50.0, 50.0]), np.array([0.0, thickness]))
    _, _, left = run(phantom, -1, kinetic, 10_000, threads=2, escapes=True)
    forward = left[(left[:, 2] >= thickness - 1e-9) & (left[:, 7] == -1) & (left[:, 6] > 0.6 * kinetic)]
    theta_x = np.arctan2(forward[:, 3], forward[:, 5])
    # Width of a Gaussian fitted to the central 98 % of the projected distribution.
    lo, hi = np.percentile(theta_x, [1, 99])
    counts, edges = np.histogram(theta_x, bins=40, range=(lo, hi))
    centres = 0.5 * (edges[1:] + edges[:-1])
    (_, width), _ = optimize.curve_fit(
        lambda x, a, s: a * np.exp(-0.5 * (x / s) ** 2), centres, counts, p0=(counts.max(), theta_x.std())
    )
    width = abs(width)
    t_mid = kinetic - 0.5 * (kinetic - forward[:, 6].mean())
    pbc = t_mid * (t_mid + 2 * RM) / (t_mid + RM)
    x = thickness / 36.08
    highland = 13.6 / pbc * np.sqrt(x) * (1 + 0.038 * np.log(x))
    assert width == pytest.approx(highland, rel=0.12)


def test_depth_dose_does_not_depend_on_the_voxel_boundaries():
    # Condensed-history steps shorten at boundaries and cross them in single
    # scattering; the physics must not change with the slab spacing.
    curves = {}
    for dz in (0.1, 0.5):
        xb, zb = water_slabs(depth=6.0, dz=dz)
        energy, _ = run((xb, zb), -1, 10.0, 3000, threads=2)
        curves[dz] = np.add.reduceat(energy[1:], np.searchsorted(zb[:-1], np.arange(0.0, 6.0, 0.5)))
    np.testing.assert_allclose(curves[0.1], curves[0.5], rtol=0.04, atol=0.01 * curves[0.5].max())
