"""RT Dose in and out: a dose on a phantom's grid as an RT Dose file, and back.

:func:`write_rt_dose` stores a dose as an RT Dose object in the CT's frame of
reference and study, with 32-bit pixels and the ``DoseGridScaling`` that
turns them back into Gy; the file is written atomically.  :func:`read_rt_dose`
reads an axial, unrotated dose grid (a DICOM file or a bare data set).
"""

from __future__ import annotations

import datetime
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ..phantom import VoxelPhantom
from ._io import (
    CT_IMAGE_STORAGE,
    ORIENTATION_TOLERANCE,
    PATIENT_ATTRIBUTES,
    RT_DOSE_STORAGE,
    RT_PLAN_STORAGE,
    first_line,
    pydicom_module,
    read_dataset,
    save_dataset,
    sop_class,
)
from .ct import CTSeries


def _uniform_step(bounds: NDArray[np.float64], name: str) -> float:
    steps = np.diff(bounds)
    if not np.allclose(steps, steps[0], rtol=1e-6, atol=1e-9):
        raise ValueError(f"RT Dose needs an even grid along {name}; the phantom's {name} spacing varies")
    return float(steps[0])


def write_rt_dose(
    path: str | Path,
    dose: ArrayLike,
    phantom: VoxelPhantom,
    ct: CTSeries,
    summation: str = "PLAN",
    comment: str = "",
    plan_uid: str | None = None,
    description: str | None = None,
) -> Path:
    """Writes ``dose`` (Gy, shaped as the phantom) as a DICOM RT Dose file.

    The dose grid is the phantom's (in the CT's patient coordinates); the file
    carries the CT's study, frame of reference and patient, and references
    the CT slices.  Pixels are unsigned 32-bit integers times
    ``DoseGridScaling`` (the largest dose over 2^32 - 1).  ``summation`` is
    the DoseSummationType (PLAN, BEAM, FRACTION, ...).  Dose per history must
    be turned into Gy first (see :mod:`tessul.calibration`).  ``plan_uid``
    references the RT Plan the dose belongs to; ``description`` is the series
    description (default: ``comment``).  The CT slices are referenced only when
    the dose lies on the CT's own grid.  The file is written atomically.
    """
    pydicom_module()
    d = np.asarray(dose, dtype=np.float64)
    if d.shape != phantom.shape:
        raise ValueError(f"dose has shape {d.shape}, the phantom {phantom.shape}")
    if not np.all(np.isfinite(d)) or np.any(d < 0):
        raise ValueError("dose must be finite and not negative")
    if not ct.frame_of_reference_uid:
        raise ValueError(f"CT series {ct.series_uid} has no FrameOfReferenceUID to place the dose in")
    dx = _uniform_step(phantom.x_bounds, "x")
    dy = _uniform_step(phantom.y_bounds, "y")
    scaling_text, frames = _dose_frames(d)
    target = Path(path)
    ds = _rt_dose_dataset(target, ct, comment)
    _set_dose_grid(ds, phantom, dx, dy, frames.shape)
    ds.DoseUnits = "GY"
    ds.DoseType = "PHYSICAL"
    ds.DoseSummationType = summation
    ds.DoseGridScaling = scaling_text
    ds.DoseComment = comment[:64]
    ds.PixelData = frames.tobytes()
    if plan_uid is not None:
        ref = pydicom_module().Dataset()
        ref.ReferencedSOPClassUID = RT_PLAN_STORAGE
        ref.ReferencedSOPInstanceUID = plan_uid
        ds.ReferencedRTPlanSequence = pydicom_module().sequence.Sequence([ref])
    if description is not None:
        ds.SeriesDescription = description[:64]
    if phantom.shape != ct.shape or not _on_ct_grid(phantom, ct):
        ds.ReferencedImageSequence = pydicom_module().sequence.Sequence([])  # the grid is not the CT's slices
    target.parent.mkdir(parents=True, exist_ok=True)
    save_dataset(ds, target)
    return target


def _on_ct_grid(phantom: VoxelPhantom, ct: CTSeries) -> bool:
    lower = [b[0] for b in phantom.bounds]
    step = [float(np.diff(b).mean()) for b in phantom.bounds]
    return bool(np.allclose(lower, ct.origin, atol=1e-6) and np.allclose(step, ct.spacing, rtol=1e-6))


def _dose_frames(d: NDArray[np.float64]) -> tuple[str, NDArray[np.uint32]]:
    """The DoseGridScaling as stored and the dose as unsigned 32-bit frames of
    (row = y, column = x), one frame per z."""
    top = float(d.max())
    # The scaling is stored as a decimal string of at most 16 characters: take
    # the stored value, with a little headroom below 2^32 - 1 for its rounding.
    scaling_text = f"{top / 4294967000.0:.9g}" if top > 0 else "1"
    pixels = np.rint(d / float(scaling_text)).astype(np.uint32)
    return scaling_text, np.ascontiguousarray(np.transpose(pixels, (2, 1, 0)))


def _rt_dose_dataset(target: Path, ct: CTSeries, comment: str) -> Any:
    """An RT Dose dataset without its grid and pixels: its own identity, and the
    CT's patient, study and frame of reference, referencing the CT slices."""
    pydicom = pydicom_module()
    from pydicom.dataset import FileDataset, FileMetaDataset  # noqa: PLC0415
    from pydicom.sequence import Sequence as DicomSequence  # noqa: PLC0415
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid  # noqa: PLC0415

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = pydicom.uid.UID(RT_DOSE_STORAGE)
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(str(target), {}, file_meta=meta, preamble=b"\0" * 128)
    now = datetime.datetime.now()
    ds.SOPClassUID = RT_DOSE_STORAGE
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "RTDOSE"
    ds.ContentDate = now.strftime("%Y%m%d")
    ds.ContentTime = now.strftime("%H%M%S")
    ds.Manufacturer = "Tessul"
    for key in PATIENT_ATTRIBUTES:
        setattr(ds, key, ct.patient.get(key, ""))
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.StudyInstanceUID = ct.study_uid or generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.FrameOfReferenceUID = ct.frame_of_reference_uid
    ds.SeriesDescription = comment or "Tessul Monte Carlo dose"
    refs = []
    for uid in ct.sop_instance_uids:
        item = pydicom.Dataset()
        item.ReferencedSOPClassUID = CT_IMAGE_STORAGE
        item.ReferencedSOPInstanceUID = uid
        refs.append(item)
    ds.ReferencedImageSequence = DicomSequence(refs)
    return ds


def _set_dose_grid(ds: Any, phantom: VoxelPhantom, dx: float, dy: float, frames: tuple[int, ...]) -> None:
    """Places the dose frames (z, y, x) on the phantom's voxel centres, in mm,
    and describes their 32-bit monochrome pixels."""
    pydicom = pydicom_module()
    cx, cy, cz = phantom.centers
    ds.ImagePositionPatient = [f"{10 * cx[0]:.6g}", f"{10 * cy[0]:.6g}", f"{10 * cz[0]:.6g}"]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.PixelSpacing = [f"{10 * dy:.6g}", f"{10 * dx:.6g}"]
    ds.SliceThickness = f"{10 * float(np.diff(phantom.z_bounds).mean()):.6g}"
    ds.GridFrameOffsetVector = [f"{10 * (z - cz[0]):.6g}" for z in cz]
    ds.FrameIncrementPointer = pydicom.tag.Tag(0x3004, 0x000C)
    ds.NumberOfFrames = int(frames[0])
    ds.Rows = int(frames[1])
    ds.Columns = int(frames[2])
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 32
    ds.BitsStored = 32
    ds.HighBit = 31
    ds.PixelRepresentation = 0


@dataclass
class RTDose:
    """An RT Dose read back: dose (Gy) indexed (x, y, z) and its voxel centres (mm)."""

    dose: NDArray[np.float64]
    x: NDArray[np.float64]
    y: NDArray[np.float64]
    z: NDArray[np.float64]
    frame_of_reference_uid: str
    scaling: float


def read_rt_dose(path: str | Path) -> RTDose:
    """Reads an RT Dose file with an axial, unrotated grid (as written by :func:`write_rt_dose`);
    a file that is not an RT Dose, or is damaged or cut short, is refused naming it."""
    try:
        ds = read_dataset(path)
    except Exception as exc:  # noqa: BLE001 - named, whatever went wrong
        raise ValueError(f"RT Dose {path} could not be read: {first_line(exc)}") from None
    if str(getattr(ds, "Modality", "")) != "RTDOSE" or sop_class(ds) not in ("", RT_DOSE_STORAGE):
        raise ValueError(f"{path} is not an RT Dose file")
    try:
        return _dose_of(ds, path)
    except Exception as exc:  # noqa: BLE001 - a damaged file is named, whatever failed
        text = first_line(exc)
        raise ValueError(text if str(path) in text else f"RT Dose {path} is damaged or cut short: {text}") from None


def _dose_of(ds: Any, path: str | Path) -> RTDose:
    iop = [float(v) for v in ds.ImageOrientationPatient]
    if not np.allclose(iop, [1, 0, 0, 0, 1, 0], atol=ORIENTATION_TOLERANCE):
        raise ValueError(f"RT Dose {path} has the orientation {iop}; only an unrotated grid is read")
    scaling = float(ds.DoseGridScaling)
    frames = np.asarray(ds.pixel_array, dtype=np.float64)
    if frames.ndim == 2:
        frames = frames[None, :, :]
    dose = np.transpose(frames, (2, 1, 0)) * scaling
    x0, y0, z0 = (float(v) for v in ds.ImagePositionPatient)
    row_step, col_step = (float(v) for v in ds.PixelSpacing)
    offsets = np.asarray([float(v) for v in ds.GridFrameOffsetVector], dtype=float)
    if offsets.size != dose.shape[2] or not np.all(np.isfinite(dose)):
        raise ValueError(f"RT Dose {path} has {offsets.size} frame offsets for {dose.shape[2]} frames")
    return RTDose(
        dose=np.asfortranarray(dose),
        x=np.asarray(x0 + col_step * np.arange(dose.shape[0]), dtype=np.float64),
        y=np.asarray(y0 + row_step * np.arange(dose.shape[1]), dtype=np.float64),
        z=z0 + offsets,
        frame_of_reference_uid=str(ds.FrameOfReferenceUID),
        scaling=scaling,
    )


__all__: Sequence[str] = ["RT_DOSE_STORAGE", "RTDose", "read_rt_dose", "write_rt_dose"]
