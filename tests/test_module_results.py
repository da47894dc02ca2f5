"""Result tuples, progress fractions and failures of real (tiny) calculations
through the five functions, on the default data set."""

import os
import threading

import _tessul
import numpy as np
import pytest

from conftest import calc_forward

defaults = pytest.importorskip("tessul.defaults")
NEEDED = ("tessul.pegs4dat", "pgs4form.dat", "msnew.data", "spinms.data", "xcom_photo.data")
pytestmark = pytest.mark.skipif(
    not all(os.path.exists(os.path.join(defaults.DATA_FOLDER, f)) for f in NEEDED),
    reason="the default data set is not complete",
)

SHAPE = (3, 4, 5)
N = SHAPE[0] * SHAPE[1] * SHAPE[2]


def water():
    nx, ny, nz = SHAPE
    return dict(
        density=np.ones(SHAPE, order="F"),
        material=np.ones(SHAPE, dtype=np.int32, order="F"),
        x_bounds=np.linspace(-1.5, 1.5, nx + 1),
        y_bounds=np.linspace(-2.0, 2.0, ny + 1),
        z_bounds=np.linspace(0.0, 5.0, nz + 1),
        materials=["WATER"],
    )


def rows(points):
    return np.asfortranarray(np.array(points, dtype=float).reshape(-1, 3))


def beamlets(n):
    return dict(
        i_beam=np.zeros(n, dtype=np.int32),
        source=rows([0, 0, -100]),
        corner=rows([[-0.5 + 0.5 * j, -0.5, 0] for j in range(n)]),
        side1=rows([[0.5, 0, 0]] * n),
        side2=rows([[0, 1, 0]] * n),
    )


MONO = {"mono_energy": 1.0}


class Recorder:
    def __init__(self, answer=None):
        self.seen, self.answer = [], answer

    def __call__(self, fraction):
        self.seen.append(fraction)
        return self.answer


def forward(items=None, progress=None, batches=4, histories=400):
    return calc_forward(
        water(),
        beamlets(2),
        [1.0, 2.0],
        defaults.default_input_items() if items is None else items,
        MONO,
        n_histories=histories,
        n_batches=batches,
        progress=progress,
    )


def test_forward_tuple_and_fractions():
    rec = Recorder()
    r = forward(progress=rec)
    assert rec.seen == [0.25, 0.5, 0.75, 1.0]
    assert len(r) == 9
    dose, unc = r[0], r[1]
    for a in (dose, unc):
        assert a.dtype == np.float64 and a.shape == (N,) and a.flags.writeable and not a.flags.owndata
    assert [type(x) for x in r[2:]] == [bool, int, int, int, float, float, int]
    assert r[2] is True and r[3] == 400 and (r[4], r[5]) == (2, 2) and r[6] == 1.0
    assert dose.max() > 0 and r[8] == 0


def test_cube_tuple_and_fractions():
    rec = Recorder(True)
    r = _tessul.calc_cube(
        **water(),
        options=dict(
            ssd=100.0,
            x_min=-1.0,
            x_max=1.0,
            y_min=-1.0,
            y_max=1.0,
            n_histories=300,
            n_batches=3,
            charge=0,
            output_dose=True,
        ),
        input_items=defaults.default_input_items(),
        spectrum=MONO,
        progress=rec,
        verbosity=0,
    )
    assert rec.seen == [0.0, 1 / 3, 2 / 3]
    assert len(r) == 4 and [type(x) for x in r[2:]] == [int, float]
    assert r[0].shape == r[1].shape == (N,) and r[2] == 300 and 0 < r[3] <= 1


@pytest.mark.parametrize("want_variance", [False, True])
def test_dij_tuple_and_fractions(want_variance):
    rec = Recorder()
    r = _tessul.calc_dij(
        **water(),
        **beamlets(2),
        options=dict(
            n_histories=40,
            n_batches=2,
            charge=0,
            rel_dose_threshold=0.0,
            gaussian_source=False,
            source_width=0.0,
            want_variance=want_variance,
        ),
        input_items=defaults.default_input_items(),
        spectrum=MONO,
        progress=rec,
        verbosity=0,
    )
    assert rec.seen == [0.25, 0.5, 0.5, 0.75, 1.0, 1.0]
    values, rows_, starts, variances, delivered = r
    assert (values.dtype, rows_.dtype, starts.dtype, variances.dtype) == (np.float64, np.int32, np.int64, np.float64)
    assert delivered == 2 and len(starts) == delivered + 1 and starts[0] == 0 and starts[-1] == len(values)
    assert len(rows_) == len(values) and len(variances) == (len(values) if want_variance else 0)
    assert np.all(np.diff(starts) >= 0) and np.all((rows_ >= 0) & (rows_ < N))


def test_radial_tuple():
    r = _tessul.calc_radial(
        r_bounds=np.linspace(0, 2, 11),
        z_bounds=np.linspace(0, 4, 21),
        material="WATER",
        density=1.0,
        source=dict(kind=7, ssd=100.0, field_radius=0.0, spot_sigma=0.0, divergence_sigma=0.0, correlation=0.0),
        options=dict(charge=0, n_histories=200, n_batches=2, output_dose=True),
        input_items=defaults.default_input_items(),
        spectrum=MONO,
        collimator=None,
        progress=None,
        verbosity=0,
    )
    assert len(r) == 7 and r[0].shape == r[1].shape == (200,)
    assert [type(x) for x in r[2:]] == [bool, int, int, int, float]
    assert r[2] is True and r[3] == 200 and r[4] == 200  # a pencil always enters


def test_engine_failures_and_recovery():
    items = defaults.default_input_items()
    del items["nsplit"]
    with pytest.raises(RuntimeError) as info:
        forward(items)
    assert str(info.value) == "Tessul:initVrt: Can not find 'nsplit' key on input file."
    items = {**defaults.default_input_items()}
    del items["rng seeds"]
    with pytest.raises(RuntimeError, match=r"^Tessul:input:missingRngSeeds: Can not find 'rng seeds' key"):
        forward(items)
    assert forward()[2] is True  # the next call starts afresh


def test_progress_exception_and_stop():
    def boom(fraction):
        raise ValueError("from the callable")

    with pytest.raises(ValueError, match="from the callable"):
        forward(progress=boom)
    r = forward(progress=Recorder(False))
    assert r[2] is False and not r[0].any() and not r[1].any() and r[3] == 0 and r[7] == 0.0
    assert (r[4], r[5], r[6]) == (2, 2, 1.0)  # the beamlet counts of the source's set-up remain


def test_two_threads_get_the_results_of_one():
    alone = forward()[0]
    results = [None, None]

    def work(i):
        results[i] = forward()[0]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:  # equal up to the order of the threads' atomic additions
        np.testing.assert_allclose(r, alone, rtol=1e-9, atol=0)


@pytest.fixture
def phsp_file(tmp_path):
    write_phsp = pytest.importorskip("tessul.phsp").write_phsp
    n = 50
    header, _ = write_phsp(
        tmp_path / "beam",
        type=np.ones(n, dtype=int),
        energy=np.full(n, 1.0),
        x=np.zeros(n),
        y=np.zeros(n),
        z=np.full(n, -10.0),
        u=np.zeros(n),
        v=np.zeros(n),
        w=np.ones(n),
    )
    return str(header)


def phsp_dict(path):
    return dict(path=path, order=2, first=0, rotation=[1, 0, 0, 0, 1, 0, 0, 0, 1], translation=[0, 0, 0])


def test_forward_phsp_and_radial_phsp_tuples(phsp_file):
    options = dict(n_histories=100, n_batches=2, output_dose=True, charge=0)
    rec = Recorder()
    r = _tessul.calc_forward_phsp(
        **water(),
        phsp=phsp_dict(phsp_file),
        options=options,
        input_items=defaults.default_input_items(),
        collimator=None,
        progress=rec,
        verbosity=0,
    )
    assert rec.seen == [0.5, 1.0]
    assert len(r) == 7 and r[0].shape == (N,) and r[2] is True and r[3] == 100 and r[4] == 100
    r = _tessul.calc_radial(
        r_bounds=np.array([0.0, 1.0, 2.0]),
        z_bounds=np.array([0.0, 2.0]),
        material="WATER",
        density=1.0,
        source=phsp_dict(phsp_file),
        options=options,
        input_items=defaults.default_input_items(),
        spectrum=None,
        collimator=None,
        progress=None,
        verbosity=0,
    )
    assert len(r) == 7 and r[0].shape == (2,) and r[2] is True and r[4] == 100 and r[0][0] > 0
