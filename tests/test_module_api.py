"""The face of _tessul: signatures, argument kinds, argument checks and the
order in which options and dictionaries are read."""

import re

import _tessul
import numpy as np
import pytest

from conftest import PENCIL as AXIS_PENCIL

pytestmark = pytest.mark.fast

F64_CUBE = "ndarray[dtype=float64, shape=(*, *, *), order='F', device='cpu', writable=False]"
I32_CUBE = "ndarray[dtype=int32, shape=(*, *, *), order='F', device='cpu', writable=False]"
F64_VEC = "ndarray[dtype=float64, shape=(*), order='C', device='cpu', writable=False]"
I32_VEC = "ndarray[dtype=int32, shape=(*), order='C', device='cpu', writable=False]"
ROWS3 = "ndarray[dtype=float64, shape=(*, 3), order='F', device='cpu', writable=False]"
CUBE_PARAMS = [
    ("density", F64_CUBE),
    ("material", I32_CUBE),
    ("x_bounds", F64_VEC),
    ("y_bounds", F64_VEC),
    ("z_bounds", F64_VEC),
    ("materials", None),
]
BEAMLET_PARAMS = [("i_beam", I32_VEC), ("source", ROWS3), ("corner", ROWS3), ("side1", ROWS3), ("side2", ROWS3)]

SIGNATURES = {
    "calc_dij": (
        "Dose influence matrix for a set of beamlets, as raw CSC arrays.",
        CUBE_PARAMS
        + BEAMLET_PARAMS
        + [
            ("options", "dict"),
            ("input_items", "dict"),
            ("spectrum", "dict"),
            ("progress", "object | None"),
            ("verbosity", "int"),
        ],
    ),
    "calc_cube": (
        "Dose in every voxel from one collimated beam.",
        CUBE_PARAMS
        + [
            ("options", "dict"),
            ("input_items", "dict"),
            ("spectrum", "dict"),
            ("progress", "object | None"),
            ("verbosity", "int"),
        ],
    ),
    "calc_forward": (
        "Dose in every voxel from a whole weighted set of beamlets.",
        CUBE_PARAMS
        + BEAMLET_PARAMS
        + [
            ("weights", F64_VEC),
            ("options", "dict"),
            ("input_items", "dict"),
            ("spectrum", "dict"),
            ("collimator", "object | None"),
            ("progress", "object | None"),
            ("verbosity", "int"),
        ],
    ),
    "calc_forward_phsp": (
        "Dose in every voxel from the particles of an IAEA phase space file.",
        CUBE_PARAMS
        + [
            ("phsp", "dict"),
            ("options", "dict"),
            ("input_items", "dict"),
            ("collimator", "object | None"),
            ("progress", "object | None"),
            ("verbosity", "int"),
        ],
    ),
    "calc_radial": (
        "Dose in a cylinder, by radial ring and depth slab.",
        [
            ("r_bounds", F64_VEC),
            ("z_bounds", F64_VEC),
            ("material", "str"),
            ("density", "float"),
            ("source", "dict"),
            ("options", "dict"),
            ("input_items", "dict"),
            ("spectrum", "object | None"),
            ("collimator", "object | None"),
            ("progress", "object | None"),
            ("verbosity", "int"),
        ],
    ),
}


def parse_doc(doc):
    """(name, parameters as (name, type text), return type, sentence) of a rendered docstring."""
    head, sentence = doc.split("\n\n", 1)
    m = re.fullmatch(r"(\w+)\((.*)\) -> (\w+)", head)
    params, depth, start = [], 0, 0
    body = m.group(2)
    for i, ch in enumerate(body + ","):
        depth += ch in "[(" and 1 or ch in "])" and -1 or 0
        if ch == "," and depth == 0:
            name, kind = body[start:i].strip().split(": ", 1)
            params.append((name, kind))
            start = i + 1
    return m.group(1), params, m.group(3), sentence.strip()


def test_module_attributes():
    assert _tessul.__doc__ == "Compiled core of the Tessul Python interface"
    assert _tessul.__version__ == "0.4.0"
    assert _tessul.MAX_MEDIA == 9
    names = [n for n in vars(_tessul) if n.startswith("calc_")]
    assert names == list(SIGNATURES)  # registered in this order


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_and_docstring(name):
    sentence, params = SIGNATURES[name]
    fname, got, ret, got_sentence = parse_doc(getattr(_tessul, name).__doc__)
    assert (fname, ret, got_sentence) == (name, "tuple", sentence)
    assert [p for p, _ in got] == [p for p, _ in params]
    for (pname, kind), (_, got_kind) in zip(params, got, strict=True):
        if kind is not None:
            assert got_kind == kind, pname
    assert "=" not in "".join(k for _, k in got if not k.startswith("ndarray"))  # no defaults


# --- argument sets -----------------------------------------------------------


def cube_args(shape=(2, 3, 4)):
    nx, ny, nz = shape
    return dict(
        density=np.ones(shape, order="F"),
        material=np.ones(shape, dtype=np.int32, order="F"),
        x_bounds=np.arange(nx + 1.0),
        y_bounds=np.arange(ny + 1.0),
        z_bounds=np.arange(nz + 1.0),
        materials=["water"],
    )


def beamlet_args(n=2, beams=1):
    rows = lambda k: np.asfortranarray(np.zeros((k, 3)))  # noqa: E731
    return dict(i_beam=np.zeros(n, dtype=np.int32), source=rows(beams), corner=rows(n), side1=rows(n), side2=rows(n))


DIJ_OPTIONS = dict(
    n_histories=100,
    n_batches=2,
    charge=0,
    rel_dose_threshold=0.01,
    gaussian_source=False,
    source_width=0.0,
    want_variance=False,
)
CUBE_OPTIONS = dict(
    ssd=100.0, x_min=-1.0, x_max=1.0, y_min=-1.0, y_max=1.0, n_histories=100, n_batches=2, charge=0, output_dose=True
)
FORWARD_OPTIONS = dict(
    n_histories=100, n_batches=2, output_dose=True, charge=0, gaussian_source=False, source_width=0.0
)
PHSP = dict(path="x.IAEAphsp", order=0, first=0, rotation=[1, 0, 0, 0, 1, 0, 0, 0, 1], translation=[0, 0, 0])
PENCIL = {**AXIS_PENCIL, "ssd": 100.0}
MONO = {"mono_energy": 1.0}
COMMON = dict(input_items={}, progress=None, verbosity=0)


def call(name, **override):
    """Calls a calculation with valid arguments except for the overrides."""
    if name == "calc_radial":
        args = dict(
            r_bounds=np.array([0.0, 1.0]),
            z_bounds=np.array([0.0, 1.0]),
            material="water",
            density=1.0,
            source=dict(PENCIL),
            options=dict(FORWARD_OPTIONS),
            spectrum=MONO,
            collimator=None,
        )
    else:
        args = cube_args()
        if name == "calc_dij":
            args.update(beamlet_args(), options=dict(DIJ_OPTIONS), spectrum=MONO)
        elif name == "calc_cube":
            args.update(options=dict(CUBE_OPTIONS), spectrum=MONO)
        elif name == "calc_forward":
            args.update(
                beamlet_args(), weights=np.ones(2), options=dict(FORWARD_OPTIONS), spectrum=MONO, collimator=None
            )
        else:
            args.update(phsp=dict(PHSP), options=dict(FORWARD_OPTIONS), collimator=None)
    args.update(COMMON)
    args.update(override)
    return getattr(_tessul, name)(**args)


def reaches_engine(name, **override):
    """The call got past every binding-layer check: only an engine failure ends it."""
    with pytest.raises(RuntimeError, match=r"^Tessul:"):
        call(name, **override)


# --- binding layer: kinds, None, TypeError -------------------------------------


@pytest.mark.parametrize("name", SIGNATURES)
def test_valid_arguments_reach_the_engine(name):
    reaches_engine(name)


@pytest.mark.parametrize(
    "name,param,accepts",
    [(n, "progress", True) for n in SIGNATURES]
    + [
        ("calc_forward", "collimator", True),
        ("calc_forward_phsp", "collimator", True),
        ("calc_radial", "collimator", True),
        ("calc_radial", "spectrum", True),
        ("calc_dij", "spectrum", False),
        ("calc_cube", "spectrum", False),
        ("calc_forward", "spectrum", False),
        ("calc_cube", "options", False),
        ("calc_radial", "options", False),
        ("calc_dij", "input_items", False),
        ("calc_cube", "density", False),
        ("calc_radial", "material", False),
        ("calc_dij", "verbosity", False),
    ],
)
def test_none_marks(name, param, accepts):
    if name == "calc_radial" and param == "spectrum":
        reaches_engine(name, spectrum=None, source=dict(PHSP))  # a phase space needs no spectrum
    elif accepts:
        reaches_engine(name, **{param: None})
    else:
        with pytest.raises(TypeError):
            call(name, **{param: None})


@pytest.mark.parametrize(
    "override",
    [
        dict(options=[("n_histories", 1)]),
        dict(materials="water"),
        dict(x_bounds=[0.0, 1.0, 2.0]),
        dict(verbosity=1.5),
        dict(density=np.ones((2, 3))),
    ],
)
def test_unconvertible_arguments_raise_type_error(override):
    with pytest.raises(TypeError):
        call("calc_cube", **override)


def test_no_defaults_and_keywords_in_any_order():
    args = cube_args()
    positional = [args[k] for k in ("density", "material", "x_bounds", "y_bounds", "z_bounds", "materials")]
    with pytest.raises(TypeError):
        _tessul.calc_cube(*positional, CUBE_OPTIONS, {}, MONO, None)  # ten arguments
    with pytest.raises(RuntimeError, match="^Tessul:"):
        _tessul.calc_cube(*positional, CUBE_OPTIONS, {}, MONO, None, 0)
    shuffled = dict(reversed(list({**args, "options": CUBE_OPTIONS, "spectrum": MONO, **COMMON}.items())))
    with pytest.raises(RuntimeError, match="^Tessul:"):
        _tessul.calc_cube(**shuffled)


def test_arrays_are_converted():
    # C order and other dtypes become column-major float64 / int32 copies.
    reaches_engine(
        "calc_cube",
        density=np.ones((2, 3, 4)),
        x_bounds=np.arange(3, dtype=np.float32),
        material=np.ones((2, 3, 4), dtype=np.int64, order="F"),
    )
    readonly = np.ones((2, 3, 4), order="F")
    readonly.flags.writeable = False
    reaches_engine("calc_cube", density=readonly)


# --- phantom checks ----------------------------------------------------------


@pytest.mark.parametrize(
    "values, text",
    [
        ([1.0, 1.7], "values that are not whole numbers"),
        ([1.0, np.nan], "values that are not whole numbers"),
        ([1.0, 2.0**40], "values from 1 to 1.09951e+12"),
    ],
)
def test_material_cube_of_no_whole_medium_numbers_is_refused_not_cut(values, text):
    # 1.7 was once cut to medium 1 and 2**40 wrapped round to 0 without a word.
    material = np.full((2, 3, 4), values[0], order="F")
    material[1, 2, 3] = values[1]
    with pytest.raises(ValueError, match=re.escape(text)):
        call("calc_cube", material=material)
    reaches_engine("calc_cube", material=np.ones((2, 3, 4), order="F"))  # whole floats are medium numbers


@pytest.mark.parametrize(
    "override,text",
    [
        (dict(materials=[]), "between 1 and 9 materials are needed, got 0"),
        (dict(materials=["m"] * 10), "between 1 and 9 materials are needed, got 10"),
        (dict(materials=["w", "a" * 60]), "material name '" + "a" * 60 + "' is too long"),
        (dict(materials=["\u00e9" * 30]), "material name '" + "\u00e9" * 30 + "' is too long"),
        (
            dict(material=np.ones((2, 3, 5), dtype=np.int32, order="F"), x_bounds=np.arange(2.0)),
            "density and material cubes must have the same shape",
        ),
        (dict(x_bounds=np.arange(2.0)), "each bounds vector must have one more entry than the cube has voxels along"),
        (dict(z_bounds=np.arange(6.0)), "each bounds vector must have one more entry"),
    ],
)
def test_voxel_cube_checks(override, text):
    with pytest.raises(ValueError, match="^" + re.escape(text)):
        call("calc_cube", **override)


@pytest.mark.parametrize("materials", [["m"] * 9, ["a" * 59], [""]])
def test_voxel_cube_names_accepted(materials):
    reaches_engine("calc_cube", materials=materials)


@pytest.mark.parametrize(
    "override,text",
    [
        (dict(material=""), "the material name must be between 1 and 59 characters"),
        (dict(material="a" * 60), "the material name must be between 1 and 59 characters"),
        (
            dict(r_bounds=np.array([0.0])),
            "the cylinder needs at least one ring and one depth slab, i.e. two boundaries along each axis",
        ),
        (dict(z_bounds=np.array([]), material=""), "the material name must be"),
    ],
)
def test_cylinder_checks(override, text):
    with pytest.raises(ValueError, match="^" + re.escape(text)):
        call("calc_radial", **override)


# --- source checks -------------------------------------------------------------


@pytest.mark.parametrize(
    "name,override,text",
    [
        (
            "calc_dij",
            dict(
                i_beam=np.array([0, 1, 1, 2], dtype=np.int32),
                **{k: v for k, v in beamlet_args(4, 2).items() if k != "i_beam"},
            ),
            "i_beam entry 3 is outside the 2 beams given",
        ),
        ("calc_forward", dict(i_beam=np.array([-1, 0], dtype=np.int32)), "i_beam entry 0 is outside the 1 beams given"),
        (
            "calc_dij",
            dict(corner=np.zeros((1, 3), order="F"), i_beam=np.array([5, 5], dtype=np.int32)),
            "corner, side1 and side2 must have one row per beamlet",
        ),
        ("calc_forward", dict(weights=np.ones(1)), "weights has 1 entries but there are 2 beamlets"),
        (
            "calc_forward_phsp",
            dict(phsp={**PHSP, "rotation": [1.0] * 8}),
            "the phase space transform needs a nine element rotation and a three element translation",
        ),
        ("calc_radial", dict(source={**PHSP, "translation": [0.0] * 4}), "the phase space transform needs"),
        ("calc_radial", dict(spectrum=None), "a pencil or point source needs a spectrum to draw energies from"),
    ],
)
def test_source_checks(name, override, text):
    with pytest.raises(ValueError, match="^" + re.escape(text)):
        call(name, **override)


def test_zero_beamlets_pass_the_binding_layer():
    empty = {**beamlet_args(0), "weights": np.ones(0)}
    reaches_engine("calc_forward", **empty)


@pytest.mark.parametrize(
    "name,override",
    [
        ("calc_forward_phsp", dict(phsp={**PHSP, "rotation": [[1, 0, 0], [0, 1, 0], [0, 0, 1]]})),
        ("calc_forward_phsp", dict(phsp={**PHSP, "first": -1})),
        ("calc_radial", dict(spectrum=[1.0])),
        ("calc_radial", dict(source={**PENCIL, "kind": 1.0})),
        ("calc_forward", dict(collimator=[1.0])),
        ("calc_cube", dict(options={**CUBE_OPTIONS, "n_histories": 100.0})),
        ("calc_cube", dict(options={**CUBE_OPTIONS, "n_histories": 2**31})),
        ("calc_cube", dict(options={**CUBE_OPTIONS, "output_dose": 1})),
        ("calc_cube", dict(options={**CUBE_OPTIONS, "ssd": "far"})),
        ("calc_cube", dict(spectrum={"file": 3})),
    ],
)
def test_values_that_do_not_convert(name, override):
    with pytest.raises(RuntimeError) as info:
        call(name, **override)
    assert not str(info.value).startswith("Tessul:")


def test_lenient_conversions():
    # An int is a float, an object with __index__ is an int, a dict subclass is a dict.
    class Index:
        def __index__(self):
            return 100

    class Options(dict):
        pass

    reaches_engine("calc_cube", options=Options(CUBE_OPTIONS, ssd=100, n_histories=Index()))


# --- reading order ---------------------------------------------------------------

ORDER = {
    "calc_dij": [
        "n_histories",
        "n_batches",
        "charge",
        "rel_dose_threshold",
        "gaussian_source",
        "source_width",
        "want_variance",
    ],
    "calc_cube": ["ssd", "x_min", "x_max", "y_min", "y_max", "n_histories", "n_batches", "charge", "output_dose"],
    "calc_forward": ["n_histories", "n_batches", "output_dose", "charge", "gaussian_source", "source_width"],
    "calc_forward_phsp": ["n_histories", "n_batches", "output_dose"],
    "calc_radial": ["charge", "n_histories", "n_batches", "output_dose"],
}


@pytest.mark.parametrize("name", ORDER)
def test_option_reading_order(name):
    given = {}
    for key in ORDER[name]:
        with pytest.raises(KeyError) as info:
            call(name, options=dict(given))
        assert info.value.args == (key,)
        given[key] = FORWARD_OPTIONS.get(key, CUBE_OPTIONS.get(key, DIJ_OPTIONS.get(key)))
    reaches_engine(name, options=given)


@pytest.mark.parametrize(
    "name,arg,full,order",
    [
        ("calc_forward_phsp", "phsp", PHSP, ["path", "order", "first", "rotation", "translation"]),
        (
            "calc_radial",
            "source",
            PENCIL,
            ["kind", "ssd", "field_radius", "spot_sigma", "divergence_sigma", "correlation"],
        ),
        (
            "calc_forward",
            "collimator",
            dict(transmission=np.ones((2, 2)), z=0.0, x0=0.0, y0=0.0, dx=1.0, dy=1.0, outside=0.0, roulette=False),
            ["transmission", "z", "x0", "y0", "dx", "dy", "outside", "roulette"],
        ),
    ],
)
def test_dict_reading_order(name, arg, full, order):
    given = {}
    for key in order:
        with pytest.raises(KeyError) as info:
            call(name, **{arg: dict(given)})
        assert info.value.args == (key,)
        given[key] = full[key]


def test_checks_come_before_options_and_items():
    # Phantom before spectrum before beamlets before options; nothing stored yet.
    _tessul._testing.fake_run({"marker": 1}, 0, None, [])
    with pytest.raises(ValueError, match="materials"):
        call(
            "calc_dij",
            materials=[],
            spectrum={},
            options={},
            i_beam=np.array([7], dtype=np.int32),
            input_items={"other": 2},
        )
    with pytest.raises(KeyError, match="mono_energy"):
        call("calc_dij", spectrum={}, options={}, i_beam=np.array([7], dtype=np.int32), input_items={"other": 2})
    with pytest.raises(ValueError, match="i_beam"):
        call("calc_dij", options={}, i_beam=np.array([0, 7], dtype=np.int32), input_items={"other": 2})
    assert _tessul._testing.input_items() == [(b"marker", b"1")]


def test_late_reads_come_after_the_items_were_stored():
    # calc_forward parses its collimator, then reads charge, after storing the items.
    with pytest.raises(KeyError, match="roulette"):
        call(
            "calc_forward",
            options={"n_histories": 10, "n_batches": 2, "output_dose": True},
            collimator=dict(transmission=np.ones((1, 1)), z=0, x0=0, y0=0, dx=1, dy=1, outside=0),
            input_items={"late": "yes"},
        )
    assert _tessul._testing.input_items() == [(b"late", b"yes")]
    with pytest.raises(KeyError, match="charge"):
        call(
            "calc_forward",
            options={"n_histories": 10, "n_batches": 2, "output_dose": True},
            input_items={"later": "yes"},
        )
    assert _tessul._testing.input_items() == [(b"later", b"yes")]


# --- spectrum ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "spectrum,error",
    [
        ({"energy": np.array([1.0, 2.0]), "fluence": np.array([1.0, 1.0]), "e_min": 0.5, "mode": 0, "file": 3}, None),
        ({"energy": np.array([1.0, 2.0], dtype=np.float32), "fluence": np.array([1, 1]), "e_min": 0, "mode": 1}, None),
        ({"file": "spectrum.txt", "mono_energy": "ignored"}, None),
        ({"mono_energy": 6}, None),
        (
            {"energy": np.array([]), "fluence": np.array([]), "e_min": 0.5, "mode": 0},
            "spectrum energy and fluence must be non-empty and of the same length",
        ),
        (
            {"energy": np.array([1.0, 2.0]), "fluence": np.array([1.0]), "e_min": 0.5, "mode": 0},
            "spectrum energy and fluence must be non-empty and of the same length",
        ),
        ({"energy": np.array([1.0]), "e_min": 0.5, "mode": 0}, KeyError("fluence")),
        ({"energy": np.array([1.0]), "fluence": np.array([1.0]), "mode": 0}, KeyError("e_min")),
        ({"energy": np.array([1.0]), "fluence": np.array([1.0]), "e_min": 0}, KeyError("mode")),
        ({"file_name": "x"}, KeyError("mono_energy")),
    ],
)
def test_spectrum_parsing(spectrum, error):
    if error is None:
        reaches_engine("calc_cube", spectrum=spectrum)
    elif isinstance(error, KeyError):
        with pytest.raises(KeyError) as info:
            call("calc_cube", spectrum=spectrum)
        assert info.value.args == error.args
    else:
        with pytest.raises(ValueError, match="^" + re.escape(error) + "$"):
            call("calc_cube", spectrum=spectrum)


def test_collimator_record():
    grid = np.arange(6.0).reshape(3, 2)  # 3 cells along x, 2 along y, C order
    mask = dict(transmission=grid, z=-10, x0=-1.5, y0=-1.0, dx=1.0, dy=1.0, outside=0.25, roulette=True)
    present, nx, ny, values, plane, roulette = _tessul._testing.collimator_args(mask)
    assert (present, nx, ny, roulette) == (True, 3, 2, True)
    assert values[2 + 1 * nx] == grid[2, 1] == 5.0  # cell (i, j) at i + j nx
    assert plane == (-10.0, -1.5, -1.0, 1.0, 1.0, 0.25)
    assert _tessul._testing.collimator_args(None) == (False, 0, 0, [], (0.0,) * 6, False)
