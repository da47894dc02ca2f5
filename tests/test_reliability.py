"""Hostile arguments: NaN, infinite and negative numbers in the arrays and
numbers a caller hands over end in a RuntimeError with the identifier of the
step that refused them (or in the documented behaviour), never in a hang, a
crash or a result made of garbage; and the next call after a refused one runs
normally."""

import faulthandler
import math
import sys
from pathlib import Path

import numpy as np
import pytest

_tessul = pytest.importorskip("_tessul")
defaults = pytest.importorskip("tessul.defaults")
write_phsp = pytest.importorskip("tessul.phsp").write_phsp

from conftest import PENCIL, calc_forward, calc_items  # noqa: E402
from tessul.phantom import box_phantom  # noqa: E402

NAN, INF = math.nan, math.inf
# A call that has not returned after this long is taken as a hang: the process
# is ended with every thread's traceback rather than left to stall the suite.
HANG_SECONDS = 120


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def items():
    return calc_items("11 23")


def beams(corner=(-1.0, -1.0, 0.0), source=(0.0, 0.0, -100.0), side=2.0):
    return {
        "i_beam": np.zeros(1, dtype=np.int32),
        "source": np.asfortranarray(np.asarray(source, dtype=float).reshape(1, 3)),
        "corner": np.asfortranarray(np.asarray(corner, dtype=float).reshape(1, 3)),
        "side1": np.asfortranarray([[side, 0.0, 0.0]]),
        "side2": np.asfortranarray([[0.0, side, 0.0]]),
    }


def phantom_args(density=None, x_bounds=None):
    p = box_phantom(size=(4, 4, 4), voxel=1.0, density=1.0)
    args = p.args()
    if density is not None:
        d = np.array(args["density"], dtype=float, order="F")
        d[1, 2, 3] = density
        args["density"] = d
    if x_bounds is not None:
        args["x_bounds"] = np.asarray(x_bounds, dtype=float)
    return args


def forward(items, phantom=None, beam=None, weights=(1.0,), spectrum=None, n_histories=40, spot=None):
    return calc_forward(
        phantom or phantom_args(),
        beam or beams(),
        weights,
        items,
        spectrum or {"mono_energy": 1.0},
        n_histories=n_histories,
        n_batches=2,
        gaussian_source=spot is not None,
        source_width=0.0 if spot is None else spot,
    )


def radial(items, r_bounds=(0.0, 1.0, 2.0), z_bounds=(0.0, 1.0, 2.0), density=1.0, source=None, spectrum=None):
    pencil = {**PENCIL, **(source or {})}
    return _tessul.calc_radial(
        r_bounds=np.asarray(r_bounds, dtype=float),
        z_bounds=np.asarray(z_bounds, dtype=float),
        material="WATER",
        density=density,
        source=pencil,
        options={"charge": 0, "n_histories": 40, "n_batches": 2, "output_dose": True},
        input_items=items,
        spectrum=spectrum or {"mono_energy": 1.0},
        collimator=None,
        progress=None,
        verbosity=0,
    )


def assert_sound(result):
    dose, unc = result[0], result[1]
    assert np.all(np.isfinite(dose)) and np.all(dose >= 0) and dose.sum() > 0
    assert np.all(np.isfinite(unc)) and np.all(unc >= 0)


def refused(call, identifier):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value).startswith(identifier + ": "), str(info.value)


def hist(edges, counts, e_min=0.0, mode=0):
    return {
        "energy": np.asarray(edges, dtype=float),
        "fluence": np.asarray(counts, dtype=float),
        "e_min": e_min,
        "mode": mode,
    }


# Every row: what is broken, the call that carries it, the identifier it must end in.
VOXEL_CASES = [
    ("density NaN", dict(phantom=phantom_args(density=NAN)), "Tessul:geometry:badDensity"),
    ("density inf", dict(phantom=phantom_args(density=INF)), "Tessul:geometry:badDensity"),
    ("density negative", dict(phantom=phantom_args(density=-1.0)), "Tessul:geometry:badDensity"),
    ("bound NaN", dict(phantom=phantom_args(x_bounds=[-2, -1, NAN, 1, 2])), "Tessul:geometry:badBounds"),
    ("bound inf", dict(phantom=phantom_args(x_bounds=[-INF, -1, 0, 1, 2])), "Tessul:geometry:badBounds"),
    ("bounds descending", dict(phantom=phantom_args(x_bounds=[2, 1, 0, -1, -2])), "Tessul:geometry:badBounds"),
    ("weight NaN", dict(weights=(NAN,)), "Tessul:forward:invalidWeight"),
    ("weight inf", dict(weights=(INF,)), "Tessul:forward:invalidWeight"),
    ("weight negative", dict(weights=(-1.0,)), "Tessul:forward:invalidWeight"),
    ("weights all zero", dict(weights=(0.0,)), "Tessul:forward:noWeight"),
    ("spectrum edge NaN", dict(spectrum=hist([1.0, NAN], [1, 1])), "Tessul:spectrum:badEdges"),
    ("spectrum edge inf", dict(spectrum=hist([1.0, INF], [1, 1])), "Tessul:spectrum:badEdges"),
    ("spectrum edges descending", dict(spectrum=hist([2.0, 1.0], [1, 1])), "Tessul:spectrum:badEdges"),
    ("spectrum e_min NaN", dict(spectrum=hist([1.0, 2.0], [1, 1], e_min=NAN)), "Tessul:spectrum:badEdges"),
    ("spectrum e_min negative", dict(spectrum=hist([1.0, 2.0], [1, 1], e_min=-1.0)), "Tessul:spectrum:badEdges"),
    ("spectrum count NaN", dict(spectrum=hist([1.0, 2.0], [1, NAN])), "Tessul:spectrum:badCounts"),
    ("spectrum count inf", dict(spectrum=hist([1.0, 2.0], [1, INF])), "Tessul:spectrum:badCounts"),
    ("spectrum count negative", dict(spectrum=hist([1.0, 2.0], [1, -1])), "Tessul:spectrum:badCounts"),
    ("spectrum counts zero", dict(spectrum=hist([1.0, 2.0], [0, 0])), "Tessul:spectrum:noCounts"),
    ("spectrum per MeV overflow", dict(spectrum=hist([1.0, 1e308], [1, 1e300], mode=1)), "Tessul:spectrum:badCounts"),
    ("mono energy NaN", dict(spectrum={"mono_energy": NAN}), "Tessul:spectrum:badEnergy"),
    ("mono energy inf", dict(spectrum={"mono_energy": INF}), "Tessul:spectrum:badEnergy"),
    ("mono energy negative", dict(spectrum={"mono_energy": -1.0}), "Tessul:spectrum:badEnergy"),
    ("mono energy zero", dict(spectrum={"mono_energy": 0.0}), "Tessul:spectrum:badEnergy"),
    ("beamlet corner NaN", dict(beam=beams(corner=(NAN, 0.0, 0.0))), "Tessul:forward:invalidSourceGeometry"),
    ("source point inf", dict(beam=beams(source=(0.0, INF, -100.0))), "Tessul:forward:invalidSourceGeometry"),
    ("beamlet side NaN", dict(beam=beams(side=NAN)), "Tessul:forward:invalidSourceGeometry"),
    ("spot width NaN", dict(spot=NAN), "Tessul:forward:invalidSourceGeometry"),
    ("spot width negative", dict(spot=-0.5), "Tessul:forward:invalidSourceGeometry"),
]


@pytest.mark.parametrize("what, kwargs, identifier", VOXEL_CASES, ids=[c[0] for c in VOXEL_CASES])
def test_voxel_calculation_refuses(items, what, kwargs, identifier):
    refused(lambda: forward(items, **kwargs), identifier)


def cube(items, spectrum):
    options = {
        "ssd": 100.0,
        "x_min": -1.0,
        "x_max": 1.0,
        "y_min": -1.0,
        "y_max": 1.0,
        "n_histories": 40,
        "n_batches": 2,
        "charge": 0,
        "output_dose": True,
    }
    return _tessul.calc_cube(
        **phantom_args(), options=options, input_items=items, spectrum=spectrum, progress=None, verbosity=0
    )


def dij(items, beam=None, spectrum=None, spot=None):
    options = {
        "n_histories": 40,
        "n_batches": 2,
        "charge": 0,
        "rel_dose_threshold": 0.0,
        "gaussian_source": spot is not None,
        "source_width": 0.0 if spot is None else spot,
        "want_variance": False,
    }
    return _tessul.calc_dij(
        **phantom_args(),
        **(beam or beams()),
        options=options,
        input_items=items,
        spectrum=spectrum or {"mono_energy": 1.0},
        progress=None,
        verbosity=0,
    )


# The cube and matrix calculations take the same spectra and beamlets: what the
# forward calculation refuses, they refuse too (instead of an empty or negative result).
CUBE_DIJ_CASES = [
    ("cube energy negative", lambda it: cube(it, {"mono_energy": -1.0}), "Tessul:spectrum:badEnergy"),
    ("cube energy NaN", lambda it: cube(it, {"mono_energy": NAN}), "Tessul:spectrum:badEnergy"),
    ("dij energy zero", lambda it: dij(it, spectrum={"mono_energy": 0.0}), "Tessul:spectrum:badEnergy"),
    ("dij corner NaN", lambda it: dij(it, beam=beams(corner=(NAN, 0.0, 0.0))), "Tessul:dij:invalidSourceGeometry"),
    ("dij spot width inf", lambda it: dij(it, spot=INF), "Tessul:dij:invalidSourceGeometry"),
]


@pytest.mark.parametrize("what, call, identifier", CUBE_DIJ_CASES, ids=[c[0] for c in CUBE_DIJ_CASES])
def test_cube_and_dij_refuse(items, what, call, identifier):
    refused(lambda: call(items), identifier)


RADIAL_CASES = [
    ("ring bound NaN", dict(r_bounds=(0.0, NAN, 2.0)), "Tessul:geomCyl:badRadialBounds"),
    ("ring bound inf", dict(r_bounds=(0.0, 1.0, INF)), "Tessul:geomCyl:badRadialBounds"),
    ("slab bound NaN", dict(z_bounds=(0.0, NAN, 2.0)), "Tessul:geomCyl:badDepthBounds"),
    ("density NaN", dict(density=NAN), "Tessul:geometry:badDensity"),
    ("density negative", dict(density=-1.0), "Tessul:geometry:badDensity"),
    ("density inf", dict(density=INF), "Tessul:geometry:badDensity"),
    ("spot sigma NaN", dict(source={"spot_sigma": NAN}), "Tessul:pencil:badSpotSigma"),
    ("spot sigma negative", dict(source={"spot_sigma": -1.0}), "Tessul:pencil:badSpotSigma"),
    ("divergence inf", dict(source={"divergence_sigma": INF}), "Tessul:pencil:badDivergenceSigma"),
    ("correlation NaN", dict(source={"correlation": NAN}), "Tessul:pencil:badCorrelation"),
    ("ssd NaN", dict(source={"kind": 1, "ssd": NAN, "field_radius": 1.0}), "Tessul:pencil:badSsd"),
    ("field radius NaN", dict(source={"kind": 1, "ssd": 10.0, "field_radius": NAN}), "Tessul:pencil:badFieldRadius"),
    ("mono energy NaN", dict(spectrum={"mono_energy": NAN}), "Tessul:spectrum:badEnergy"),
]


@pytest.mark.parametrize("what, kwargs, identifier", RADIAL_CASES, ids=[c[0] for c in RADIAL_CASES])
def test_radial_calculation_refuses(items, what, kwargs, identifier):
    refused(lambda: radial(items, **kwargs), identifier)


@pytest.fixture(scope="module")
def phsp_paths(tmp_path_factory):
    """A clean phase space and one whose records hold NaN and infinite numbers
    (written over the clean records: the writer itself refuses them)."""
    folder = tmp_path_factory.mktemp("phsp")
    n = 40
    columns = dict(
        type=np.ones(n, dtype=int),
        energy=np.full(n, 1.0),
        x=np.zeros(n),
        y=np.zeros(n),
        z=np.full(n, -5.0),
        u=np.zeros(n),
        v=np.zeros(n),
        w=np.ones(n),
        new_history=np.ones(n, dtype=bool),
    )
    clean, _ = write_phsp(folder / "clean", **columns)
    hostile, records = write_phsp(folder / "hostile", **columns)
    # Records: the type byte, then energy, x, y, z, u, v (and the weight) as float32.
    raw = np.frombuffer(Path(records).read_bytes(), dtype=np.uint8).reshape(n, -1).copy()
    floats = raw[:, 1:].copy().view("<f4")
    floats[::4, 0] = NAN  # energy
    floats[1::4, 0] = INF
    floats[2::5, 1] = NAN  # x
    floats[3::7, 4] = INF  # u
    floats[5::9, 5] = NAN  # v
    raw[:, 1:] = floats.view(np.uint8)
    Path(records).write_bytes(raw.tobytes())
    followable = int(np.sum(np.all(np.isfinite(floats), axis=1)))
    return str(clean), str(hostile), followable


def forward_phsp(items, path, rotation=(1, 0, 0, 0, 1, 0, 0, 0, 1), translation=(0, 0, 0)):
    return _tessul.calc_forward_phsp(
        **phantom_args(),
        phsp={"path": path, "order": 2, "first": 0, "rotation": list(rotation), "translation": list(translation)},
        options={"n_histories": 40, "n_batches": 2, "output_dose": True, "charge": 0},
        input_items=items,
        collimator=None,
        progress=None,
        verbosity=0,
    )


PHSP_CASES = [
    ("rotation NaN", dict(rotation=(NAN, 0, 0, 0, 1, 0, 0, 0, 1)), "Tessul:phspSource:notARotation"),
    ("rotation inf", dict(rotation=(1, 0, 0, 0, INF, 0, 0, 0, 1)), "Tessul:phspSource:notARotation"),
    ("rotation scaled", dict(rotation=(2, 0, 0, 0, 2, 0, 0, 0, 2)), "Tessul:phspSource:notARotation"),
    ("rotation mirrored", dict(rotation=(-1, 0, 0, 0, 1, 0, 0, 0, 1)), "Tessul:phspSource:notARotation"),
    ("translation NaN", dict(translation=(0, NAN, 0)), "Tessul:phspSource:badTranslation"),
    ("translation inf", dict(translation=(0, 0, -INF)), "Tessul:phspSource:badTranslation"),
]


@pytest.mark.parametrize("what, kwargs, identifier", PHSP_CASES, ids=[c[0] for c in PHSP_CASES])
def test_phase_space_transform_refused(items, phsp_paths, what, kwargs, identifier):
    refused(lambda: forward_phsp(items, phsp_paths[0], **kwargs), identifier)


def test_hostile_records_are_refused_before_any_history(items, phsp_paths):
    """Records with NaN or infinite energies, positions or directions were
    once passed over, so the dose fell by their share without a word: the file
    is refused, counting them; the clean file runs."""
    with pytest.raises(RuntimeError) as info:
        forward_phsp(items, phsp_paths[1])
    damaged = 40 - phsp_paths[2]
    records = Path(phsp_paths[1]).with_suffix(".IAEAphsp")
    assert str(info.value).startswith(
        f"Tessul:phsp:damagedRecords: Phase space file {records} holds records that cannot be "
        f"transported, of its 40: {damaged} with an energy, position or direction that is not a finite number "
        "(the first is particle 0)."
    )
    assert_sound(forward_phsp(items, phsp_paths[0]))


def test_constant_w_of_two_reads_as_a_unit_direction(items, tmp_path, capfd):
    """A header constant w = 2 once scaled the dose with w; the direction is
    scaled to unit length with a warning, and the dose is that of w = 1."""
    n = 40
    columns = dict(type=np.ones(n, dtype=int), energy=np.full(n, 1.0), x=np.zeros(n), y=np.zeros(n), z=np.full(n, -5.0))
    one, _ = write_phsp(tmp_path / "one", **columns, constants=dict(u=0.0, v=0.0, w=1.0))
    with pytest.warns(UserWarning, match="not of unit length"):
        two, _ = write_phsp(tmp_path / "two", **columns, constants=dict(u=0.0, v=0.0, w=2.0))
    capfd.readouterr()
    reference, scaled = forward_phsp(items, str(one)), forward_phsp(items, str(two))
    assert f"Phase space file {tmp_path / 'two.IAEAphsp'} holds 40 particles whose direction" in capfd.readouterr().out
    np.testing.assert_allclose(scaled[0], reference[0], rtol=1e-12, atol=0)  # the order of atomic sums aside


def test_a_medium_listed_twice_is_named_as_such(items):
    args = phantom_args()
    args["materials"] = ["WATER", "WATER"]
    with pytest.raises(RuntimeError) as info:
        forward(items, phantom=args)
    assert str(info.value) == (
        "Tessul:initMediaData: Medium WATER is listed twice, as media 1 and 2; name each medium once and give all "
        "its voxels the same medium number."
    )


def test_zero_density_is_the_medium_own_and_calls_go_on(items):
    """A density of 0 stands for the medium's PEGS density (the documented
    behaviour); after all the refusals above, both calculations still run."""
    base = forward(items)
    own = forward(items, phantom=phantom_args(density=0.0))
    assert_sound(base)
    np.testing.assert_allclose(own[0], base[0], rtol=1e-12, atol=0)
    assert_sound(radial(items))
