"""Small synthetic RT Plans and a water CT, written with pydicom for the plan tests.

A beam is described by a dict: "points", a list of control points, each a
dict with "w" (cumulative meterset weight), optional "gantry", "x1"/"x2"
(the leaf banks, one value per pair or a list, mm), "jx"/"jy" (jaws, mm); the
first point must give the leaves and jaws; later points repeat only what
changes.  Further keys of the beam override the beam's attributes.
"""

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

RT_PLAN = "1.2.840.10008.5.1.4.1.1.481.5"
CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2"
FRAME = "1.2.3.5"
#: Ten leaf pairs of 10 mm from -50 to 50 mm.
BOUNDARIES = [float(v) for v in np.arange(-50.0, 51.0, 10.0)]


def _leaves(value, n):
    v = np.broadcast_to(np.asarray(value, dtype=float), (n,))
    return [float(x) for x in v]


def _device(kind, pairs, boundaries=None):
    d = Dataset()
    d.RTBeamLimitingDeviceType = kind
    d.NumberOfLeafJawPairs = pairs
    if boundaries is not None:
        d.LeafPositionBoundaries = boundaries
    return d


def _position(kind, values):
    p = Dataset()
    p.RTBeamLimitingDeviceType = kind
    p.LeafJawPositions = [float(v) for v in values]
    return p


def _control_point(k, point, energy, iso):
    cp = Dataset()
    cp.ControlPointIndex = k
    cp.CumulativeMetersetWeight = float(point["w"])
    if k == 0:
        cp.NominalBeamEnergy = energy
        cp.BeamLimitingDeviceAngle = point.get("collimator", 0.0)
        cp.PatientSupportAngle = point.get("couch", 0.0)
        cp.IsocenterPosition = list(iso)
        cp.GantryAngle = point.get("gantry", 0.0)
    elif "gantry" in point:
        cp.GantryAngle = point["gantry"]
    positions = []
    if "jx" in point:
        positions.append(_position("ASYMX", point["jx"]))
    if "jy" in point:
        positions.append(_position("ASYMY", point["jy"]))
    if "x1" in point:
        n = len(BOUNDARIES) - 1
        positions.append(_position("MLCX", _leaves(point["x1"], n) + _leaves(point["x2"], n)))
    if positions:
        cp.BeamLimitingDevicePositionSequence = Sequence(positions)
    return cp


def _beam(number, spec, iso):
    b = Dataset()
    b.BeamNumber = number
    b.BeamName = spec.get("name", f"B{number}")
    b.BeamType = spec.get("type", "DYNAMIC")
    b.RadiationType = spec.get("radiation", "PHOTON")
    b.TreatmentDeliveryType = "TREATMENT"
    b.TreatmentMachineName = "synthetic"
    b.SourceAxisDistance = 1000.0
    b.PrimaryDosimeterUnit = "MU"
    for attr in ("NumberOfWedges", "NumberOfCompensators", "NumberOfBoli", "NumberOfBlocks"):
        setattr(b, attr, spec.get(attr, 0))
    devices = [_device("ASYMX", 1), _device("ASYMY", 1)]
    if spec.get("mlc", True):
        devices.append(_device(spec.get("mlc_type", "MLCX"), len(BOUNDARIES) - 1, BOUNDARIES))
    b.BeamLimitingDeviceSequence = Sequence(devices)
    points = spec["points"]
    b.NumberOfControlPoints = len(points)
    b.FinalCumulativeMetersetWeight = float(points[-1]["w"])
    energy = spec.get("energy", 6.0)
    b.ControlPointSequence = Sequence([_control_point(k, p, energy, iso) for k, p in enumerate(points)])
    return b


def write_plan(path, beams, mu=100.0, fractions=1, iso=(0.0, 0.0, 0.0), position="HFS"):
    """An RT Plan of ``beams`` (dicts as described above), each of ``mu`` MU per fraction."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = pydicom.uid.UID(RT_PLAN)
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(str(path), {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = RT_PLAN
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "RTPLAN"
    ds.RTPlanLabel = "synthetic"
    ds.FrameOfReferenceUID = FRAME
    setup = Dataset()
    setup.PatientPosition = position
    setup.PatientSetupNumber = 1
    ds.PatientSetupSequence = Sequence([setup])
    group = Dataset()
    group.FractionGroupNumber = 1
    group.NumberOfFractionsPlanned = fractions
    refs = []
    for k, spec in enumerate(beams):
        r = Dataset()
        r.ReferencedBeamNumber = k + 1
        r.BeamMeterset = float(spec.get("mu", mu))
        refs.append(r)
    group.ReferencedBeamSequence = Sequence(refs)
    ds.FractionGroupSequence = Sequence([group])
    ds.BeamSequence = Sequence([_beam(k + 1, spec, iso) for k, spec in enumerate(beams)])
    ds.save_as(str(path), enforce_file_format=True, little_endian=True, implicit_vr=False)
    return path


def write_water_ct(folder, n=(24, 24, 16), spacing_mm=(5.0, 5.0, 5.0), hu=0.0, centre_mm=(0.0, 0.0, 0.0), **attrs):
    """A CT series of a water box (``hu`` inside, air in a one-voxel rim), centred on
    ``centre_mm``, head-first supine; ``attrs`` override attributes of every slice."""
    folder.mkdir(parents=True, exist_ok=True)
    nx, ny, nz = n
    sx, sy, sz = spacing_mm
    x0, y0 = centre_mm[0] - 0.5 * (nx - 1) * sx, centre_mm[1] - 0.5 * (ny - 1) * sy
    values = np.full((ny, nx), hu)
    values[[0, -1], :] = -1000.0
    values[:, [0, -1]] = -1000.0
    for k in range(nz):
        z = centre_mm[2] + (k - 0.5 * (nz - 1)) * sz
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = pydicom.uid.UID(CT_IMAGE)
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = FileDataset(str(folder / f"ct{k:03d}.dcm"), {}, file_meta=meta, preamble=b"\0" * 128)
        ds.SOPClassUID = CT_IMAGE
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.Modality = "CT"
        ds.PatientName, ds.PatientID = "Water^Box", "W1"
        ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = "1.2.3.4", "1.2.3.100", FRAME
        ds.PatientPosition = "HFS"
        ds.ImagePositionPatient = [x0, y0, z]
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing = [sy, sx]
        ds.SliceThickness = sz
        ds.Rows, ds.Columns = ny, nx
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = 16, 16, 15
        ds.PixelRepresentation = 1
        ds.RescaleSlope, ds.RescaleIntercept = 1, -1024
        ds.PixelData = (values + 1024).astype(np.int16).tobytes()
        for key, value in attrs.items():
            setattr(ds, key, value)
        ds.save_as(str(folder / f"ct{k:03d}.dcm"), enforce_file_format=True, little_endian=True, implicit_vr=False)
    return folder
