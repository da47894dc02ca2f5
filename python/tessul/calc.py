"""Convenience wrappers over the compiled calculations.

Each wrapper keeps the meaning of the compiled function it calls, fills in the
default interaction data and options, shows a progress bar if asked, and
returns a small result record with the arrays shaped as the phantom is.
The compiled functions stay available unchanged in :mod:`_tessul`.  The
spectra (:mod:`tessul.spectra`), result records and their files
(:mod:`tessul.results`), the requests (:mod:`tessul.requests`) and the
matrix thinning (:mod:`tessul.thinning`) live in modules of their own; their
public names are importable from here as well.

Shared arguments of every helper:

- ``seeds``: the two integers of the generator's "rng seeds" item.  Left at
  None, the item comes from ``input_items`` if it holds one, else from the
  calculation kind's default in :data:`DEFAULT_SEEDS`: the forward
  calculations use another key than ``dij``, so that a forward check of a
  matrix is made of fresh histories, not of the matrix's own.
- ``transport_mode``: "standard" (default) or "fast"; any other mode than
  "standard" is passed to the engine as the "transport mode" item.
- ``magnetic_field``: a uniform static field (bx, by, bz) in tesla in the
  phantom's coordinates (None or zero: no field), passed as the "magnetic
  field" item; charged particles then follow helices about it.  Not in the
  "fast" transport mode.  :func:`tessul.iec.field_in_patient` turns a field
  given in the room's IEC fixed axes into a CT's frame.
- ``input_items``: engine items over the defaults; an item given as None is
  removed; a key the engine does not read is passed on with a warning that
  names the nearest key it reads.
- ``n_histories`` and ``n_batches``: at least 2 batches, and at least one
  history per batch.
- ``progress``: None (default) shows a bar when stderr is a terminal (or in a
  notebook) once a run has taken 3 s; True always shows one, False never; a
  callable gets the fraction done.
- ``verbosity``: the engine's set-up lines (data file paths, the generator's
  key, the variance-reduction summary), which the engine writes straight to
  the process's standard output and error, are captured
  (:mod:`tessul._capture`) and shown only when ``verbosity`` is 1 or more;
  the engine's warnings (level 0 messages, and the transport's "Warning!"
  lines) are always shown.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

from ._engine_call import ProgressArg, dij_columns, dose_result, engine_call, optional, timed
from .beams import Beamlets
from .linac import spectrum_10mv
from .phantom import VoxelPhantom
from .requests import (
    DEFAULT_SEEDS,
    KNOWN_ITEMS,
    THRESHOLD_MODES,
    TRANSPORT_MODES,
    DijArguments,
    check_counts,
    check_unit,
    dij_options,
    dij_request,
    forward_options,
    run_items,
    run_settings,
    with_field,
)
from .results import (
    FILE_FORMAT_VERSION,
    PER_1E9_PARTICLES,
    PER_PARTICLE,
    DijResult,
    DoseResult,
    DoseUnit,
    RadialResult,
    dij_matrix,
    load_dij,
    phantom_geometry,
    save_dij,
)
from .spectra import SPECTRUM_6MV_KINDS, histogram, mono, spectrum_6mv, spectrum_6mv_legacy, spectrum_file
from .thinning import roulette_columns, warn_empty_columns

__all__ = [
    "DEFAULT_SEEDS",
    "FILE_FORMAT_VERSION",
    "KNOWN_ITEMS",
    "PER_1E9_PARTICLES",
    "PER_PARTICLE",
    "SPECTRUM_6MV_KINDS",
    "THRESHOLD_MODES",
    "TRANSPORT_MODES",
    "DijResult",
    "DoseResult",
    "DoseUnit",
    "RadialResult",
    "dij",
    "dij_matrix",
    "dij_options",
    "dose_cube",
    "forward",
    "forward_options",
    "forward_phsp",
    "histogram",
    "load_dij",
    "mono",
    "radial",
    "roulette_columns",
    "run_items",
    "save_dij",
    "spectrum_10mv",
    "spectrum_6mv",
    "spectrum_6mv_legacy",
    "spectrum_file",
]


def _calculate(
    kind: str,
    counts: tuple[int, int],
    arguments: Mapping[str, Any],
    request: tuple[Mapping[str, Any] | None, Sequence[int] | None, str],
    progress: ProgressArg,
    verbosity: int,
) -> tuple[Any, float, dict[str, Any], tuple[int, int]]:
    """Checks the counts, builds the items of ``request`` (input items, seeds, transport
    mode) and runs ``calc_<kind>`` (``calc_cube`` for "cube") once; returns the result
    tuple, the seconds, the items and the seeds."""
    check_counts(*counts)
    items, pair = run_items(kind, *request)
    function = f"calc_{kind}"
    out, seconds = timed(
        function, progress, lambda cb: engine_call(function, cb, verbosity, {**arguments, "input_items": items})
    )
    return out, seconds, items, pair


def dose_cube(
    phantom: VoxelPhantom,
    spectrum: Mapping[str, Any],
    field_size: Sequence[float] = (10.0, 10.0),
    ssd: float = 100.0,
    n_histories: int = 100_000,
    n_batches: int = 10,
    charge: int = 0,
    output_dose: bool = True,
    input_items: Mapping[str, Any] | None = None,
    progress: ProgressArg = None,
    verbosity: int = 0,
    seeds: Sequence[int] | None = None,
    transport_mode: str = "standard",
    magnetic_field: Sequence[float] | None = None,
) -> DoseResult:
    """Dose of one beam on the phantom's front face (``calc_cube``).

    The point source sits on the z axis ``ssd`` cm before the front face; the
    field is ``field_size`` (x, y) cm at the front face, centred on the axis.
    """
    fx, fy = (float(v) for v in np.broadcast_to(np.asarray(field_size, dtype=float), (2,)))
    if not (fx > 0 and fy > 0):
        raise ValueError(f"field_size must be positive, got {field_size!r}")
    if not (np.isfinite(ssd) and ssd > 0):
        raise ValueError(f"ssd must be positive, got {ssd!r}")
    options = {
        "ssd": float(ssd),
        "x_min": -0.5 * fx,
        "x_max": 0.5 * fx,
        "y_min": -0.5 * fy,
        "y_max": 0.5 * fy,
        "n_histories": int(n_histories),
        "n_batches": int(n_batches),
        "charge": int(charge),
        "output_dose": bool(output_dose),
    }
    arguments = {**phantom.args(), "options": options, "spectrum": dict(spectrum)}
    out, seconds, items, pair = _calculate(
        "cube",
        (n_histories, n_batches),
        arguments,
        (with_field(input_items, magnetic_field), seeds, transport_mode),
        progress,
        verbosity,
    )
    settings = run_settings(options, items, seeds=pair, spectrum=spectrum, calculation="cube")
    unit = "Gy per history" if output_dose else "MeV per history"
    return dose_result(phantom, out, seconds, unit, settings, (out[2], out[3], True))


def forward(
    phantom: VoxelPhantom,
    beamlets: Beamlets,
    weights: ArrayLike,
    spectrum: Mapping[str, Any],
    n_histories: int = 100_000,
    n_batches: int = 10,
    charge: int = 0,
    output_dose: bool = True,
    gaussian_source: bool = False,
    source_width: float = 0.0,
    collimator: Mapping[str, Any] | None = None,
    input_items: Mapping[str, Any] | None = None,
    progress: ProgressArg = None,
    verbosity: int = 0,
    seeds: Sequence[int] | None = None,
    transport_mode: str = "standard",
    unit: DoseUnit = PER_PARTICLE,
    magnetic_field: Sequence[float] | None = None,
) -> DoseResult:
    """Dose of a weighted set of beamlets (``calc_forward``).

    ``weights`` are in ``unit`` (a weight of 1 is ``unit.particles`` particles
    of the beamlet), the unit of a matrix from :func:`dij`, so that the
    expected dose is ``D.matrix @ weights`` for a matrix ``D`` in the same
    unit; the dose is in Gy (MeV without ``output_dose``).  The default seeds
    differ from those of :func:`dij`, so the check is made of fresh histories.
    """
    check_counts(n_histories, n_batches)
    check_unit(unit)
    w = np.ascontiguousarray(weights, dtype=np.float64).reshape(-1)
    if w.size != len(beamlets):
        raise ValueError(f"weights has {w.size} entries but there are {len(beamlets)} beamlets")
    options = forward_options(n_histories, n_batches, output_dose, charge, gaussian_source, source_width)
    arguments = {
        **phantom.args(),
        **beamlets.args(),
        "weights": w * unit.particles,
        "options": options,
        "spectrum": dict(spectrum),
        "collimator": optional(collimator),
    }
    out, seconds, items, pair = _calculate(
        "forward",
        (n_histories, n_batches),
        arguments,
        (with_field(input_items, magnetic_field), seeds, transport_mode),
        progress,
        verbosity,
    )
    _, _, completed, hist, n_sampled, n_weighted, wfrac, frac, stopped = out
    extra = {
        "beamlets_sampled": int(n_sampled),
        "beamlets_with_weight": int(n_weighted),
        "sampled_weight_fraction": float(wfrac),
        "stopped_by_collimator": int(stopped),
    }
    settings = run_settings(
        options, items, seeds=pair, spectrum=spectrum, calculation="forward", weight_unit=unit.particles
    )
    dose_unit = ("Gy" if output_dose else "MeV") + f" for weights in {unit.weights}"
    return dose_result(phantom, out, seconds, dose_unit, settings, (hist, frac, completed), extra)


def forward_phsp(
    phantom: VoxelPhantom,
    path: str,
    n_histories: int = 100_000,
    n_batches: int = 10,
    random_order: bool = False,
    first: int = 0,
    rotation: Sequence[float] = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0),
    translation: Sequence[float] = (0.0, 0.0, 0.0),
    output_dose: bool = True,
    collimator: Mapping[str, Any] | None = None,
    input_items: Mapping[str, Any] | None = None,
    progress: ProgressArg = None,
    verbosity: int = 0,
    seeds: Sequence[int] | None = None,
    transport_mode: str = "standard",
    magnetic_field: Sequence[float] | None = None,
) -> DoseResult:
    """Dose of the particles of an IAEA phase space (``calc_forward_phsp``).

    ``path`` names the file with or without its ``.IAEAheader``/``.IAEAphsp``
    extension; ``rotation`` (9 values, row by row) and ``translation`` (cm) move
    the particles into the phantom's frame.
    """
    rot = [float(v) for v in rotation]
    tr = [float(v) for v in translation]
    if len(rot) != 9 or len(tr) != 3:
        raise ValueError("rotation needs 9 values and translation 3")
    if not isinstance(first, int | np.integer) or first < 0:
        raise ValueError(f"first must be a whole number of at least 0, got {first!r}")
    options = {"n_histories": int(n_histories), "n_batches": int(n_batches), "output_dose": bool(output_dose)}
    phsp = {
        "path": str(path),
        "order": 1 if random_order else 0,
        "first": int(first),
        "rotation": rot,
        "translation": tr,
    }
    arguments = {**phantom.args(), "phsp": phsp, "options": options, "collimator": optional(collimator)}
    out, seconds, items, pair = _calculate(
        "forward_phsp",
        (n_histories, n_batches),
        arguments,
        (with_field(input_items, magnetic_field), seeds, transport_mode),
        progress,
        verbosity,
    )
    _, _, completed, hist, entered, stopped, frac = out
    settings = run_settings(options, items, seeds=pair, phsp=phsp, calculation="forward_phsp")
    extra = {"entered": int(entered), "stopped_by_collimator": int(stopped)}
    unit = "Gy per history" if output_dose else "MeV per history"
    return dose_result(phantom, out, seconds, unit, settings, (hist, frac, completed), extra)


def radial(
    r_bounds: ArrayLike,
    z_bounds: ArrayLike,
    source: Mapping[str, Any],
    spectrum: Mapping[str, Any] | None = None,
    material: str = "WATER",
    density: float | None = None,
    n_histories: int = 100_000,
    n_batches: int = 10,
    charge: int = 0,
    output_dose: bool = True,
    collimator: Mapping[str, Any] | None = None,
    input_items: Mapping[str, Any] | None = None,
    progress: ProgressArg = None,
    verbosity: int = 0,
    seeds: Sequence[int] | None = None,
    transport_mode: str = "standard",
    magnetic_field: Sequence[float] | None = None,
) -> RadialResult:
    """Dose per ring and depth slab of a cylinder (``calc_radial``).

    ``source`` is the engine's source dict: a pencil or point beam (``kind``,
    ``ssd``, ``field_radius``, ``spot_sigma``, ``divergence_sigma``,
    ``correlation``) with a ``spectrum``, or a phase space (``path``, ...).
    ``material`` is spelled as the phantoms spell it: a default medium in any
    case (``"water"``) is passed on in upper case (``"WATER"``).
    """
    from .phantom import medium_name, nominal_density  # noqa: PLC0415

    check_counts(n_histories, n_batches)
    material = medium_name(material)
    rb = np.ascontiguousarray(r_bounds, dtype=np.float64).reshape(-1)
    zb = np.ascontiguousarray(z_bounds, dtype=np.float64).reshape(-1)
    rho = nominal_density(material) if density is None else float(density)
    options = {
        "n_histories": int(n_histories),
        "n_batches": int(n_batches),
        "output_dose": bool(output_dose),
        "charge": int(charge),
    }
    arguments = {
        "r_bounds": rb,
        "z_bounds": zb,
        "material": material,
        "density": rho,
        "source": dict(source),
        "options": options,
        "spectrum": optional(spectrum),
        "collimator": optional(collimator),
    }
    out, seconds, items, pair = _calculate(
        "radial",
        (n_histories, n_batches),
        arguments,
        (with_field(input_items, magnetic_field), seeds, transport_mode),
        progress,
        verbosity,
    )
    dose, unc, completed, hist, entered, _stopped, frac = out
    shape = (max(rb.size - 1, 0), max(zb.size - 1, 0))
    return RadialResult(
        np.asarray(dose).reshape(shape, order="F"),
        np.asarray(unc).reshape(shape, order="F"),
        int(hist),
        int(entered),
        float(frac),
        seconds,
        completed=bool(completed),
        unit="Gy per history" if output_dose else "MeV per history",
        geometry={"r_bounds": rb.copy(), "z_bounds": zb.copy(), "material": material, "density": rho},
        settings=run_settings(options, items, seeds=pair, source=source, spectrum=spectrum, calculation="radial"),
    )


def dij(
    phantom: VoxelPhantom,
    beamlets: Beamlets,
    spectrum: Mapping[str, Any],
    n_histories: int = 10_000,
    n_batches: int = 10,
    charge: int = 0,
    rel_dose_threshold: float = 0.0,
    gaussian_source: bool = False,
    source_width: float = 0.0,
    want_variance: bool = False,
    input_items: Mapping[str, Any] | None = None,
    progress: ProgressArg = None,
    verbosity: int = 0,
    seeds: Sequence[int] | None = None,
    transport_mode: str = "standard",
    threshold_mode: str = "roulette",
    unit: DoseUnit = PER_PARTICLE,
    magnetic_field: Sequence[float] | None = None,
) -> DijResult:
    """Dose influence matrix of the beamlets (``calc_dij``), ``n_histories`` per beamlet.

    ``rel_dose_threshold`` thins each column relative to its largest entry t_max,
    in one of two ``threshold_mode`` s:

    - "roulette" (default): an entry d at or below t = rel_dose_threshold * t_max
      is kept with probability d / t at the value t (Russian roulette with a
      generator keyed by the seeds), so every entry keeps its expected value and
      the integral dose and D @ w are unbiased; the variance the roulette adds is
      in ``variances``.  The columns are thinned as they come, a few beamlets'
      at a time (see :mod:`tessul.thinning`), so the peak memory follows the
      kept entries; the matrix is the same as if all were thinned at the end.
    - "cut": the engine's own cut drops every entry at or below t, which loses
      the low-dose tail of each beamlet (over a tenth of the integral dose at
      0.01 in a plan-sized phantom).

    The default ``n_batches`` (10) gives variances with 9 degrees of freedom.
    ``unit`` sets the matrix unit (Gy per ``unit.name``); a beamlet whose
    column is empty is named in a warning.
    """
    request = dij_request(DijArguments.of(locals()))
    run = timed("calc_dij", progress, lambda cb: dij_columns(phantom, beamlets, spectrum, request, cb, verbosity))
    ((values, rows, indptr, variances), columns), seconds = run
    warn_empty_columns(np.asarray(indptr), columns)
    f = request.unit.particles
    values = np.multiply(values, f, out=values) if f != 1.0 else values  # the arrays are ours: scaled in place
    var = None
    if variances is not None:
        variances = np.multiply(variances, f * f, out=variances) if f != 1.0 else variances
        var = dij_matrix(variances, rows, indptr, phantom.n_voxels, len(beamlets))
    matrix = dij_matrix(values, rows, indptr, phantom.n_voxels, len(beamlets), copy=False)
    return DijResult(
        matrix,
        var,
        columns,
        seconds,
        unit=request.unit,
        shape=phantom.shape,
        beamlets=beamlets,
        seeds=request.seeds,
        histories=request.histories,
        geometry=phantom_geometry(phantom),
        settings=request.settings(spectrum=spectrum),
    )
