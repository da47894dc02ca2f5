"""What a calculation asks of the engine: its input items, seeds, counts and options.

The wrappers of :mod:`tessul.calc` and the scale-out of
:mod:`tessul.distributed` build their requests with these functions, so that a
matrix computed here or on a cluster is asked for in the same words.
"""

from __future__ import annotations

import difflib
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, fields
from typing import Any

import numpy as np

from .iec import field_vector
from .results import DoseUnit

#: Default "rng seeds" of each calculation kind (used when neither ``seeds`` nor an
#: "rng seeds" input item is given).  ``forward`` differs from ``dij`` so that a
#: forward check does not replay the histories of the matrix it checks.
DEFAULT_SEEDS: dict[str, tuple[int, int]] = {
    "cube": (33, 97),
    "dij": (33, 97),
    "forward": (34, 97),
    "forward_phsp": (35, 97),
    "radial": (36, 97),
}

#: Transport modes the helpers accept; "standard" is the engine's own default.
TRANSPORT_MODES = ("standard", "fast")

#: The ways ``dij`` thins a column: the unbiased roulette or the engine's cut.
THRESHOLD_MODES = ("roulette", "cut")

#: The input items the engine reads; any other key is passed on but has no effect.
KNOWN_ITEMS = (
    "data folder",
    "pegs file",
    "pgs4form file",
    "global ecut",
    "global pcut",
    "nsplit",
    "esave",
    "e_rr",
    "f_rr",
    "rng seeds",
    "transport mode",
    "magnetic field",
    "magnetic field max turn",
)


def _warn_unknown(key: str) -> None:
    near = difflib.get_close_matches(key, KNOWN_ITEMS, n=1, cutoff=0.6)
    hint = f"; did you mean {near[0]!r}?" if near else f"; the engine reads {', '.join(map(repr, KNOWN_ITEMS))}"
    warnings.warn(f"input item {key!r} is not one the engine reads, so it has no effect{hint}", stacklevel=4)


def merged_items(input_items: Mapping[str, Any] | None) -> dict[str, Any]:
    """The default items updated by ``input_items``; an item given as None is removed
    (so that the engine does not receive the text "None").

    A key the engine does not read stays in the items (callers may carry their
    own), but is named in a warning with the nearest key it does read: a
    misspelled item would otherwise be ignored without a word."""
    from .defaults import default_input_items  # noqa: PLC0415

    items: dict[str, Any] = default_input_items()
    for key, value in (input_items or {}).items():
        if key not in KNOWN_ITEMS:
            _warn_unknown(str(key))
        if value is None:
            items.pop(key, None)
        else:
            items[key] = value
    return items


def _seed_pair(seeds: Any) -> tuple[int, int]:
    if isinstance(seeds, str):
        seeds = seeds.split()
    try:
        a, b = (int(v) for v in seeds)
    except (TypeError, ValueError):
        raise ValueError(f"seeds must be two integers, got {seeds!r}") from None
    for v in (a, b):
        if not -(2**31) <= v < 2**32:
            raise ValueError(f"seeds must fit in 32 bits, got {seeds!r}")
    return a, b


def run_items(
    kind: str,
    input_items: Mapping[str, Any] | None,
    seeds: Sequence[int] | None,
    transport_mode: str,
) -> tuple[dict[str, Any], tuple[int, int]]:
    """The engine items of a helper call and the seeds they hold.

    ``seeds`` wins; else an "rng seeds" item of ``input_items``; else the kind's
    :data:`DEFAULT_SEEDS`.  A ``transport_mode`` other than "standard" becomes the
    "transport mode" item."""
    if transport_mode not in TRANSPORT_MODES:
        raise ValueError(f"transport_mode must be one of {', '.join(TRANSPORT_MODES)}, got {transport_mode!r}")
    given = dict(input_items or {})
    if seeds is not None and given.get("rng seeds") is not None:
        raise ValueError("give the seeds once: either seeds= or the 'rng seeds' input item")
    items = merged_items(given)
    if seeds is not None:
        pair = _seed_pair(seeds)
    elif given.get("rng seeds") is not None:
        pair = _seed_pair(str(given["rng seeds"]))
    else:
        pair = DEFAULT_SEEDS[kind]
    items["rng seeds"] = f"{pair[0]} {pair[1]}"
    if transport_mode != "standard":
        items["transport mode"] = transport_mode
    return items, pair


def check_batches(n_batches: int) -> None:
    """``n_batches`` is a whole number of at least 2 (the uncertainty needs two batches)."""
    if not isinstance(n_batches, int | np.integer) or isinstance(n_batches, bool) or n_batches < 2:
        raise ValueError(f"n_batches must be an integer of at least 2, got {n_batches!r}")


def check_counts(n_histories: int, n_batches: int) -> None:
    """The counts of one engine call: ``n_histories`` a whole number that fits in 32 bits
    and is at least ``n_batches`` (every batch needs a history; the engine would
    otherwise run one history per batch, more than were asked for)."""
    if not isinstance(n_histories, int | np.integer) or isinstance(n_histories, bool) or n_histories < 1:
        raise ValueError(f"n_histories must be a positive integer, got {n_histories!r}")
    check_batches(n_batches)
    if n_histories > 2**31 - 1:
        raise ValueError("n_histories must fit in 32 bits; run several calculations for more")
    if n_histories < n_batches:
        raise ValueError(
            f"n_histories ({n_histories}) is below n_batches ({n_batches}): every batch needs at least one "
            "history; ask for more histories or fewer batches"
        )


def forward_options(
    n_histories: int, n_batches: int, output_dose: bool, charge: int, gaussian_source: bool, source_width: float
) -> dict[str, Any]:
    """The ``options`` dict of ``calc_forward``."""
    return {
        "n_histories": int(n_histories),
        "n_batches": int(n_batches),
        "output_dose": bool(output_dose),
        "charge": int(charge),
        "gaussian_source": bool(gaussian_source),
        "source_width": float(source_width),
    }


def dij_options(
    n_histories: int,
    n_batches: int,
    charge: int,
    rel_dose_threshold: float,
    gaussian_source: bool,
    source_width: float,
    want_variance: bool,
) -> dict[str, Any]:
    """The ``options`` dict of ``calc_dij``."""
    return {
        "n_histories": int(n_histories),
        "n_batches": int(n_batches),
        "charge": int(charge),
        "rel_dose_threshold": float(rel_dose_threshold),
        "gaussian_source": bool(gaussian_source),
        "source_width": float(source_width),
        "want_variance": bool(want_variance),
    }


def check_unit(unit: Any) -> DoseUnit:
    """``unit`` if it is a :class:`DoseUnit`, else a TypeError."""
    if not isinstance(unit, DoseUnit):
        raise TypeError(f"unit must be a DoseUnit, got {type(unit).__name__}")
    return unit


def run_settings(options: Mapping[str, Any], items: Mapping[str, Any], **more: Any) -> dict[str, Any]:
    """The ``settings`` record of a result: the options, the items as text, and ``more``."""
    return {"options": dict(options), "input_items": {k: str(v) for k, v in items.items()}, **more}


@dataclass
class DijRequest:
    """A checked ``calc_dij`` request: the engine's items and options, the seeds they
    hold, and how the columns are thinned (``roulette`` true when the thinning is
    the unbiased roulette, which the engine leaves to the caller: its own
    threshold is then 0)."""

    items: dict[str, Any]
    seeds: tuple[int, int]
    options: dict[str, Any]
    rel_dose_threshold: float
    threshold_mode: str
    unit: DoseUnit

    @property
    def roulette(self) -> bool:
        """The columns are thinned by the roulette (a threshold above 0 in "roulette" mode)."""
        return self.threshold_mode == "roulette" and self.rel_dose_threshold > 0

    @property
    def histories(self) -> int:
        """Histories each beamlet runs: the batches times the histories per batch."""
        n_batches = int(self.options["n_batches"])
        return max(int(self.options["n_histories"]) // n_batches, 1) * n_batches

    def settings(self, **more: Any) -> dict[str, Any]:
        """The ``settings`` record of the matrix (the threshold as asked, not the engine's)."""
        options = {**self.options, "rel_dose_threshold": self.rel_dose_threshold}
        return run_settings(options, self.items, threshold_mode=self.threshold_mode, calculation="dij", **more)


@dataclass(frozen=True)
class DijArguments:
    """What a caller asks of a dose influence matrix, as given (unchecked): the request
    arguments shared by :func:`tessul.calc.dij` and
    :func:`tessul.distributed.dij_distributed` (see there)."""

    n_histories: int = 10_000
    n_batches: int = 10
    charge: int = 0
    rel_dose_threshold: float = 0.0
    gaussian_source: bool = False
    source_width: float = 0.0
    want_variance: bool = False
    input_items: Mapping[str, Any] | None = None
    seeds: Sequence[int] | None = None
    transport_mode: str = "standard"
    threshold_mode: str = "roulette"
    unit: DoseUnit | None = None
    magnetic_field: Sequence[float] | None = None

    @classmethod
    def of(cls, call: Mapping[str, Any]) -> DijArguments:
        """The request arguments among a call's arguments (its ``locals()``), by name."""
        return cls(**{f.name: call[f.name] for f in fields(cls)})


def with_field(
    input_items: Mapping[str, Any] | None, magnetic_field: Sequence[float] | None
) -> Mapping[str, Any] | None:
    """``input_items`` with the "magnetic field" item of ``magnetic_field`` (three
    numbers, tesla); unchanged when it is None."""
    if magnetic_field is None:
        return input_items
    b = np.asarray(magnetic_field, dtype=float)
    if b.shape != (3,):
        raise ValueError(f"magnetic_field must be three numbers (bx, by, bz) in tesla, got {magnetic_field!r}")
    bx, by, bz = field_vector(b.tolist())
    return {**(input_items or {}), "magnetic field": f"{bx!r} {by!r} {bz!r}"}


def dij_request(arguments: DijArguments) -> DijRequest:
    """The checked request of a dose influence matrix."""
    a = arguments
    check_counts(a.n_histories, a.n_batches)
    if not (np.isfinite(a.rel_dose_threshold) and 0.0 <= a.rel_dose_threshold < 1.0):
        raise ValueError(f"rel_dose_threshold must lie in [0, 1), got {a.rel_dose_threshold!r}")
    if a.threshold_mode not in THRESHOLD_MODES:
        raise ValueError(f"threshold_mode must be 'roulette' or 'cut', got {a.threshold_mode!r}")
    dose_unit = check_unit(DoseUnit() if a.unit is None else a.unit)
    items, pair = run_items("dij", with_field(a.input_items, a.magnetic_field), a.seeds, a.transport_mode)
    roulette = a.threshold_mode == "roulette" and a.rel_dose_threshold > 0
    engine_threshold = 0.0 if roulette else float(a.rel_dose_threshold)
    options = dij_options(
        a.n_histories, a.n_batches, a.charge, engine_threshold, a.gaussian_source, a.source_width, a.want_variance
    )
    return DijRequest(items, pair, options, float(a.rel_dose_threshold), a.threshold_mode, dose_unit)
