"""Linac beams beyond the 6 MV one: the commissioned 10 MV spectrum.

The 10 MV spectrum comes from the same on-axis thick-target model as the 6 MV one
(:mod:`tessul.data.linac_spectrum`: electrons stopping in tungsten, Schiff's bremsstrahlung
spectrum weighted by the on-axis share of the emission, narrow-beam attenuation in the rest of
the target and in a copper flattening filter), with the grid of energy bins extended to the
higher end point and the one free parameter, the electrons' kinetic energy on the target, fitted
to the published depth dose of a 10 MV beam (docs/validation/beam_model.py, docs/validation.md).

:func:`spectrum_10mv` reads the shipped histogram; :func:`commissioned_10mv_spectrum` makes it
again from the model (it needs xraylib).
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from .spectra import spectrum_file

#: Kinetic energy (MeV) of the electrons on the target of the commissioned 10 MV beam, fitted to
#: the depth dose at 10 cm (docs/validation/beam_model.py).
FITTED_ELECTRON_ENERGY_10MV = 10.30
#: Copper on the axis standing for the flattening filter (cm), as for the 6 MV beam.
FILTER_CM_10MV = 2.0
#: Upper bin edges (MeV): 0.25 MeV wide to 3 MeV, 0.5 MeV wide above, to 13 MeV.
EDGES_10MV = np.concatenate([np.arange(0.5, 3.001, 0.25), np.arange(3.5, 13.001, 0.5)])
#: The shipped spectrum file, beside the default machine.
SPECTRUM_10MV_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "machines", "linac_10MV.spectrum")


def commissioned_10mv_spectrum(
    t0: float = FITTED_ELECTRON_ENERGY_10MV, filter_cm: float = FILTER_CM_10MV
) -> tuple[str, np.ndarray, np.ndarray, float, int]:
    """(title, upper bin edges, counts per bin, e_min, mode) of the 10 MV spectrum model for
    electrons of ``t0`` MeV on the target behind ``filter_cm`` cm of copper.  Bins at the top
    whose probability is below 0.001 (never drawn by the engine's 1000-entry table) are left out."""
    from .data.linac_spectrum import E_MIN, on_axis_spectrum  # noqa: PLC0415

    counts = on_axis_spectrum(t0, filter_cm, edges=EDGES_10MV)
    keep = int(np.nonzero(counts / counts.sum() >= 0.001)[0][-1]) + 1
    counts = counts[:keep] / counts[:keep].sum()
    title = (
        f"Tessul commissioned 10 MV photon spectrum (thick W target, {t0:.3f} MeV electrons, "
        f"{filter_cm:g} cm Cu filter), counts per bin"
    )
    return title, EDGES_10MV[:keep].copy(), counts, E_MIN, 0


def write_10mv_spectrum(path: str | None = None, t0: float = FITTED_ELECTRON_ENERGY_10MV) -> None:
    """Writes the commissioned 10 MV spectrum file (the shipped one, ``SPECTRUM_10MV_FILE``,
    when no ``path`` is given)."""
    from .data.spectra import write_spectrum_file  # noqa: PLC0415

    write_spectrum_file(path or SPECTRUM_10MV_FILE, *commissioned_10mv_spectrum(t0))


def spectrum_10mv() -> dict[str, Any]:
    """The shipped commissioned 10 MV linac photon spectrum, as a ``spectrum`` argument: the
    thick-target and flattening-filter model fitted to the published 10 MV depth dose
    (docs/validation.md, "The machine")."""
    return spectrum_file(SPECTRUM_10MV_FILE)
