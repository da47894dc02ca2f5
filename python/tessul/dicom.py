"""DICOM in and out: a CT series as a phantom, a dose as an RT Dose file.

Needs ``pydicom`` (``pip install 'tessul[dicom]'``).

Reading (:func:`read_ct_series`) takes exactly one CT series: a folder that
holds several is refused with a list of them (SeriesInstanceUID, description,
number of slices) unless ``series_uid`` chooses one.  Nothing is guessed or
squeezed: the slices must be axial (rows along the patient's x axis, columns
along y, either sense, which covers head-first and feet-first, supine and
prone), share one size, pixel spacing and orientation, lie at distinct
positions on one straight line, and be evenly spaced; a missing slice is
refused, not resampled.  Every refusal names the file or the series.

Frame: the volume and the phantom made from it are indexed along the
patient axes of DICOM (x towards the patient's left, y towards the
posterior, z towards the head), each in ascending order, and their
coordinates are the DICOM patient coordinates in cm (mm / 10).  A point of the
patient at (x, y, z) mm therefore lies at (x, y, z) / 10 in the phantom, and
:mod:`tessul.iec` places beams in the same frame.

Structures (:func:`read_rt_structures`) come from an RT Structure Set drawn
on the CT: each ROI's closed planar contours become a boolean (nx, ny, nz)
mask on the CT's grid, the structure type of :mod:`tessul.plan`; an ROI drawn
in another frame of reference is refused.

Writing (:func:`write_rt_dose`) stores a dose on the phantom's grid as an RT
Dose object in the CT's frame of reference and study, with 32-bit pixels and
the ``DoseGridScaling`` that turns them back into Gy.
"""

from __future__ import annotations

import datetime
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .phantom import DEFAULT_CT_CALIBRATION, CTCalibration, VoxelPhantom, from_ct

CT_IMAGE_STORAGE = "1.2.840.10008.5.1.4.1.1.2"
# Patient, study and frame-of-reference attributes an RT Dose carries over from its CT.
_COPIED = (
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
RT_DOSE_STORAGE = "1.2.840.10008.5.1.4.1.1.481.2"

#: Largest misalignment of a direction cosine from a patient axis (and the
#: relative spread of slice spacing) taken as exact.
ORIENTATION_TOLERANCE = 1e-4
SPACING_TOLERANCE = 0.01  # 1 % of the slice spacing
POSITION_TOLERANCE_MM = 0.01
#: Most rows, and columns, of a CT slice read.  Clinical CT images are 512 or
#: 1024 pixels wide; a header of 65535 x 65535 is a damaged one, and would ask
#: for tens of GiB.
MAX_CT_PIXELS = 4096
#: Attributes without which a CT slice cannot be placed; a file that lacks any
#: of them was cut short or damaged (an interrupted copy).
_CT_REQUIRED = (
    "SeriesInstanceUID",
    "Rows",
    "Columns",
    "PixelSpacing",
    "ImagePositionPatient",
    "ImageOrientationPatient",
)


def _pydicom() -> Any:
    try:
        import pydicom  # noqa: PLC0415 - optional dependency
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError("reading and writing DICOM needs pydicom: pip install 'tessul[dicom]'") from exc
    return pydicom


@dataclass
class SeriesInfo:
    """One CT series found in a folder."""

    uid: str
    description: str
    files: list[Path]

    def __str__(self) -> str:
        desc = self.description or "(no description)"
        return f"{self.uid}  {desc!r}  {len(self.files)} slices"


@dataclass
class CTSeries:
    """A CT series read into patient-axis order.

    ``hu`` is indexed (x, y, z) along the DICOM patient axes, ascending;
    ``spacing`` the voxel size (cm) and ``origin`` the lower corner of voxel
    (0, 0, 0) in patient coordinates (cm).  The identifiers are kept for the
    RT Dose written from a calculation on this CT.
    """

    hu: NDArray[np.float64]
    spacing: tuple[float, float, float]
    origin: tuple[float, float, float]
    series_uid: str
    frame_of_reference_uid: str
    study_uid: str
    patient_position: str
    sop_instance_uids: list[str] = field(default_factory=list)
    patient: dict[str, str] = field(default_factory=dict)  # patient and study attributes
    description: str = ""

    def phantom(self, calibration: CTCalibration = DEFAULT_CT_CALIBRATION) -> VoxelPhantom:
        """The voxel phantom of the CT (HU to medium and density by ``calibration``)."""
        return from_ct(self.hu, self.spacing, self.origin, calibration)

    @property
    def shape(self) -> tuple[int, int, int]:
        nx, ny, nz = self.hu.shape
        return int(nx), int(ny), int(nz)


def _read_headers(folder: Path) -> list[tuple[Path, Any]]:
    pydicom = _pydicom()
    from pydicom.errors import InvalidDicomError  # noqa: PLC0415

    found = []
    for f in sorted(folder.iterdir()):
        if not f.is_file():
            continue
        try:
            ds = pydicom.dcmread(str(f), stop_before_pixels=True)
        except InvalidDicomError:
            if f.suffix.lower() == ".dcm":
                raise ValueError(
                    f"DICOM file {f} does not begin as a DICOM file does (cut short or damaged?); "
                    "copy it again or remove it from the folder"
                ) from None
            continue  # not a DICOM file (a note, an index): not part of any series
        except Exception as exc:  # noqa: BLE001 - a damaged file is named, not skipped
            raise ValueError(f"DICOM file {f} could not be read: {exc}") from None
        if _is_ct(ds):
            _check_complete(f, ds)
            found.append((f, ds))
        elif "Modality" not in ds and _meta_cut_short(f, ds):
            raise ValueError(
                f"DICOM file {f} ends inside its file meta information, so what it holds cannot be told "
                "(a CT slice cut short?); copy it again or remove it from the folder"
            )
    return found


def _meta_cut_short(f: Path, ds: Any) -> bool:
    """Whether the file ends before the end of its file meta information
    (a file cut short within its first few hundred bytes)."""
    meta = getattr(ds, "file_meta", None)
    length = getattr(meta, "FileMetaInformationGroupLength", None)
    if length is None or "TransferSyntaxUID" not in (meta or {}):
        return True
    return f.stat().st_size < 128 + 4 + 12 + int(length)  # preamble, "DICM", the group length element


def _is_ct(ds: Any) -> bool:
    """A CT image by its Modality or, for a file cut short before the
    Modality, by the SOP class of its file meta information."""
    meta = getattr(ds, "file_meta", None)
    sop = str(getattr(meta, "MediaStorageSOPClassUID", "") or getattr(ds, "SOPClassUID", ""))
    return str(getattr(ds, "Modality", "")) == "CT" or sop == CT_IMAGE_STORAGE


def _check_complete(f: Path, ds: Any) -> None:
    missing = [name for name in ("Modality", *_CT_REQUIRED) if name not in ds]
    if missing:
        series = f" (series {ds.SeriesInstanceUID})" if "SeriesInstanceUID" in ds else ""
        raise ValueError(
            f"CT file {f}{series} lacks {', '.join(missing)}: the file is damaged or cut short "
            "(an interrupted copy?); the series is refused, copy the file again"
        )


def _group(folder: str | Path) -> tuple[Path, dict[str, tuple[SeriesInfo, list[tuple[Path, Any]]]]]:
    path = Path(folder)
    if not path.is_dir():
        raise ValueError(f"{path} is not a folder")
    groups: dict[str, tuple[SeriesInfo, list[tuple[Path, Any]]]] = {}
    for f, ds in _read_headers(path):
        uid = str(getattr(ds, "SeriesInstanceUID", ""))
        if not uid:
            raise ValueError(f"CT file {f} has no SeriesInstanceUID")
        info, items = groups.setdefault(uid, (SeriesInfo(uid, str(getattr(ds, "SeriesDescription", "")), []), []))
        info.files.append(f)
        items.append((f, ds))
    return path, groups


def list_ct_series(folder: str | Path) -> list[SeriesInfo]:
    """The CT series in ``folder`` (files directly in it), by SeriesInstanceUID."""
    return [info for info, _ in _group(folder)[1].values()]


def _choose_series(folder: str | Path, series_uid: str | None) -> tuple[SeriesInfo, list[tuple[Path, Any]]]:
    path, groups = _group(folder)
    if not groups:
        raise ValueError(f"no CT slices found in {path}")
    listing = "\n  ".join(str(info) for info, _ in groups.values())
    if series_uid is not None:
        if series_uid in groups:
            return groups[series_uid]
        raise ValueError(f"{path} holds no CT series {series_uid}; it holds:\n  {listing}")
    if len(groups) > 1:
        raise ValueError(f"{path} holds {len(groups)} CT series; choose one with series_uid=...:\n  {listing}")
    return next(iter(groups.values()))


def _axis_of(cosines: NDArray[np.float64]) -> tuple[int, int] | None:
    """(axis, sign) of a direction that lies along a patient axis, else None."""
    k = int(np.argmax(np.abs(cosines)))
    if abs(abs(cosines[k]) - 1.0) > ORIENTATION_TOLERANCE:
        return None
    if np.any(np.abs(np.delete(cosines, k)) > ORIENTATION_TOLERANCE):
        return None
    return k, 1 if cosines[k] > 0 else -1


def _orientation(f: Path, ds: Any, series: str) -> tuple[int, int]:
    """Signs of the row and column directions of an axial slice."""
    iop = getattr(ds, "ImageOrientationPatient", None)
    if iop is None or len(iop) != 6:
        raise ValueError(f"CT file {f} (series {series}) has no ImageOrientationPatient")
    cos = np.asarray([float(v) for v in iop], dtype=float)
    row, col = _axis_of(cos[:3]), _axis_of(cos[3:])
    if row is None or col is None:
        raise ValueError(
            f"CT file {f} (series {series}) is oblique (ImageOrientationPatient {list(cos)}); "
            "only axial series are read"
        )
    if (row[0], col[0]) != (0, 1):
        planes = {frozenset((0, 2)): "coronal", frozenset((1, 2)): "sagittal", frozenset((0, 1)): "transposed axial"}
        plane = planes.get(frozenset((row[0], col[0])), "degenerate")
        raise ValueError(
            f"CT file {f} (series {series}) is a {plane} image (ImageOrientationPatient {list(cos)}); "
            "only axial series (rows along x, columns along y) are read"
        )
    return row[1], col[1]


def _finite_numbers(f: Path, ds: Any, name: str, count: int, series: str) -> list[float]:
    values: Any = getattr(ds, name, None)
    try:
        numbers = [float(v) for v in values]
    except (TypeError, ValueError):
        numbers = []
    if len(numbers) != count or not np.all(np.isfinite(numbers)):
        raise ValueError(f"CT file {f} (series {series}) has {name} {values!r}, not {count} finite numbers")
    return numbers


def _check_slice(f: Path, ds: Any, series: str) -> None:
    """Size, spacing and the rescale from stored values to HU of one slice."""
    rows, cols = int(ds.Rows), int(ds.Columns)
    if not (1 <= rows <= MAX_CT_PIXELS and 1 <= cols <= MAX_CT_PIXELS):
        raise ValueError(
            f"CT file {f} (series {series}) is {rows} x {cols} pixels, outside the 1 to {MAX_CT_PIXELS} rows and "
            "columns this reader takes (a damaged header?)"
        )
    if min(_finite_numbers(f, ds, "PixelSpacing", 2, series)) <= 0:
        raise ValueError(f"CT file {f} (series {series}) has PixelSpacing {list(ds.PixelSpacing)}, not above 0")
    _finite_numbers(f, ds, "ImagePositionPatient", 3, series)
    # Both are required of a CT image: without the intercept water reads as
    # about +1024 HU (bone), a slope of 0 makes every pixel one value.
    for name, tag in (("RescaleIntercept", "(0028,1052)"), ("RescaleSlope", "(0028,1053)")):
        if name not in ds:
            raise ValueError(
                f"CT file {f} (series {series}) has no {name} {tag}, which a CT image must carry to turn its "
                "stored values into HU; the series is refused rather than read with a guessed value"
            )
    intercept, slope = float(ds.RescaleIntercept), float(ds.RescaleSlope)
    if not (np.isfinite(intercept) and np.isfinite(slope) and slope != 0):
        raise ValueError(
            f"CT file {f} (series {series}) has RescaleSlope {slope:g} and RescaleIntercept {intercept:g}; "
            "they turn stored values into HU, so both must be finite and the slope not 0"
        )


def _check_uniform(items: list[tuple[Path, Any]], series: str) -> tuple[tuple[int, int], tuple[float, float]]:
    f0, ds0 = items[0]
    for f, ds in items:
        _check_slice(f, ds, series)
    size = (int(ds0.Rows), int(ds0.Columns))
    spacing = tuple(float(v) for v in ds0.PixelSpacing)
    orient = _orientation(f0, ds0, series)
    for f, ds in items:
        if int(getattr(ds, "NumberOfFrames", 1) or 1) > 1:
            raise ValueError(f"CT file {f} (series {series}) holds several frames; only single-slice files are read")
        if (int(ds.Rows), int(ds.Columns)) != size:
            raise ValueError(
                f"CT file {f} (series {series}) is {ds.Rows} x {ds.Columns} pixels where {f0.name} is "
                f"{size[0]} x {size[1]}: slices of different sizes"
            )
        if not np.allclose([float(v) for v in ds.PixelSpacing], spacing, rtol=1e-6, atol=1e-6):
            raise ValueError(f"CT file {f} (series {series}) has a pixel spacing different from {f0.name}")
        if _orientation(f, ds, series) != orient:
            raise ValueError(f"CT file {f} (series {series}) has an orientation different from {f0.name}")
    return size, (spacing[0], spacing[1])


def _slice_positions(items: list[tuple[Path, Any]], series: str) -> tuple[list[tuple[Path, Any]], float]:
    """The slices sorted along z, and their spacing (mm); refuses duplicates,
    shifted slices, gaps and uneven spacing."""
    pos = np.array([[float(v) for v in ds.ImagePositionPatient] for _, ds in items])
    order = np.argsort(pos[:, 2], kind="stable")
    items = [items[i] for i in order]
    pos = pos[order]
    shift = np.abs(pos[:, :2] - pos[0, :2]).max(axis=1)
    if np.any(shift > POSITION_TOLERANCE_MM):
        bad = items[int(np.argmax(shift))][0]
        raise ValueError(
            f"CT file {bad} (series {series}) starts at another x, y than {items[0][0].name}: "
            "a tilted or shifted series is not read"
        )
    if len(items) == 1:
        thickness = float(getattr(items[0][1], "SliceThickness", 0) or 0)
        if thickness <= 0:
            raise ValueError(f"CT file {items[0][0]} (series {series}) is a single slice without SliceThickness")
        return items, thickness
    dz = np.diff(pos[:, 2])
    for i in np.flatnonzero(dz <= POSITION_TOLERANCE_MM):
        raise ValueError(
            f"CT files {items[i][0]} and {items[i + 1][0]} (series {series}) lie at the same position "
            f"z = {pos[i, 2]:g} mm"
        )
    # The series' step is its most frequent spacing (the smallest of equally
    # frequent ones), so that the slices off that step are the ones named.
    values, counts = np.unique(np.round(dz, 3), return_counts=True)
    step = float(values[np.argmax(counts)])
    for i in np.flatnonzero(np.abs(dz - step) > SPACING_TOLERANCE * step):
        raise ValueError(
            f"CT series {series}: slices {items[i][0].name} (z = {pos[i, 2]:g} mm) and {items[i + 1][0].name} "
            f"(z = {pos[i + 1, 2]:g} mm) are {dz[i]:g} mm apart where the series steps by {step:g} mm "
            "(a missing slice or uneven spacing); resample the series to even spacing first"
        )
    return items, float(np.mean(dz))


def read_ct_series(folder: str | Path, series_uid: str | None = None) -> CTSeries:
    """Reads one axial CT series from the files directly in ``folder``.

    ``series_uid`` chooses a series when the folder holds several (the error
    for such a folder lists them).  See the module's description for what is
    refused.  Besides, each slice must carry RescaleIntercept and a finite,
    non-zero RescaleSlope (nothing is defaulted), finite ImagePositionPatient
    and PixelSpacing, and at most ``MAX_CT_PIXELS`` rows and columns; a CT
    file cut short (lacking the attributes that place it, ending inside its
    file meta information, a ``.dcm`` file that does not begin as DICOM, or
    pixel data that ends early) is named and the series refused.
    """
    pydicom = _pydicom()
    info, items = _choose_series(folder, series_uid)
    (rows, cols), (row_step, col_step) = _check_uniform(items, info.uid)
    items, dz = _slice_positions(items, info.uid)
    row_sign, col_sign = _orientation(*items[0], info.uid)
    hu = np.empty((cols, rows, len(items)), dtype=np.float64)
    for k, (f, _) in enumerate(items):
        try:
            ds = pydicom.dcmread(str(f))
            pixels = ds.pixel_array
        except Exception as exc:  # noqa: BLE001 - named, whatever went wrong in the pixel data
            raise ValueError(f"CT file {f} (series {info.uid}): pixel data could not be read: {exc}") from None
        slope, intercept = float(ds.RescaleSlope), float(ds.RescaleIntercept)  # checked with the headers
        # pixel_array is (row, column); columns advance along the row direction (x).
        hu[:, :, k] = pixels.T.astype(np.float64) * slope + intercept
    if row_sign < 0:
        hu = hu[::-1, :, :]
    if col_sign < 0:
        hu = hu[:, ::-1, :]
    first = [float(v) for v in items[0][1].ImagePositionPatient]
    # Centre of the first stored pixel, then the lowest centre along each axis.
    x0 = first[0] if row_sign > 0 else first[0] - (cols - 1) * col_step
    y0 = first[1] if col_sign > 0 else first[1] - (rows - 1) * row_step
    z0 = first[2]
    ds0 = items[0][1]
    return CTSeries(
        hu=np.asfortranarray(hu),
        # PixelSpacing is (distance between rows, distance between columns):
        # rows step along y, columns along x.
        spacing=(col_step / 10.0, row_step / 10.0, dz / 10.0),
        origin=((x0 - 0.5 * col_step) / 10.0, (y0 - 0.5 * row_step) / 10.0, (z0 - 0.5 * dz) / 10.0),
        series_uid=info.uid,
        frame_of_reference_uid=str(getattr(ds0, "FrameOfReferenceUID", "")),
        study_uid=str(getattr(ds0, "StudyInstanceUID", "")),
        patient_position=str(getattr(ds0, "PatientPosition", "") or ""),
        sop_instance_uids=[str(getattr(ds, "SOPInstanceUID", "")) for _, ds in items],
        patient={k: str(getattr(ds0, k, "") or "") for k in _COPIED},
        description=info.description,
    )


def phantom_from_dicom(
    folder: str | Path, series_uid: str | None = None, calibration: CTCalibration = DEFAULT_CT_CALIBRATION
) -> tuple[VoxelPhantom, CTSeries]:
    """The phantom of one CT series and the series itself (for beams and RT Dose)."""
    ct = read_ct_series(folder, series_uid)
    return ct.phantom(calibration), ct


# ---------------------------------------------------------------------------
# RT Dose
# ---------------------------------------------------------------------------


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
) -> Path:
    """Writes ``dose`` (Gy, shaped as the phantom) as a DICOM RT Dose file.

    The dose grid is the phantom's (in the CT's patient coordinates); the file
    carries the CT's study, frame of reference and patient, and references
    the CT slices.  Pixels are unsigned 32-bit integers times
    ``DoseGridScaling`` (the largest dose over 2^32 - 1).  ``summation`` is
    the DoseSummationType (PLAN, BEAM, FRACTION, ...).  Dose per history must
    be turned into Gy first (see :mod:`tessul.calibration`).
    """
    _pydicom()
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
    target.parent.mkdir(parents=True, exist_ok=True)
    _save(ds, target)
    return target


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
    pydicom = _pydicom()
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
    for key in _COPIED:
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
    pydicom = _pydicom()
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


def _save(ds: Any, target: Path) -> None:
    major = int(str(_pydicom().__version__).split(".")[0])
    if major >= 3:
        ds.save_as(str(target), enforce_file_format=True, little_endian=True, implicit_vr=False)
    else:  # pragma: no cover - pydicom 2
        ds.is_little_endian, ds.is_implicit_VR = True, False
        ds.save_as(str(target), write_like_original=False)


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
    """Reads an RT Dose file with an axial, unrotated grid (as written by :func:`write_rt_dose`)."""
    pydicom = _pydicom()
    ds = pydicom.dcmread(str(path))
    if str(getattr(ds, "Modality", "")) != "RTDOSE":
        raise ValueError(f"{path} is not an RT Dose file")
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
    return RTDose(
        dose=np.asfortranarray(dose),
        x=np.asarray(x0 + col_step * np.arange(dose.shape[0]), dtype=np.float64),
        y=np.asarray(y0 + row_step * np.arange(dose.shape[1]), dtype=np.float64),
        z=z0 + offsets,
        frame_of_reference_uid=str(ds.FrameOfReferenceUID),
        scaling=scaling,
    )


# ---------------------------------------------------------------------------
# RT Structure Set
# ---------------------------------------------------------------------------


def _centres_mm(ct: CTSeries) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """Voxel centres of the CT's volume along x, y and z in patient coordinates (mm)."""
    out = [
        np.asarray(10.0 * (origin + (np.arange(n) + 0.5) * step), dtype=np.float64)
        for origin, step, n in zip(ct.origin, ct.spacing, ct.shape, strict=True)
    ]
    return out[0], out[1], out[2]


def _crossings(
    points: NDArray[np.float64], xc: NDArray[np.float64], yc: NDArray[np.float64], count: NDArray[Any]
) -> None:
    """Adds the crossings of one closed polygon to ``count`` (nx + 1, ny).

    Even-odd rule by ray casting from each voxel centre towards +x: an edge
    from (x0, y0) to (x1, y1) is crossed by the ray of a centre at height y
    when min(y0, y1) <= y < max(y0, y1) and the crossing lies beyond the centre.
    The counts are kept as differences along x (cumulated by the caller), so
    each edge costs one entry per row it spans.  The half-open rule puts a
    centre on a left or lower edge inside and one on a right or upper edge
    outside, so two contours sharing an edge never both claim a centre.
    """
    x0, y0 = points[:, 0], points[:, 1]
    x1, y1 = np.roll(x0, -1), np.roll(y0, -1)
    lo = np.searchsorted(yc, np.minimum(y0, y1), side="left")
    hi = np.searchsorted(yc, np.maximum(y0, y1), side="left")
    spans = hi - lo
    if not spans.sum():
        return
    edge = np.repeat(np.arange(x0.size), spans)
    row = np.arange(edge.size) - np.repeat(np.cumsum(spans) - spans, spans) + lo[edge]
    y = yc[row]
    x_cross = x0[edge] + (y - y0[edge]) * (x1[edge] - x0[edge]) / (y1[edge] - y0[edge])
    # Centres with x < x_cross see this crossing: columns 0 .. m - 1 of the row.
    m = np.searchsorted(xc, x_cross, side="left")
    np.add.at(count, (np.zeros_like(row), row), 1)
    np.add.at(count, (m, row), -1)


def _rasterise_plane(
    contours: list[NDArray[np.float64]], xc: NDArray[np.float64], yc: NDArray[np.float64]
) -> NDArray[np.bool_]:
    """Voxel centres of one plane inside its contours by the even-odd rule, (nx, ny):
    a contour inside another is a hole, one inside a hole an island again."""
    count = np.zeros((xc.size + 1, yc.size), dtype=np.int64)
    for pts in contours:
        _crossings(pts, xc, yc, count)
    return np.asarray(np.cumsum(count, axis=0)[: xc.size] % 2 == 1)


@dataclass
class _ROI:
    number: str
    name: str
    frame: str
    contours: list[tuple[float, NDArray[np.float64]]] = field(default_factory=list)  # (z mm, x-y points mm)
    other_types: set[str] = field(default_factory=set)
    too_short: list[int] = field(default_factory=list)  # closed contours of fewer than 3 points, left out


def _roi_table(ds: Any, path: Path) -> dict[str, _ROI]:
    """The ROIs of a structure set by ROINumber, each with its frame of reference."""
    frames = [
        str(getattr(item, "FrameOfReferenceUID", "")) for item in getattr(ds, "ReferencedFrameOfReferenceSequence", [])
    ]
    only_frame = frames[0] if len(frames) == 1 else ""
    rois: dict[str, _ROI] = {}
    for k, item in enumerate(getattr(ds, "StructureSetROISequence", [])):
        if "ROINumber" not in item:
            raise ValueError(
                f"RT Structure Set {path}: item {k} of StructureSetROISequence has no ROINumber; "
                "the file is damaged or cut short"
            )
        number = str(item.ROINumber)
        name = str(getattr(item, "ROIName", "") or "").strip() or f"ROI {number}"
        frame = str(getattr(item, "ReferencedFrameOfReferenceUID", "") or "") or only_frame
        rois[number] = _ROI(number, name, frame)
    if not rois:
        raise ValueError(f"RT Structure Set {path} lists no ROI (StructureSetROISequence is empty)")
    return rois


def _read_contours(ds: Any, rois: dict[str, _ROI], wanted: set[str], path: Path, dz: float) -> None:
    """Sorts every closed planar contour of the ROIs numbered in ``wanted`` into
    their planes (z in mm)."""
    for i, item in enumerate(getattr(ds, "ROIContourSequence", [])):
        if "ReferencedROINumber" not in item:
            raise ValueError(
                f"RT Structure Set {path}: item {i} of ROIContourSequence has no ReferencedROINumber, so its "
                "contours belong to no ROI; the file is damaged or cut short"
            )
        number = str(item.ReferencedROINumber)
        if number not in rois:
            raise ValueError(f"RT Structure Set {path} has contours for ROI number {number}, which it does not list")
        if number not in wanted:
            continue
        roi = rois[number]
        for k, contour in enumerate(getattr(item, "ContourSequence", [])):
            kind = str(getattr(contour, "ContourGeometricType", "")).strip().upper()
            if kind != "CLOSED_PLANAR":
                roi.other_types.add(kind or "(no ContourGeometricType)")
                continue
            data = np.asarray([float(v) for v in getattr(contour, "ContourData", [])], dtype=np.float64)
            if data.size == 0 or data.size % 3:
                raise ValueError(
                    f"ROI {roi.name!r} in {path}: contour {k} has {data.size} ContourData values, not x, y, z triples"
                )
            pts = data.reshape(-1, 3)
            if len(pts) < 3:
                roi.too_short.append(k)  # a point or a line encloses no area
                continue
            if not np.all(np.isfinite(pts)):
                raise ValueError(f"ROI {roi.name!r} in {path}: contour {k} holds coordinates that are not finite")
            z_spread = float(pts[:, 2].max() - pts[:, 2].min())
            if z_spread > SPACING_TOLERANCE * dz:
                raise ValueError(
                    f"ROI {roi.name!r} in {path}: contour {k} is not axial (its z spans {z_spread:g} mm); "
                    "only contours in planes of constant z are read"
                )
            roi.contours.append((float(pts[:, 2].mean()), pts[:, :2]))


def _planes(roi: _ROI, tolerance: float) -> dict[float, list[NDArray[np.float64]]]:
    """The ROI's contours by plane: contours whose z differ by ``tolerance`` mm or
    less (along a chain) share a plane, named by their mean z."""
    ordered = sorted(roi.contours, key=lambda c: c[0])
    groups: list[list[tuple[float, NDArray[np.float64]]]] = []
    for z, pts in ordered:
        if groups and z - groups[-1][-1][0] <= tolerance:
            groups[-1].append((z, pts))
        else:
            groups.append([(z, pts)])
    return {float(np.mean([z for z, _ in g])): [pts for _, pts in g] for g in groups}


def _roi_mask(roi: _ROI, ct: CTSeries, path: Path) -> NDArray[np.bool_]:
    """The ROI's voxels: on every CT slice, the contours of the nearest contour
    plane within half a slice spacing (contours of one plane by the even-odd rule)."""
    xc, yc, zc = _centres_mm(ct)
    dz = 10.0 * ct.spacing[2]
    planes = _planes(roi, SPACING_TOLERANCE * dz)
    mask = np.zeros(ct.shape, dtype=bool)
    best: dict[int, float] = {}  # slice -> z of the nearest plane seen so far
    for z in planes:
        k = int(np.argmin(np.abs(zc - z)))
        off = abs(zc[k] - z)
        if off > 0.5 * dz * (1.0 + 1e-6):
            raise ValueError(
                f"ROI {roi.name!r} in {path} has a contour at z = {z:g} mm, more than half a slice spacing "
                f"({0.5 * dz:g} mm) from every slice of CT series {ct.series_uid} "
                f"(slices from z = {zc[0]:g} to {zc[-1]:g} mm)"
            )
        if k not in best or off < abs(zc[k] - best[k]):
            best[k] = z
    for k, z in best.items():
        mask[:, :, k] = _rasterise_plane(planes[z], xc, yc)
    return mask


def _outside_grid(roi: _ROI, ct: CTSeries) -> bool:
    """Whether a contour of the ROI reaches beyond the CT's x-y extent (its voxels' outer edges)."""
    lo = 10.0 * np.asarray(ct.origin[:2])
    hi = lo + 10.0 * np.asarray(ct.spacing[:2]) * np.asarray(ct.shape[:2])
    return any(bool(np.any(pts < lo) or np.any(pts > hi)) for _, pts in roi.contours)


def read_rt_structures(
    path: str | Path, ct: CTSeries, names: Sequence[str] | None = None
) -> dict[str, NDArray[np.bool_]]:
    """The ROIs of an RT Structure Set as boolean (nx, ny, nz) masks on the grid of ``ct``.

    ``ct`` is the CT series the phantom was made from (:func:`read_ct_series`,
    :func:`phantom_from_dicom`); the masks are the structures of
    :mod:`tessul.plan` on that phantom, by ROI name.  ``names`` reads only the
    ROIs of those names (an unknown name is refused with the list of names);
    by default every ROI with closed planar contours is read.

    Rasterising: a voxel belongs to an ROI when its centre lies inside the
    ROI's contours on that voxel's slice.  Contours whose z differ by at most
    1 % of the slice spacing share a plane, and the contours of one plane
    combine by the even-odd rule (a contour inside another is a hole).  A
    plane that is not a slice plane goes to the nearest slice within half a
    slice spacing; when several planes reach one slice, the nearest alone
    counts (contours drawn on a finer CT are not stacked).  A centre lying
    exactly on a contour's left or lower edge counts as inside, on its right
    or upper edge as outside.

    Refused, naming the ROI: an ROI whose frame of reference is not the CT's
    (both UIDs are named), a contour that is not in a plane of constant z, and
    a plane farther than half a slice spacing from every slice.  Refused,
    naming the file: a file that is not an RT Structure Set, and a CT without
    a FrameOfReferenceUID to check the structures against.

    A file cut short (elements that end early, no ROIContourSequence, items
    without their ROINumber or ReferencedROINumber) is refused, naming it.

    Warned, naming the ROIs: closed contours of fewer than 3 points (they
    enclose no area and are left out); ROIs made only of points or open contours
    (markers, lines) and ROIs without contours hold no volume and are left
    out; a mask left empty (contours too small, or off the grid); an ROI
    reaching beyond the CT's field of view (its mask holds the part inside).
    An ROI name used twice gets its ROINumber appended (``"PTV (ROI 7)"``) so
    that neither is lost.
    """
    target = Path(path)
    ds = _read_structure_set(target)
    if not ct.frame_of_reference_uid:
        raise ValueError(
            f"CT series {ct.series_uid} has no FrameOfReferenceUID, so no structure set can be placed on it"
        )
    rois = _roi_table(ds, target)
    if not len(getattr(ds, "ROIContourSequence", [])):
        raise ValueError(
            f"RT Structure Set {target} lists {len(rois)} ROIs but holds no ROIContourSequence items, which "
            "carry their contours: the file is damaged or cut short"
        )
    wanted = _chosen_rois(rois, names, target)
    hint = "; choose the ROIs to read with names=[...]" if names is None and len(rois) > 1 else ""
    for roi in wanted:
        if roi.frame != ct.frame_of_reference_uid:
            raise ValueError(
                f"ROI {roi.name!r} in {target} is drawn in the frame of reference {roi.frame or '(none given)'}, "
                f"not in that of CT series {ct.series_uid} ({ct.frame_of_reference_uid})" + hint
            )
    _read_contours(ds, rois, {r.number for r in wanted}, target, 10.0 * ct.spacing[2])
    masks, notes = _structure_masks(wanted, ct, target)
    for rois_noted, text in notes:
        if rois_noted:
            warnings.warn(f"RT Structure Set {target}: {text}: {', '.join(rois_noted)}", stacklevel=2)
    return masks


def _read_structure_set(target: Path) -> Any:
    """The RT Structure Set in ``target``, every element parsed, so that a file
    cut short is refused here, named."""
    pydicom = _pydicom()
    try:
        ds = pydicom.dcmread(str(target))
        ds.walk(lambda _ds, _elem: None)  # every element parsed now: a file cut short fails here, named
    except Exception as exc:  # noqa: BLE001 - named, whatever went wrong
        raise ValueError(f"RT Structure Set {target} could not be read: {exc}") from None
    if "Modality" not in ds:
        raise ValueError(f"{target} has no Modality: it is not a DICOM object, or is damaged or cut short")
    if str(ds.Modality) != "RTSTRUCT":
        raise ValueError(f"{target} is not an RT Structure Set (Modality {getattr(ds, 'Modality', '')!r})")
    return ds


def _chosen_rois(rois: dict[str, _ROI], names: Sequence[str] | None, target: Path) -> list[_ROI]:
    """The ROIs named in ``names`` (one name alone is taken as a list of one), in
    the file's order; every ROI when ``names`` is None.  An unknown name is
    refused with the names the file has."""
    wanted = list(rois.values())
    if names is None:
        return wanted
    if isinstance(names, str):
        names = [names]
    by_name = {r.name: r for r in rois.values()}
    unknown = [n for n in names if n not in by_name]
    if unknown:
        raise ValueError(
            f"RT Structure Set {target} has no ROI named {', '.join(map(repr, unknown))}; "
            f"it has {', '.join(repr(r.name) for r in rois.values())}"
        )
    return [r for r in wanted if r.name in set(names)]


def _structure_masks(
    wanted: list[_ROI], ct: CTSeries, target: Path
) -> tuple[dict[str, NDArray[np.bool_]], list[tuple[list[str], str]]]:
    """The masks of the ROIs read, by name (a name used twice gets its ROINumber
    appended), and the ROIs to warn about, each list with what befell them."""
    counts: dict[str, int] = {}
    for roi in wanted:
        counts[roi.name] = counts.get(roi.name, 0) + 1
    masks: dict[str, NDArray[np.bool_]] = {}
    left_out, clipped, empty = [], [], []
    short = [f"{roi.name!r} (contours {', '.join(map(str, roi.too_short))})" for roi in wanted if roi.too_short]
    for roi in wanted:
        if not roi.contours:
            left_out.append(f"{roi.name!r} ({', '.join(sorted(roi.other_types)) or 'no contours'})")
            continue
        key = roi.name if counts[roi.name] == 1 else f"{roi.name} (ROI {roi.number})"
        masks[key] = _roi_mask(roi, ct, target)
        if not masks[key].any():
            empty.append(repr(key))
        elif _outside_grid(roi, ct):
            clipped.append(repr(key))
    notes = [
        (short, "closed contours of fewer than 3 points enclose no area and were left out"),
        (left_out, "ROIs without closed planar contours hold no volume and were left out"),
        (empty, "ROIs whose contours enclose no voxel centre of the CT (their masks are empty)"),
        (clipped, "ROIs reaching beyond the CT's field of view (their masks hold the part inside)"),
    ]
    return masks, notes


__all__: Sequence[str] = [
    "CTSeries",
    "RTDose",
    "SeriesInfo",
    "list_ct_series",
    "phantom_from_dicom",
    "read_ct_series",
    "read_rt_dose",
    "read_rt_structures",
    "write_rt_dose",
]
from .rtplan import read_rt_plan  # noqa: E402, F401 - the RT Plan reader lives in its own module
