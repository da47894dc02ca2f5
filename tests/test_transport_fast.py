"""The fast transport mode (input item "transport mode" = "fast"): the item's
checks in every calculation, energy conservation history by history through
faces between media and vacuum gaps, the same dose with one and two threads,
and agreement with the standard mode within statistics on small cases."""

import numpy as np
import pytest
from _tessul import _testing as T

import tessul
from tessul.beams import rectangular_field
from tessul.calc import dij, dose_cube, forward, forward_phsp, mono, radial, spectrum_6mv
from tessul.phantom import VoxelPhantom, box_phantom, from_ct
from tessul.phsp import write_phsp

RM = 0.5109989461
BAD_MODE = (
    r"^Tessul:input:badTransportMode: Input item 'transport mode' is '{}'; "
    r"the allowed values are 'standard' \(the default\) and 'fast'\.$"
)


def items(mode="fast", **changes):
    base = tessul.default_input_items()
    base.update({"global ecut": "0.7", "global pcut": "0.01", "transport mode": mode})
    base.update({k: str(v) for k, v in changes.items()})
    return base


# ---------------------------------------------------------------------------
# The input item, in the five calculations
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def small():
    return box_phantom(size=(4, 4, 4), voxel=1.0, density=1.0)


@pytest.fixture(scope="module")
def phsp(tmp_path_factory):
    """A phase space of 20 photons of 2 MeV along z, 1 cm before the phantom's axis."""
    n = 20
    path = tmp_path_factory.mktemp("phsp") / "beam"
    zeros = np.zeros(n)
    write_phsp(
        path,
        type=np.ones(n, dtype=np.int8),
        energy=np.full(n, 2.0),
        x=zeros,
        y=zeros,
        z=np.full(n, -1.0),
        u=zeros,
        v=zeros,
        w=np.ones(n),
        weight=np.ones(n),
    )
    return str(path)


def five_calculations(phantom, it, phsp_path):
    beams = rectangular_field(1.0, 1.0, sad=100.0, isocenter=(0.0, 0.0, 2.0))
    source = {"kind": 0, "ssd": 0.0, "field_radius": 0.0, "spot_sigma": 0.0, "divergence_sigma": 0.0}
    source["correlation"] = 0.0
    args = {"n_histories": 40, "n_batches": 2, "input_items": it}
    return {
        "calc_cube": lambda: dose_cube(phantom, mono(2.0), (1.0, 1.0), **args),
        "calc_forward": lambda: forward(phantom, beams, [1.0], mono(2.0), **args),
        "calc_dij": lambda: dij(phantom, beams, mono(2.0), **args),
        "calc_radial": lambda: radial([0.0, 1.0, 2.0], [0.0, 1.0, 2.0], source, mono(2.0), **args),
        "calc_forward_phsp": lambda: forward_phsp(phantom, phsp_path, **args),
    }


@pytest.mark.parametrize("value", ["quick", "Fast", "", "fast mode", "standard,fast"])
def test_other_values_are_refused_in_every_calculation(small, phsp, value):
    for call in five_calculations(small, items(value), phsp).values():
        with pytest.raises(RuntimeError, match=BAD_MODE.format(value)):
            call()


@pytest.mark.parametrize("value", ["fast", " fast\n", "standard", "\tstandard "])
def test_the_two_values_run_in_every_calculation(small, phsp, value):
    for call in five_calculations(small, items(value), phsp).values():
        call()


@pytest.fixture
def one_thread():
    # one thread: a fixed summation order of the deposits, so that equal histories give equal bits
    before = T.max_threads()
    T.set_threads(1)
    yield
    T.set_threads(before)


def test_standard_mode_named_or_absent_gives_the_same_dose(small, one_thread):
    named = dose_cube(small, mono(2.0), (1.0, 1.0), n_histories=300, n_batches=2, input_items=items("standard"))
    absent = items()
    del absent["transport mode"]
    plain = dose_cube(small, mono(2.0), (1.0, 1.0), n_histories=300, n_batches=2, input_items=absent)
    np.testing.assert_array_equal(named.dose, plain.dose)


# ---------------------------------------------------------------------------
# Whole histories through the transport loops
# ---------------------------------------------------------------------------


def slab_phantom(layers, dz=0.5, half_width=5.0, nx=5):
    """nx x nx columns, slabs of dz along z; layers = [(z_end, medium number, density)],
    medium 0 is vacuum; media 1 WATER, 2 LUNG, 3 CORTICAL_BONE, 4 MUSCLE."""
    xb = np.linspace(-half_width, half_width, nx + 1)
    zb = np.arange(0.0, layers[-1][0] + dz / 2, dz)
    zc = 0.5 * (zb[1:] + zb[:-1])
    med = np.zeros(zc.size, dtype=np.int32)
    rho = np.zeros(zc.size)
    start = 0.0
    for end, m, density in layers:
        sel = (zc > start) & (zc < end)
        med[sel], rho[sel] = m, density
        start = end
    n = nx * nx
    return xb, zb, np.repeat(med, n).astype(np.int32), np.repeat(rho, n)


WATER = [(12.0, 1, 1.0)]
MIXED = [(2.0, 1, 1.0), (3.0, 0, 0.0), (5.0, 2, 0.26), (6.0, 3, 1.85), (7.0, 1, 0.7), (12.0, 1, 1.2)]
# For 1 mm slabs, what a CT's noise makes: single cells of muscle in water (media that
# share a room), a light cell of lung apart from the lung (a floor of its own), bone; the
# step bound of millimetre cells and every hand-off and fresh offer of a replayed track.
FINE = [(1.0, 1, 1.0), (1.1, 4, 1.04), (2.0, 1, 0.99), (2.1, 4, 1.06), (4.0, 1, 1.0), (5.0, 2, 0.25)]
FINE += [(5.5, 3, 1.85), (5.6, 2, 0.05), (6.0, 3, 1.85), (8.0, 1, 1.0)]


def run(phantom, charge, kinetic, n, mode="fast", threads=1, **changes):
    xb, zb, med, rho = phantom
    T.geom_init_voxel(xb, xb.copy(), zb, med, rho, ["WATER", "LUNG", "CORTICAL_BONE", "MUSCLE"])
    it = list(items(mode, **changes).items())
    energy, unscored, _ = T.transport_run_beam(
        it, charge, kinetic, (0.0, 0.0, -1.0), (0.0, 0.0, 1.0), n, threads, False
    )
    return energy, unscored


@pytest.mark.parametrize(
    "layers,dz", [(WATER, 0.5), (MIXED, 0.5), (FINE, 0.1)], ids=["water", "water-vacuum-lung-bone-water", "1 mm"]
)
@pytest.mark.parametrize("charge,kinetic", [(0, 6.0), (-1, 10.0), (1, 5.0), (-1, 0.9)])
def test_energy_is_conserved_history_by_history(layers, dz, charge, kinetic):
    n = 300
    energy, unscored = run(slab_phantom(layers, dz=dz), charge, kinetic, n)
    # Analog transport: all energy is scored in the phantom, in region 0 (what
    # charged particles carried out) or left with a photon; a positron brings
    # the rest energy of itself and of the electron it annihilates with.
    available = kinetic + (2 * RM if charge > 0 else 0.0)
    assert energy.sum() + unscored == pytest.approx(n * available, rel=1e-9)
    assert energy[1:].sum() > 0.05 * n * available


@pytest.mark.parametrize("kinetic", [0.5, 2.0, 6.0])
def test_split_photons_keep_the_energy_on_average(kinetic):
    # With photon splitting a history conserves energy only on average (one copy's scattered
    # photon carries the weight of all).  The copies' slow Compton electrons are absorbed as
    # they are made; losing a copy, or scoring one twice, moves the balance by far more than
    # its 1 % statistics (at 0.5 MeV most copies make only such an electron).
    n = 4000
    energy, unscored = run(slab_phantom(WATER), 0, kinetic, n, nsplit=10)
    assert energy.sum() + unscored == pytest.approx(n * kinetic, rel=0.03)


@pytest.mark.parametrize(
    "layers,dz,charge,kinetic,nsplit",
    [
        (MIXED, 0.5, 0, 2.0, 1),
        (MIXED, 0.5, -1, 6.0, 1),
        (WATER, 0.5, 0, 2.0, 1),
        (MIXED, 0.5, 0, 2.0, 10),
        (FINE, 0.1, 0, 6.0, 10),
    ],
    ids=[
        "photons mixed",
        "electrons mixed",
        "photons water (replayed tracks)",
        "split photons mixed",
        "split photons 1 mm (bounded tracks)",
    ],
)
def test_one_and_two_threads_give_the_same_dose(layers, dz, charge, kinetic, nsplit):
    phantom = slab_phantom(layers, dz=dz)
    one, _ = run(phantom, charge, kinetic, 300, threads=1, nsplit=nsplit)
    two, _ = run(phantom, charge, kinetic, 300, threads=2, nsplit=nsplit)
    # Each history has its own random stream, and each bin of the track pool its own (whichever
    # thread fills it); only the order of the atomic additions differs.
    np.testing.assert_allclose(two, one, rtol=1e-11, atol=1e-12 * one.max())


def depth_dose(phantom, charge, kinetic, n, mode, batches=5, **changes):
    """Energy per slab (summed over the columns) per history, mean and standard error over
    batches run with different seeds."""
    nxy = (len(phantom[0]) - 1) ** 2
    runs = []
    for b in range(batches):
        e, _ = run(phantom, charge, kinetic, n // batches, mode, **{"rng seeds": f"{17 + b} 3"}, **changes)
        runs.append(e[1:].reshape(-1, nxy).sum(axis=1) / (n // batches))
    runs = np.array(runs)
    return runs.mean(axis=0), runs.std(axis=0, ddof=1) / np.sqrt(batches)


@pytest.mark.parametrize(
    "layers,charge,kinetic,n,nsplit",
    [
        (WATER, -1, 10.0, 4000, 1),
        (MIXED, -1, 10.0, 4000, 1),
        (MIXED, 0, 6.0, 20000, 1),
        (WATER, 0, 2.0, 40000, 1),
        (MIXED, 0, 6.0, 4000, 10),
    ],
    ids=["10 MeV e- water", "10 MeV e- mixed", "6 MeV photons mixed", "2 MeV photons water", "split photons"],
)
def test_fast_and_standard_modes_agree(layers, charge, kinetic, n, nsplit):
    # The last case splits the fast mode's photons (the standard mode's are not): its copies'
    # slow Compton electrons are absorbed where they are made and its photons below 0.33 MeV
    # are not split, which must leave the depth dose as it is.
    phantom = slab_phantom(layers, nx=1, half_width=50.0)
    ds, ss = depth_dose(phantom, charge, kinetic, n * nsplit, "standard")
    df, sf = depth_dose(phantom, charge, kinetic, n, "fast", nsplit=nsplit)
    sigma = np.hypot(ss, sf)
    mx = ds.max()
    # Depth dose: within 4 combined standard errors plus 1.5 % of the maximum
    # (the accuracy the fast steps are built for, with room for the interfaces).
    assert np.all(np.abs(df - ds) <= 4 * sigma + 0.015 * mx)
    # Deposited energy in the phantom: within 3 combined standard errors plus 0.5 %.
    tot_s, tot_f = ds.sum(), df.sum()
    assert abs(tot_f - tot_s) <= 3 * np.sqrt((ss**2).sum() + (sf**2).sum()) + 0.005 * tot_s


def test_lateral_spread_of_a_photon_pencil_beam_matches_the_standard_mode():
    # Deep in water the electrons of a 2 MeV photon pencil beam run replayed tracks; the share
    # of the energy that stays in the 1 mm x 1 mm column around the axis measures how far they
    # go sideways (tracks 10 % too long lower it by 6 %, ten standard errors).
    phantom = slab_phantom([(8.0, 1, 1.0)], dz=0.5, half_width=1.05, nx=21)
    share = {}
    for mode in ("standard", "fast"):
        runs = []
        for b in range(6):
            e, _ = run(phantom, 0, 2.0, 60000, mode, **{"rng seeds": f"{5 + b} 9"})
            deep = e[1:].reshape(16, 21, 21)[4:].sum(axis=0)  # below 2 cm
            runs.append(deep[10, 10] / deep.sum())
        share[mode] = (np.mean(runs), np.std(runs, ddof=1) / np.sqrt(len(runs)))
    (s, us), (f, uf) = share["standard"], share["fast"]
    assert abs(f - s) <= 3 * np.hypot(us, uf) + 0.005 * s


def test_fast_mode_in_the_cylinder_deposits_what_the_standard_mode_does():
    # The cylinder's ring and slab faces are walked through like voxel faces.
    source = {"kind": 0, "ssd": 0.0, "field_radius": 0.0, "spot_sigma": 0.0, "divergence_sigma": 0.0}
    source["correlation"] = 0.0
    out = {}
    for mode in ("standard", "fast"):
        r = radial(
            np.linspace(0, 5, 11),
            np.arange(0, 16.01, 0.5),
            source,
            mono(10.0),
            n_histories=4000,
            n_batches=4,
            charge=-1,
            input_items=items(mode),
            output_dose=False,
        )
        out[mode] = r
    # About 3 % of the energy leaves with bremsstrahlung; the rest stays (statistics about 0.1 %).
    assert out["fast"].deposited_fraction == pytest.approx(out["standard"].deposited_fraction, rel=0.01)
    # Depth dose summed over the rings: within 3 % of the maximum (statistics about 1 %).
    s, f = out["standard"].dose.sum(axis=0), out["fast"].dose.sum(axis=0)
    assert np.abs(f - s).max() < 0.03 * s.max()


@pytest.mark.parametrize("kinetic", [1.0, 0.5])
def test_slow_electrons_leave_a_water_surface_as_in_the_standard_mode(kinetic):
    # Long steps are taken only away from any change of medium; too long a step
    # near the entrance face lets slow electrons back out into the vacuum (steps
    # of 25 % everywhere lost 0.35 % of the energy at 1 MeV, 0.7 % at 0.5 MeV).
    phantom = slab_phantom([(10.0, 1, 1.0)], nx=1, half_width=200.0)
    n, batches = 160000, 4
    dep = {}
    for mode in ("standard", "fast"):
        runs = [
            run(phantom, -1, kinetic, n // batches, mode, **{"rng seeds": f"{41 + b} 5"})[0][1:].sum()
            for b in range(batches)
        ]
        dep[mode] = (np.mean(runs), np.std(runs, ddof=1) / np.sqrt(batches))
    (s, us), (f, uf) = dep["standard"], dep["fast"]
    assert abs(f - s) <= 0.002 * s + 3 * np.hypot(us, uf)


def test_thin_and_light_cells_end_every_history_and_conserve_energy():
    # The steps are bounded by the narrowest cell, but never below 1 % of the energy: a slab
    # 1e-7 cm thin and a cell of nearly no mass must neither stall the electrons nor lose energy.
    xb = np.array([-5.0, 5.0])
    zb = np.array([0.0, 2.0, 2.0 + 1e-7, 3.0, 6.0])
    med = np.array([1, 1, 1, 1], dtype=np.int32)
    rho = np.array([1.0, 1.0, 1e-12, 1.0])
    for charge, kinetic in [(-1, 6.0), (0, 6.0)]:
        energy, unscored = run((xb, zb, med, rho), charge, kinetic, 300)
        assert energy.sum() + unscored == pytest.approx(300 * kinetic, rel=1e-9)
        assert energy[1:].sum() > 0.05 * 300 * kinetic


# ---------------------------------------------------------------------------
# No deposit is ever negative
# ---------------------------------------------------------------------------


def random_media_box(seed, size=6.0, voxel=0.25):
    """A box whose voxels are AIR, LUNG, ADIPOSE or WATER at random, with
    densities drawn within each medium's CT range: the medium changes at
    almost every face, where replayed tracks hand their electron on."""
    base = box_phantom(size=size, voxel=voxel)
    rng = np.random.default_rng(seed)
    k = rng.integers(0, 4, base.density.shape)
    lo = np.array([0.0012, 0.2, 0.9, 1.0])[k]
    hi = np.array([0.0013, 0.5, 0.95, 1.05])[k]
    return VoxelPhantom(
        density=np.asfortranarray(rng.uniform(lo, hi)),
        material=np.asfortranarray((k + 1).astype(np.int32)),
        x_bounds=base.x_bounds,
        y_bounds=base.y_bounds,
        z_bounds=base.z_bounds,
        materials=["AIR", "LUNG", "ADIPOSE", "WATER"],
    )


def ct_like_box(seed, voxel=0.25):
    """Soft tissue, fat, lung and bone slabs with 20 HU of Gaussian noise
    through the default CT calibration."""
    n = int(round(6.0 / voxel))
    hu = np.zeros((n, n, n))
    z = (np.arange(n) + 0.5) * voxel
    for (z0, z1), value in (((1.0, 2.0), -100.0), ((2.0, 3.5), -750.0), ((3.5, 4.5), 1200.0), ((4.5, 5.0), -1000.0)):
        hu[:, :, (z >= z0) & (z < z1)] = value
    hu += np.random.default_rng(seed).normal(0.0, 20.0, hu.shape)
    return from_ct(hu, (voxel, voxel, voxel), origin=(-3.0, -3.0, 0.0))


@pytest.mark.parametrize(
    "phantom,mode,nsplit",
    [
        ("random", "fast", 10),
        ("random", "fast", 1),
        ("ct", "fast", 10),
    ],
)
def test_no_voxel_receives_negative_dose_in_mixed_media(phantom, mode, nsplit):
    # A replayed track that meets another medium hands its electron on with the
    # energy the electron has left.  Computed as the track's energy less what its
    # products carry, a bremsstrahlung photon that survived the roulette at ten
    # times its weight left the electron with a negative energy: about one
    # negative voxel in a thousand at nsplit 10.  Builds with checked deposits
    # (the sanitizer run) fail on any single negative deposit as well.
    for seed in (0, 1):
        box = random_media_box(seed) if phantom == "random" else ct_like_box(seed)
        result = dose_cube(
            box,
            spectrum_6mv(),
            (4.0, 4.0),
            ssd=100.0,
            n_histories=100_000,
            n_batches=4,
            transport_mode=mode,
            input_items={"nsplit": str(nsplit), "rng seeds": f"{seed + 1} 7"},
        )
        assert result.dose.min() >= 0.0, f"seed {seed}: {(result.dose < 0).sum()} voxels below zero"
        assert result.dose.max() > 0.0
