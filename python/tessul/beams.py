"""Beams made of parallelogram beamlets, as ``calc_dij`` and ``calc_forward`` take them.

Each beamlet is a parallelogram (``corner``, ``side1``, ``side2``, cm) seen
from its beam's source point; the engine aims every history of the beamlet
from the source point at a uniform point of the parallelogram.

Gantry convention: at gantry angle 0 the beam travels along +z; the gantry
turns about the y axis through the isocentre, so that at 90 degrees the beam
travels along +x.  The source sits ``sad`` cm before the isocentre.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray


def _rows3(a: ArrayLike, name: str) -> NDArray[np.float64]:
    arr = np.asarray(a, dtype=np.float64)
    if arr.ndim == 1 and arr.size == 0:
        arr = arr.reshape(0, 3)
    if arr.ndim != 2 or arr.shape[1] != 3:
        raise ValueError(f"{name} must have shape (n, 3), got {arr.shape}")
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"{name} holds values that are not finite")
    return np.asfortranarray(arr)


@dataclass
class Beamlets:
    """A set of beamlets: the beamlet arrays of ``calc_dij`` and ``calc_forward``.

    ``grid`` holds each beamlet's (column, row) in its beam's grid of beamlets
    (-1, -1 where unknown); ``i_beam`` its beam.  A set can be indexed like an
    array: ``beamlets[3]``, ``beamlets[10:20]``, ``beamlets[mask]`` or
    ``beamlets[[0, 5, 7]]`` give a new set of those beamlets (in that order),
    with the same beams (source rows), so ``i_beam`` keeps its meaning.
    """

    i_beam: NDArray[np.int32]
    source: NDArray[np.float64]
    corner: NDArray[np.float64]
    side1: NDArray[np.float64]
    side2: NDArray[np.float64]
    grid: NDArray[np.int32] | None = None

    def __post_init__(self) -> None:
        self.i_beam = np.ascontiguousarray(self.i_beam, dtype=np.int32).reshape(-1)
        self.source = _rows3(self.source, "source")
        self.corner = _rows3(self.corner, "corner")
        self.side1 = _rows3(self.side1, "side1")
        self.side2 = _rows3(self.side2, "side2")
        n = self.i_beam.size
        for name in ("corner", "side1", "side2"):
            if getattr(self, name).shape[0] != n:
                raise ValueError(f"{name} must have one row per beamlet ({n}), got {getattr(self, name).shape[0]}")
        if n and (self.i_beam.min() < 0 or self.i_beam.max() >= self.source.shape[0]):
            raise ValueError(f"i_beam entries must lie between 0 and {self.source.shape[0] - 1}")
        if self.grid is None:
            self.grid = np.full((n, 2), -1, dtype=np.int32)
        else:
            self.grid = np.ascontiguousarray(self.grid, dtype=np.int32).reshape(-1, 2)
            if self.grid.shape != (n, 2):
                raise ValueError(f"grid must have shape ({n}, 2), got {self.grid.shape}")

    def __len__(self) -> int:
        return int(self.i_beam.size)

    def __getitem__(self, index: int | slice | ArrayLike) -> Beamlets:
        """The beamlets picked by ``index`` (an int, a slice, a boolean mask or indices)."""
        n = len(self)
        if isinstance(index, int | np.integer):
            k = int(index)
            if not -n <= k < n:
                raise IndexError(f"beamlet {k} is out of range for {n} beamlets")
            sel: Any = [k % n]
        elif isinstance(index, slice):
            sel = index
        else:
            sel = np.asarray(index)
            if sel.dtype == bool:
                if sel.shape != (n,):
                    raise IndexError(f"a boolean mask of beamlets needs {n} entries, got {sel.shape}")
            elif sel.size and not np.issubdtype(sel.dtype, np.integer):
                raise IndexError("beamlets are indexed by an int, a slice, a boolean mask or integers")
            else:
                sel = sel.astype(np.intp).reshape(-1)
                if sel.size and (sel.min() < -n or sel.max() >= n):
                    raise IndexError(f"beamlet index out of range for {n} beamlets")
        assert self.grid is not None
        return Beamlets(
            self.i_beam[sel], self.source, self.corner[sel], self.side1[sel], self.side2[sel], grid=self.grid[sel]
        )

    def of_beam(self, beam: int) -> NDArray[np.intp]:
        """Indices of the beamlets of beam ``beam`` (a row of ``source``)."""
        return np.flatnonzero(self.i_beam == int(beam))

    @property
    def n_beams(self) -> int:
        """Number of beams (rows of ``source``)."""
        return int(self.source.shape[0])

    def args(self) -> dict[str, Any]:
        """The five beamlet arguments, by keyword."""
        return {
            "i_beam": self.i_beam,
            "source": self.source,
            "corner": self.corner,
            "side1": self.side1,
            "side2": self.side2,
        }

    @property
    def centers(self) -> NDArray[np.float64]:
        """Centre of each beamlet's parallelogram, shape (n, 3)."""
        return np.asarray(self.corner + 0.5 * (self.side1 + self.side2))

    def __add__(self, other: Beamlets) -> Beamlets:
        """Concatenate two beamlet sets (for example two beams of a plan)."""
        return Beamlets.concat([self, other])

    @staticmethod
    def concat(sets: Sequence[Beamlets]) -> Beamlets:
        """One set of the beamlets of ``sets`` in order, each set's beams after those of the
        sets before it (one copy, however many sets: the sets of a long arc)."""
        if not sets:
            none = np.zeros((0, 3))
            return Beamlets(np.zeros(0, dtype=np.int32), none, none, none, none)
        offsets = np.cumsum([0] + [b.source.shape[0] for b in sets[:-1]])
        grids = [b.grid for b in sets if b.grid is not None]
        return Beamlets(
            i_beam=np.concatenate([b.i_beam + k for b, k in zip(sets, offsets, strict=True)]),
            source=np.vstack([b.source for b in sets]),
            corner=np.vstack([b.corner for b in sets]),
            side1=np.vstack([b.side1 for b in sets]),
            side2=np.vstack([b.side2 for b in sets]),
            grid=np.vstack(grids),
        )


def beam_axes(gantry_angle: float) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """Unit vectors (direction, field x, field y) of a beam at ``gantry_angle`` degrees."""
    t = np.deg2rad(float(gantry_angle))
    direction = np.array([np.sin(t), 0.0, np.cos(t)])
    ex = np.array([np.cos(t), 0.0, -np.sin(t)])
    ey = np.array([0.0, 1.0, 0.0])
    return direction, ex, ey


def rectangular_field(
    field_size: float | Sequence[float] = 10.0,
    beamlet_size: float | Sequence[float] = 1.0,
    gantry_angle: float = 0.0,
    sad: float = 100.0,
    isocenter: Sequence[float] = (0.0, 0.0, 10.0),
) -> Beamlets:
    """A rectangular field (``field_size`` cm at the isocentre) split into beamlets.

    The beamlets tile the field in the isocentre plane; beamlet k = i + nx * j
    covers column i (along the field's x) and row j, its ``grid`` entry (i, j).
    """
    if not np.isfinite(sad) or sad <= 0:
        raise ValueError(f"sad must be positive, got {sad!r}")
    if not np.isfinite(gantry_angle):
        raise ValueError(f"gantry_angle must be finite, got {gantry_angle!r}")
    iso = np.asarray(isocenter, dtype=float)
    if iso.shape != (3,) or not np.all(np.isfinite(iso)):
        raise ValueError("isocenter must be 3 finite coordinates")
    direction, ex, ey = beam_axes(gantry_angle)
    return tiled_field(iso - sad * direction, iso, ex, ey, field_size, beamlet_size)


def tiled_field(
    source: NDArray[np.float64],
    isocenter: NDArray[np.float64],
    ex: NDArray[np.float64],
    ey: NDArray[np.float64],
    field_size: float | Sequence[float],
    beamlet_size: float | Sequence[float],
) -> Beamlets:
    """One beam's rectangular field of ``field_size`` cm centred on ``isocenter``
    in the plane spanned by the unit vectors ``ex`` and ``ey``, tiled by
    beamlets of ``beamlet_size`` cm, all seen from ``source``.

    Beamlet k = i + nx * j covers column i (along ``ex``) and row j (along
    ``ey``), its ``grid`` entry (i, j).
    """
    fs = np.broadcast_to(np.asarray(field_size, dtype=float), (2,))
    bs = np.broadcast_to(np.asarray(beamlet_size, dtype=float), (2,))
    if np.any(~np.isfinite(fs)) or np.any(fs <= 0):
        raise ValueError(f"field_size must be positive, got {field_size!r}")
    if np.any(~np.isfinite(bs)) or np.any(bs <= 0):
        raise ValueError(f"beamlet_size must be positive, got {beamlet_size!r}")
    n = np.rint(fs / bs).astype(int)
    if np.any(np.abs(n * bs - fs) > 1e-9 * fs) or np.any(n < 1):
        raise ValueError(f"field_size {tuple(fs)} is not a whole number of beamlets of {tuple(bs)}")
    ii, jj = np.meshgrid(np.arange(n[0]), np.arange(n[1]), indexing="ij")
    u = (-0.5 * fs[0] + bs[0] * ii).ravel(order="F")
    v = (-0.5 * fs[1] + bs[1] * jj).ravel(order="F")
    corner = isocenter[None, :] + u[:, None] * ex[None, :] + v[:, None] * ey[None, :]
    m = corner.shape[0]
    return Beamlets(
        i_beam=np.zeros(m, dtype=np.int32),
        source=np.asarray(source, dtype=float)[None, :],
        corner=corner,
        side1=np.tile(bs[0] * ex, (m, 1)),
        side2=np.tile(bs[1] * ey, (m, 1)),
        grid=np.column_stack([ii.ravel(order="F"), jj.ravel(order="F")]),
    )
