"""Batch loops of the four calculation drivers, seen through the compiled calculations:
how histories are split into batches, when the progress callable is asked and what a
stop leaves behind, the compressed-sparse-column assembly of calc_dij, the entry and
collimator reports, and independence of the number of threads."""

import numpy as np
import pytest

_tessul = pytest.importorskip("_tessul")
defaults = pytest.importorskip("tessul.defaults")

from conftest import calc_forward, calc_items  # noqa: E402
from tessul.phantom import box_phantom  # noqa: E402

STOPPED = "the calculation was stopped before any result was available"
TOO_FEW = "Number of batches is 1, at least 2 are needed for the uncertainty estimate."


@pytest.fixture(scope="module")
def items():
    return calc_items("1234 5678")


@pytest.fixture(scope="module")
def water():
    # Density given explicitly: calc_dij converts with the density as given.
    return box_phantom(size=(6, 6, 6), voxel=1.0, density=1.0)


def beamlets(corners, source=(0.0, 0.0, -100.0), size=1.0):
    """Square beamlets of `size` cm in the plane z = 0 seen from one source point."""
    corners = np.asarray(corners, dtype=float).reshape(-1, 3)
    n = corners.shape[0]
    return {
        "i_beam": np.zeros(n, dtype=np.int32),
        "source": np.asfortranarray(np.asarray(source, dtype=float).reshape(1, 3)),
        "corner": np.asfortranarray(corners),
        "side1": np.asfortranarray(np.tile([size, 0.0, 0.0], (n, 1))),
        "side2": np.asfortranarray(np.tile([0.0, size, 0.0], (n, 1))),
    }


class Recorder:
    """A progress callable that records its fractions and stops at call number `stop_at`."""

    def __init__(self, stop_at=None):
        self.calls = []
        self.stop_at = stop_at

    def __call__(self, fraction):
        self.calls.append(fraction)
        return False if self.stop_at is not None and len(self.calls) == self.stop_at else None


def cube(phantom, items, n_histories=200, n_batches=4, progress=None, verbosity=0, energy=0.5, **extra):
    options = {
        "ssd": 100.0,
        "x_min": -1.0,
        "x_max": 1.0,
        "y_min": -1.0,
        "y_max": 1.0,
        "n_histories": n_histories,
        "n_batches": n_batches,
        "charge": 0,
        "output_dose": True,
    }
    options.update(extra)
    return _tessul.calc_cube(
        **phantom.args(),
        options=options,
        input_items=items,
        spectrum={"mono_energy": energy},
        progress=progress,
        verbosity=verbosity,
    )


def forward(
    phantom,
    items,
    beams,
    weights,
    n_histories=200,
    n_batches=4,
    collimator=None,
    progress=None,
    verbosity=0,
    energy=0.5,
    output_dose=True,
):
    return calc_forward(
        phantom.args(),
        beams,
        weights,
        items,
        {"mono_energy": energy},
        n_histories=n_histories,
        n_batches=n_batches,
        output_dose=output_dose,
        collimator=collimator,
        progress=progress,
        verbosity=verbosity,
    )


def dij(
    phantom, items, beams, n_histories=100, n_batches=2, threshold=0.0, want_variance=False, progress=None, energy=0.5
):
    options = {
        "n_histories": n_histories,
        "n_batches": n_batches,
        "charge": 0,
        "rel_dose_threshold": threshold,
        "gaussian_source": False,
        "source_width": 0.0,
        "want_variance": want_variance,
    }
    return _tessul.calc_dij(
        **phantom.args(),
        **beams,
        options=options,
        input_items=items,
        spectrum={"mono_energy": energy},
        progress=progress,
        verbosity=0,
    )


def radial(items, source, n_histories=200, n_batches=4, progress=None, verbosity=0, rings=3, slabs=5):
    options = {"charge": 0, "n_histories": n_histories, "n_batches": n_batches, "output_dose": True}
    return _tessul.calc_radial(
        np.linspace(0.0, 3.0, rings + 1),
        np.linspace(0.0, 5.0, slabs + 1),
        "WATER",
        1.0,
        source,
        options,
        items,
        {"mono_energy": 0.5},
        None,
        progress,
        verbosity,
    )


# ---------------------------------------------------------------------------
# Batches and histories
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n_histories, n_batches, histories",
    [(1000, 10, 1000), (5, 10, 10), (1005, 10, 1000), (10, 3, 9)],
)
def test_histories_are_split_into_whole_batches(water, items, n_histories, n_batches, histories):
    rec = Recorder()
    out = cube(water, items, n_histories, n_batches, progress=rec)
    assert out[2] == histories
    # asked before every batch, never after the last one
    assert rec.calls == pytest.approx([b / n_batches for b in range(n_batches)])
    rec = Recorder()
    out = forward(water, items, beamlets([-0.5, -0.5, 0.0]), [1.0], n_histories, n_batches, progress=rec)
    assert out[2] is True and out[3] == histories
    # asked after every batch, the last one included
    assert rec.calls == pytest.approx([(b + 1) / n_batches for b in range(n_batches)])


def test_too_few_batches_fail_in_every_driver(water, items, pencil):
    beams = beamlets([-0.5, -0.5, 0.0])
    calls = [
        ("cube", lambda: cube(water, items, n_batches=1)),
        ("forward", lambda: forward(water, items, beams, [1.0], n_batches=1)),
        ("dij", lambda: dij(water, items, beams, n_batches=1)),
        ("radial", lambda: radial(items, pencil, n_batches=1)),
    ]
    for area, call in calls:
        with pytest.raises(RuntimeError, match=f"^Tessul:{area}:tooFewBatches: {TOO_FEW}$"):
            call()


# ---------------------------------------------------------------------------
# Stops
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("stop_at", [1, 4])
def test_cube_stopped_by_its_callable_has_no_result(water, items, stop_at):
    rec = Recorder(stop_at)
    with pytest.raises(RuntimeError, match=STOPPED):
        cube(water, items, n_batches=10, progress=rec)
    assert rec.calls == pytest.approx([b / 10 for b in range(stop_at)])


@pytest.mark.parametrize("run", ["forward", "radial"])
def test_forward_and_radial_stopped_after_the_last_batch_write_nothing(water, items, pencil, run):
    rec = Recorder(stop_at=4)
    if run == "forward":
        out = forward(water, items, beamlets([-0.5, -0.5, 0.0]), [1.0], n_batches=4, progress=rec)
    else:
        out = radial(items, pencil, n_batches=4, progress=rec)
    assert rec.calls[-1] == 1.0
    dose, unc, completed, histories = out[:4]
    assert completed is False and histories == 0
    assert not dose.any() and not unc.any()
    assert out[-1] == 0.0  # deposited fraction


@pytest.mark.parametrize(
    "stop_at, delivered",
    [
        (1, 0),  # after beamlet 0's first batch
        (7, 2),  # during beamlet 2's batches (each beamlet: 2 batches, then its column)
        (9, 3),  # right after beamlet 2's column
    ],
)
def test_dij_stop_keeps_the_columns_delivered(water, items, stop_at, delivered):
    beams = beamlets([[-2.5 + k, -0.5, 0.0] for k in range(5)])
    rec = Recorder(stop_at)
    values, rows, indptr, variances, columns = dij(water, items, beams, progress=rec)
    assert columns == delivered and len(indptr) == delivered + 1
    assert indptr[0] == 0 and indptr[-1] == len(values) == len(rows)
    nj, nb = 5, 2
    expected = []
    for j in range(nj):
        expected += [((t + 1) / nb + j) / nj for t in range(nb)] + [(j + 1) / nj]
    assert rec.calls == pytest.approx(expected[:stop_at])


def test_failure_on_a_worker_thread_ends_the_run_cleanly(water, items, pencil):
    # Splitting every photon 20000 times overflows the particle stack inside the
    # history loop; the run stops, the failure is raised on the calling thread,
    # and the next run starts from clean score arrays and thread states.
    before = cube(water, items)
    overflow = dict(items, nsplit=20000)
    beams = beamlets([-0.5, -0.5, 0.0])
    runs = [
        lambda it: cube(water, it),
        lambda it: dij(water, it, beams),
        lambda it: forward(water, it, beams, [1.0]),
        lambda it: radial(it, pencil),
    ]
    for run in runs:
        with pytest.raises(RuntimeError, match="^Tessul:transport:stackOverflow: "):
            run(overflow)
    after = cube(water, items)
    np.testing.assert_allclose(after[0], before[0], rtol=1e-11, atol=0)
    assert after[3] == pytest.approx(before[3], rel=1e-11)


# ---------------------------------------------------------------------------
# calc_dij columns
# ---------------------------------------------------------------------------


def test_dij_columns_form_csc_arrays(water, items):
    # beamlet 1 aims beside the phantom: its column is empty
    beams = beamlets([[-0.5, -0.5, 0.0], [20.0, 20.0, 0.0], [0.5, 0.5, 0.0]])
    for want in (False, True):
        values, rows, indptr, variances, columns = dij(water, items, beams, want_variance=want)
        assert columns == 3 and len(indptr) == 4 and indptr.dtype == np.int64
        assert indptr[1] > 0 and indptr[2] == indptr[1] and indptr[3] > indptr[2]
        assert len(variances) == (len(values) if want else 0)
        for j in range(3):
            col = rows[indptr[j] : indptr[j + 1]]
            assert np.all(np.diff(col) > 0)
            assert np.all((col >= 0) & (col < water.n_voxels))
        assert np.all(values > 0)
        if want:
            assert np.all(variances >= 0)


def test_dij_threshold_thin_and_zero_density(items):
    phantom = box_phantom(size=(6, 6, 6), voxel=1.0, density=1.0)
    phantom.density[:, :, 3] = 0.0  # given as 0: the medium's own density (water, 1 g/cm^3)
    phantom.density[:, :, 1] = 0.043  # below 0.044 g/cm^3: scored, but reported as no dose
    beams = beamlets([-0.5, -0.5, 0.0])
    values, rows, indptr, _, _ = dij(phantom, items, beams)
    iz = rows // (6 * 6)
    assert len(values) > 0 and not np.any(iz == 1) and np.any(iz == 3)
    # Density 0 is water here: the same histories give the same column as density 1.
    same = box_phantom(size=(6, 6, 6), voxel=1.0, density=1.0)
    same.density[:, :, 1] = 0.043
    np.testing.assert_array_equal(dij(same, items, beams)[0], values)
    kept_half = dij(phantom, items, beams, threshold=0.5)
    assert 0 < len(kept_half[0]) < len(values)
    assert np.all(kept_half[0] > 0.5 * values.max())
    assert len(dij(phantom, items, beams, threshold=1.0)[0]) == 0
    # a negative threshold also keeps the thin voxels the beamlet reached, with dose 0
    v, r = dij(phantom, items, beams, n_histories=1000, threshold=-1.0)[:2]
    reached = (r // 36) == 1
    assert reached.any() and not v[reached].any()
    assert np.all(v[~reached] > 0)


# ---------------------------------------------------------------------------
# Reports of the source-driven runs
# ---------------------------------------------------------------------------


def test_beam_beside_the_phantom_enters_nowhere(water, items, capsys):
    out = forward(water, items, beamlets([30.0, 30.0, 0.0]), [1.0], n_histories=40)
    text = capsys.readouterr().out
    assert "Not one history put a particle in the phantom. Check where the source sits relative to it.\n" in text
    assert out[2] is True and not out[0].any() and out[7] == 0.0 and out[8] == 0


def test_closed_collimator_stops_every_history(water, items, capsys):
    closed = {
        "transmission": np.zeros((2, 2)),
        "z": -50.0,
        "x0": -10.0,
        "y0": -10.0,
        "dx": 10.0,
        "dy": 10.0,
        "outside": 0.0,
        "roulette": False,
    }
    out = forward(water, items, beamlets([-0.5, -0.5, 0.0]), [1.0], n_histories=40, collimator=closed, verbosity=2)
    text = capsys.readouterr().out
    assert "40 of 40 histories were stopped by the collimator.\n" in text
    assert (
        "Not one history put a particle in the phantom. Check where the source sits relative to it, and "
        "whether the collimator is open at all.\n"
    ) in text
    assert out[8] == 40 and not out[0].any()


def test_radial_reports_its_grid_and_a_pencil_always_enters(items, pencil, capsys):
    dose, unc, completed, histories, entered, stopped, frac = radial(items, pencil, n_histories=40, verbosity=2)
    text = capsys.readouterr().out
    assert "Scoring 3 rings by 5 depth slabs\n" in text
    assert "put a particle in the cylinder" not in text
    assert dose.shape == (15,) and completed and entered == histories == 40 and stopped == 0
    assert 0 < frac <= 1


# ---------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------


@pytest.fixture
def threads():
    testing = _tessul._testing
    before = testing.max_threads()
    yield testing.set_threads
    testing.set_threads(before)


def test_results_do_not_depend_on_the_number_of_threads(water, items, threads):
    beams = beamlets([[-0.5, -0.5, 0.0], [0.5, 0.5, 0.0]])
    runs = []
    for n in (1, 2):
        threads(n)
        runs.append((cube(water, items, 400, 4), dij(water, items, beams, 200, 2, want_variance=True)))
    (c1, d1), (c2, d2) = runs
    # Histories are reproduced exactly; only the order of the atomic additions of
    # the deposits differs, which moves the last bits of each voxel's sum.
    np.testing.assert_allclose(c1[0], c2[0], rtol=1e-11, atol=0)
    np.testing.assert_allclose(c1[1], c2[1], rtol=1e-6, atol=0)
    assert c1[3] == pytest.approx(c2[3], rel=1e-11)
    for k in (1, 2):
        np.testing.assert_array_equal(d1[k], d2[k])
    np.testing.assert_allclose(d1[0], d2[0], rtol=1e-11, atol=0)
    np.testing.assert_allclose(d1[3], d2[3], rtol=1e-5, atol=1e-12 * d1[0].max() ** 2)
