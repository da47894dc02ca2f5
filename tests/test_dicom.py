"""DICOM CT import, RT Dose export and the IEC 61217 beam geometry on a CT.

The CT series are synthetic and small (pydicom writes them into a scratch
folder): the value stored in each pixel is a known function of the pixel's
patient position, so that any mistake in ordering, flipping or transposing
the slices shows as a wrong value at a known place.
"""

import dataclasses
import warnings

import numpy as np
import pytest

pydicom = pytest.importorskip("pydicom")

from pydicom.dataset import FileDataset, FileMetaDataset  # noqa: E402
from pydicom.uid import ExplicitVRLittleEndian, generate_uid  # noqa: E402

from tessul.dicom import (  # noqa: E402
    CT_IMAGE_STORAGE,
    list_ct_series,
    phantom_from_dicom,
    read_ct_series,
    read_rt_dose,
    write_rt_dose,
)

pytestmark = pytest.mark.fast

AXIAL = {
    "HFS": (1, 0, 0, 0, 1, 0),
    "FFS": (-1, 0, 0, 0, 1, 0),
    "HFP": (-1, 0, 0, 0, -1, 0),
    "FFP": (1, 0, 0, 0, -1, 0),
}


def hu_at(x, y, z):
    """The HU value the synthetic series stores at patient position (x, y, z) mm."""
    return np.rint(2.0 * x - 7.0 * y + 11.0 * z)


def write_slice(
    path,
    z,
    *,
    series_uid,
    study_uid="1.2.3.4",
    frame_uid="1.2.3.5",
    rows=6,
    cols=8,
    spacing=(2.0, 1.5),
    iop=AXIAL["HFS"],
    corner=(-6.0, -4.0),
    position="HFS",
    description="test CT",
    values=None,
):
    """One CT slice; ``corner`` is (x, y) of the first stored pixel, ``spacing``
    is PixelSpacing (between rows, between columns) in mm."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = pydicom.uid.UID(CT_IMAGE_STORAGE)
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(str(path), {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = CT_IMAGE_STORAGE
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "CT"
    ds.PatientName = "Phantom^Test"
    ds.PatientID = "T1"
    ds.StudyInstanceUID = study_uid
    ds.SeriesInstanceUID = series_uid
    ds.FrameOfReferenceUID = frame_uid
    ds.SeriesDescription = description
    ds.PatientPosition = position
    ds.ImagePositionPatient = [corner[0], corner[1], z]
    ds.ImageOrientationPatient = list(iop)
    ds.PixelSpacing = list(spacing)
    ds.SliceThickness = 3.0
    ds.Rows, ds.Columns = rows, cols
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = 16, 16, 15
    ds.PixelRepresentation = 1
    ds.RescaleSlope, ds.RescaleIntercept = 1, -1024
    if values is None:
        r, c = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
        pos = (
            np.array([corner[0], corner[1], z])[:, None, None]
            + np.array(iop[:3], dtype=float)[:, None, None] * c * spacing[1]
            + np.array(iop[3:], dtype=float)[:, None, None] * r * spacing[0]
        )
        values = hu_at(*pos)
    ds.PixelData = (np.asarray(values) + 1024).astype(np.int16).tobytes()
    ds.save_as(str(path), enforce_file_format=True, little_endian=True, implicit_vr=False)
    return path


def write_series(folder, zs, uid="1.2.3.100", name="ct", **kwargs):
    folder.mkdir(exist_ok=True)
    return [write_slice(folder / f"{name}{i:03d}.dcm", z, series_uid=uid, **kwargs) for i, z in enumerate(zs)]


@pytest.mark.parametrize("position", sorted(AXIAL))
def test_axial_orientations_land_on_the_patient_axes(tmp_path, position):
    """Every supine/prone, head/feet-first orientation gives a volume indexed
    along +x, +y, +z with the value of each voxel found at its centre."""
    iop = AXIAL[position]
    # Slices written in scrambled order; the first pixel sits at the corner
    # the orientation starts from, so the volume always spans the same box.
    rows, cols, spacing = 6, 8, (2.0, 1.5)
    x_first = -6.0 if iop[0] > 0 else -6.0 + (cols - 1) * spacing[1]
    y_first = -4.0 if iop[4] > 0 else -4.0 + (rows - 1) * spacing[0]
    zs = [12.0, 0.0, 9.0, 3.0, 6.0]
    write_series(tmp_path, zs, iop=iop, corner=(x_first, y_first), position=position)
    (tmp_path / "notes.txt").write_text("not a DICOM file")
    ct = read_ct_series(tmp_path)
    assert ct.shape == (cols, rows, len(zs)) and ct.patient_position == position
    assert ct.spacing == pytest.approx((0.15, 0.2, 0.3))
    assert ct.origin == pytest.approx((-0.675, -0.5, -0.15))
    phantom = ct.phantom()
    cx, cy, cz = (10 * c for c in phantom.centers)
    X, Y, Z = np.meshgrid(cx, cy, cz, indexing="ij")
    np.testing.assert_array_equal(ct.hu, hu_at(X, Y, Z))
    assert phantom.x_bounds[0] == pytest.approx(-0.675) and phantom.z_bounds[-1] == pytest.approx(1.35)


def test_two_series_are_listed_and_one_is_chosen(tmp_path):
    write_series(tmp_path, [0.0, 3.0, 6.0], uid="1.2.3.100", name="a", description="planning CT")
    write_series(tmp_path, [0.0, 2.0], uid="1.2.3.200", name="b", description="scout")
    assert sorted(len(s.files) for s in list_ct_series(tmp_path)) == [2, 3]
    with pytest.raises(ValueError, match="holds 2 CT series") as err:
        read_ct_series(tmp_path)
    text = str(err.value)
    assert "1.2.3.100" in text and "1.2.3.200" in text and "'planning CT'" in text and "3 slices" in text
    assert read_ct_series(tmp_path, series_uid="1.2.3.200").shape[2] == 2
    phantom, ct = phantom_from_dicom(tmp_path, series_uid="1.2.3.100")
    assert phantom.shape == (8, 6, 3) and ct.series_uid == "1.2.3.100"
    with pytest.raises(ValueError, match="no CT series 9.9"):
        read_ct_series(tmp_path, series_uid="9.9")


def _gap(folder):
    write_series(folder, [0.0, 3.0, 9.0, 12.0])


def _uneven(folder):
    write_series(folder, [0.0, 3.0, 6.0, 8.0])


def _duplicate(folder):
    write_series(folder, [0.0, 3.0, 3.0, 6.0])


def _sizes(folder):
    write_series(folder, [0.0, 3.0])
    write_slice(folder / "odd.dcm", 6.0, series_uid="1.2.3.100", rows=4)


def _spacing(folder):
    write_series(folder, [0.0, 3.0])
    write_slice(folder / "odd.dcm", 6.0, series_uid="1.2.3.100", spacing=(1.0, 1.0))


def _shifted(folder):
    write_series(folder, [0.0, 3.0])
    write_slice(folder / "odd.dcm", 6.0, series_uid="1.2.3.100", corner=(-5.0, -4.0))


def _sagittal(folder):
    write_series(folder, [0.0, 3.0], iop=(0, 1, 0, 0, 0, -1))


def _coronal(folder):
    write_series(folder, [0.0, 3.0], iop=(1, 0, 0, 0, 0, -1))


def _transposed(folder):
    write_series(folder, [0.0, 3.0], iop=(0, 1, 0, 1, 0, 0))


def _oblique(folder):
    c, s = np.cos(np.deg2rad(20)), np.sin(np.deg2rad(20))
    write_series(folder, [0.0, 3.0], iop=(c, s, 0, -s, c, 0))


def _mixed_orientation(folder):
    write_series(folder, [0.0, 3.0])
    write_slice(folder / "odd.dcm", 6.0, series_uid="1.2.3.100", iop=AXIAL["HFP"])


def _empty(folder):
    folder.mkdir(exist_ok=True)
    (folder / "readme.txt").write_text("nothing here")


def _edited(folder, **changes):
    """A series whose slice at z = 6 mm (odd.dcm) has attributes changed, or removed (None)."""
    write_series(folder, [0.0, 3.0])
    path = write_slice(folder / "odd.dcm", 6.0, series_uid="1.2.3.100")
    ds = pydicom.dcmread(str(path))
    for name, value in changes.items():
        if value is None:
            delattr(ds, name)
        else:
            setattr(ds, name, value)
    ds.save_as(str(path))


def _cut(folder, keep, first=False):
    """A series whose last (or first) slice holds only its first ``keep`` bytes."""
    files = write_series(folder, [0.0, 3.0, 6.0])
    f = files[0] if first else files[-1]
    f.write_bytes(f.read_bytes()[:keep])


@pytest.mark.parametrize(
    "make, message, names",
    [
        (_gap, r"3 mm.*missing slice", ["ct001.dcm", "ct002.dcm"]),
        (_uneven, r"2 mm apart where the series steps by", ["ct002.dcm", "ct003.dcm"]),
        (_duplicate, r"same position z = 3 mm", ["ct001.dcm", "ct002.dcm"]),
        (_sizes, r"4 x 8 pixels .* different sizes", ["odd.dcm"]),
        (_spacing, r"pixel spacing different", ["odd.dcm"]),
        (_shifted, r"another x, y", ["odd.dcm"]),
        (_sagittal, r"sagittal image", ["ct000.dcm"]),
        (_coronal, r"coronal image", ["ct000.dcm"]),
        (_transposed, r"transposed axial image", ["ct000.dcm"]),
        (_oblique, r"oblique", ["ct000.dcm"]),
        (_mixed_orientation, r"orientation different", ["odd.dcm"]),
        (_empty, r"no CT slices", []),
        # without the intercept water read as +1024 HU; a slope of 0 made everything one value
        (lambda d: _edited(d, RescaleIntercept=None), r"has no RescaleIntercept \(0028,1052\)", ["odd.dcm"]),
        (lambda d: _edited(d, RescaleSlope=None), r"has no RescaleSlope \(0028,1053\)", ["odd.dcm"]),
        (lambda d: _edited(d, RescaleSlope=0), r"RescaleSlope 0 and RescaleIntercept -1024; .* not 0", ["odd.dcm"]),
        # a NaN position was reported as a missing slice
        (
            lambda d: _edited(d, ImagePositionPatient=[-6.0, -4.0, "NaN"]),
            r"ImagePositionPatient .* finite",
            ["odd.dcm"],
        ),
        (lambda d: _edited(d, Rows=65535, Columns=65535), r"65535 x 65535 pixels, outside the 1 to 4096", ["odd.dcm"]),
        # cut short: the last slice was passed over, the first ended in AttributeError 'Rows'
        (lambda d: _cut(d, 600, first=True), r"lacks Rows, Columns, PixelSpacing: .*cut short", ["ct000.dcm"]),
        (lambda d: _cut(d, 800), r"pixel data could not be read", ["ct002.dcm"]),
    ],
    ids=lambda v: v.__name__ if callable(v) and v.__name__ != "<lambda>" else None,
)
def test_series_that_would_be_distorted_are_refused_by_name(tmp_path, make, message, names):
    folder = tmp_path / "ct"
    make(folder)
    with pytest.raises(ValueError, match=message) as err:
        read_ct_series(folder)
    for name in names:
        assert name in str(err.value)
    assert "1.2.3.100" in str(err.value) or not names


@pytest.mark.parametrize(
    "keep, message",
    [
        (100, r"ct002\.dcm does not begin as a DICOM file does"),
        (160, r"ct002\.dcm ends inside its file meta information"),
        (200, r"ct002\.dcm lacks Modality, SeriesInstanceUID, Rows, .*cut short"),
    ],
)
def test_a_slice_cut_before_its_series_is_known_is_named(tmp_path, keep, message):
    """Such a slice was passed over (a series one slice short, without a word)."""
    _cut(tmp_path, keep)
    with pytest.raises(ValueError, match=message):
        read_ct_series(tmp_path)


def test_the_old_entry_point_reads_through_the_checks(tmp_path):
    from tessul.phantom import from_dicom

    write_series(tmp_path, [0.0, 3.0, 6.0], iop=AXIAL["HFP"], corner=(4.5, 6.0), position="HFP")
    p = from_dicom(tmp_path)
    assert p.shape == (8, 6, 3) and p.x_bounds[0] == pytest.approx(-0.675)
    _duplicate(tmp_path / "dup")
    with pytest.raises(ValueError, match="same position"):
        from_dicom(tmp_path / "dup")


def test_rt_dose_round_trip_keeps_grid_scaling_and_references(tmp_path):
    write_series(tmp_path / "ct", [0.0, 3.0, 6.0, 9.0])
    phantom, ct = phantom_from_dicom(tmp_path / "ct")
    rng = np.random.default_rng(5)
    dose = rng.uniform(0.0, 2.5, phantom.shape)
    dose[0, 0, 0] = 0.0
    path = write_rt_dose(tmp_path / "out" / "dose.dcm", dose, phantom, ct)
    back = read_rt_dose(path)
    assert back.dose.shape == phantom.shape
    np.testing.assert_allclose(back.dose, dose, rtol=0, atol=2.5 * 2**-31)
    assert back.scaling == pytest.approx(dose.max() / 2**32, rel=1e-6)
    for mm, cm in zip((back.x, back.y, back.z), phantom.centers, strict=True):
        np.testing.assert_allclose(mm, 10 * cm, atol=1e-4)
    ds = pydicom.dcmread(str(path))
    assert ds.Modality == "RTDOSE" and ds.DoseUnits == "GY" and ds.BitsAllocated == 32
    assert ds.FrameOfReferenceUID == "1.2.3.5" and ds.StudyInstanceUID == "1.2.3.4" and ds.PatientID == "T1"
    assert [r.ReferencedSOPInstanceUID for r in ds.ReferencedImageSequence] == ct.sop_instance_uids
    assert ds.SeriesInstanceUID != ct.series_uid
    with pytest.raises(ValueError, match="shape"):
        write_rt_dose(tmp_path / "bad.dcm", dose[:, :, :2], phantom, ct)
    with pytest.raises(ValueError, match="not negative"):
        write_rt_dose(tmp_path / "bad.dcm", -dose, phantom, ct)


def test_rt_dose_of_zero_dose_reads_back_as_zero(tmp_path):
    write_series(tmp_path / "ct", [0.0, 3.0])
    phantom, ct = phantom_from_dicom(tmp_path / "ct")
    back = read_rt_dose(write_rt_dose(tmp_path / "zero.dcm", np.zeros(phantom.shape), phantom, ct))
    assert np.all(back.dose == 0)


# ---------------------------------------------------------------------------
# RT Structure Set
# ---------------------------------------------------------------------------

from tessul import plan  # noqa: E402
from tessul.dicom import read_rt_structures  # noqa: E402

RT_STRUCT_STORAGE = "1.2.840.10008.5.1.4.1.1.481.3"
CT_FRAME = "1.2.3.5"  # the synthetic CT's FrameOfReferenceUID


def square(x0, x1, y0, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def circle(cx, cy, r, n=360):
    t = np.linspace(0.0, 2 * np.pi, n, endpoint=False)
    return list(zip(cx + r * np.cos(t), cy + r * np.sin(t), strict=True))


def write_rtstruct(path, rois, frame_uid=CT_FRAME):
    """An RT Structure Set. ``rois``: (name, frame or None for the file's, contours),
    a contour being (z mm, [(x, y), ...] mm) or (z, points, ContourGeometricType)."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = pydicom.uid.UID(RT_STRUCT_STORAGE)
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(str(path), {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID, ds.SOPInstanceUID, ds.Modality = RT_STRUCT_STORAGE, meta.MediaStorageSOPInstanceUID, "RTSTRUCT"
    ds.PatientID, ds.StudyInstanceUID, ds.SeriesInstanceUID = "T1", "1.2.3.4", generate_uid()
    ds.StructureSetLabel = "test"
    ref = pydicom.Dataset()
    ref.FrameOfReferenceUID = frame_uid
    ds.ReferencedFrameOfReferenceSequence = [ref]
    roi_items, contour_items = [], []
    for number, (name, frame, contours) in enumerate(rois, start=1):
        roi = pydicom.Dataset()
        roi.ROINumber, roi.ROIName, roi.ROIGenerationAlgorithm = number, name, "MANUAL"
        if frame is not None:
            roi.ReferencedFrameOfReferenceUID = frame
        roi_items.append(roi)
        item = pydicom.Dataset()
        item.ReferencedROINumber = number
        seq = []
        for z, points, *kind in contours:
            c = pydicom.Dataset()
            c.ContourGeometricType = kind[0] if kind else "CLOSED_PLANAR"
            c.NumberOfContourPoints = len(points)
            c.ContourData = [f"{v:.6f}" for x, y in points for v in (x, y, z)]
            seq.append(c)
        if seq:
            item.ContourSequence = seq
        contour_items.append(item)
    ds.StructureSetROISequence = roi_items
    ds.ROIContourSequence = contour_items
    ds.save_as(str(path), enforce_file_format=True, little_endian=True, implicit_vr=False)
    return path


@pytest.fixture(params=["HFS", "FFP"])
def small_ct(tmp_path, request):
    """5 slices at z = 0, 3, ..., 12 mm of 40 x 40 pixels of 2 mm: voxel centres
    at the odd mm from -39 to 39 in x and y, stored in the orientation of the
    patient position (the masks are in patient axes whatever the storage)."""
    iop = AXIAL[request.param]
    first = (-39.0 if iop[0] > 0 else 39.0, -39.0 if iop[4] > 0 else 39.0)
    write_series(
        tmp_path / "ct",
        [0.0, 3.0, 6.0, 9.0, 12.0],
        rows=40,
        cols=40,
        spacing=(2.0, 2.0),
        iop=iop,
        corner=first,
        position=request.param,
        values=np.zeros((40, 40)),
    )
    return phantom_from_dicom(tmp_path / "ct")


def test_structures_become_masks_of_the_hand_counted_voxels(tmp_path, small_ct):
    phantom, ct = small_ct
    cx, cy, r = 0.5, -0.3, 15.0
    rois = [
        # 20 x 8 mm on 2 mm pixels: 10 x 4 centres per slice, on the slices at z = 0 and 3 mm.
        ("rectangle", None, [(0.0, square(-10, 10, -4, 4)), (3.0, square(-10, 10, -4, 4))]),
        # Drawn 1.2 mm above the slice at z = 6 mm: lands on that slice.
        ("circle", None, [(7.2, circle(cx, cy, r))]),
        # A 40 mm square with a 16 mm hole holding an 8 mm island, listed hole first:
        # 400 - 64 + 16 centres. Their z differ by less than 1 % of the slice spacing: one plane.
        (
            "ring",
            None,
            [(8.995, square(-8, 8, -8, 8)), (9.004, square(-20, 20, -20, 20)), (9.0, square(-4, 4, -4, 4))],
        ),
        # Drawn on a finer CT: planes at 3.4 and 2.0 mm both lie within 1.5 mm of the
        # slice at 3 mm; the nearer (a 12 mm square, 36 centres) alone counts.
        ("fine", None, [(3.4, square(-6, 6, -6, 6)), (2.0, square(-10, 10, -10, 10))]),
    ]
    masks = read_rt_structures(write_rtstruct(tmp_path / "rs.dcm", rois), ct)
    assert list(masks) == ["rectangle", "circle", "ring", "fine"]
    for m in masks.values():
        assert m.shape == phantom.shape and m.dtype == bool
    # The rectangle sits where the phantom's own box of centres says (x before y, +y posterior).
    np.testing.assert_array_equal(masks["rectangle"], plan.box_mask(phantom, (-1.0, -0.4, -0.15), (1.0, 0.4, 0.45)))
    assert masks["rectangle"].sum() == 2 * 40
    # Circle: every centre closer than r to the middle, and the count matches the area.
    centres = np.arange(-39.0, 40.0, 2.0)
    dist = np.hypot(centres[:, None] - cx, centres[None, :] - cy)
    assert np.abs(dist - r).min() > 1e-3  # no centre on the outline: the reference is exact
    np.testing.assert_array_equal(masks["circle"][:, :, 2], dist < r)
    assert masks["circle"].sum() == int((dist < r).sum())
    assert masks["circle"].sum() * 4.0 == pytest.approx(np.pi * r * r, rel=0.02)
    assert masks["circle"][:, :, [0, 1, 3, 4]].sum() == 0
    assert masks["ring"][:, :, 3].sum() == 400 - 64 + 16 and masks["ring"].sum() == 352
    assert masks["fine"][:, :, 1].sum() == 36 and masks["fine"].sum() == 36
    # Usable by the planning helpers as they are.
    vol = plan.voxel_volumes(phantom)[masks["ring"]].sum()
    assert vol == pytest.approx(352 * 0.2 * 0.2 * 0.3)
    assert plan.centroid(phantom, masks["rectangle"]) == pytest.approx([0.0, 0.0, 0.15])


def test_structures_of_another_frame_or_off_the_slices_are_refused(tmp_path, small_ct):
    _, ct = small_ct
    body = ("body", None, [(6.0, square(-30, 30, -30, 30))])
    other = ("registered MR", "9.8.7", [(6.0, square(-5, 5, -5, 5))])
    path = write_rtstruct(tmp_path / "mixed.dcm", [body, other])
    with pytest.raises(ValueError, match="registered MR") as err:
        read_rt_structures(path, ct)
    assert "9.8.7" in str(err.value) and CT_FRAME in str(err.value) and "names=" in str(err.value)
    # The structures of the CT's frame can still be read by name.
    assert list(read_rt_structures(path, ct, names=["body"])) == ["body"]
    with pytest.raises(ValueError, match="no ROI named 'bladder'.*'body', 'registered MR'"):
        read_rt_structures(path, ct, names=["bladder"])
    # A whole file in another frame: the file-level reference is the ROI's.
    with pytest.raises(ValueError, match="frame of reference 9.8.7"):
        read_rt_structures(write_rtstruct(tmp_path / "mr.dcm", [body], frame_uid="9.8.7"), ct)
    # Slices at 0 .. 12 mm: a contour at 13.6 mm is 1.6 mm beyond the last (half spacing 1.5 mm).
    beyond = ("spinal cord", None, [(12.0, square(-2, 2, -2, 2)), (13.6, square(-2, 2, -2, 2))])
    with pytest.raises(ValueError, match=r"'spinal cord'.*z = 13.6 mm.*half a slice spacing"):
        read_rt_structures(write_rtstruct(tmp_path / "beyond.dcm", [beyond]), ct)
    tilted = ("tilted", None, [(6.0, [(0, 0), (10, 0), (10, 10)])])
    path = write_rtstruct(tmp_path / "tilted.dcm", [tilted])
    ds = pydicom.dcmread(str(path))
    ds.ROIContourSequence[0].ContourSequence[0].ContourData[5] = "8.0"  # second point at z = 8
    ds.save_as(str(path))
    with pytest.raises(ValueError, match="'tilted'.*not axial"):
        read_rt_structures(path, ct)
    with pytest.raises(ValueError, match="not an RT Structure Set"):
        read_rt_structures(sorted((tmp_path / "ct").iterdir())[0], ct)
    with pytest.raises(ValueError, match="has no FrameOfReferenceUID"):
        read_rt_structures(tmp_path / "mixed.dcm", dataclasses.replace(ct, frame_of_reference_uid=""))


def test_structures_without_volume_or_beyond_the_ct_are_named_in_warnings(tmp_path, small_ct):
    _, ct = small_ct
    rois = [
        ("marker", None, [(6.0, [(1.0, 1.0)], "POINT")]),
        ("placeholder", None, []),
        ("PTV", None, [(6.0, square(-4, 4, -4, 4))]),
        ("PTV", None, [(9.0, square(-2, 2, -2, 2))]),
        ("seed", None, [(6.0, square(0.2, 0.8, 0.2, 0.8))]),  # between the centres at odd mm
        ("couch", None, [(12.0, square(-50, 50, 30, 60))]),  # the CT's pixels end at y = 40 mm
    ]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        masks = read_rt_structures(write_rtstruct(tmp_path / "rs.dcm", rois), ct)
    said = " | ".join(str(w.message) for w in caught)
    assert "left out: 'marker' (POINT), 'placeholder' (no contours)" in said
    assert "no voxel centre of the CT (their masks are empty): 'seed'" in said
    assert "beyond the CT's field of view (their masks hold the part inside): 'couch'" in said
    # Two ROIs of one name are both kept, told apart by their ROINumber; the couch keeps
    # its part inside the CT (all 40 columns, rows at y = 31 .. 39 mm).
    counts = {k: int(v.sum()) for k, v in masks.items()}
    assert counts == {"PTV (ROI 3)": 16, "PTV (ROI 4)": 4, "seed": 0, "couch": 40 * 5}


@pytest.mark.parametrize("fraction", [0.35, 0.5, 0.7, 0.9, 0.99])
def test_a_structure_set_cut_short_is_named(tmp_path, small_ct, fraction):
    """A cut file once read as "contours for ROI number , which it does not list", or as ROIs without contours."""
    _, ct = small_ct
    rois = [
        ("a", None, [(0.0, square(-10, 10, -4, 4)), (3.0, square(-10, 10, -4, 4))]),
        ("b", None, [(6.0, circle(0, 0, 5, 30))]),
    ]
    path = write_rtstruct(tmp_path / "rs.dcm", rois)
    data = path.read_bytes()
    path.write_bytes(data[: int(fraction * len(data))])
    with pytest.raises(ValueError, match=r"damaged or cut short|could not be read") as err:
        read_rt_structures(path, ct)
    assert str(path) in str(err.value) and "ROI number ," not in str(err.value)


def test_a_contour_of_fewer_than_three_points_is_left_out_with_a_warning(tmp_path, small_ct):
    """Two points once made a one-voxel mask."""
    _, ct = small_ct
    rois = [
        ("line", None, [(6.0, [(0.0, 0.0), (10.0, 0.0)])]),
        ("box", None, [(6.0, square(-4, 4, -4, 4)), (9.0, [(1.0, 1.0)])]),
    ]
    with pytest.warns(UserWarning) as caught:
        masks = read_rt_structures(write_rtstruct(tmp_path / "rs.dcm", rois), ct)
    said = " | ".join(str(w.message) for w in caught)
    short = "closed contours of fewer than 3 points enclose no area and were left out"
    assert f"{short}: 'line' (contours 0), 'box' (contours 1)" in said
    assert "without closed planar contours hold no volume and were left out: 'line'" in said
    assert list(masks) == ["box"] and masks["box"].sum() == 16


# ---------------------------------------------------------------------------
# IEC 61217 beam geometry
# ---------------------------------------------------------------------------

from tessul.iec import beam_geometry, iec_field  # noqa: E402

ANTERIOR, POSTERIOR, LEFT, RIGHT, HEAD, FEET = (0, -1, 0), (0, 1, 0), (1, 0, 0), (-1, 0, 0), (0, 0, 1), (0, 0, -1)


@pytest.mark.parametrize(
    "position, gantry, couch, source_side",
    [
        ("HFS", 0, 0, ANTERIOR),
        ("HFS", 90, 0, LEFT),
        ("HFS", 270, 0, RIGHT),
        ("HFS", 180, 0, POSTERIOR),
        ("FFS", 0, 0, ANTERIOR),
        ("FFS", 90, 0, RIGHT),
        ("HFP", 0, 0, POSTERIOR),
        ("HFP", 90, 0, RIGHT),
        ("FFP", 90, 0, LEFT),
        # The couch turned anticlockwise (seen from above) by 90 degrees puts
        # a head-first patient's feet on the +X side, where the gantry-90 source is.
        ("HFS", 90, 90, FEET),
        ("HFS", 90, 270, HEAD),
        ("HFS", 0, 90, ANTERIOR),
    ],
)
def test_source_lies_on_the_side_a_clinician_expects(position, gantry, couch, source_side):
    geo = beam_geometry(gantry, couch=couch, isocenter_mm=(10.0, -20.0, 30.0), patient_position=position)
    side = np.asarray(source_side, dtype=float)
    np.testing.assert_allclose(geo.source, geo.isocenter + 100.0 * side, atol=1e-9)
    np.testing.assert_allclose(geo.direction, -side, atol=1e-12)
    np.testing.assert_allclose(geo.isocenter, [1.0, -2.0, 3.0])
    # X_b, Y_b and the direction to the source make a right-handed set.
    np.testing.assert_allclose(np.cross(geo.x_axis, geo.y_axis), -geo.direction, atol=1e-12)


def test_collimator_turns_the_field_about_the_beam_axis():
    """HFS, gantry 0: X_b is the patient's left and Y_b the head at collimator 0;
    a collimator turn of 90 (clockwise seen from the isocentre looking up at
    the source) brings X_b to the head and Y_b to the patient's right."""
    g0 = beam_geometry(0.0)
    np.testing.assert_allclose(g0.x_axis, LEFT, atol=1e-12)
    np.testing.assert_allclose(g0.y_axis, HEAD, atol=1e-12)
    g90 = beam_geometry(0.0, collimator=90.0)
    np.testing.assert_allclose(g90.x_axis, g0.y_axis, atol=1e-12)
    np.testing.assert_allclose(g90.y_axis, -g0.x_axis, atol=1e-12)
    # A 5 x 3 cm field with 1 cm beamlets tiles the isocentre plane.
    field = iec_field(g90, field_size=(5.0, 3.0), beamlet_size=1.0)
    assert len(field) == 15
    points = np.vstack([field.corner, field.corner + field.side1 + field.side2])
    np.testing.assert_allclose(points.min(axis=0), [-1.5, 0.0, -2.5], atol=1e-12)
    np.testing.assert_allclose(points.max(axis=0), [1.5, 0.0, 2.5], atol=1e-12)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"patient_position": "HFDL"}, "patient_position must be one of"),
        ({"gantry": float("nan")}, "gantry must be a finite angle"),
        ({"isocenter_mm": (0, 0)}, "isocenter_mm must be 3"),
        ({"sad": 0}, "sad must be positive"),
    ],
)
def test_beam_geometry_refuses_what_it_cannot_place(kwargs, message):
    args = {"gantry": 0.0, **kwargs}
    with pytest.raises(ValueError, match=message):
        beam_geometry(**args)


def _body_ct(folder, position):
    """A 16 x 16 cm water body (0 HU) in air on 1 cm pixels, 6 slices of 1 cm."""
    iop = AXIAL[position]
    n = 20
    x_first = -95.0 if iop[0] > 0 else 95.0
    y_first = -95.0 if iop[4] > 0 else 95.0
    values = np.full((n, n), -1000.0)
    values[2:18, 2:18] = 0.0
    zs = [-25.0 + 10.0 * k for k in range(6)]
    write_series(
        folder,
        zs,
        rows=n,
        cols=n,
        spacing=(10.0, 10.0),
        iop=iop,
        corner=(x_first, y_first),
        position=position,
        values=values,
    )


@pytest.mark.parametrize(
    "position, gantry, axis, entry",
    [
        ("HFS", 0.0, 1, "low"),  # anterior surface: low y
        ("HFS", 90.0, 0, "high"),  # patient's left: high x
        ("HFP", 0.0, 1, "high"),  # prone: the beam from above enters the back
    ],
)
def test_field_on_a_ct_enters_where_the_geometry_says(tmp_path, position, gantry, axis, entry):
    """Dose of a 4 x 4 cm Co-60-like field through the whole path (CT read,
    phantom, IEC geometry, beamlets): the half of the body the beam enters
    gets more dose than the exit half, and the maximum lies near the entry surface."""
    from tessul.calc import forward, mono

    _body_ct(tmp_path, position)
    phantom, ct = phantom_from_dicom(tmp_path)
    geo = beam_geometry(gantry, isocenter_mm=(0.0, 0.0, 0.0), patient_position=ct.patient_position)
    field = iec_field(geo, field_size=4.0, beamlet_size=2.0)
    result = forward(phantom, field, np.ones(len(field)), mono(1.25), n_histories=30_000, n_batches=4)
    centers = phantom.centers[axis]
    profile = result.dose.sum(axis=tuple(a for a in range(3) if a != axis))
    inside = np.abs(centers) < 8.0
    front = (centers < 0) if entry == "low" else (centers > 0)
    assert profile[inside & front].sum() > 1.4 * profile[inside & ~front].sum()
    peak = centers[inside][np.argmax(profile[inside])]
    surface = -8.0 if entry == "low" else 8.0
    assert abs(peak - surface) < 3.0


@pytest.mark.parametrize(
    "position, source_sides",
    [("HFS", (ANTERIOR, LEFT, FEET)), ("HFP", (POSTERIOR, RIGHT, FEET)), ("FFS", (ANTERIOR, RIGHT, HEAD))],
)
def test_beams_aimed_at_a_ct_target_take_the_machine_angles(tmp_path, position, source_sides):
    """beams_to_target on a phantom read from DICOM, with the CT's patient position:
    gantry 0, gantry 90 and gantry 90 with the couch at 90 put their sources where a
    clinician expects them, each 100 cm from the target's centre."""
    _body_ct(tmp_path, position)
    phantom, ct = phantom_from_dicom(tmp_path)
    target = plan.box_mask(phantom, (-2.0, -3.0, -1.0), (3.0, 1.0, 1.0))
    beams = plan.beams_to_target(phantom, target, [0, 90, 90], [0, 0, 90], patient_position=ct.patient_position)
    iso = plan.centroid(phantom, target)
    for b, side in enumerate(source_sides):
        np.testing.assert_allclose(beams.source[b], iso + 100.0 * np.asarray(side), atol=1e-9)
        assert beams.of_beam(b).size > 0
