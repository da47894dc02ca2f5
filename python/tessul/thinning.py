"""Thinning of dose influence matrices: the unbiased Russian roulette of small entries.

An entry d at or below t = rel_dose_threshold times its column's largest entry
survives with probability d / t, with the value t: its expected value stays d,
so sums over entries (the integral dose, D @ w) stay unbiased, while the
matrix shrinks.  The rule is per column, so a column can be thinned as soon as
it is known: :func:`tessul.calc.dij` runs the engine over a few beamlets at a
time and thins their columns before asking for the next ones
(:class:`ThinnedColumns`), so that its memory follows the kept entries rather
than the unthinned matrix.
"""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
from numpy.typing import NDArray

#: Entries thinned in one go: bounds the thinning's temporary arrays (whole columns
#: are thinned at once, so a larger column is its own group).
GROUP_ENTRIES = 1 << 15


def roulette_columns(
    values: NDArray[np.float64],
    rows: NDArray[np.int32],
    indptr: NDArray[np.int64],
    variances: NDArray[np.float64] | None,
    rel_dose_threshold: float,
    rng: np.random.Generator,
) -> tuple[NDArray[np.float64], NDArray[np.int32], NDArray[np.int64], NDArray[np.float64] | None]:
    """Unbiased thinning of CSC columns: an entry d at or below t = rel_dose_threshold
    times its column's largest entry survives with probability d / t, with the value t.

    Its expected value stays d.  The roulette adds the variance t d - d^2; a kept
    entry reports (v + t d - d^2) t / d, v its own variance, whose expectation over
    the roulette is the entry's whole variance v + t d - d^2 (the dropped entries
    report nothing), so sums of variances over many entries stay unbiased.  One
    uniform number is drawn per entry, in entry order, so thinning the columns in
    consecutive groups with one generator gives the same result as thinning them
    all at once.
    """
    n_col = indptr.size - 1
    counts = np.diff(indptr)
    col = np.repeat(np.arange(n_col), counts)
    colmax = np.zeros(n_col)
    np.maximum.at(colmax, col, values)
    t = rel_dose_threshold * colmax[col]
    low = values <= t
    u = rng.random(values.size)
    keep = ~low | (u * t < values)
    kept_low = low[keep]
    v_out = np.where(low, t, values)[keep]
    var_out = None
    if variances is not None:
        d = values[keep]
        tk = t[keep]
        with np.errstate(divide="ignore", invalid="ignore"):
            boosted = (variances[keep] + tk * d - d * d) * np.where(kept_low, tk / np.where(d > 0, d, 1.0), 1.0)
        var_out = np.where(kept_low, boosted, variances[keep])
    new_ptr = np.zeros(n_col + 1, dtype=np.int64)
    np.cumsum(np.bincount(col[keep], minlength=n_col), out=new_ptr[1:])
    return v_out, rows[keep], new_ptr, var_out


def roulette_rng(seeds: tuple[int, int]) -> np.random.Generator:
    """The roulette's own generator, keyed by the run's seeds: the same run thins the same entries."""
    return np.random.default_rng([seeds[0] & 0xFFFFFFFF, seeds[1] & 0xFFFFFFFF, 0x726F756C])


def warn_empty_columns(indptr: NDArray[np.int64], delivered: int) -> None:
    """A warning naming the delivered columns that hold no entry (beamlets that miss the phantom)."""
    empty = np.flatnonzero(np.diff(np.asarray(indptr)[: delivered + 1]) == 0)
    if empty.size:
        shown = ", ".join(str(int(j)) for j in empty[:20]) + (" ..." if empty.size > 20 else "")
        warnings.warn(
            f"{empty.size} beamlet(s) put no dose in the phantom (empty columns): {shown}. "
            "Check that they are aimed at it.",
            stacklevel=3,
        )


class _Growing:
    """A one-dimensional array that grows in place (the allocator can move large blocks
    without copying them), so that appending never holds two copies of the whole."""

    def __init__(self, dtype: Any) -> None:
        self.array = np.zeros(0, dtype=dtype)
        self.size = 0

    def append(self, part: NDArray[Any]) -> None:
        need = self.size + part.size
        if need > self.array.size:
            self.array.resize(max(need, self.array.size + self.array.size // 4, 1024), refcheck=False)
        self.array[self.size : need] = part
        self.size = need

    def take(self) -> NDArray[Any]:
        """The filled part (the buffer is handed over; do not append afterwards)."""
        self.array.resize(self.size, refcheck=False)
        return self.array


class ThinnedColumns:
    """The thinned columns of a matrix, gathered as they arrive.

    :meth:`add` takes consecutive columns in the engine's CSC arrays, thins
    them with :func:`roulette_columns` (in groups of about
    :data:`GROUP_ENTRIES` entries, drawing from ``rng`` in entry order) and
    keeps only the survivors; :meth:`arrays` hands over the kept values, rows,
    column starts and variances.  The result equals :func:`roulette_columns`
    over the whole matrix with the same generator.
    """

    def __init__(self, rel_dose_threshold: float, rng: np.random.Generator, want_variance: bool) -> None:
        self.rel = float(rel_dose_threshold)
        self.rng = rng
        self.values = _Growing(np.float64)
        self.rows = _Growing(np.int32)
        self.variances = _Growing(np.float64) if want_variance else None
        self.starts = [np.zeros(1, dtype=np.int64)]
        self.columns = 0
        self.arrived = 0  # entries before thinning

    @property
    def entry_bytes(self) -> int:
        """Bytes an entry takes: value and row, and its variance when kept."""
        return 12 + (8 if self.variances is not None else 0)

    @property
    def kept_bytes(self) -> int:
        """Bytes of the kept entries and column starts so far."""
        return self.values.size * self.entry_bytes + 8 * (self.columns + 1)

    def add(
        self,
        values: NDArray[np.float64],
        rows: NDArray[np.int32],
        indptr: NDArray[np.int64],
        variances: NDArray[np.float64] | None,
    ) -> None:
        """Thins and keeps the columns of one delivery (``indptr`` starts at 0)."""
        indptr = np.asarray(indptr, dtype=np.int64)
        n_col = indptr.size - 1
        self.arrived += int(indptr[-1])
        first = 0
        while first < n_col:
            last = max(first + 1, int(np.searchsorted(indptr, indptr[first] + GROUP_ENTRIES, "right")) - 1)
            last = min(last, n_col)
            a, b = int(indptr[first]), int(indptr[last])
            var = None if variances is None or self.variances is None else variances[a:b]
            v, r, p, kv = roulette_columns(
                values[a:b], rows[a:b], indptr[first : last + 1] - a, var, self.rel, self.rng
            )
            self.starts.append(p[1:] + self.values.size)
            self.values.append(v)
            self.rows.append(r)
            if self.variances is not None and kv is not None:
                self.variances.append(kv)
            first = last
        self.columns += n_col

    def arrays(self) -> tuple[NDArray[np.float64], NDArray[np.int32], NDArray[np.int64], NDArray[np.float64] | None]:
        """The kept values, rows, column starts and variances (None without variances)."""
        var = self.variances.take() if self.variances is not None else None
        return self.values.take(), self.rows.take(), np.concatenate(self.starts), var


def placeholder_beamlets(beamlets: Any, bounds: NDArray[np.float64], start: int, stop: int) -> Any:
    """Beamlets ``start`` to ``stop - 1`` behind ``start`` placeholders that miss the phantom.

    The engine numbers a beamlet's histories by its place in the call, so a
    call for beamlets ``start`` onwards must keep them in their places for
    each to run its own histories, the same as in one call for all; the
    placeholders are aimed away from the phantom (``bounds``: the lower and
    upper corner, shape (2, 3)) from a source point of their own, so their
    histories miss it at once and deliver empty columns, which are dropped.
    """
    from .beams import Beamlets  # noqa: PLC0415

    real = beamlets[start:stop]
    lower, upper = np.asarray(bounds[0], dtype=float), np.asarray(bounds[1], dtype=float)
    away = lower - np.array([1.0 + (upper[0] - lower[0]), 0.0, 0.0])  # a source point off the -x face
    n = int(start)
    source = np.vstack([real.source, away])
    corner = np.tile(away - [1.0, 0.0, 0.0], (n, 1))  # a square 1 cm further along -x
    return Beamlets(
        np.concatenate([np.full(n, source.shape[0] - 1, dtype=np.int32), real.i_beam]),
        source,
        np.vstack([corner, real.corner]),
        np.vstack([np.tile([0.0, 1.0, 0.0], (n, 1)), real.side1]),
        np.vstack([np.tile([0.0, 0.0, 1.0], (n, 1)), real.side2]),
        grid=np.vstack([np.full((n, 2), -1, dtype=np.int32), real.grid]),
    )


def next_chunk(thinned: ThinnedColumns, done: int, total: int, floor_bytes: int = 2 << 20) -> int:
    """Beamlets for the next engine call: the first call takes one; later calls take as
    many as keep their unthinned columns within a twentieth of the whole matrix's
    kept entries (estimated from the columns so far), or ``floor_bytes``: the
    engine's growing column arrays and the thinning need up to about three
    times that, which keeps the peak within 1.5 times the kept entries
    beyond the engine's own working memory."""
    remaining = total - done
    if done == 0 or thinned.arrived == 0:
        return min(1, remaining) if done == 0 else remaining
    per_column = thinned.arrived * thinned.entry_bytes / done
    kept_total = thinned.kept_bytes * total / done
    budget = max(0.05 * kept_total, floor_bytes)
    return int(min(remaining, max(1, budget // max(per_column, 1.0))))
