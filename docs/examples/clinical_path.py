"""The clinical path: DICOM CT in, IEC beam, dose, Gy per MU, RT Dose out (needs pydicom)."""

from pathlib import Path

import numpy as np
import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

from tessul._capture import engine_output
from tessul.calc import forward, mono
from tessul.calibration import mu_calibration
from tessul.dicom import CT_IMAGE_STORAGE, phantom_from_dicom, read_rt_dose, write_rt_dose
from tessul.iec import beam_geometry, iec_field

# A stand-in for a planning CT: 12 axial slices of 32 x 32 pixels of 6 mm, a 16 cm water-like
# body (0 HU) in air, head-first supine. Use your own series folder instead.
folder = Path("ct")
folder.mkdir(exist_ok=True)
series, frame, study = generate_uid(), generate_uid(), generate_uid()
pixels = np.full((32, 32), -1000, dtype=np.int16)
pixels[3:29, 3:29] = 0
for k in range(12):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = pydicom.uid.UID(CT_IMAGE_STORAGE)
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(str(folder / f"ct{k:02d}.dcm"), {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID, ds.SOPInstanceUID, ds.Modality = CT_IMAGE_STORAGE, meta.MediaStorageSOPInstanceUID, "CT"
    ds.PatientID, ds.PatientName, ds.PatientPosition = "DEMO1", "Demo^Patient", "HFS"
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series, frame
    ds.ImagePositionPatient = [-93.0, -93.0, -33.0 + 6.0 * k]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.PixelSpacing, ds.SliceThickness, ds.Rows, ds.Columns = [6.0, 6.0], 6.0, 32, 32
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
    ds.RescaleSlope, ds.RescaleIntercept = 1, 0
    ds.PixelData = pixels.tobytes()
    ds.save_as(str(ds.filename), enforce_file_format=True)

# 1. CT in: one series (a folder with several needs series_uid=...), in patient axes, cm.
phantom, ct = phantom_from_dicom(folder)
print("CT", ct.shape, "media", phantom.materials, "position", ct.patient_position)

# 2. IEC 61217 beam: gantry 0 (from the ceiling, so anterior on a supine patient),
#    collimator 0, couch 0, isocentre at the CT origin (mm), a 6 x 6 cm field of 2 cm beamlets.
geometry = beam_geometry(0.0, collimator=0.0, couch=0.0, isocenter_mm=(0.0, 0.0, 0.0), patient_position="HFS")
field = iec_field(geometry, field_size=6.0, beamlet_size=2.0)
print("source at", geometry.source, "cm, beam direction", geometry.direction)

spectrum = mono(1.25)  # Co-60-like; spectrum_6mv() for the 6 MV-like beam
with engine_output():
    # 3. Gy per MU: the reference field (10 x 10 cm, SSD 100 cm, water) with the same source
    #    gives 1 cGy/MU at dmax. dmax is the top of a parabola fitted around the highest point of
    #    the central depth dose; with too few histories that point is noise (100 000 put it at
    #    2.8 cm), so give the reference run enough (2 million or more in real use) and read its
    #    uncertainty.
    calibration = mu_calibration(spectrum, n_histories=400_000, n_batches=10, voxel=(1.0, 1.0, 0.5), depth=6.0)
    # 4. Dose of the open field (fluence 1 in every beamlet): with the calibration's weights
    #    (photons per MU of each beamlet) the forward dose is in Gy per MU.
    weights = calibration.forward_weights(field)
    result = forward(phantom, field, weights, spectrum, n_histories=40_000, n_batches=4)
dose_gy = result.dose * 200.0  # 200 MU
print(
    f"reference dmax at {calibration.dmax_cm:.1f} cm, dose there known to +- {100 * calibration.uncertainty:.1f} %; "
    f"{calibration.fluence_per_mu:.3e} photons/cm^2 per MU"
)
assert calibration.dmax_cm < 2.0 and calibration.uncertainty < 0.05
x, y, z = phantom.centers
axis = dose_gy[np.abs(x) < 1.0][:, :, np.abs(z) < 1.0].mean(axis=(0, 2))  # central 1.2 x 1.2 cm
print("dose on the axis for 200 MU (Gy), anterior to posterior:", np.round(axis[3:29:4], 2))

# 5. RT Dose out, in the CT's frame of reference, and read back.
path = write_rt_dose("dose.dcm", dose_gy, phantom, ct)
back = read_rt_dose(path)
assert back.frame_of_reference_uid == ct.frame_of_reference_uid
assert np.allclose(back.dose, dose_gy, atol=dose_gy.max() * 1e-8)
print(f"wrote {path}: {back.dose.shape} voxels, DoseGridScaling {back.scaling:.3e} Gy")
# The beam enters anteriorly (negative y): the front half of the body gets the more dose.
assert axis[y < 0].sum() > axis[y > 0].sum()
