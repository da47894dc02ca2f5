"""The beam model of one nominal energy and the machine that holds the models by energy."""

from __future__ import annotations

from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ..beams import Beamlets
from .geometry import seen_area

#: The layout version of machine files this code writes (it reads every version up to it).
MACHINE_FORMAT = 2
#: Distance from the source (cm) at which the calibration's fluence is kept.
FLUENCE_DISTANCE = 100.0


def _pair(common: float, x: float | None, y: float | None) -> tuple[float, float]:
    """(x, y), each falling back to ``common`` when not given."""
    return (common if x is None else x, common if y is None else y)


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

    A commissioned model may refine the geometry: ``mlc_distance`` and ``jaw_distance`` (the
    planes that form the x and the y field edges; None: ``collimator_distance``),
    ``spot_sigma_x`` and ``spot_sigma_y`` (the focal spot along x and y; None: ``spot_sigma``),
    ``off_axis`` (None, or {"radius_cm": [...], "factor": [...]}: the focal fluence relative to
    the axis against the distance from the axis at ``sad``, interpolated linearly and held at
    its last value beyond), and ``fff`` (a flattening-filter-free beam).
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
    mlc_distance: float | None = None
    jaw_distance: float | None = None
    spot_sigma_x: float | None = None
    spot_sigma_y: float | None = None
    off_axis: dict[str, list[float]] | None = None
    fff: bool = False

    @property
    def planes(self) -> tuple[float, float]:
        """Distances (cm) from the target of the planes forming the x and the y field edges."""
        return _pair(self.collimator_distance, self.mlc_distance, self.jaw_distance)

    @property
    def spot(self) -> tuple[float, float]:
        """The focal spot's standard deviations (cm) along x and y at the target."""
        return _pair(self.spot_sigma, self.spot_sigma_x, self.spot_sigma_y)

    @property
    def key(self) -> str:
        """The beam's key in a machine file: the nominal energy, with "FFF" for an unflattened beam."""
        return f"{self.nominal_energy_mv:g}" + ("FFF" if self.fff else "")

    def off_axis_factor(self, radius_cm: ArrayLike) -> NDArray[np.float64]:
        """The focal fluence relative to the axis at ``radius_cm`` from the axis at ``sad``."""
        r = np.asarray(radius_cm, dtype=np.float64)
        if self.off_axis is None:
            return np.ones_like(r)
        return np.asarray(np.interp(r, self.off_axis["radius_cm"], self.off_axis["factor"]))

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
        from .runs import model_forward  # noqa: PLC0415

        result = model_forward(self, phantom, beamlets, photons, int(n_histories), transport_mode, kw)
        unit = "source photons" if per_photon else "MU at full fluence"
        return replace(result, unit=result.unit.split(" for weights")[0] + f" for weights in {unit}")


@dataclass(frozen=True)
class Machine:
    """A treatment machine: its name, description and beam models by nominal energy (MV)."""

    name: str
    description: str
    beams: dict[float, BeamModel]
    path: str = ""
    fff_beams: dict[float, BeamModel] = field(default_factory=dict)

    @property
    def energies(self) -> list[float]:
        """The nominal energies (MV) the machine has."""
        return sorted(self.beams)

    def beam(self, nominal_energy_mv: float, fff: bool = False) -> BeamModel:
        """The beam model of ``nominal_energy_mv`` (MV, as a number: 6 or 6.0); with ``fff`` its
        flattening-filter-free beam (stored under a key like "6FFF" in the machine file)."""
        e = float(nominal_energy_mv)
        for k, model in (self.fff_beams if fff else self.beams).items():
            if abs(k - e) < 1e-6:
                return model
        kind = " FFF" if fff else ""
        have = ", ".join([f"{k:g}" for k in self.energies] + [f"{k:g}FFF" for k in sorted(self.fff_beams)])
        raise KeyError(f"machine {self.name!r} has no {e:g} MV{kind} beam (it has {have or 'none'})")
