"""Energy spectra of the sources, as the calculations take them (the ``spectrum`` argument)."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike


def mono(energy: float) -> dict[str, Any]:
    """A monoenergetic spectrum of ``energy`` MeV."""
    if not np.isfinite(energy) or energy <= 0:
        raise ValueError(f"energy must be positive, got {energy!r}")
    return {"mono_energy": float(energy)}


def histogram(upper_edges: ArrayLike, counts: ArrayLike, e_min: float = 0.0, per_mev: bool = False) -> dict[str, Any]:
    """A histogram spectrum: bin i runs from the previous upper edge (``e_min`` for
    bin 0) to ``upper_edges[i]`` MeV; ``counts`` per bin, or per MeV if ``per_mev``.

    Every edge, ``e_min`` included, is a kinetic energy: zero or positive."""
    e = np.ascontiguousarray(upper_edges, dtype=np.float64).reshape(-1)
    c = np.ascontiguousarray(counts, dtype=np.float64).reshape(-1)
    if e.size == 0 or e.size != c.size:
        raise ValueError("upper_edges and counts must be non-empty and of the same length")
    if not np.all(np.isfinite(e)) or not np.all(np.isfinite(c)):
        raise ValueError("upper_edges and counts must be finite")
    if not (np.isfinite(e_min) and e_min >= 0):
        # a negative edge would give particles a negative energy, and the run negative dose
        raise ValueError(f"e_min, the lower edge of the first bin, must be zero or positive, got {e_min!r} MeV")
    if np.any(np.diff(np.concatenate([[e_min], e])) <= 0):
        raise ValueError("upper_edges must ascend above e_min")
    if np.any(c < 0) or not np.any(c > 0):
        raise ValueError("counts must be zero or positive, and not all zero")
    return {"energy": e, "fluence": c, "e_min": float(e_min), "mode": 1 if per_mev else 0}


def spectrum_file(path: str) -> dict[str, Any]:
    """A spectrum read by the engine from a spectrum file."""
    return {"file": str(path)}


SPECTRUM_6MV_KINDS = {"commissioned": "linac_6MV_commissioned.spectrum", "legacy": "linac_6MV.spectrum"}


def spectrum_6mv(kind: str = "commissioned") -> dict[str, Any]:
    """A shipped 6 MV linac photon spectrum (see docs/data.md): ``"commissioned"`` (the default),
    the thick-target and flattening-filter model fitted to the published depth dose of a 6 MV
    beam (docs/validation.md), or ``"legacy"``, the earlier, softer approximation."""
    from .defaults import DATA_FOLDER  # noqa: PLC0415

    if kind not in SPECTRUM_6MV_KINDS:
        raise ValueError(f"kind must be one of {', '.join(map(repr, SPECTRUM_6MV_KINDS))}, got {kind!r}")
    return spectrum_file(DATA_FOLDER + SPECTRUM_6MV_KINDS[kind])


def spectrum_6mv_legacy() -> dict[str, Any]:
    """The earlier approximate 6 MV spectrum (``spectrum_6mv("legacy")``): PDD(10) about 65.5 %."""
    return spectrum_6mv("legacy")
