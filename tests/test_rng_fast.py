"""The fast transport mode's random-number stream: per history, four
xoshiro256++ generators seeded by SplitMix64 from the history's first Philox
block.  Its draws against an independent implementation of the two published
generators (on both the vector and the portable code), and its statistics on
a few million draws.  The streams' independence of the thread count is in
test_context.py, the fast mode's doses in test_transport_fast.py."""

import numpy as np
import pytest
from _tessul import _testing as T

pytestmark = pytest.mark.fast
TWO32 = 2.0**32
M64 = (1 << 64) - 1


def splitmix64(z):
    """SplitMix64 (Steele, Lea and Flood 2014): the next state and its output."""
    z = (z + 0x9E3779B97F4A7C15) & M64
    x = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & M64
    return z, x ^ (x >> 31)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


def fast_words(seeds, history, n):
    """The first n 32-bit words of the history's fast stream, as the engine documents it."""
    key = [s & 0xFFFFFFFF for s in seeds]
    w = T.philox_block([0, 0, history & 0xFFFFFFFF, history >> 32], key)
    z = [w[0] | w[1] << 32, w[2] | w[3] << 32]  # the block's low and high halves
    lanes = [[0] * 4 for _ in range(4)]
    for j in range(4):  # word j of every lane, lanes 0 and 2 from the low half, 1 and 3 from the high
        for lane in range(4):
            z[lane & 1], lanes[lane][j] = splitmix64(z[lane & 1])
    words = []
    while len(words) < n:
        for s in lanes:  # one xoshiro256++ step per lane (Blackman and Vigna 2021)
            r = (rotl((s[0] + s[3]) & M64, 23) + s[0]) & M64
            t = (s[1] << 17) & M64
            s[2] ^= s[0]
            s[3] ^= s[1]
            s[1] ^= s[2]
            s[0] ^= s[3]
            s[2] ^= t
            s[3] = rotl(s[3], 45)
            words += [r & 0xFFFFFFFF, r >> 32]
    return words[:n]


def test_the_reference_splitmix64_gives_its_published_first_output():
    assert splitmix64(0)[1] == 0xE220A8397B1DCDAF


@pytest.mark.parametrize("stream", ["fast", "fast portable"])
@pytest.mark.parametrize("seeds,history", [((0, 0), 0), ((-1, 7), 3), ((12345, -99), 2**32 + 5)])
def test_fast_stream_is_xoshiro256pp_seeded_from_the_first_block(stream, seeds, history):
    draws = T.history_draws(seeds[0], seeds[1], history, 1, 50, 1, stream)  # more than three refills
    words = draws * TWO32 - 0.5
    assert np.array_equal(words, np.round(words))  # (u + 0.5) 2^-32 exactly
    assert [int(x) for x in words] == fast_words(seeds, history, 50)


def test_fast_draws_are_uniform_and_uncorrelated():
    # 4 million draws: 20 000 consecutive histories of 200 draws each.
    rows = T.history_draws(33, 97, 0, 20000, 200, 2, "fast").reshape(20000, 200)
    x = rows.ravel()
    n = x.size
    assert 0.0 < x.min() and x.max() < 1.0
    assert abs(x.mean() - 0.5) < 5 * np.sqrt(1 / 12 / n)
    assert abs(x.var() - 1 / 12) < 5 * np.sqrt((1 / 80 - 1 / 144) / n)
    counts = np.histogram(x, bins=1000, range=(0, 1))[0]
    chi2 = ((counts - n / 1000) ** 2 / (n / 1000)).sum()
    assert chi2 < 1167  # 99.9 % point of chi-square with 999 degrees of freedom
    # Pairs of consecutive draws fill the unit square evenly (10 x 10 cells).
    pairs = np.histogram2d(rows[:, :-1:2].ravel(), rows[:, 1::2].ravel(), bins=10, range=[[0, 1], [0, 1]])[0]
    m = pairs.sum() / 100
    assert ((pairs - m) ** 2 / m).sum() < 148.2  # 99.9 % point with 99 degrees of freedom
    # Correlation within a history at lags 1 to 17 (the lanes of a step, the
    # halves of an output, the same lane one step on), and between draws of
    # neighbouring histories: each estimate is about normal with sigma 1/sqrt(pairs).
    c = rows - 0.5
    for lag in range(1, 18):
        r = (c[:, :-lag] * c[:, lag:]).mean() * 12
        assert abs(r) < 5 / np.sqrt(c[:, lag:].size), lag
    for shift in (1, 2, 3, 64):
        r = (c[:-shift] * c[shift:]).mean() * 12
        assert abs(r) < 5 / np.sqrt(c[shift:].size), shift
