"""Energy spectrum: the equally likely table, its sampling, and the spectrum file reader."""

import re

import numpy as np
import pytest
from scipy import stats

_tessul = pytest.importorskip("_tessul")
T = _tessul._testing

pytestmark = pytest.mark.fast


def bins_of(table):
    """(low, width) of each table entry as tuples."""
    return list(zip(table["bin_low"], table["bin_width"], strict=True))


def test_single_bin_every_entry_names_it():
    t = T.src_spectrum_table([2.0], [5.0], 0.5, 0)
    assert t["n_table"] == 1000
    assert set(bins_of(t)) == {(0.5, 1.5)}


def test_two_equal_bins_split_at_entry_500():
    t = T.src_spectrum_table([1.0, 2.0], [1.0, 1.0], 0.0, 0)
    low = np.array(t["bin_low"])
    assert np.all(low[:501] == 0.0) and np.all(low[501:] == 1.0)


def test_counts_per_mev_become_counts_per_bin():
    # 2 per MeV over 0-1 and 1-3 MeV is 2 and 4 per bin: bin 0 holds a third,
    # so entries k with k/1000 <= 1/3 (k = 0 ... 333) name it.
    t = T.src_spectrum_table([1.0, 3.0], [2.0, 2.0], 0.0, 1)
    assert np.count_nonzero(np.array(t["bin_low"]) == 0.0) == 334
    assert (3, "Counts/MeV assumed.") in t["messages"]
    assert (2, "Energy ranges from 0.000000 to 3.000000 MeV") in t["messages"]


@pytest.mark.parametrize(
    "counts, warns",
    [([0.5, 0.003, 0.497], False), ([0.003, 0.997], True), ([0.5, 0.001, 0.499], True)],
    ids=["middle-0.003", "first-0.003", "middle-0.001"],
)
def test_small_bin_warning(counts, warns):
    t = T.src_spectrum_table(list(np.arange(1.0, len(counts) + 1)), counts, 0.0, 0)
    warning = (2, "Warning! Some of normalized bin probabilities are so small that bins may be missed.")
    assert (warning in t["messages"]) == warns


@pytest.mark.parametrize(
    "edges, counts, e_min, mode, identifier",
    [
        (
            [1.0, 2.0],
            [1.0, 1.0],
            0.0,
            2,
            "Tessul:spectrum:invalidMode: Invalid spectrum mode 2, expected 0 for "
            "counts per bin or 1 for counts per MeV.",
        ),
        ([1.0, 1.0], [1.0, 1.0], 0.0, 0, "Tessul:spectrum:badEdges"),
        ([0.5, 1.0], [1.0, 1.0], 0.5, 0, "Tessul:spectrum:badEdges"),
        ([1.0, np.inf], [1.0, 1.0], 0.0, 0, "Tessul:spectrum:badEdges"),
        # a negative lower edge once drew negative energies (negative dose)
        (
            [1.0, 2.0],
            [1.0, 1.0],
            -1.0,
            0,
            "Tessul:spectrum:badEdges: The spectrum's lowest energy (the lower edge of its first bin) is -1 MeV; "
            "a kinetic energy cannot be negative, so it has to be 0 or above.",
        ),
        ([1.0, 2.0], [1.0, 1.0], -1.0, 1, "Tessul:spectrum:badEdges: The spectrum's lowest energy"),
        ([1.0, 2.0], [1.0, -1.0], 0.0, 0, "Tessul:spectrum:badCounts"),
        ([1.0, 2.0], [1.0, np.nan], 0.0, 0, "Tessul:spectrum:badCounts"),
        ([1.0, 2.0], [0.0, 0.0], 0.0, 0, "Tessul:spectrum:noCounts"),
        ([1.0, 2.0], [1e308, 1e308], 0.0, 0, "Tessul:spectrum:noCounts"),
        ([], [], 0.0, 0, "Tessul:spectrum:noBins"),
    ],
)
def test_histograms_that_cannot_be_normalised_fail(edges, counts, e_min, mode, identifier):
    with pytest.raises(RuntimeError, match="^" + re.escape(identifier)):
        T.src_spectrum_table(edges, counts, e_min, mode)


def test_sampling_follows_the_table_draw_by_draw():
    bins = ([0.5, 1.0, 4.0], [1.0, 2.0, 7.0], 0.1, 0)
    table = T.src_spectrum_table(*bins)
    low, width = np.array(table["bin_low"]), np.array(table["bin_width"])
    energies, _ = T.src_sample_spectrum(0.0, bins, 50, (7, 9))
    for h, e in enumerate(energies):
        r1, r2 = T.src_rng_draws((7, 9), h, 2)
        k = int(min(1000 * r1, 999))
        assert e == pytest.approx(low[k] + r2 * width[k], rel=0, abs=1e-15)


def test_sampled_energies_have_the_histogram_distribution():
    # Counts 1 and 3 over 0-1 and 1-2 MeV: entries 0 ... 250 name bin 0 (251 of
    # 1000), and energies are uniform inside each bin.
    e, _ = T.src_sample_spectrum(0.0, ([1.0, 2.0], [1.0, 3.0], 0.0, 0), 40000, (3, 4))
    e = np.array(e)
    low = e < 1.0
    p = 0.251
    assert abs(low.mean() - p) < 4 * np.sqrt(p * (1 - p) / e.size)
    assert stats.kstest(e[low], "uniform", args=(0.0, 1.0)).pvalue > 1e-3
    assert stats.kstest(e[~low], "uniform", args=(1.0, 1.0)).pvalue > 1e-3


def test_monoenergetic_and_free():
    e, _ = T.src_sample_spectrum(6.0, None, 5)
    assert e == [6.0] * 5
    _, size_after_free = T.src_sample_spectrum(0.0, ([1.0], [1.0], 0.0, 0), 1)
    assert size_after_free == 0


def write(path, text):
    path.write_text(text)
    return str(path)


def test_spectrum_file_is_read_with_its_messages(tmp_path):
    path = write(tmp_path / "s.spec", "6 MV test beam\r\n2 0.25 0\n1.0 1\n2.0 1.0\n")
    t = T.src_read_spectrum(path)
    assert set(bins_of(t)) == {(0.25, 0.75), (1.0, 1.0)}
    assert t["messages"][:2] == [(3, f"Path to spectrum file : {path}"), (2, "Spectrum file title: 6 MV test beam")]
    assert (3, "Have read 2 input energy bins from spectrum file.") in t["messages"]


HEAD = "Tessul:spectrum:parseFailed: Could not read the bin count, lower energy and mode from spectrum file {p}: "
BIN = "Tessul:spectrum:parseFailed: Could not read bin %d of the %d announced by spectrum file {p}: "


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", "Tessul:spectrum:parseFailed: Could not parse spectrum file {p}: it is empty."),
        ("title\n", HEAD + "it ends after line 1."),
        ("title\n2 zero 0\n", HEAD + "line 2 holds '2 zero 0'."),
        # a prefix of each is a number, and was once read as one
        ("title\n2.5 0 0\n1 1\n2 1\n", HEAD + "line 2 holds '2.5 0 0'."),
        ("title\n1 0.1MeV 0\n1 1\n", HEAD + "line 2 holds '1 0.1MeV 0'."),
        ("title\n3 0 0\n1 1\n2 1\n", BIN % (3, 3) + "it ends after line 4."),
        ("title\n2 0 0\n1 1\n2 x\n", BIN % (2, 2) + "line 4 holds '2 x'."),
        ("title\n2 0 0\n1 1\n2 2,5\n", BIN % (2, 2) + "line 4 holds '2 2,5'."),
        ("title\n1 0 0\n\n", BIN % (1, 1) + "line 3 holds ''."),
        ("title\n1 0 0\n1 1" + "0" * 300 + "\n", BIN % (1, 1) + "line 3 is longer than 255 characters."),
        ("title\n1 0 0\n1 " + "9" * 70 + "x\n", BIN % (1, 1) + "line 3 holds '1 " + "9" * 58 + "...'."),
        (
            "title\n201 0 0\n" + "1 1\n" * 201,
            "Tessul:spectrum:tooManyBins: Number of energy bins = 201 in {p} is "
            "outside 1 to the maximum allowed 200. Increase MXEBIN macro!",
        ),
        (
            "title\n0 0 0\n",
            "Tessul:spectrum:tooManyBins: Number of energy bins = 0 in {p} is "
            "outside 1 to the maximum allowed 200. Increase MXEBIN macro!",
        ),
        (
            "title\n2 -1 0\n1 1\n2 1\n",
            "Tessul:spectrum:badEdges: The spectrum's lowest energy (the lower edge of its first bin) is -1 MeV; "
            "a kinetic energy cannot be negative, so it has to be 0 or above.",
        ),
        (
            "title\n1 0 5\n1 1\n",
            "Tessul:spectrum:invalidMode: Invalid spectrum mode 5, expected 0 for counts per bin or 1 for counts "
            "per MeV.",
        ),
    ],
    ids=[
        "empty",
        "no-line-2",
        "bad-line-2",
        "fractional-bin-count",
        "unit-after-e_min",
        "missing-bin",
        "bad-bin",
        "decimal-comma",
        "blank-bin-line",
        "bin-line-too-long",
        "long-line-shown-cut",
        "201-bins",
        "0-bins",
        "negative-e_min",
        "bad-mode",
    ],
)
def test_spectrum_file_failures(tmp_path, text, expected):
    path = write(tmp_path / "s.spec", text)
    with pytest.raises(RuntimeError, match="^" + re.escape(expected.format(p=path)) + "$"):
        T.src_read_spectrum(path)


def test_spectrum_file_lines_read_as_before(tmp_path):
    """What the line format allows: CR LF ends, white space around the numbers, a column after them, a last line
    without its end, a title longer than a line (cut)."""
    path = write(tmp_path / "s.spec", "t" * 300 + "\r\n 2\t0.25 0 \r\n1.0 1 0.01\n2.0 1.0")
    t = T.src_read_spectrum(path)
    assert set(bins_of(t)) == {(0.25, 0.75), (1.0, 1.0)}
    assert t["messages"][1] == (2, "Spectrum file title: " + "t" * 255)


def test_missing_spectrum_file(tmp_path):
    path = str(tmp_path / "none.spec")
    text = f"Tessul:spectrum:openFailed: Unable to open spectrum file: {path} (No such file or directory)"
    with pytest.raises(RuntimeError, match="^" + re.escape(text) + "$"):
        T.src_read_spectrum(path)
    # a folder opens, and its first read fails
    text = f"Tessul:spectrum:openFailed: Unable to read spectrum file: {tmp_path} (Is a directory)"
    with pytest.raises(RuntimeError, match="^" + re.escape(text) + "$"):
        T.src_read_spectrum(str(tmp_path))
