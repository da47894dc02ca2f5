"""What the DICOM readers and writers share: pydicom, reading a file as
clinical systems write it, the atomic save, UIDs and the geometric tolerances.

A DICOM file normally opens with a 128-byte preamble, "DICM" and the file
meta information.  Many treatment systems export (and many archives keep)
the bare data set instead: implicit-VR little-endian elements from the first
byte, no preamble, no meta.  :func:`read_dataset` reads both; a bare data set
is recognised by its first element lying in one of the groups a composite
object begins with, so that text files and other bytes are still told apart.
What a file holds (SOP class, modality) is for the caller to check.
"""

from __future__ import annotations

import os
import struct
from pathlib import Path
from typing import Any

CT_IMAGE_STORAGE = "1.2.840.10008.5.1.4.1.1.2"
RT_DOSE_STORAGE = "1.2.840.10008.5.1.4.1.1.481.2"
RT_STRUCTURE_SET_STORAGE = "1.2.840.10008.5.1.4.1.1.481.3"
RT_PLAN_STORAGE = "1.2.840.10008.5.1.4.1.1.481.5"
#: Patient, study and frame-of-reference attributes an RT Dose carries over from its CT.
PATIENT_ATTRIBUTES = (
    "PatientName",
    "PatientID",
    "PatientBirthDate",
    "PatientSex",
    "StudyDate",
    "StudyTime",
    "StudyID",
    "AccessionNumber",
    "ReferringPhysicianName",
    "PositionReferenceIndicator",
)
#: Largest misalignment of a direction cosine from a patient axis (and the
#: relative spread of slice spacing) taken as exact.
ORIENTATION_TOLERANCE = 1e-4
SPACING_TOLERANCE = 0.01  # 1 % of the slice spacing
POSITION_TOLERANCE_MM = 0.01
#: Groups a bare data set may open with: identification (0008) is the first
#: group of every composite object, and a few exporters begin with the
#: specific character set or a private group-0001..0007 element.
_BARE_FIRST_GROUPS = frozenset(range(0x0001, 0x0009))


def pydicom_module() -> Any:
    """The pydicom module, or an ImportError that says how to install it."""
    try:
        import pydicom  # noqa: PLC0415 - imported where DICOM is used
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError("reading and writing DICOM needs pydicom: pip install pydicom") from exc
    return pydicom


def _bare_data_set(path: Path) -> bool:
    """Whether ``path`` opens as an implicit-VR little-endian data set:
    a plausible first tag followed by a length that fits in the file."""
    with path.open("rb") as f:
        head = f.read(8)
    if len(head) < 8:
        return False
    group, _element, length = struct.unpack("<HHI", head)
    return group in _BARE_FIRST_GROUPS and (length == 0xFFFFFFFF or length <= path.stat().st_size - 8)


def read_dataset(path: str | Path, stop_before_pixels: bool = False) -> Any:
    """Reads a DICOM file with its preamble and file meta, or a bare
    implicit-VR little-endian data set.  Raises pydicom's InvalidDicomError for
    a file that is neither."""
    pydicom = pydicom_module()
    from pydicom.errors import InvalidDicomError  # noqa: PLC0415

    target = Path(path)
    try:
        return pydicom.dcmread(str(target), stop_before_pixels=stop_before_pixels)
    except InvalidDicomError:
        if not _bare_data_set(target):
            raise
    ds = pydicom.dcmread(str(target), stop_before_pixels=stop_before_pixels, force=True)
    if "TransferSyntaxUID" not in ds.file_meta:
        ds.file_meta.TransferSyntaxUID = pydicom.uid.ImplicitVRLittleEndian
    return ds


def sop_class(ds: Any) -> str:
    """The data set's SOP class UID, from the data set or its file meta ("" if neither has it)."""
    meta = getattr(ds, "file_meta", None)
    return str(getattr(ds, "SOPClassUID", "") or getattr(meta, "MediaStorageSOPClassUID", "") or "")


def save_dataset(ds: Any, target: str | Path) -> None:
    """Writes ``ds`` as an explicit-VR little-endian DICOM file, atomically: into a
    temporary file beside ``target``, then renamed over it, so that an
    interrupted write leaves the previous file (or none), never half a file."""
    target = Path(target)
    major = int(str(pydicom_module().__version__).split(".")[0])
    tmp = str(target.with_name(f".{target.name}.{os.getpid()}.tmp"))
    try:
        if major >= 3:
            ds.save_as(tmp, enforce_file_format=True, little_endian=True, implicit_vr=False)
        else:  # pragma: no cover - pydicom 2
            ds.is_little_endian, ds.is_implicit_VR = True, False
            ds.save_as(tmp, write_like_original=False)
        os.replace(tmp, target)
    except BaseException:
        Path(tmp).unlink(missing_ok=True)
        raise


def first_line(exc: BaseException) -> str:
    """An exception's message in one line (pydicom's may carry a whole traceback)."""
    lines = str(exc).strip().splitlines()
    return lines[0] if lines else type(exc).__name__


def new_uid() -> str:
    """A new DICOM UID."""
    from pydicom.uid import generate_uid  # noqa: PLC0415

    return str(generate_uid())
