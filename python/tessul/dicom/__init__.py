"""DICOM in and out: CT series, RT Plan, RT Structure Set and RT Dose.

Needs ``pydicom``.  The readers live in :mod:`tessul.dicom.ct`,
:mod:`tessul.dicom.rtplan`, :mod:`tessul.dicom.rtstruct` and
:mod:`tessul.dicom.rtdose`; their public names are importable from here.

Files are read as DICOM files (preamble, "DICM", file meta) or as the bare
implicit-VR little-endian data sets many treatment systems export; a file
is taken only when its SOP class and modality are what was asked for.
Files are written atomically (a temporary file beside the target, then a
rename).
"""

from collections.abc import Sequence

from ._io import save_dataset
from .ct import (
    CT_IMAGE_STORAGE,
    MAX_CT_PIXELS,
    CTSeries,
    SeriesInfo,
    list_ct_series,
    phantom_from_dicom,
    read_ct_series,
)
from .rtdose import RT_DOSE_STORAGE, RTDose, read_rt_dose, write_rt_dose
from .rtplan import RT_PLAN_STORAGE, Beam, ControlPoint, Plan, read_rt_plan
from .rtstruct import read_rt_structures

__all__: Sequence[str] = [
    "CT_IMAGE_STORAGE",
    "MAX_CT_PIXELS",
    "RT_DOSE_STORAGE",
    "RT_PLAN_STORAGE",
    "Beam",
    "CTSeries",
    "ControlPoint",
    "Plan",
    "RTDose",
    "SeriesInfo",
    "list_ct_series",
    "phantom_from_dicom",
    "read_ct_series",
    "read_rt_dose",
    "read_rt_plan",
    "read_rt_structures",
    "save_dataset",
    "write_rt_dose",
]
