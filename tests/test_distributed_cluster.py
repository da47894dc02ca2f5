"""Distributed runs on a local Dask cluster of two worker processes (one thread each).

The matrix is checked column by column against local runs of the same chunks
with the same chunk seeds (bit for bit: one OpenMP thread on both sides, so the
deposits are summed in the same order), a forward run combined from parts
against a single run of as many histories (within statistics), and the
surfacing of worker failures, the cancel and the command line.
"""

import os
import pickle
import subprocess
import sys
import time

import numpy as np
import pytest

pytest.importorskip("distributed")

import _tessul  # noqa: E402
from distributed.diagnostics.plugin import SchedulerPlugin  # noqa: E402
from scipy.sparse import load_npz  # noqa: E402

from tessul.beams import Beamlets, rectangular_field  # noqa: E402
from tessul.calc import forward, mono  # noqa: E402
from tessul.cli import main  # noqa: E402
from tessul.defaults import default_input_items  # noqa: E402
from tessul.distributed import (  # noqa: E402
    ChunkFailed,
    chunk_seeds,
    dij_distributed,
    forward_distributed,
    make_client,
)
from tessul.phantom import box_phantom  # noqa: E402

SEEDS = (12, -7)


@pytest.fixture(scope="module")
def client():
    c = make_client(workers=2, threads=1)
    yield c
    cluster = c.cluster
    c.close()
    cluster.close()


@pytest.fixture(scope="module")
def phantom():
    # water with a lung slab, 1 cm voxels; explicit densities
    return box_phantom(size=(8, 8, 10), voxel=1.0, density=1.0).add_slab(3.0, 6.0, "LUNG", 0.26)


@pytest.fixture()
def one_thread():
    # a fixed summation order of the deposits for the local reference runs
    from _tessul import _testing

    _testing.set_threads(1)
    yield
    _testing.set_threads(int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1)))


def beamlets_with_a_miss():
    """Seven beamlets of a 2 MeV field; beamlet 4 points away from the phantom."""
    b = rectangular_field((4.0, 2.0), (1.0, 2.0), sad=100.0, isocenter=(0.0, 0.0, 5.0))
    b = b + rectangular_field((3.0, 2.0), (1.0, 2.0), gantry_angle=90.0, sad=100.0, isocenter=(0.0, 0.0, 5.0))
    corner = b.corner.copy()
    corner[4] = b.source[b.i_beam[4]] - (corner[4] - b.source[b.i_beam[4]])  # mirrored behind the source
    return Beamlets(b.i_beam, b.source, corner, b.side1, b.side2)


def local_dij(phantom, beamlets, start, stop, options, items, spectrum):
    """calc_dij of beamlets start to stop - 1 in this process."""
    return _tessul.calc_dij(
        **phantom.args(),
        i_beam=beamlets.i_beam[start:stop],
        source=beamlets.source,
        corner=np.asfortranarray(beamlets.corner[start:stop]),
        side1=np.asfortranarray(beamlets.side1[start:stop]),
        side2=np.asfortranarray(beamlets.side2[start:stop]),
        options={**options, "charge": 0, "gaussian_source": False, "source_width": 0.0},
        input_items=items,
        spectrum=spectrum,
        progress=None,
        verbosity=0,
    )


class TaskRecorder(SchedulerPlugin):
    """Records, for every task sent to a worker, its dependencies and the size of its own payload."""

    def __init__(self, scheduler):
        self.scheduler = scheduler
        self.tasks = {}
        self.finished = 0

    def transition(self, key, start, finish, *args, **kwargs):
        if finish == "processing":
            ts = self.scheduler.tasks[key]
            self.tasks[key] = ({d.key for d in ts.dependencies}, len(pickle.dumps(ts.run_spec)))
        elif start == "processing" and finish == "memory":
            self.finished += 1


@pytest.fixture()
def recorder(client):
    scheduler = client.cluster.scheduler
    rec = TaskRecorder(scheduler)
    scheduler.add_plugin(rec, name="recorder")
    yield rec
    scheduler.remove_plugin(name="recorder")


def test_matrix_columns_equal_local_runs_of_the_same_chunks(client, phantom, one_thread, recorder):
    beamlets = beamlets_with_a_miss()
    n, chunk = len(beamlets), 3
    items = default_input_items()
    items["rng seeds"] = f"{SEEDS[0]} {SEEDS[1]}"
    options = dict(n_histories=300, n_batches=3, rel_dose_threshold=0.02, want_variance=True)
    spectrum = mono(2.0)
    # the engine's own cut, so that every column can be held against a raw calc_dij run;
    # the beamlet that misses is named
    with pytest.warns(UserWarning, match=r"empty columns\): 4\."):
        result = dij_distributed(
            phantom,
            beamlets,
            spectrum,
            input_items=items,
            chunk=chunk,
            client=client,
            progress=False,
            threshold_mode="cut",
            **options,
        )
    m, v = result.matrix, result.variances
    assert m.shape == v.shape == (phantom.n_voxels, n) and result.columns == n

    # sparsity-pattern rules of a local calc_dij run
    assert len(m.indptr) == n + 1 and m.indptr[0] == 0 and np.all(np.diff(m.indptr) >= 0)
    for j in range(n):
        rows = m.indices[m.indptr[j] : m.indptr[j + 1]]
        assert np.all(np.diff(rows) > 0), f"rows of column {j} do not ascend"
    assert m.indptr[4] == m.indptr[5], "the beamlet that misses gives an empty column"
    assert np.all(m.indptr[[3, 5]] < m.indptr[[4, 6]])
    assert np.array_equal(v.indices, m.indices) and np.array_equal(v.indptr, m.indptr)

    # every column, bit for bit, equals the local run of its chunk with the chunk's seeds
    for k, start in enumerate(range(0, n, chunk)):
        stop = min(n, start + chunk)
        a, b = chunk_seeds(SEEDS, k)
        values, rows, indptr, variances, columns = local_dij(
            phantom, beamlets, start, stop, options, {**items, "rng seeds": f"{a} {b}"}, spectrum
        )
        assert columns == stop - start
        for j in range(start, stop):
            lo, hi = m.indptr[j], m.indptr[j + 1]
            llo, lhi = indptr[j - start], indptr[j - start + 1]
            assert np.array_equal(m.indices[lo:hi], rows[llo:lhi])
            assert np.array_equal(m.data[lo:hi], values[llo:lhi])
            assert np.array_equal(v.data[lo:hi], variances[llo:lhi])
    # ... and differs from an unsplit run with the caller's seeds (other streams)
    values, rows, indptr, _, _ = local_dij(phantom, beamlets, 0, n, options, items, spectrum)
    assert not np.array_equal(m.data[m.indptr[3] : m.indptr[4]], values[indptr[3] : indptr[4]])
    assert indptr[4] == indptr[5] and len(indptr) == len(m.indptr)

    # the phantom travelled once per worker: every task depends on one scattered
    # key and carries a payload far smaller than the phantom's arrays
    assert len(recorder.tasks) == 3
    deps = [d for d, _ in recorder.tasks.values()]
    assert all(len(d) == 1 for d in deps) and len(set.union(*deps)) == 1
    phantom_bytes = phantom.density.nbytes + phantom.material.nbytes
    assert max(size for _, size in recorder.tasks.values()) < 4000 < phantom_bytes


def test_matrix_thinned_by_roulette_keeps_its_integral_dose_and_its_description(client, phantom):
    # Same seeds and chunks, so the same histories: the roulette of the assembled matrix is the
    # only difference from the matrix without threshold, within its own standard deviation.
    from tessul.calc import DEFAULT_SEEDS, PER_1E9_PARTICLES

    beamlets = rectangular_field(4.0, 2.0, sad=100.0, isocenter=(0.0, 0.0, 5.0))
    kw = dict(n_histories=600, n_batches=3, want_variance=True, chunk=2, client=client, progress=False)
    full = dij_distributed(phantom, beamlets, mono(2.0), **kw)
    rou = dij_distributed(phantom, beamlets, mono(2.0), rel_dose_threshold=0.1, unit=PER_1E9_PARTICLES, **kw)
    f = full.matrix
    t = 0.1 * np.repeat(f.max(axis=0).toarray().ravel(), np.diff(f.indptr))
    low = f.data <= t
    sd = np.sqrt(np.sum(t[low] * f.data[low] - f.data[low] ** 2))
    assert rou.matrix.nnz < f.nnz and abs(rou.matrix.sum() / 1e9 - f.sum()) < 4 * sd
    assert rou.unit == PER_1E9_PARTICLES and rou.seeds == full.seeds == DEFAULT_SEEDS["dij"]
    assert rou.shape == phantom.shape and len(rou.beamlets) == len(beamlets) and rou.histories == 600
    assert not np.shares_memory(rou.matrix.indices, rou.variances.indices)


def test_forward_combined_from_parts_agrees_with_a_single_run(client, phantom):
    # Three parts of about N/3 histories, combined, against one local run of N
    # histories: in the voxels above half the maximum dose the differences,
    # in units of their combined standard errors, have a mean square near 1
    # and no outliers, and the combined uncertainty is that of N histories.
    beamlets = rectangular_field(4.0, 1.0, sad=100.0, isocenter=(0.0, 0.0, 5.0))
    w = np.linspace(0.5, 1.5, len(beamlets))
    items = {"rng seeds": f"{SEEDS[0]} {SEEDS[1]}"}
    kw = dict(n_histories=150_000, n_batches=10, input_items=items)
    parts = forward_distributed(phantom, beamlets, w, mono(2.0), parts=3, client=client, progress=False, **kw)
    single = forward(phantom, beamlets, w, mono(2.0), **kw)
    assert parts.extra["part_histories"] == [50_000] * 3 and parts.histories == 150_000
    hot = single.dose >= 0.5 * single.dose.max()
    assert hot.sum() > 30
    sigma = np.hypot(parts.uncertainty * parts.dose, single.uncertainty * single.dose)[hot]
    z = (parts.dose - single.dose)[hot] / sigma
    assert 0.6 < np.mean(z**2) < 1.6
    assert np.max(np.abs(z)) < 4.5
    ratio = np.median(parts.uncertainty[hot]) / np.median(single.uncertainty[hot])
    assert 0.85 < ratio < 1.15
    assert abs(parts.deposited_fraction - single.deposited_fraction) < 0.02


@pytest.mark.parametrize("missing", ["nsplit"])
def test_failure_carries_the_engine_message(client, phantom, missing):
    beamlets = rectangular_field(2.0, 1.0, sad=100.0, isocenter=(0.0, 0.0, 5.0))
    with pytest.raises(ChunkFailed, match=r"chunk \d \(beamlets \d to \d\) failed on its worker: Tessul:initVrt: "):
        dij_distributed(
            phantom,
            beamlets,
            mono(2.0),
            n_histories=20,
            n_batches=2,
            input_items={missing: None},
            chunk=1,
            client=client,
            progress=False,
        )


def test_interrupt_cancels_the_outstanding_chunks(client, phantom, recorder):
    beamlets = rectangular_field((6.0, 2.0), 1.0, sad=100.0, isocenter=(0.0, 0.0, 5.0))

    def interrupt(fraction):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        dij_distributed(
            phantom, beamlets, mono(2.0), n_histories=100_000, n_batches=2, chunk=1, client=client, progress=interrupt
        )
    # of the 12 chunks, the first one done and at most the two then running were completed
    # (each chunk takes long enough, about a second, for the cancellation to reach the
    # scheduler before a worker could start and finish another on a loaded machine)
    # nothing of the run stays on the cluster (a running chunk finishes first)
    deadline = time.monotonic() + 20
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) == 0
    assert 1 <= recorder.finished <= 3


JOB = """
[phantom]
size = [6, 6, 6]
voxel = 1.0
density = 1.0
[beam]
field_size = [3, 2]
beamlet_size = 1.0
gantry_angles = [0, 90]
isocenter = [0, 0, 3]
[run]
n_histories = 40
n_batches = 2
seeds = [5, 6]
want_variance = true
spectrum = {mono_energy = 2.0}
"""


def test_command_line_job_on_two_workers(tmp_path):
    job = tmp_path / "job.toml"
    job.write_text(JOB)
    out = tmp_path / "dij.npz"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    run = subprocess.run(
        [sys.executable, "-m", "tessul", "dij", str(job), "--workers", "2", "--no-progress", "--out", str(out)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert "216 voxels x 12 beamlets" in run.stdout
    m = load_npz(out)
    assert m.format == "csc" and m.shape == (216, 12) and m.nnz > 0
    with np.load(out) as z:
        assert tuple(z["phantom_shape"]) == (6, 6, 6) and z["variances"].shape == m.data.shape


def test_command_line_job_on_a_running_scheduler(client, tmp_path, capsys):
    job = tmp_path / "job.json"
    job.write_text(
        '{"phantom": {"size": 4, "voxel": 1.0}, "beam": {"field_size": 2, "isocenter": [0, 0, 2]},'
        ' "run": {"n_histories": 20, "n_batches": 2, "spectrum": {"mono_energy": 1.0}}}'
    )
    assert main(["dij", str(job), "--scheduler", client.scheduler.address, "--no-progress"]) == 0
    assert load_npz(tmp_path / "job.dij.npz").shape == (64, 4)
    assert "64 voxels x 4 beamlets" in capsys.readouterr().out


def test_worker_messages_reach_the_client(client, phantom, capsys):
    # a beam aimed beside the phantom: every part warns that no particle entered it
    beamlets = rectangular_field(2.0, 1.0, sad=100.0, isocenter=(30.0, 0.0, 5.0))
    r = forward_distributed(
        phantom, beamlets, np.ones(4), mono(1.0), n_histories=40, n_batches=2, parts=2, client=client, progress=False
    )
    assert r.histories == 40 and np.all(r.dose == 0)
    out = capsys.readouterr().out
    for k in (0, 1):
        assert f"part {k} (20 histories): Not one history put a particle in the phantom" in out


@pytest.mark.parametrize(
    "text, message",
    [
        ("[beam]\nfield_size = 2\n", "needs a [phantom] section"),
        ("[phantom]\nsize = 4\n[run]\nn_history = 10\n", "unknown key run.n_history"),
        ("[phantom\nsize = 4\n", "could not be read"),
    ],
)
def test_command_line_bad_job_exits_2_with_one_line(tmp_path, capsys, text, message):
    job = tmp_path / "bad.toml"
    job.write_text(text)
    assert main(["dij", str(job), "--workers", "2"]) == 2
    err = capsys.readouterr().err
    assert err.startswith("tessul dij: error: ") and message in err and err.count("\n") == 1


def test_matrix_in_a_magnetic_field_is_the_one_of_the_field_item(client, phantom):
    # The keyword becomes the "magnetic field" item of every chunk: the same
    # matrix, bit for bit, as the item given directly; and not the field-free one.
    beamlets = rectangular_field(2.0, 2.0, sad=100.0, isocenter=(0.0, 0.0, 5.0))
    kw = dict(n_histories=200, n_batches=2, chunk=2, client=client, progress=False, seeds=SEEDS)
    bent = dij_distributed(phantom, beamlets, mono(2.0), magnetic_field=(0, 1.5, 0), **kw)
    item = dij_distributed(phantom, beamlets, mono(2.0), input_items={"magnetic field": "0 1.5 0"}, **kw)
    plain = dij_distributed(phantom, beamlets, mono(2.0), **kw)
    assert np.array_equal(bent.matrix.data, item.matrix.data)
    assert np.array_equal(bent.matrix.indices, item.matrix.indices)
    assert not np.array_equal(bent.matrix.toarray(), plain.matrix.toarray())
