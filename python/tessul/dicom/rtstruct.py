"""Reading an RT Structure Set as masks on a CT's grid.

Structures (:func:`read_rt_structures`) come from an RT Structure Set drawn
on the CT: each ROI's closed planar contours become a boolean (nx, ny, nz)
mask on the CT's grid, the structure type of :mod:`tessul.plan`; an ROI drawn
in another frame of reference is refused.
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._io import RT_STRUCTURE_SET_STORAGE, SPACING_TOLERANCE, first_line, read_dataset, sop_class
from .ct import CTSeries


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
        _require(item, "ROINumber", f"RT Structure Set {path}: item {k} of StructureSetROISequence", "")
        number = str(item.ROINumber)
        name = str(getattr(item, "ROIName", "") or "").strip() or f"ROI {number}"
        frame = str(getattr(item, "ReferencedFrameOfReferenceUID", "") or "") or only_frame
        rois[number] = _ROI(number, name, frame)
    if not rois:
        raise ValueError(f"RT Structure Set {path} lists no ROI (StructureSetROISequence is empty)")
    return rois


def _require(item: Any, keyword: str, where: str, consequence: str) -> None:
    """Refuses an item that lacks ``keyword``: a damaged or truncated structure set."""
    if keyword not in item:
        raise ValueError(f"{where} has no {keyword}{consequence}; the file is damaged or cut short")


def _read_contours(ds: Any, rois: dict[str, _ROI], wanted: set[str], path: Path, dz: float) -> None:
    """Sorts every closed planar contour of the ROIs numbered in ``wanted`` into
    their planes (z in mm)."""
    for i, item in enumerate(getattr(ds, "ROIContourSequence", [])):
        where = f"RT Structure Set {path}: item {i} of ROIContourSequence"
        _require(item, "ReferencedROINumber", where, ", so its contours belong to no ROI")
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
    try:
        ds = read_dataset(target)
        ds.walk(lambda _ds, _elem: None)  # every element parsed now: a file cut short fails here, named
    except Exception as exc:  # noqa: BLE001 - named, whatever went wrong
        raise ValueError(f"RT Structure Set {target} could not be read: {first_line(exc)}") from None
    if "Modality" not in ds:
        raise ValueError(f"{target} has no Modality: it is not a DICOM object, or is damaged or cut short")
    if str(ds.Modality) != "RTSTRUCT":
        raise ValueError(f"{target} is not an RT Structure Set (Modality {getattr(ds, 'Modality', '')!r})")
    if sop_class(ds) not in ("", RT_STRUCTURE_SET_STORAGE):
        raise ValueError(f"{target} is not an RT Structure Set (SOP class {sop_class(ds)})")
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


__all__: Sequence[str] = ["read_rt_structures"]
