"""Beamlet source: history distribution over weighted beamlets, and the particles of a beamlet."""

import re

import numpy as np
import pytest

_tessul = pytest.importorskip("_tessul")
T = _tessul._testing

pytestmark = pytest.mark.fast

SOURCE = [(0.0, 0.0, -100.0), (5.0, 0.0, -90.0)]


def field(n, i_beam=None):
    """n beamlets in a row on the plane z = 0, each 1 cm wide, tilted edges for the second."""
    corner = [(float(j), -0.5, 0.0) for j in range(n)]
    side1 = [(1.0, 0.0, 0.0) if j % 2 == 0 else (0.8, 0.0, 0.6) for j in range(n)]
    side2 = [(0.0, 1.0, 0.0) if j % 2 == 0 else (0.0, 0.5, 0.0) for j in range(n)]
    return dict(i_beam=i_beam or [j % 2 for j in range(n)], source=SOURCE, corner=corner, side1=side1, side2=side2)


def run(weights, per_batch, n=0, **kw):
    return T.src_beamlets(**field(len(weights)), weights=weights, per_batch=per_batch, n=n, **kw)


@pytest.mark.parametrize(
    "weights, per_batch, cum, n_sampled, wt",
    [
        ([1, 1, 2], 8, [0, 2, 4, 8], 3, [1, 1, 1]),
        ([1, 1000], 10, [0, 0, 10], 1, [0, 1000 / 1001]),
        ([-0.0, 1.0], 4, [0, 0, 4], 1, [0, 1]),
        ([3.0], 5, [0, 5], 1, [1]),
        ([0, 2, 0, 2], 3, [0, 0, 2, 2, 3], 2, [0, 0.75, 0, 1.5]),
    ],
)
def test_history_distribution(weights, per_batch, cum, n_sampled, wt):
    d = run(weights, per_batch)
    assert d["cum_hist"] == cum
    assert d["n_hist"] == list(np.diff(cum))
    assert d["wt_per_hist"] == pytest.approx(wt, rel=1e-15)
    assert d["n_sampled"] == n_sampled
    assert d["n_weighted"] == sum(w > 0 for w in weights)
    assert d["weight_sum"] == sum(weights)
    assert d["score_scale"] == sum(weights) / per_batch and d["dose_norm"] == 1
    assert d["released"]
    # Each beamlet contributes weight x mean energy per particle: the weights
    # of one batch's histories, times scoreScale, add up to the sampled weight.
    assert sum(np.multiply(d["n_hist"], d["wt_per_hist"])) * d["score_scale"] == pytest.approx(d["sampled_weight_sum"])


def test_messages_and_left_out_weight_warning():
    quiet = run([1, 1000], 10)["messages"]
    assert quiet == [(2, "Beamlets with weight: 2 of 2, 1 of them sampled")]
    loud = run([2, 1000], 10)["messages"]
    assert loud[1] == (
        0,
        "1 of 2 weighted beamlets are too weak to be given a history each batch, which leaves out "
        "0.20% of the fluence. Raise the number of histories or lower the number of batches.",
    )


@pytest.mark.parametrize(
    "weights, kw, text",
    [
        (
            [1, 1, -1],
            {},
            "Tessul:forward:invalidWeight: Beamlet weight 3 is -1; weights must be finite and zero or positive.",
        ),
        ([1, np.nan], {}, "Tessul:forward:invalidWeight: Beamlet weight 2 is nan;"),
        ([np.inf, 1], {}, "Tessul:forward:invalidWeight: Beamlet weight 1 is inf;"),
        (
            [1e308, 1e308],
            {},
            "Tessul:forward:invalidWeight: The beamlet weights sum to infinity; their scale has to "
            "leave the total finite.",
        ),
        ([0, 0], {}, "Tessul:forward:noWeight: Every beamlet weight is zero, so there is nothing to calculate."),
        ([1], {"geometry": 2}, "Tessul:forward:invalidSourceGeometry: Source geometry 2 is not defined."),
        ([1], {"no_beamlets": True}, "Tessul:forward:noBeamlets: There are no beamlets to calculate."),
        ([], {}, "Tessul:forward:noBeamlets: There are no beamlets to calculate."),
        (None, {}, "Tessul:forward:invalidWeight: The beamlets have no weights."),
    ],
)
def test_beamlet_source_failures(weights, kw, text):
    f = field(1 if weights is None else len(weights))
    with pytest.raises(RuntimeError, match="^" + re.escape(text)):
        T.src_beamlets(**f, weights=weights, per_batch=4, **kw)


def expected_particle(f, j, draws, geometry, width):
    """The particle of beamlet j rebuilt from the raw draws of its history (monoenergetic spectrum)."""
    s = np.array(f["source"][f["i_beam"][j]])
    c, a, b = (np.array(f[k][j]) for k in ("corner", "side1", "side2"))
    ra, rb = draws[0], draws[1]
    p = s.copy()
    if geometry == 1:
        g = np.sqrt(-2 * np.log(draws[2]))
        phi = 6.283185307179586 * draws[3]
        p = s + a / np.linalg.norm(a) * (width * g * np.cos(phi)) + b / np.linalg.norm(b) * (width * g * np.sin(phi))
    t = c + ra * a + rb * b
    return p, (t - p) / np.linalg.norm(t - p)


@pytest.mark.parametrize("geometry, width", [(0, 0.0), (1, 0.7)])
def test_histories_go_to_their_beamlets_with_the_specified_draws(geometry, width):
    weights = [1, 1, 2]
    f = field(3)
    d = T.src_beamlets(
        **f, weights=weights, per_batch=8, n=16, geometry=geometry, width=width, energy=2.5, charge=-1, seeds=(5, 6)
    )
    P = d["particles"]
    for h in range(16):
        j = int(np.searchsorted(d["cum_hist"], h % 8, side="right") - 1)
        p, u = expected_particle(f, j, T.src_rng_draws((5, 6), h, 4), geometry, width)
        got_p = np.array([P["x"][h], P["y"][h], P["z"][h]])
        got_u = np.array([P["u"][h], P["v"][h], P["w"][h]])
        assert np.allclose(got_p, p, rtol=0, atol=1e-12) and np.allclose(got_u, u, rtol=0, atol=1e-12)
        assert P["weight"][h] == d["wt_per_hist"][j] and P["charge"][h] == -1 and P["energy"][h] == 2.5
        assert P["made"][h] == 1


def test_spectrum_draws_come_first():
    bins = ([1.0, 2.0], [1.0, 1.0], 0.0, 0)
    f = field(1)
    d = T.src_beamlets(**f, weights=[1.0], per_batch=1, n=5, bins=bins, seeds=(2, 3))
    for h in range(5):
        r = T.src_rng_draws((2, 3), h, 4)
        p, u = expected_particle(f, 0, r[2:], 0, 0.0)
        assert d["particles"]["u"][h] == pytest.approx(u[0], abs=1e-12)
        assert d["particles"]["energy"][h] == pytest.approx((0.0 if r[0] < 0.501 else 1.0) + r[1], abs=1e-12)


def test_gaussian_spot_spreads_in_the_plane_of_the_edges():
    f = field(1)
    d = T.src_beamlets(**f, weights=[1.0], per_batch=1, n=4000, geometry=1, width=0.5)
    x, y, z = (np.array(d["particles"][k]) for k in "xyz")
    assert np.all(z == -100.0)
    assert np.std(x) == pytest.approx(0.5, rel=0.05) and np.std(y) == pytest.approx(0.5, rel=0.05)


def test_single_beamlet_for_dij_has_weight_one():
    f = field(2)
    d = T.src_beamlets(**f, weights=None, beamlet=1, n=6, seeds=(1, 1))
    P = d["particles"]
    assert P["weight"] == [1.0] * 6 and P["made"] == [1] * 6
    for h in range(6):
        p, u = expected_particle(f, 1, T.src_rng_draws((1, 1), h, 2), 0, 0.0)
        assert (P["x"][h], P["y"][h], P["z"][h]) == tuple(p)
        assert P["u"][h] == pytest.approx(u[0], abs=1e-12)
