"""Interaction-data generator of Tessul and the shipped default data set.

`build(out)` writes every file the engine reads into a folder: the four photon cross-section files,
the form factor file, the medium file, the multiple-scattering and spin files (when their generator
is present) and the 6 MV spectra (the legacy one and the commissioned one). Command line:
``python -m tessul.data build --out DIR``.

Regenerating photon data and form factors needs xraylib (the ``data`` extra); the shipped default
data in ``default/`` are used as they are and need nothing beyond NumPy.
"""

from __future__ import annotations

import os
from collections.abc import Sequence

from .media import DEFAULT_MEDIUM_NAMES, DEFAULT_MEDIUM_SPECS, MediumSpec, Sternheimer, default_medium
from .pegs import DEFAULT_AE, DEFAULT_AP, DEFAULT_MEKE, DEFAULT_UE, DEFAULT_UP, write_pegs_file

DEFAULT_DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "default")
PEGS_FILE_NAME = "tessul.pegs4dat"
FORM_FACTOR_FILE_NAME = "pgs4form.dat"
SPECTRUM_6MV_FILE_NAME = "linac_6MV.spectrum"
SPECTRUM_6MV_COMMISSIONED_FILE_NAME = "linac_6MV_commissioned.spectrum"

__all__ = [
    "DEFAULT_AE",
    "DEFAULT_AP",
    "DEFAULT_DATA_DIR",
    "DEFAULT_MEDIUM_NAMES",
    "DEFAULT_MEDIUM_SPECS",
    "DEFAULT_MEKE",
    "DEFAULT_UE",
    "DEFAULT_UP",
    "FORM_FACTOR_FILE_NAME",
    "PEGS_FILE_NAME",
    "SPECTRUM_6MV_COMMISSIONED_FILE_NAME",
    "SPECTRUM_6MV_FILE_NAME",
    "MediumSpec",
    "Sternheimer",
    "build",
    "default_medium",
    "write_pegs_file",
]


def build(
    out: str,
    media: Sequence[MediumSpec] = DEFAULT_MEDIUM_SPECS,
    ae: float = DEFAULT_AE,
    ap: float = DEFAULT_AP,
    ue: float = DEFAULT_UE,
    up: float = DEFAULT_UP,
    meke: int = DEFAULT_MEKE,
    photon: bool = True,
    scattering: bool = True,
) -> list[str]:
    """Write a complete data folder; returns the paths written."""
    from .formfactor import write_form_factor_file  # noqa: PLC0415
    from .photon import write_photon_files  # noqa: PLC0415
    from .spectra import linac_6mv_spectrum, write_spectrum_file  # noqa: PLC0415

    os.makedirs(out, exist_ok=True)
    paths: list[str] = []
    if photon:
        paths += write_photon_files(out)
        path = os.path.join(out, FORM_FACTOR_FILE_NAME)
        write_form_factor_file(path)
        paths.append(path)
    path = os.path.join(out, PEGS_FILE_NAME)
    write_pegs_file(path, media, ae, ap, ue, up, meke)
    paths.append(path)
    path = os.path.join(out, SPECTRUM_6MV_FILE_NAME)
    write_spectrum_file(path, *linac_6mv_spectrum())
    paths.append(path)
    if photon:  # the commissioned model attenuates with xraylib's cross sections
        from .linac_spectrum import commissioned_6mv_spectrum  # noqa: PLC0415

        path = os.path.join(out, SPECTRUM_6MV_COMMISSIONED_FILE_NAME)
        write_spectrum_file(path, *commissioned_6mv_spectrum())
        paths.append(path)
    if scattering:
        paths += _write_scattering_files(out)
    return paths


def _write_scattering_files(out: str) -> list[str]:
    """msnew.data and spinms.data."""
    from . import msc, spin  # noqa: PLC0415 - their generators are heavy to import

    msnew = os.path.join(out, "msnew.data")
    msc.write_msnew(msnew)
    spinms = os.path.join(out, "spinms.data")
    spin.write_spinms(spinms, spin=True)
    return [msnew, spinms]
