"""From dose per history to dose per monitor unit.

The calculations return Gy per history: per photon leaving the source
towards the field.  A linac is calibrated in reference conditions instead:
a 10 x 10 cm field at SSD 100 cm on water gives 1 cGy per monitor unit at
the depth of the maximum on the central axis.  :func:`mu_calibration` runs
that reference field with the same source model and returns the factor that
joins the two, as a number of source photons per MU.

Because a history is a photon aimed at a uniform point of the field (or of a
beamlet), photons per MU scale with the field's area and with the inverse
square of its distance from the source: the calibration is kept as a
fluence, photons per cm^2 at 100 cm from the source per MU, and
:meth:`MUCalibration.histories_per_mu` gives the photons per MU of any field
or beamlet.  Then

* a ``dose_cube`` of an ``fx`` x ``fy`` cm field at ``ssd``:
  Gy/MU = dose x ``histories_per_mu(fx * fy, ssd)``;
* a ``dij`` matrix: :meth:`MUCalibration.dij_gy_per_mu` scales each
  beamlet's column to Gy per MU of that beamlet at the reference fluence;
* a ``forward`` run: with the weights of
  :meth:`MUCalibration.forward_weights` its dose is Gy per MU.

With a spectrum alone the source is a point without head scatter, so the
change of output with field size is the phantom scatter alone.  Given a beam
model (:class:`tessul.machine.BeamModel`) the reference field runs through the
model's focal spot and extra-focal source instead, and the factor is the
model's ``fluence_per_mu``.  Either way the factor holds for the source model it
was made with, and the calibration reports its own statistical uncertainty:
:attr:`MUCalibration.gy_per_mu_uncertainty` is the standard uncertainty of the
Gy per MU a calculation with this factor gives in the reference conditions.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .beams import Beamlets
from .dose_lines import central_depth_dose

#: The reference conditions: dose at dmax per MU (Gy), field (cm), SSD (cm).
REFERENCE_GY_PER_MU = 0.01
REFERENCE_FIELD = (10.0, 10.0)
REFERENCE_SSD = 100.0
REFERENCE_DISTANCE = 100.0  # cm from the source at which the fluence is kept


@dataclass
class MUCalibration:
    """The result of a reference run.

    ``dose_per_history``: Gy per history at dmax on the axis of the reference
    field (``uncertainty`` its relative standard error); ``dmax_cm`` the depth
    of the maximum; ``fluence_per_mu``: source photons per cm^2 at 100 cm
    from the source per MU.  ``depths`` (cm) and ``depth_dose`` (Gy per
    history) hold the reference run's central-axis depth dose.
    """

    dose_per_history: float
    uncertainty: float
    dmax_cm: float
    histories: int
    depths: NDArray[np.float64] = field(default_factory=lambda: np.zeros(0))
    depth_dose: NDArray[np.float64] = field(default_factory=lambda: np.zeros(0))
    gy_per_mu: float = REFERENCE_GY_PER_MU
    field_size: tuple[float, float] = REFERENCE_FIELD
    ssd: float = REFERENCE_SSD
    transport_mode: str = "standard"

    @property
    def gy_per_mu_uncertainty(self) -> float:
        """Standard uncertainty (Gy per MU) of the dose per MU in the reference conditions that
        this calibration gives: the statistical uncertainty of the reference run's dose at dmax
        carried over to the factor."""
        return self.gy_per_mu * self.uncertainty

    def summary(self) -> str:
        """One line: Gy per MU with its uncertainty, the fluence per MU and the run."""
        return (
            f"{self.gy_per_mu:.5f} +- {self.gy_per_mu_uncertainty:.5f} Gy/MU ({100 * self.uncertainty:.2f} %) at "
            f"dmax {self.dmax_cm:.2f} cm; {self.fluence_per_mu:.6g} photons/cm^2 at 100 cm per MU; "
            f"{self.histories} histories, {self.transport_mode} transport"
        )

    @property
    def reference_histories_per_mu(self) -> float:
        """Source photons per MU of the reference field."""
        return self.gy_per_mu / self.dose_per_history

    @property
    def fluence_per_mu(self) -> float:
        """Source photons per cm^2 at 100 cm from the source, per MU."""
        area = self.field_size[0] * self.field_size[1] * (REFERENCE_DISTANCE / self.ssd) ** 2
        return self.reference_histories_per_mu / area

    def histories_per_mu(self, area_cm2: float, distance_cm: float = REFERENCE_DISTANCE) -> float:
        """Source photons per MU through an opening of ``area_cm2`` (normal to
        the rays) at ``distance_cm`` from the source."""
        if not (np.isfinite(area_cm2) and area_cm2 > 0):
            raise ValueError(f"area_cm2 must be positive, got {area_cm2!r}")
        if not (np.isfinite(distance_cm) and distance_cm > 0):
            raise ValueError(f"distance_cm must be positive, got {distance_cm!r}")
        return self.fluence_per_mu * float(area_cm2) * (REFERENCE_DISTANCE / float(distance_cm)) ** 2

    def cube_gy_per_mu(
        self, dose_per_history: NDArray[np.float64], field_size: Sequence[float], ssd: float
    ) -> NDArray[np.float64]:
        """Gy per MU of a ``dose_cube`` result (Gy per history) of ``field_size``
        (cm at the front face) at ``ssd`` cm."""
        fx, fy = (float(v) for v in np.broadcast_to(np.asarray(field_size, dtype=float), (2,)))
        return np.asarray(dose_per_history) * self.histories_per_mu(fx * fy, float(ssd))

    def beamlet_histories_per_mu(self, beamlets: Beamlets) -> NDArray[np.float64]:
        """Source photons per MU through each beamlet at the reference fluence
        (its parallelogram's area seen from the source, inverse square)."""
        centre = beamlets.centers
        ray = centre - beamlets.source[beamlets.i_beam]
        distance = np.linalg.norm(ray, axis=1)
        normal = np.cross(beamlets.side1, beamlets.side2)
        seen = np.abs(np.einsum("ij,ij->i", normal, ray)) / distance
        return np.asarray(self.fluence_per_mu * seen * (REFERENCE_DISTANCE / distance) ** 2)

    def forward_weights(self, beamlets: Beamlets, fluence: Any = None) -> NDArray[np.float64]:
        """Weights for ``tessul.calc.forward`` that make its dose Gy per MU:
        each beamlet's relative ``fluence`` (default 1, the open field) times
        its photons per MU.  The forward dose is the sum of the beamlets' dose
        per particle times their weights, so with these weights it is the dose
        of one MU."""
        h = self.beamlet_histories_per_mu(beamlets)
        w = np.ones(h.size) if fluence is None else np.asarray(fluence, dtype=np.float64).reshape(-1)
        if w.size != h.size:
            raise ValueError(f"fluence has {w.size} entries but there are {h.size} beamlets")
        return np.asarray(w * h)

    def dij_gy_per_mu(self, matrix: Any, beamlets: Beamlets) -> Any:
        """A dose influence matrix (Gy per history of each beamlet) as Gy per MU
        of each beamlet at the reference fluence: a plan's dose is then the
        matrix times the beamlets' fluence weights (1 = the open field) times MU."""
        from scipy.sparse import diags  # noqa: PLC0415

        scale = self.beamlet_histories_per_mu(beamlets)
        if matrix.shape[1] != scale.size:
            raise ValueError(f"the matrix has {matrix.shape[1]} columns but there are {scale.size} beamlets")
        return (matrix @ diags(scale)).tocsc()


def _dmax(z: NDArray[np.float64], d: NDArray[np.float64], u: NDArray[np.float64]) -> tuple[float, float, float]:
    """Depth and dose of the maximum of a depth dose, from a parabola fitted
    over the points within 1 cm of the highest one (noise would bias a
    single-voxel maximum upwards), and the relative error there."""
    k = int(np.argmax(d))
    near = np.abs(z - z[k]) <= 1.0 + 1e-9
    if np.count_nonzero(near) >= 3:
        a, b, c = np.polyfit(z[near], d[near], 2)
        if a < 0:
            zm = float(np.clip(-b / (2 * a), z[near].min(), z[near].max()))
            return zm, float(np.polyval([a, b, c], zm)), float(np.sqrt(np.mean(u[near] ** 2) / near.sum()))
    return float(z[k]), float(d[k]), float(u[k])


def _reference_run(
    phantom: Any,
    spectrum: Mapping[str, Any] | None,
    model: Any,
    n_histories: int,
    n_batches: int,
    input_items: Mapping[str, Any] | None,
    progress: Any,
    transport_mode: str,
) -> Any:
    """The reference field on ``phantom`` (front face at SSD 100 cm): Gy per source photon
    aimed at the 10 x 10 cm field, from the spectrum's point source or through the beam model."""
    from .beams import rectangular_field  # noqa: PLC0415
    from .calc import dose_cube, spectrum_6mv  # noqa: PLC0415

    common = {"n_histories": n_histories, "n_batches": n_batches, "input_items": input_items, "progress": progress}
    if model is None:
        spec = spectrum_6mv() if spectrum is None else spectrum
        return dose_cube(
            phantom, spec, field_size=REFERENCE_FIELD, ssd=REFERENCE_SSD, transport_mode=transport_mode, **common
        )
    if spectrum is not None:
        raise ValueError("give a spectrum or a beam model, not both: the model brings its own spectrum")
    front = float(phantom.z_bounds[0])
    field = rectangular_field(REFERENCE_FIELD, REFERENCE_FIELD, sad=REFERENCE_SSD, isocenter=(0.0, 0.0, front))
    return model.forward(phantom, field, [1.0], per_photon=True, transport_mode=transport_mode, **common)


def mu_calibration(
    spectrum: Mapping[str, Any] | None = None,
    n_histories: int = 2_000_000,
    n_batches: int = 10,
    voxel: Sequence[float] = (1.0, 1.0, 0.2),
    depth: float = 10.0,
    input_items: Mapping[str, Any] | None = None,
    progress: Any = False,
    transport_mode: str = "standard",
    model: Any = None,
) -> MUCalibration:
    """Runs the reference field (10 x 10 cm, SSD 100 cm, water) with ``spectrum`` (default:
    the shipped 6 MV spectrum, from a point source) or through a beam ``model``
    (:class:`tessul.machine.BeamModel`: its spectrum, focal spot and extra-focal source), in
    ``transport_mode`` ("standard" or "fast"), and returns the calibration with its
    statistical uncertainty.

    The dose at dmax is the central-axis depth dose averaged over the central
    2 x 2 cm (voxels whose centres lie within 1 cm of the axis), its maximum
    taken from a parabola over 2 cm around the highest point.  ``depth`` is
    the depth of water scored (enough for any dmax); ``voxel`` the voxel size.
    """
    from .phantom import box_phantom  # noqa: PLC0415

    phantom = box_phantom(size=(30.0, 30.0, float(depth)), voxel=voxel)
    result = _reference_run(phantom, spectrum, model, n_histories, n_batches, input_items, progress, transport_mode)
    d, u, _area = central_depth_dose(phantom, result.dose, result.uncertainty, half_width=1.0)
    z = phantom.centers[2] - phantom.z_bounds[0]
    zmax, dmax, rel = _dmax(z, d, u)
    if not dmax > 0:
        raise RuntimeError("the reference run scored no dose on the axis; give it more histories")
    return MUCalibration(
        dose_per_history=dmax,
        uncertainty=rel,
        dmax_cm=zmax,
        histories=result.histories,
        depths=np.asarray(z, dtype=np.float64),
        depth_dose=np.asarray(d, dtype=np.float64),
        transport_mode=transport_mode,
    )
