"""Reading a CT series as a phantom.

:func:`read_ct_series` takes exactly one CT series: a folder that holds
several is refused with a list of them (SeriesInstanceUID, description,
number of slices) unless ``series_uid`` chooses one.  Nothing is guessed or
squeezed: the slices must be axial (rows along the patient's x axis, columns
along y, either sense, which covers head-first and feet-first, supine and
prone), share one size, pixel spacing and orientation, lie at distinct
positions on one straight line, and be evenly spaced; a missing slice is
refused, not resampled.  Every refusal names the file or the series.  Slices
may be DICOM files or bare data sets as treatment systems export them.

Frame: the volume and the phantom made from it are indexed along the
patient axes of DICOM (x towards the patient's left, y towards the
posterior, z towards the head), each in ascending order, and their
coordinates are the DICOM patient coordinates in cm (mm / 10).  A point of the
patient at (x, y, z) mm therefore lies at (x, y, z) / 10 in the phantom, and
:mod:`tessul.iec` places beams in the same frame.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..phantom import DEFAULT_CT_CALIBRATION, CTCalibration, VoxelPhantom, from_ct
from ._io import (
    CT_IMAGE_STORAGE,
    ORIENTATION_TOLERANCE,
    PATIENT_ATTRIBUTES,
    POSITION_TOLERANCE_MM,
    SPACING_TOLERANCE,
    first_line,
    read_dataset,
    sop_class,
)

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
    from pydicom.errors import InvalidDicomError  # noqa: PLC0415

    found = []
    for f in sorted(folder.iterdir()):
        if not f.is_file():
            continue
        try:
            ds = read_dataset(f, stop_before_pixels=True)
        except InvalidDicomError:
            if f.suffix.lower() == ".dcm":
                raise ValueError(
                    f"DICOM file {f} does not begin as a DICOM file does (cut short or damaged?); "
                    "copy it again or remove it from the folder"
                ) from None
            continue  # not a DICOM file (a note, an index): not part of any series
        except Exception as exc:  # noqa: BLE001 - a damaged file is named, not skipped
            raise ValueError(f"DICOM file {f} could not be read: {first_line(exc)}") from None
        if _is_ct(ds):
            _check_complete(f, ds)
            found.append((f, ds))
        elif "Modality" not in ds and ds.preamble is not None and _meta_cut_short(f, ds):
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
    return str(getattr(ds, "Modality", "")) == "CT" or sop_class(ds) == CT_IMAGE_STORAGE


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
        raise ValueError(
            f"{path} holds {len(groups)} CT series; choose one with series_uid=... "
            f"(tessul recalc: --series UID):\n  {listing}"
        )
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
    info, items = _choose_series(folder, series_uid)
    (rows, cols), (row_step, col_step) = _check_uniform(items, info.uid)
    items, dz = _slice_positions(items, info.uid)
    row_sign, col_sign = _orientation(*items[0], info.uid)
    hu = np.empty((cols, rows, len(items)), dtype=np.float64)
    for k, (f, _) in enumerate(items):
        try:
            ds = read_dataset(f)
            pixels = ds.pixel_array
        except Exception as exc:  # noqa: BLE001 - named, whatever went wrong in the pixel data
            raise ValueError(
                f"CT file {f} (series {info.uid}): pixel data could not be read: {first_line(exc)}"
            ) from None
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
        patient={k: str(getattr(ds0, k, "") or "") for k in PATIENT_ATTRIBUTES},
        description=info.description,
    )


def phantom_from_dicom(
    folder: str | Path, series_uid: str | None = None, calibration: CTCalibration = DEFAULT_CT_CALIBRATION
) -> tuple[VoxelPhantom, CTSeries]:
    """The phantom of one CT series and the series itself (for beams and RT Dose)."""
    ct = read_ct_series(folder, series_uid)
    return ct.phantom(calibration), ct


__all__: Sequence[str] = [
    "CT_IMAGE_STORAGE",
    "MAX_CT_PIXELS",
    "CTSeries",
    "SeriesInfo",
    "list_ct_series",
    "phantom_from_dicom",
    "read_ct_series",
]
