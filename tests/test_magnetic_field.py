"""Transport of electrons and positrons in a uniform static magnetic field: the
analytic helix, the Fano cavity test (uniform isotropic source per unit mass),
energy conservation, independence of the step size, the field's sideways push
on a beam, the field off (bit-identical to no field), the refusals of a bad
field or of a field in the fast mode, and the field of an MR-linac written in a
CT's frame."""

import numpy as np
import pytest
from _tessul import _testing as T

import tessul
from conftest import RM
from tessul import calc, iec
from tessul.phantom import box_phantom

# Curvature of a unit charge per tesla at 1 MeV/c, 1/cm: r[m] = p[GeV/c] / (0.299792458 B[T]).
CURVATURE = 2.99792458


def items(**changes):
    base = tessul.default_input_items()
    base.update({k: str(v) for k, v in changes.items()})
    return list(base.items())


def field(b, **more):
    return {"magnetic field": " ".join(str(v) for v in b), **more}


def install(xb, yb, zb, densities):
    d = np.asarray(densities, dtype=float).ravel()
    T.geom_init_voxel(
        np.asarray(xb, float), np.asarray(yb, float), np.asarray(zb, float), np.ones(d.size, np.int32), d, ["WATER"]
    )


@pytest.mark.parametrize("charge", [-1, 1])
def test_helix_in_near_vacuum_has_the_analytic_radius_and_turning_sense(charge):
    # Water at 1e-6 g/cm3: no scattering and no loss to speak of over a few cm.
    # A 1 MeV particle starts at the centre along x with a 10 degree pitch
    # towards +z, the field 1.5 T along +z; it leaves through z = 0.5 cm after
    # about 1.4 turns.  Every point of its track lies on the circle through the
    # origin with tangent +x and radius p cos(pitch) / (e B), centred at +y for
    # an electron (F = q v x B) and -y for a positron.
    install(np.linspace(-2, 2, 5), np.linspace(-2, 2, 5), [-0.5, 0.0, 0.5], np.full(32, 1e-6))
    pitch = np.radians(10.0)
    _, _, left = T.transport_run_beam(
        items(**field((0, 0, 1.5), **{"magnetic field max turn": 0.04})),
        charge,
        1.0,
        (0, 0, 0),
        (np.cos(pitch), 0, np.sin(pitch)),
        3,
        1,
        True,
    )
    x, y, z = left[0, :3]
    assert z == pytest.approx(0.5, abs=1e-9)
    p = np.sqrt(1.0 * (1.0 + 2 * RM))
    radius = p / (CURVATURE * 1.5)
    assert radius == pytest.approx(0.3162, abs=1e-4)
    measured = (x * x + y * y) / (2 * abs(y)) / np.cos(pitch)
    assert measured == pytest.approx(radius, rel=0.01)
    assert np.sign(y) == -charge
    # Its direction turned with it: tangent to the circle (within the half
    # step's turn that the chord it was leaving along makes), the pitch kept.
    u, v, w = left[0, 3:6]
    assert w == pytest.approx(np.sin(pitch), abs=1e-3)
    centre = np.array([0.0, -charge * radius * np.cos(pitch)])
    off_tangent = np.dot([u, v], [x, y] - centre) / (np.hypot(u, v) * np.hypot(x - centre[0], y - centre[1]))
    assert abs(off_tangent) < 0.021


def test_zero_field_is_bit_identical_to_no_field():
    install(
        np.linspace(-3, 3, 4),
        np.linspace(-3, 3, 4),
        [0, 1, 2, 3, 4],
        np.r_[np.ones(18), np.full(9, 0.0012), np.ones(9)],
    )
    plain, _ = T.transport_run_beam(items(), -1, 4.0, (0, 0, -1), (0, 0, 1), 100)[:2]
    install(
        np.linspace(-3, 3, 4),
        np.linspace(-3, 3, 4),
        [0, 1, 2, 3, 4],
        np.r_[np.ones(18), np.full(9, 0.0012), np.ones(9)],
    )
    zero, _ = T.transport_run_beam(items(**field((0, 0, 0))), -1, 4.0, (0, 0, -1), (0, 0, 1), 100)[:2]
    np.testing.assert_array_equal(zero, plain)


@pytest.mark.parametrize("charge,kinetic", [(0, 6.0), (-1, 4.0), (1, 3.0)])
def test_energy_is_conserved_history_by_history_in_a_field(charge, kinetic):
    # Water, an air gap and water again, 1.5 T across the beam; analog transport.
    n = 150
    dens = np.ones((4, 3, 3))
    dens[1] = 0.0012
    install(np.linspace(-3, 3, 4), np.linspace(-3, 3, 4), [0, 1, 3, 4, 6], dens)
    energy, unscored = T.transport_run_beam(items(**field((0, 1.5, 0))), charge, kinetic, (0, 0, -1), (0, 0, 1), n)[:2]
    available = kinetic + (2 * RM if charge > 0 else 0.0)
    assert energy.sum() + unscored == pytest.approx(n * available, rel=1e-9)


def test_a_particle_circling_in_vacuum_is_let_go():
    # Material 0 is vacuum: a 1 MeV electron moving across a 1.5 T field
    # circles there for ever; it must leave the history (scored outside, as
    # if it had left) instead of holding the run.
    b = np.linspace(-5, 5, 3)
    T.geom_init_voxel(b, b.copy(), b.copy(), np.zeros(8, np.int32), np.zeros(8), ["WATER"])
    energy, _ = T.transport_run_beam(items(**field((0, 0, 1.5))), -1, 1.0, (-4, -4, -4), (1, 0, 0), 2)[:2]
    assert energy[0] == pytest.approx(2 * 1.0)
    assert energy[1:].sum() == 0.0


def electron_beam_dose(turn, b=(0.0, 1.5, 0.0), n=4000):
    """Dose per slab and per lateral column of 4 MeV electrons along z into water."""
    xb = np.linspace(-1.5, 1.5, 13)
    install(xb, [-3, 3], np.linspace(0, 2.5, 11), np.ones(12 * 10))
    energy, _ = T.transport_run_beam(
        items(**field(b, **{"magnetic field max turn": turn})), -1, 4.0, (0, 0, -1), (0, 0, 1), n, 2
    )[:2]
    return energy[1:].reshape(10, 12)


def test_the_field_pushes_a_beam_sideways_and_the_step_size_does_not_matter():
    # 4 MeV electrons along +z with B along +y: F = -e v x B points to +x.
    coarse = electron_beam_dose(0.09)
    fine = electron_beam_dose(0.03)
    centres = np.linspace(-1.5, 1.5, 13)[:-1] + 0.125
    shift = (fine * centres).sum(axis=1) / fine.sum(axis=1)
    assert shift[-1] > shift[0] + 0.1
    # Depth dose (down to 20 % of its maximum) and lateral centre of the dose
    # from steps that turn 0.03 and 0.09 rad (the default 0.06 between them)
    # agree within the statistics (4000 histories each).
    np.testing.assert_allclose(coarse.sum(axis=1)[:5], fine.sum(axis=1)[:5], rtol=0.04)
    shift_coarse = (coarse * centres).sum(axis=1) / coarse.sum(axis=1)
    np.testing.assert_allclose(shift_coarse[:5], shift[:5], atol=0.03)


def test_the_cylinder_takes_a_field_too(pencil):
    # calc_radial's rings are not convex: the geometry is asked along the chords
    # of the helix there too.  4 MeV electrons along the axis of a 5 cm water
    # cylinder with 1.5 T across: the beam is pushed off the axis (less dose in
    # the inner ring at depth), and most of the energy still stays in the
    # cylinder (a little more leaves: electrons that curl back out of the front).
    args = dict(charge=-1, n_histories=3000, n_batches=2, output_dose=False, progress=False)
    bounds = (np.array([0.0, 0.3, 1.0, 5.0]), np.linspace(0.0, 3.0, 7))
    plain = calc.radial(*bounds, pencil, calc.mono(4.0), **args)
    bent = calc.radial(*bounds, pencil, calc.mono(4.0), magnetic_field=(1.5, 0, 0), **args)
    assert 0.9 < bent.deposited_fraction < plain.deposited_fraction
    assert bent.dose[0, 2:].sum() < 0.8 * plain.dose[0, 2:].sum()


def fano_cavity(b, turn, n, seeds, inner):
    """Cavity and wall dose per mass over the source's energy per mass under
    0.5 MeV electrons uniform per unit mass and isotropic: a 1 cm cube of water
    at 0.01 g/cm3 inside two 0.25 cm shells of water, the inner (the wall)
    deeper than the range from the outer surface.  With ``inner`` the electrons
    start only in the cavity and the inner shell, all that can reach the cavity
    (three times the cavity's histories for the time; the wall then lacks the
    electrons from outside)."""
    bounds = np.array([-1.0, -0.75, -0.5, 0.5, 0.75, 1.0])
    dens = np.ones((5, 5, 5))
    dens[2, 2, 2] = 0.01
    install(bounds, bounds, bounds, dens)
    it = items(**field(b, **{"magnetic field max turn": turn}), **{"rng seeds": seeds})
    shell = np.zeros((5, 5, 5), bool)
    shell[1:4, 1:4, 1:4] = True
    starts = [int(r) + 1 for r in np.flatnonzero(shell.ravel(order="F"))] if inner else []
    e = np.asarray(T.transport_run_uniform(it, -1, 0.5, n, 2, starts))[1:].reshape(5, 5, 5, order="F")
    w = np.diff(bounds)
    mass = w[:, None, None] * w[None, :, None] * w[None, None, :] * dens
    per_source = 0.5 * n / (mass[shell].sum() if inner else mass.sum())
    shell[2, 2, 2] = False
    return e[2, 2, 2] / mass[2, 2, 2] / per_source, e[shell].sum() / mass[shell].sum() / per_source


@pytest.mark.slow
@pytest.mark.parametrize("tesla,turn", [(0.35, 0.06), (1.5, 0.03), (1.5, 0.09)])
def test_fano_cavity_in_a_field(tesla, turn):
    # The cavity's dose is noisy (electrons that circle in it, or drift along
    # the field through it, leave much of their energy there): one run of
    # 2e5 scatters by about 0.019 in the long runs of docs/validation.md, so
    # the mean of 4 is bounded by 0.5 % plus three of its standard errors
    # (the spread of 4 runs alone is too rough a guide): gross faults only.
    cavity = [fano_cavity((tesla, 0, 0), turn, 200_000, f"{11 + k} 5", inner=True)[0] for k in range(4)]
    wall = fano_cavity((tesla, 0, 0), turn, 200_000, "3 5", inner=False)[1]
    # The wall keeps the source's energy but for the bremsstrahlung that leaves.
    assert wall == pytest.approx(0.998, abs=0.003)
    assert np.mean(cavity) / wall == pytest.approx(1.0, abs=3 * 0.019 / 2 + 0.005)


def test_the_uniform_source_starts_only_where_asked():
    # Histories started in the central cube alone (an eighth of the mass) leave
    # most of their energy there (the rest within 0.18 cm of it), and all of it
    # in the phantom but for the bremsstrahlung that leaves.
    b = [-1.0, -0.5, 0.5, 1.0]
    install(b, b, b, np.ones(27))
    e = np.asarray(T.transport_run_uniform(items(), -1, 0.5, 300, 1, [14]))
    assert e[14] > 0.3 * 0.5 * 300 and e[1:].sum() == pytest.approx(0.5 * 300, rel=0.01)
    install(b, b, b, np.ones(27))
    with pytest.raises(ValueError, match="start_regions"):
        T.transport_run_uniform(items(), -1, 0.5, 10, 1, [28])


@pytest.mark.parametrize(
    "value,text",
    [
        ("nan 0 0", "not a finite field"),
        ("0 inf 0", "not a finite field"),
        ("0 0 25", "25 T"),
        ("1.5 0", "not three numbers"),
        ("a b c", "not three numbers"),
    ],
)
def test_a_bad_field_item_is_refused_naming_it(value, text):
    install([-1, 1], [-1, 1], [0, 1], [1.0])
    with pytest.raises(RuntimeError, match=f"Tessul:input:badMagneticField: .*{text}"):
        T.transport_run_beam(items(**{"magnetic field": value}), -1, 1.0, (0, 0, -1), (0, 0, 1), 1)


def test_a_field_in_the_fast_mode_is_refused():
    install([-1, 1], [-1, 1], [0, 1], [1.0])
    with pytest.raises(RuntimeError, match=r"magneticFieldFastMode: A magnetic field \(0 1.5 0 T\) .*fast"):
        T.transport_run_beam(
            items(**field((0, 1.5, 0)), **{"transport mode": "fast"}), -1, 1.0, (0, 0, -1), (0, 0, 1), 1
        )


@pytest.mark.parametrize(
    "value,text",
    [((0, 0, np.nan), "finite numbers"), ((0, 21, 0), "21 T"), ((1, 2), "three numbers")],
)
def test_the_helpers_refuse_a_bad_field(value, text):
    with pytest.raises(ValueError, match=text):
        calc.dose_cube(box_phantom(2, 1), calc.mono(2.0), magnetic_field=value)


def test_the_distributed_matrix_refuses_a_bad_field_before_starting_a_cluster():
    from tessul.beams import rectangular_field
    from tessul.distributed import dij_distributed

    beamlets = rectangular_field(2.0, 2.0, sad=100.0, isocenter=(0.0, 0.0, 1.0))
    with pytest.raises(ValueError, match="21 T"):
        dij_distributed(box_phantom(2, 1), beamlets, calc.mono(2.0), magnetic_field=(0, 21, 0), client=object())


def test_the_helpers_pass_the_field_as_an_item():
    phantom = box_phantom((4, 4, 4), 1.0)
    r = calc.dose_cube(phantom, calc.mono(2.0), (2, 2), n_histories=400, n_batches=2, magnetic_field=(0, 1.5, 0))
    assert r.settings["input_items"]["magnetic field"] == "0.0 1.5 0.0"


@pytest.mark.parametrize(
    "given,position,couch,expected",
    [
        (1.5, "HFS", 0.0, (0, 0, 1.5)),  # along the bore, towards the gantry: the head of a head-first patient
        (1.5, "FFS", 0.0, (0, 0, -1.5)),
        (0.35, "HFP", 0.0, (0, 0, 0.35)),
        ((1.0, 0, 0), "HFS", 0.0, (1, 0, 0)),  # X_f: the patient's left when supine head first
        ((0, 0, 1.0), "HFS", 0.0, (0, -1, 0)),  # Z_f up: anterior
        ((1.0, 0, 0), "HFS", 90.0, (0, 0, -1)),  # couch turned anticlockwise by 90 degrees
    ],
)
def test_the_field_of_the_room_in_the_ct_frame(given, position, couch, expected):
    np.testing.assert_allclose(iec.field_in_patient(given, position, couch), expected, atol=1e-12)


def test_recalc_refuses_a_bad_field_before_reading_the_ct(tmp_path):
    from tessul.recalc import recalculate_plan

    with pytest.raises(
        ValueError, match=r"magnetic field must be one or three finite numbers in tesla, got \['1.5', 'x'\]"
    ):
        recalculate_plan(tmp_path / "no ct", tmp_path / "no plan.dcm", magnetic_field="1.5,x".split(","))


def test_recalc_refuses_a_field_for_a_beam_with_the_couch_turned(tmp_path):
    # The field is turned into the CT's frame for the couch at 0: a beam at
    # another couch angle would get it in the wrong direction.
    pytest.importorskip("pydicom")
    import pydicom

    from _synthetic_plan import write_plan, write_water_ct
    from tessul.recalc import recalculate_plan

    field = {"points": [{"w": 0.0, "x1": -20.0, "x2": 20.0, "jx": (-20, 20), "jy": (-20, 20)}, {"w": 1.0}]}
    path = write_plan(tmp_path / "plan.dcm", [field, field])
    ds = pydicom.dcmread(str(path))
    ds.BeamSequence[1].ControlPointSequence[0].PatientSupportAngle = 350.0
    ds.save_as(str(path), enforce_file_format=True, little_endian=True, implicit_vr=False)
    ct = write_water_ct(tmp_path / "ct")
    with pytest.raises(ValueError, match=r"plan.dcm: beam 2 \(.*\), control point 0: the couch is turned by 350 deg"):
        recalculate_plan(ct, path, magnetic_field=1.5, transport_mode="standard", n_histories=1000, progress=False)
