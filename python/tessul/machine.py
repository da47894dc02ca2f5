"""Treatment machines: the beam model of each nominal energy, read from a small JSON file.

A machine file (docs/machine.md describes every field) holds, per nominal energy, the photon
spectrum on the axis, the focal spot, an optional extra-focal (head scatter) source, the plane in
which the collimators form the field edges, the MLC and jaw transmission, the dosimetric leaf
gap, and the calibration in reference conditions (source photons per cm^2 at 100 cm per monitor
unit, and the statistical uncertainty of that figure).  :func:`load_machine` reads one (the
shipped default machine when no name is given) and checks every field.

:meth:`BeamModel.forward` computes the dose of weighted beamlets with the model:

- the beamlets are seen through the collimator plane: each parallelogram is carried along its
  rays to ``collimator_distance`` cm from its source point (a point source sends the same rays
  either way), so that a focal spot blurs the field edge as a real collimator does, by
  sigma x (distance beyond the collimator) / (collimator distance);
- the focal photons start from a Gaussian spot of ``spot_sigma`` cm at the target;
- the extra-focal photons (a share ``fraction`` of the photons per MU) start from a broad
  Gaussian of ``sigma`` cm, ``distance`` cm below the target, and pass through the same
  openings: a small field hides more of this source from the axis than a large one, which is
  what makes the output in air grow with field size;
- weights are monitor units at the beamlet's full fluence (1 = the beamlet open for 1 MU); the
  dose is then in Gy.
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._machine_keys import read_machine_json
from .beams import Beamlets

#: Folder of the shipped machine files.
MACHINE_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "machines")
#: The machine :func:`load_machine` reads when given no name.
DEFAULT_MACHINE = "default"
#: The layout version of machine files this code reads.
MACHINE_FORMAT = 1
#: Distance from the source (cm) at which the calibration's fluence is kept.
FLUENCE_DISTANCE = 100.0

_BEAM_FIELDS = {
    "spectrum",
    "spot_sigma",
    "collimator_distance",
    "extra_focal",
    "leaf_transmission",
    "dlg",
    "jaw_transmission",
    "gy_per_mu",
    "fluence_per_mu",
    "gy_per_mu_uncertainty",
    "reference",
    "commissioning",
}
_EXTRA_FOCAL_FIELDS = {"distance", "sigma", "fraction"}


@dataclass(frozen=True)
class BeamModel:
    """The beam model of one nominal energy of a machine (lengths in cm).

    ``spectrum``: the photon spectrum (a ``spectrum`` argument as :func:`tessul.calc.spectrum_6mv`
    returns); ``spot_sigma``: standard deviation of the Gaussian focal spot at the target;
    ``extra_focal``: None or {"distance" below the target, "sigma", "fraction" of the photons};
    ``collimator_distance``: distance from the target of the plane in which the field edges are
    formed; ``leaf_transmission`` and ``jaw_transmission``: fractions of the open fluence that
    pass through a closed leaf or jaw; ``dlg``: the dosimetric leaf gap (added to every leaf
    pair's opening); ``gy_per_mu``: the dose per MU at the reference point in the reference
    conditions (``reference``); ``fluence_per_mu``: source photons per cm^2 at 100 cm per MU that
    make the model give ``gy_per_mu`` there; ``gy_per_mu_uncertainty``: the standard uncertainty
    (Gy per MU) of the model's dose per MU from the statistics of the calibration run; ``sad``:
    source to axis distance.
    """

    nominal_energy_mv: float
    spectrum: dict[str, Any]
    spot_sigma: float
    extra_focal: dict[str, float] | None
    leaf_transmission: float
    dlg: float
    jaw_transmission: float
    gy_per_mu: float
    gy_per_mu_uncertainty: float
    reference: str
    sad: float = 100.0
    collimator_distance: float = 40.0
    fluence_per_mu: float = 0.0
    machine: str = ""
    commissioning: dict[str, Any] = field(default_factory=dict)

    @property
    def extra_focal_fraction(self) -> float:
        """Share of the photons per MU that come from the extra-focal source."""
        return 0.0 if self.extra_focal is None else float(self.extra_focal["fraction"])

    def photons_per_mu(self, beamlets: Beamlets) -> NDArray[np.float64]:
        """Source photons per MU through each beamlet at full fluence: the calibrated fluence
        times the beamlet's area seen from its source, carried to 100 cm by the inverse square."""
        if not self.fluence_per_mu > 0:
            raise ValueError(f"the {self.nominal_energy_mv:g} MV beam of {self.machine!r} is not calibrated")
        return np.asarray(self.fluence_per_mu * seen_area(beamlets, FLUENCE_DISTANCE))

    def forward(
        self,
        phantom: Any,
        beamlets: Beamlets,
        weights: ArrayLike,
        n_histories: int = 100_000,
        transport_mode: str = "standard",
        per_photon: bool = False,
        **kw: Any,
    ) -> Any:
        """Dose (Gy) of ``beamlets`` given ``weights`` in MU at full fluence, with the model's
        spectrum, focal spot and extra-focal source.  With ``per_photon`` the weights are
        source photons instead (no calibration needed).  Further keywords go to
        :func:`tessul.calc.forward` (``n_batches``, ``input_items``, ``seeds``, ``progress``,
        ``collimator`` ...).  The extra-focal photons are a second run whose share of the
        histories follows their share of the fluence; the two doses and their uncertainties
        are combined into one :class:`tessul.calc.DoseResult`."""
        w = np.asarray(weights, dtype=np.float64).reshape(-1)
        if w.size != len(beamlets):
            raise ValueError(f"weights has {w.size} entries but there are {len(beamlets)} beamlets")
        photons = w if per_photon else w * self.photons_per_mu(beamlets)
        result = _model_forward(self, phantom, beamlets, photons, int(n_histories), transport_mode, kw)
        unit = "source photons" if per_photon else "MU at full fluence"
        return replace(result, unit=result.unit.split(" for weights")[0] + f" for weights in {unit}")


@dataclass(frozen=True)
class Machine:
    """A treatment machine: its name, description and beam models by nominal energy (MV)."""

    name: str
    description: str
    beams: dict[float, BeamModel]
    path: str = ""

    @property
    def energies(self) -> list[float]:
        """The nominal energies (MV) the machine has."""
        return sorted(self.beams)

    def beam(self, nominal_energy_mv: float) -> BeamModel:
        """The beam model of ``nominal_energy_mv`` (MV, as a number: 6 or 6.0)."""
        e = float(nominal_energy_mv)
        for k, model in self.beams.items():
            if abs(k - e) < 1e-6:
                return model
        have = ", ".join(f"{k:g}" for k in self.energies)
        raise KeyError(f"machine {self.name!r} has no {e:g} MV beam (it has {have} MV)")


# ---------------------------------------------------------------------------
# Geometry of the model
# ---------------------------------------------------------------------------


def _unit_normals(beamlets: Beamlets) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Each beamlet's unit normal pointing away from its source, and the distance of its plane
    from the source along that normal."""
    n = np.cross(beamlets.side1, beamlets.side2)
    norm = np.linalg.norm(n, axis=1)
    if np.any(norm <= 0):
        raise ValueError("a beamlet has sides that span no area")
    n = n / norm[:, None]
    rel = beamlets.corner - beamlets.source[beamlets.i_beam]
    d = np.einsum("ij,ij->i", n, rel)
    n = n * np.sign(d)[:, None]
    d = np.abs(d)
    if np.any(d <= 0):
        raise ValueError("a beamlet's plane passes through its source point")
    return n, d


def seen_area(beamlets: Beamlets, distance: float) -> NDArray[np.float64]:
    """Each beamlet's area seen from its source (normal to the ray through its centre), carried
    to ``distance`` cm from the source by the inverse square."""
    ray = beamlets.centers - beamlets.source[beamlets.i_beam]
    r = np.linalg.norm(ray, axis=1)
    normal = np.cross(beamlets.side1, beamlets.side2)
    seen = np.abs(np.einsum("ij,ij->i", normal, ray)) / r
    return np.asarray(seen * (distance / r) ** 2)


def at_collimator(beamlets: Beamlets, distance: float) -> Beamlets:
    """The beamlets carried along their rays to the plane ``distance`` cm from their source
    (each parallelogram scaled about its source point): the same rays from the source point."""
    _, d = _unit_normals(beamlets)
    k = (float(distance) / d)[:, None]
    s = beamlets.source[beamlets.i_beam]
    return Beamlets(
        beamlets.i_beam,
        beamlets.source,
        s + k * (beamlets.corner - s),
        k * beamlets.side1,
        k * beamlets.side2,
        grid=beamlets.grid,
    )


def extra_focal_beamlets(beamlets: Beamlets, distance: float) -> Beamlets:
    """The same openings seen from points ``distance`` cm below each source along its beam's
    axis (the mean normal of the beam's beamlets)."""
    n, _ = _unit_normals(beamlets)
    source = beamlets.source.copy()
    for b in range(beamlets.n_beams):
        sel = beamlets.i_beam == b
        if np.any(sel):
            axis = n[sel].mean(axis=0)
            source[b] += float(distance) * axis / np.linalg.norm(axis)
    return Beamlets(beamlets.i_beam, source, beamlets.corner, beamlets.side1, beamlets.side2, grid=beamlets.grid)


def _combine(results: list[Any]) -> Any:
    """One DoseResult from the doses of independent runs (their sum, the uncertainties in
    quadrature)."""
    if len(results) == 1:
        return results[0]
    from .results import relative_in_quadrature  # noqa: PLC0415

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


def _model_forward(
    model: BeamModel,
    phantom: Any,
    beamlets: Beamlets,
    photons: NDArray[np.float64],
    n_histories: int,
    transport_mode: str,
    kw: Mapping[str, Any],
) -> Any:
    from .calc import forward, run_items  # noqa: PLC0415

    for key in ("gaussian_source", "source_width", "spectrum"):
        if key in kw:
            raise TypeError(f"{key} is set by the beam model; it cannot be given to BeamModel.forward")
    n_batches = int(kw.get("n_batches", 10))
    f = model.extra_focal_fraction
    n_ef = 0 if f <= 0 else max(n_batches, int(round(n_histories * max(f, 0.1))))
    n_ef = min(n_ef, n_histories - n_batches)
    coll = at_collimator(beamlets, model.collimator_distance)
    common = dict(kw, transport_mode=transport_mode, gaussian_source=True)
    _, (a, b) = run_items("forward", kw.get("input_items"), kw.get("seeds"), transport_mode)
    n_focal = n_histories - max(n_ef, 0)
    runs = [
        forward(
            phantom,
            coll,
            roulette_weak_beamlets(photons * (1.0 - f), n_focal, n_batches, (a, b)),
            model.spectrum,
            n_histories=n_focal,
            source_width=model.spot_sigma,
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


# ---------------------------------------------------------------------------
# Machine files
# ---------------------------------------------------------------------------


def _number(value: Any, where: str, low: float = 0.0, high: float = math.inf, low_open: bool = False) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float) or not math.isfinite(float(value)):
        raise ValueError(f"{where} must be a finite number, got {value!r}")
    v = float(value)
    if v < low or v > high or (low_open and v <= low):
        bound = f"above {low:g}" if low_open else f"at least {low:g}"
        raise ValueError(
            f"{where} must be {bound}" + ("" if high == math.inf else f" and at most {high:g}") + f", got {v:g}"
        )
    return v


def _spectrum(value: Any, where: str, folder: str) -> dict[str, Any]:
    """A spectrum given as a file name (beside the machine file, else in the default data
    folder) or inline as {"energy", "fluence", "e_min", "mode"}."""
    from .calc import histogram, spectrum_file  # noqa: PLC0415
    from .defaults import DATA_FOLDER  # noqa: PLC0415

    if isinstance(value, str):
        for base in (folder, DATA_FOLDER):
            path = os.path.join(base, value)
            if os.path.isfile(path):
                return spectrum_file(path)
        raise ValueError(f"{where}: spectrum file {value!r} is neither beside the machine file nor in {DATA_FOLDER}")
    if isinstance(value, Mapping) and {"energy", "fluence"} <= set(value):
        try:
            return histogram(
                value["energy"], value["fluence"], float(value.get("e_min", 0.0)), bool(value.get("mode", 0))
            )
        except (TypeError, ValueError) as exc:
            raise ValueError(f"{where}: {exc}") from None
    raise ValueError(f"{where} must be a spectrum file name or {{'energy': [...], 'fluence': [...]}}")


def _extra_focal(value: Any, where: str) -> dict[str, float] | None:
    if value is None:
        return None
    if not isinstance(value, Mapping) or set(value) != _EXTRA_FOCAL_FIELDS:
        raise ValueError(f"{where} must be null or hold exactly {sorted(_EXTRA_FOCAL_FIELDS)}")
    return {
        "distance": _number(value["distance"], f"{where}.distance", low_open=True),
        "sigma": _number(value["sigma"], f"{where}.sigma", low_open=True),
        "fraction": _number(value["fraction"], f"{where}.fraction", 0.0, 0.5),
    }


def _beam_model(energy: float, raw: Any, sad: float, machine: str, folder: str) -> BeamModel:
    where = f"{machine}: beam {energy:g} MV"
    if not isinstance(raw, Mapping):
        raise ValueError(f"{where} must be an object")
    unknown = set(raw) - _BEAM_FIELDS
    missing = _BEAM_FIELDS - {"commissioning", "extra_focal"} - set(raw)
    if unknown:
        raise ValueError(f"{where} has unknown fields {sorted(unknown)}")
    if missing:
        raise ValueError(f"{where} lacks the fields {sorted(missing)}")
    coll = _number(raw["collimator_distance"], f"{where}.collimator_distance", low_open=True, high=sad)
    ef = _extra_focal(raw.get("extra_focal"), f"{where}.extra_focal")
    if ef is not None and not ef["distance"] < coll:
        raise ValueError(f"{where}.extra_focal.distance must lie above the collimator ({coll:g} cm)")
    if not isinstance(raw["reference"], str) or not raw["reference"].strip():
        raise ValueError(f"{where}.reference must describe the reference conditions")
    return BeamModel(
        nominal_energy_mv=energy,
        spectrum=_spectrum(raw["spectrum"], f"{where}.spectrum", folder),
        spot_sigma=_number(raw["spot_sigma"], f"{where}.spot_sigma", 0.0, 1.0),
        extra_focal=ef,
        leaf_transmission=_number(raw["leaf_transmission"], f"{where}.leaf_transmission", 0.0, 0.2),
        dlg=_number(raw["dlg"], f"{where}.dlg", 0.0, 1.0),
        jaw_transmission=_number(raw["jaw_transmission"], f"{where}.jaw_transmission", 0.0, 0.2),
        gy_per_mu=_number(raw["gy_per_mu"], f"{where}.gy_per_mu", low_open=True),
        gy_per_mu_uncertainty=_number(raw["gy_per_mu_uncertainty"], f"{where}.gy_per_mu_uncertainty"),
        reference=raw["reference"],
        sad=sad,
        collimator_distance=coll,
        fluence_per_mu=_number(raw["fluence_per_mu"], f"{where}.fluence_per_mu"),
        machine=machine,
        commissioning=dict(raw.get("commissioning") or {}),
    )


def machine_from_dict(data: Any, path: str = "") -> Machine:
    """A :class:`Machine` from the parsed JSON of a machine file (``path`` names it in errors
    and locates spectrum files given by name)."""
    label = path or "machine"
    if not isinstance(data, Mapping):
        raise ValueError(f"{label}: a machine file holds one JSON object")
    if data.get("format") != MACHINE_FORMAT:
        raise ValueError(f"{label}: format must be {MACHINE_FORMAT}, got {data.get('format')!r}")
    name = data.get("name")
    if not isinstance(name, str) or not name:
        raise ValueError(f"{label}: name must be a non-empty string")
    sad = _number(data.get("sad"), f"{name}.sad", low_open=True)
    beams_raw = data.get("beams")
    if not isinstance(beams_raw, Mapping) or not beams_raw:
        raise ValueError(f"{name}: beams must map nominal energies (MV) to beam models")
    folder = os.path.dirname(os.path.abspath(path)) if path else MACHINE_FOLDER
    beams: dict[float, BeamModel] = {}
    for key, raw in beams_raw.items():
        try:
            energy = float(key)
        except ValueError:
            raise ValueError(f"{name}: beam key {key!r} is not a nominal energy in MV") from None
        _number(energy, f"{name}: beam {key!r}", low_open=True)
        beams[energy] = _beam_model(energy, raw, sad, name, folder)
    return Machine(name=name, description=str(data.get("description", "")), beams=beams, path=path)


def machine_path(name_or_path: str | os.PathLike[str] | None = None) -> str:
    """The file of a machine: a path to a JSON file, or the name of a shipped machine
    (None and "default": the default machine)."""
    if name_or_path is None:
        name_or_path = DEFAULT_MACHINE
    text = os.fspath(name_or_path)
    if os.path.isfile(text):
        return text
    shipped = os.path.join(MACHINE_FOLDER, text + ".json")
    if os.sep not in text and os.path.isfile(shipped):
        return shipped
    have = sorted(p.stem for p in Path(MACHINE_FOLDER).glob("*.json"))
    raise FileNotFoundError(f"no machine file {text!r} (shipped machines: {', '.join(have)})")


def load_machine(name_or_path: str | os.PathLike[str] | None = None) -> Machine:
    """Reads and checks a machine file: None or "default" for the shipped default machine, the
    name of another shipped machine, or the path of a JSON file (docs/machine.md)."""
    path = machine_path(name_or_path)
    return machine_from_dict(read_machine_json(path), path)


def calibrated_machine(machine: Machine, transport_mode: str = "standard", n_histories: int = 5_000_000) -> Machine:
    """``machine`` with every beam calibrated anew under reference conditions in the given
    transport mode (:func:`tessul.calibration.mu_calibration`), so that a recalculation in
    that mode has its own dose per MU."""
    from .calibration import mu_calibration  # noqa: PLC0415

    beams = {
        e: calibrated(b, mu_calibration(model=b, transport_mode=transport_mode, n_histories=n_histories))
        for e, b in machine.beams.items()
    }
    return replace(machine, beams=beams)


def calibrated(model: BeamModel, calibration: Any) -> BeamModel:
    """``model`` with the fluence per MU and the uncertainty of a reference run
    (:func:`tessul.calibration.mu_calibration` with ``model=model``)."""
    return replace(
        model,
        fluence_per_mu=float(calibration.fluence_per_mu),
        gy_per_mu=float(calibration.gy_per_mu),
        gy_per_mu_uncertainty=float(calibration.gy_per_mu_uncertainty),
    )
