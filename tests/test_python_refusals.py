"""The Python package refuses what would run wrong: spectra with negative energies,
misspelled input items, fewer histories than batches, damaged result files, saves
that fail midway, output paths that cannot be written, a cluster that lost its work."""

import json
import re
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse

from tessul.calc import (
    KNOWN_ITEMS,
    DijResult,
    DoseResult,
    dij,
    dose_cube,
    forward,
    histogram,
    load_dij,
    mono,
    run_items,
    save_dij,
)
from tessul.cli import main
from tessul.phantom import water_phantom

pytestmark = pytest.mark.fast

ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def phantom():
    return water_phantom(size=(4.0, 4.0, 4.0), voxel=1.0)


@pytest.mark.parametrize("e_min", [-1.0, -1e-9, float("nan")])
def test_histogram_with_a_negative_lower_edge_is_refused(e_min):
    with pytest.raises(ValueError, match="e_min, the lower edge of the first bin, must be zero or positive"):
        histogram([1.0, 2.0], [1.0, 1.0], e_min=e_min)


# ---------------------------------------------------------------------------
# Input items
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "key, nearest", [("tranport mode", "transport mode"), ("global ecutt", "global ecut"), ("Nsplit", "nsplit")]
)
def test_misspelled_item_is_named_with_the_nearest_known_one_and_passed_on(key, nearest):
    with pytest.warns(UserWarning) as record:
        items, _ = run_items("cube", {key: "fast"}, None, "standard")
    (w,) = record
    assert f"input item {key!r} is not one the engine reads" in str(w.message)
    assert f"did you mean {nearest!r}?" in str(w.message)
    assert items[key] == "fast"  # unknown keys stay legal for callers that carry their own


def test_known_items_pass_without_a_word_and_cover_every_item_the_engine_reads():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run_items("dij", {k: "1" for k in KNOWN_ITEMS if k != "rng seeds"}, (1, 2), "fast")
    # Every name the engine's readers look up must be known, or a correct item would be warned about.
    reader = re.compile(r'(?:findInputItem|readItem\w*|itemNumber|readCutItem)\("([^"]+)"')
    read = {m for f in (ROOT / "engine").rglob("*.cpp") for m in reader.findall(f.read_text())}
    assert read and read <= set(KNOWN_ITEMS)


# ---------------------------------------------------------------------------
# Histories and batches
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("which", ["cube", "forward", "dij"])
def test_fewer_histories_than_batches_are_refused_before_the_run(phantom, which):
    from tessul.beams import rectangular_field

    beams = rectangular_field(2.0, 1.0, isocenter=(0.0, 0.0, 2.0))
    calls = {
        "cube": lambda: dose_cube(phantom, mono(1.0), n_histories=10, n_batches=100_000),
        "forward": lambda: forward(phantom, beams, np.ones(len(beams)), mono(1.0), n_histories=10, n_batches=100_000),
        "dij": lambda: dij(phantom, beams, mono(1.0), n_histories=10, n_batches=100_000),
    }
    with pytest.raises(ValueError, match=r"n_histories \(10\) is below n_batches \(100000\)"):
        calls[which]()


def test_demo_with_one_history_gives_a_one_line_error(capsys, tmp_path):
    assert main(["demo", "--histories", "1", "--out", str(tmp_path)]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err == "tessul demo: error: --histories 1 is below the demo's 10 batches: give at least 10\n"


# ---------------------------------------------------------------------------
# Result files
# ---------------------------------------------------------------------------


def _rewrite(path, change):
    """The npz file at ``path`` rewritten with ``change(arrays, meta)`` applied."""
    with np.load(path) as z:
        arrays = {k: z[k] for k in z.files}
    meta = json.loads(str(arrays.pop("meta")))
    change(arrays, meta)
    np.savez(path, meta=np.array(json.dumps(meta)), **arrays)
    return path


def _dose_file(tmp_path, phantom):
    n = phantom.shape
    result = DoseResult(np.ones(n), np.full(n, 0.1), 1000, 0.9, 1.0, geometry={"x_bounds": phantom.x_bounds})
    result.geometry.update(y_bounds=phantom.y_bounds, z_bounds=phantom.z_bounds, media=["WATER"])
    return result.save(tmp_path / "dose.npz")


def _set(key, value):
    def change(arrays, meta):
        (meta if key in meta else arrays)[key] = value

    return change


@pytest.mark.parametrize(
    "change, field",
    [
        (_set("dose", np.ones((2, 2, 2))), "uncertainty"),  # dose and uncertainty disagree
        (lambda a, m: a.update(dose=np.ones((2, 2, 2)), uncertainty=np.ones((2, 2, 2))), "x_bounds"),  # 4x4x4 grid
        (_set("format_version", np.array(-1)), "format_version"),
        (_set("histories", -5), "histories"),
        (_set("histories", 2.5), "histories"),
        (_set("deposited_fraction", float("nan")), "deposited_fraction"),
        (lambda a, m: a["dose"].__setitem__((0, 0, 0), np.nan), "dose"),
        (_set("uncertainty", -np.ones((4, 4, 4))), "uncertainty"),
        (lambda a, m: a.pop("z_bounds"), "z_bounds"),
    ],
)
def test_damaged_dose_file_is_refused_naming_file_and_field(tmp_path, phantom, change, field):
    path = _dose_file(tmp_path, phantom)
    DoseResult.load(path)  # the file as written loads
    _rewrite(path, change)
    with pytest.raises(ValueError, match=rf"^{re.escape(str(path))}: {field} "):
        DoseResult.load(path)


def _dij_file(tmp_path, phantom):
    m = scipy.sparse.csc_matrix(np.eye(phantom.n_voxels, 3) * 1e-12)
    return save_dij(tmp_path / "m.npz", DijResult(m, m.copy(), 3, 1.0, shape=phantom.shape, histories=100))


@pytest.mark.parametrize(
    "change, field",
    [
        (lambda a, m: a["indices"].__setitem__(1, 10**6), "indices"),  # a row far outside the matrix
        (lambda a, m: a["indices"].__setitem__(1, -1), "indices"),
        (_set("indptr", np.array([0, 2, 1, 3])), "indptr"),  # decreasing
        (_set("indptr", np.array([0, 1, 2])), "indptr"),  # one column short
        (_set("phantom_shape", np.array([4, 4, 5])), "phantom_shape"),
        (_set("shape", np.array([64, 3, 1])), "shape"),
        (lambda a, m: a["data"].__setitem__(0, np.inf), "data"),
        (_set("variances", np.ones(2)), "variances"),
        (_set("columns", 7), "columns"),
        (_set("seeds", [1, "x"]), "seeds"),
        (_set("format_version", np.array(-1)), "format_version"),
    ],
)
def test_damaged_matrix_file_is_refused_before_any_product(tmp_path, phantom, change, field):
    path = _dij_file(tmp_path, phantom)
    assert load_dij(path).matrix.nnz == 3
    _rewrite(path, change)
    with pytest.raises(ValueError, match=rf"^{re.escape(str(path))}: {field} "):
        load_dij(path)


SAVE_UNDER_A_LIMIT = textwrap.dedent(
    """
    import resource, signal, sys
    import numpy as np, scipy.sparse
    from tessul.calc import DoseResult, DijResult, save_dij
    folder = sys.argv[1]
    small = DoseResult(np.ones((2, 2, 2)), np.zeros((2, 2, 2)), 10, 0.5, 1.0)
    big = DoseResult(*np.random.default_rng(1).random((2, 40, 40, 40)), 10, 0.5, 1.0)
    m = scipy.sparse.random(20000, 20, density=0.5, format="csc", random_state=2)
    small.save(folder + "/dose.npz")
    save_dij(folder + "/m.npz", DijResult(m[:, :1], None, 1, 1.0))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead of killing us
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
    whole = DijResult(m, None, 20, 1.0)
    for save in (lambda: big.save(folder + "/dose.npz"), lambda: save_dij(folder + "/m.npz", whole)):
        try:
            save()
            print("written")
        except OSError as exc:
            print("failed", exc.errno)
    """
)


def test_a_save_that_fails_midway_leaves_the_previous_file(tmp_path):
    run = subprocess.run(
        [sys.executable, "-c", SAVE_UNDER_A_LIMIT, str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:2] == ["failed 27", "failed 27"]  # EFBIG, both times
    assert DoseResult.load(tmp_path / "dose.npz").dose.shape == (2, 2, 2)
    assert load_dij(tmp_path / "m.npz").matrix.shape == (20000, 1)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dose.npz", "m.npz"]  # no temporary file left


# ---------------------------------------------------------------------------
# The dij command: its output path, and a cluster that loses its work
# ---------------------------------------------------------------------------

JOB = """\
[phantom]
size = 4.0
voxel = 1.0
[beam]
field_size = 2.0
beamlet_size = 1.0
[run]
n_histories = 20
n_batches = 2
"""


@pytest.fixture
def job(tmp_path):
    pytest.importorskip("distributed")
    path = tmp_path / "job.toml"
    path.write_text(JOB)
    return path


@pytest.fixture
def quick_matrix(monkeypatch):
    """dij_distributed replaced by a small matrix made at once, counting its calls."""
    import tessul.distributed as td

    calls = []

    def fake(phantom, beamlets, spectrum, **kwargs):
        calls.append(kwargs)
        return DijResult(scipy.sparse.csc_matrix((phantom.n_voxels, len(beamlets))), None, len(beamlets), 0.1)

    monkeypatch.setattr(td, "dij_distributed", fake)
    return calls


@pytest.mark.parametrize(
    "out, written",
    [
        (None, "job.dij.npz"),
        ("plainname", "plainname.npz"),  # the name numpy writes is the name printed
        ("folder", "folder/job.dij.npz"),
        ("folder/m.npz", "folder/m.npz"),
    ],
)
def test_dij_prints_the_path_it_wrote(job, quick_matrix, capsys, monkeypatch, out, written):
    monkeypatch.chdir(job.parent)
    (job.parent / "folder").mkdir()
    assert main(["dij", str(job), "--workers", "1", "--no-progress"] + (["--out", out] if out else [])) == 0
    printed = capsys.readouterr().out.strip().split(" -> ")[-1]
    assert Path(printed) == job.parent / written if out is None else Path(printed) == Path(written)
    assert load_dij(printed).matrix.shape[1] == 4


@pytest.mark.parametrize(
    "out, message",
    [
        ("/nonexistent/out.npz", "the folder /nonexistent does not exist"),
        ("/nonexistent/plainname", "cannot write /nonexistent/plainname.npz: the folder /nonexistent does not exist"),
    ],
)
def test_dij_refuses_an_output_it_cannot_write_before_the_run(job, quick_matrix, capsys, out, message):
    assert main(["dij", str(job), "--workers", "1", "--out", out]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err and not quick_matrix


class _LostFuture:
    """A chunk the cluster cancelled because its workers died."""

    def __init__(self, key):
        self.key, self.status = key, "cancelled"

    def _raise(self):
        from distributed.client import FutureCancelledError

        raise FutureCancelledError(self.key, "scheduler-connection-lost", "worker died\nwhile running")

    result = exception = _raise


class _DeadCluster:
    def __init__(self):
        self.cancelled = []
        self.submitted = 0

    def nthreads(self):
        return {"a": 1, "b": 1}

    def scatter(self, value, **kwargs):
        return value

    def submit(self, *args, **kwargs):
        self.submitted += 1
        return _LostFuture(f"chunk-{self.submitted}")

    def cancel(self, futures):
        self.cancelled += futures

    def close(self):
        pass


def test_a_cluster_whose_workers_all_died_gives_a_one_line_error(job, monkeypatch, capsys):
    import dask.distributed

    import tessul.distributed as td

    cluster = _DeadCluster()
    monkeypatch.setattr(td, "make_client", lambda *a, **k: cluster)
    monkeypatch.setattr(dask.distributed, "as_completed", lambda futures: iter(list(futures)))
    assert main(["dij", str(job), "--workers", "2", "--no-progress", "--out", str(job.parent / "m.npz")]) == 2
    err = capsys.readouterr().err
    assert err.startswith("tessul dij: error: chunk 0 (beamlets 0 to 0) did not finish:") and err.count("\n") == 1
    assert "scheduler-connection-lost" in err and cluster.cancelled  # the other chunks were cancelled
    assert not (job.parent / "m.npz").exists()
