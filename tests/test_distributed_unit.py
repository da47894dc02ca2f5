"""Pieces of the distributed runs that need no cluster: seeds, combination, job files."""

import numpy as np
import pytest

from tessul.defaults import DATA_FOLDER
from tessul.distributed import _items, _localise, assemble_columns, chunk_seeds, combine_doses, load_job

pytestmark = pytest.mark.fast


def test_chunk_seeds_are_distinct_32_bit_and_deterministic():
    pairs = [chunk_seeds((12, -7), k) for k in range(1000)]
    assert len(set(pairs)) == 1000
    assert all(-(2**31) <= v < 2**31 for p in pairs for v in p)
    assert chunk_seeds((12, -7), 5) == pairs[5]
    assert chunk_seeds((13, -7), 5) != pairs[5]


def test_combine_doses_matches_the_pooled_estimate():
    # Batch means of one long run, split into two runs of unequal length: the
    # combination of the two runs' means and standard errors must reproduce the
    # mean and standard error of the pooled batches.
    rng = np.random.default_rng(3)
    batches = rng.normal(2.0, 0.3, size=(30, 4))
    runs = [batches[:10], batches[10:]]

    def mean_and_rel(b):
        m = b.mean(axis=0)
        se = b.std(axis=0, ddof=1) / np.sqrt(b.shape[0])
        return m, se / m

    (d1, s1), (d2, s2) = mean_and_rel(runs[0]), mean_and_rel(runs[1])
    d, s = combine_doses([d1, d2], [s1, s2], [10, 20])
    assert np.allclose(d, batches.mean(axis=0))
    pooled_rel = batches.std(axis=0, ddof=1) / np.sqrt(30) / batches.mean(axis=0)
    assert np.allclose(s, pooled_rel, rtol=0.35)
    d0, s0 = combine_doses([np.zeros(2)], [np.zeros(2)], [5])
    assert np.all(d0 == 0) and np.all(s0 == 0)


def test_load_job_builds_phantom_beams_and_options(tmp_path):
    job = tmp_path / "job.toml"
    job.write_text(
        """
[phantom]
size = [10, 10, 10]
voxel = 1.0
slabs = [{start = 2, stop = 4, material = "LUNG"}]
[beam]
field_size = [4, 2]
beamlet_size = 1.0
gantry_angles = [0, 90]
[run]
n_histories = 100
n_batches = 2
seeds = [5, 6]
spectrum = {mono_energy = 2.0}
"""
    )
    j = load_job(job)
    assert j.phantom.shape == (10, 10, 10) and j.phantom.materials == ["WATER", "LUNG"]
    assert len(j.beamlets) == 16 and j.beamlets.source.shape == (2, 3)
    assert j.options == {"n_histories": 100, "n_batches": 2}
    assert j.input_items["rng seeds"] == "5 6" and j.spectrum == {"mono_energy": 2.0}
    bad = tmp_path / "bad.json"
    bad.write_text('{"beam": {}}')
    with pytest.raises(ValueError, match=r"\[phantom\]"):
        load_job(bad)
    bad.write_text('{"phantom": {"size": 4}, "beams": {}}')
    with pytest.raises(ValueError, match=r"unknown section \[beams\]"):
        load_job(bad)


def test_columns_of_consecutive_chunks_are_joined_in_order():
    # chunk 0: columns [rows 1, 3], [empty]; chunk 1: [empty], [row 0]; chunk 2: [rows 2, 4]
    parts = [
        ([1.0, 3.0], [1, 3], [0, 2, 2], [0.1, 0.3], 2),
        ([5.0], [0], [0, 0, 1], [0.5], 2),
        ([2.0, 4.0], [2, 4], [0, 2], [0.2, 0.4], 1),
    ]
    r = assemble_columns(parts, n_voxels=5, n_columns=5, want_variance=True)
    assert r.columns == 5 and r.matrix.shape == (5, 5)
    assert list(r.matrix.indptr) == [0, 2, 2, 2, 3, 5]
    assert list(r.matrix.indices) == [1, 3, 0, 2, 4]
    assert r.matrix[0, 3] == 5.0 and r.variances[4, 4] == 0.4
    assert assemble_columns(parts, 5, 5, want_variance=False).variances is None


def test_items_drop_none_and_default_paths_follow_the_installation():
    items = _items({"nsplit": None, "esave": "0.5"})
    assert "nsplit" not in items and items["esave"] == "0.5" and "rng seeds" in items
    elsewhere = "/elsewhere/site-packages/tessul/data/default/"
    assert _localise(elsewhere + "tessul.pegs4dat", elsewhere) == DATA_FOLDER + "tessul.pegs4dat"
    assert _localise("/shared/custom.pegs4dat", elsewhere) == "/shared/custom.pegs4dat"
    assert _localise(0.7, elsewhere) == 0.7
