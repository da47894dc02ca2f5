"""The engine runs of a beam model: the focal and extra-focal runs of a forward calculation,
their combination, the roulette of weak beamlets, and the calibration in reference conditions."""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import replace
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from ..beams import Beamlets
from .geometry import at_collimator, extra_focal_beamlets, off_axis_radius, spot_copies

if TYPE_CHECKING:  # the model calls these runs; they name its types only in annotations
    from .model import BeamModel, Machine


def _combine(results: list[Any]) -> Any:
    """One DoseResult from the doses of independent runs (their sum, the uncertainties in
    quadrature)."""
    if len(results) == 1:
        return results[0]
    from ..results import relative_in_quadrature  # noqa: PLC0415

    dose = sum(r.dose for r in results)
    unc = relative_in_quadrature(dose, ((r.dose, r.uncertainty) for r in results))
    first = results[0]
    extra = dict(first.extra)
    extra["runs"] = [dict(r.extra, histories=r.histories, seconds=r.seconds) for r in results]
    return replace(
        first,
        dose=dose,
        uncertainty=unc,
        histories=sum(r.histories for r in results),
        seconds=sum(r.seconds for r in results),
        completed=all(r.completed for r in results),
        extra=extra,
    )


#: A beamlet's weight below which it meets the roulette: this many times the weight that
#: one history per batch carries (the engine gives a beamlet at least one history per batch
#: once its weight reaches that).
WEAK_BEAMLET_MARGIN = 1.25


def roulette_weak_beamlets(
    weights: NDArray[np.float64], n_histories: int, n_batches: int, seed: tuple[int, int]
) -> NDArray[np.float64]:
    """Weights with the weak beamlets put through a Russian roulette.  The engine shares a
    run's histories among the beamlets by weight and leaves out a beamlet whose share is
    below one history per batch (with a warning counting the fluence left out): the
    transmission-only beamlets of an MLC plan carry about 1 % of its fluence that way, a
    dose 1 % low.  A beamlet of weight w below t = WEAK_BEAMLET_MARGIN x (one history per
    batch's weight) is kept with probability w / t at the weight t, so that every kept
    beamlet is transported and the expected fluence is unchanged; the roulette adds a little
    variance where these beamlets alone deposit, far from the target."""
    w = np.asarray(weights, dtype=np.float64)
    per_batch = max(int(n_histories) // max(int(n_batches), 1), 1)
    t = WEAK_BEAMLET_MARGIN * float(w.sum()) / per_batch
    weak = (w > 0.0) & (w < t)
    if not weak.any():
        return w
    rng = np.random.default_rng([int(seed[0]), int(seed[1]), 0x5EED])
    out = w.copy()
    out[weak] = np.where(rng.random(int(weak.sum())) * t < w[weak], t, 0.0)
    return out


def focal_source(
    model: BeamModel, coll: Beamlets, photons: NDArray[np.float64]
) -> tuple[Beamlets, NDArray[np.float64], float]:
    """The focal run's beamlets, photons and isotropic spot width for beamlets ``coll`` already in
    the plane of the y edges (the jaws).

    The off-axis profile scales each beamlet's photons by the factor at its centre's distance
    from the axis.  The spot blurs a field edge formed at distance D from the target by
    sigma (z - D) / D at distance z; the engine's spot is isotropic and sees every edge in the
    beamlets' plane, so the x spot is taken as the one giving the x edges formed in the MLC plane
    their blur in the isocentre plane, and an elongated spot is an isotropic one widened along
    its long axis by shifted copies of the source (:func:`spot_copies`).  With one plane and a
    round spot this is the beamlets as they are and the spot's sigma."""
    if model.off_axis is not None:
        photons = photons * model.off_axis_factor(off_axis_radius(coll, model.sad))
    (dx, dy), (sx, sy) = model.planes, model.spot
    if dx != dy:
        sx = sx * (model.sad - dx) / dx * dy / (model.sad - dy)
    if abs(sx - sy) <= 1e-9:
        return coll, photons, sy
    copies, shared = spot_copies(coll, photons, math.sqrt(abs(sx * sx - sy * sy)), along_x=sx > sy)
    return copies, shared, min(sx, sy)


def model_forward(
    model: BeamModel,
    phantom: Any,
    beamlets: Beamlets,
    photons: NDArray[np.float64],
    n_histories: int,
    transport_mode: str,
    kw: Mapping[str, Any],
) -> Any:
    """The dose of ``photons`` source photons through each of ``beamlets`` with ``model``: the
    focal run and, if the model has one, the extra-focal run, combined (:meth:`BeamModel.forward`)."""
    from ..calc import forward, run_items  # noqa: PLC0415

    for key in ("gaussian_source", "source_width", "spectrum"):
        if key in kw:
            raise TypeError(f"{key} is set by the beam model; it cannot be given to BeamModel.forward")
    n_batches = int(kw.get("n_batches", 10))
    f = model.extra_focal_fraction
    n_ef = 0 if f <= 0 else max(n_batches, int(round(n_histories * max(f, 0.1))))
    n_ef = min(n_ef, n_histories - n_batches)
    coll = at_collimator(beamlets, model.planes[1])
    focal, focal_photons, width = focal_source(model, coll, photons * (1.0 - f))
    common = dict(kw, transport_mode=transport_mode, gaussian_source=True)
    _, (a, b) = run_items("forward", kw.get("input_items"), kw.get("seeds"), transport_mode)
    n_focal = n_histories - max(n_ef, 0)
    runs = [
        forward(
            phantom,
            focal,
            roulette_weak_beamlets(focal_photons, n_focal, n_batches, (a, b)),
            model.spectrum,
            n_histories=n_focal,
            source_width=width,
            **common,
        )
    ]
    if f > 0 and n_ef > 0:
        assert model.extra_focal is not None
        ef = extra_focal_beamlets(coll, model.extra_focal["distance"])
        # fresh random numbers for the extra-focal run: the focal run's key with another stream
        ef_items = dict(kw.get("input_items") or {}, **{"rng seeds": f"{a} {(b + 7919) % 2**32}"})
        ef_kw = {k: v for k, v in common.items() if k != "seeds"} | {"input_items": ef_items}
        runs.append(
            forward(
                phantom,
                ef,
                roulette_weak_beamlets(photons * f, n_ef, n_batches, (b, a)),
                model.spectrum,
                n_histories=n_ef,
                source_width=model.extra_focal["sigma"],
                **ef_kw,
            )
        )
    return _combine(runs)


def calibrated_machine(machine: Machine, transport_mode: str = "standard", n_histories: int = 5_000_000) -> Machine:
    """``machine`` with every beam calibrated anew under reference conditions in the given
    transport mode (:func:`tessul.calibration.mu_calibration`), so that a recalculation in
    that mode has its own dose per MU."""
    from ..calibration import mu_calibration  # noqa: PLC0415

    def anew(models: dict[float, BeamModel]) -> dict[float, BeamModel]:
        return {
            e: calibrated(b, mu_calibration(model=b, transport_mode=transport_mode, n_histories=n_histories))
            for e, b in models.items()
        }

    return replace(machine, beams=anew(machine.beams), fff_beams=anew(machine.fff_beams))


def calibrated(model: BeamModel, calibration: Any) -> BeamModel:
    """``model`` with the fluence per MU and the uncertainty of a reference run
    (:func:`tessul.calibration.mu_calibration` with ``model=model``)."""
    return replace(
        model,
        fluence_per_mu=float(calibration.fluence_per_mu),
        gy_per_mu=float(calibration.gy_per_mu),
        gy_per_mu_uncertainty=float(calibration.gy_per_mu_uncertainty),
    )
