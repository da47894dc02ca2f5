"""A real VMAT plan recalculated in the fast mode: where the CPU time goes, and the uncertainty reached.

The plan is the measured linac's VMAT example (../shared/reference/linac-6mv-measured/
vmat_example.dcm: two 6 MV arcs, 61 control-point intervals, MLCX and ASYMY, no x jaws),
recalculated with ``recalculate_plan(..., transport_mode="fast")`` on a CT written for the
occasion: a water cylinder of 30 cm diameter along the patient's z axis, centred on the
isocentre, in 2.5 mm voxels (air around it).  The plan file is a raw implicit-VR data set
without file meta; it is read with pydicom's ``force=True`` and saved as a DICOM file beside
the CT, with the CT's frame of reference.

Printed per run: the process CPU seconds (all threads) of reading (CT and plan), beamlet
preparation (fluence maps and beamlets), transport (the beam model's runs) and writing (the
RT Dose), the histories, and the uncertainty reached: the mean relative standard error over
the voxels above 50 % of the maximum dose, and at the isocentre.  With several values of
--items, the last lines compare each run's dose with the first one's over those voxels (mean
difference in units of its standard error: splitting must leave the dose unbiased).  The time
split is taken by wrapping the functions the recalculation calls, so it measures the
recalculation as it runs.  Prints figures only.

    PYTHONPATH=build:python python3 benchmarks/bench_vmat.py [-n HISTORIES] [--items nsplit=10 [nsplit=1 ...]]
        [--length CM] [--plan FILE]
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
REFERENCE = Path("shared") / "reference" / "linac-6mv-measured" / "vmat_example.dcm"
# the reference data sit beside the checkout (../shared); look upwards, as a worktree may sit deeper
PLAN = next((p / REFERENCE for p in HERE.parents if (p / REFERENCE).is_file()), HERE.parent.parent / REFERENCE)
FRAME = "1.2.826.0.1.3680043.8.498.20261218"


def water_cylinder_ct(folder, diameter=30.0, length=12.0, voxel=0.25):
    """CT slices (HU 0 inside a cylinder along z, -1000 outside) centred on the origin."""
    import pydicom
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    n, nz = int(round((diameter + 1.0) / voxel)), int(round(length / voxel))
    c = (np.arange(n) - 0.5 * (n - 1)) * voxel * 10.0  # mm
    inside = c[None, :] ** 2 + c[:, None] ** 2 <= (5.0 * diameter) ** 2
    pixels = np.where(inside, 1024, 0).astype(np.int16)
    series, study = generate_uid(), generate_uid()
    folder.mkdir(parents=True, exist_ok=True)
    for k in range(nz):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = pydicom.uid.UID("1.2.840.10008.5.1.4.1.1.2")
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = FileDataset(str(folder / f"ct{k:03d}.dcm"), {}, file_meta=meta, preamble=b"\0" * 128)
        ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
        ds.Modality, ds.PatientName, ds.PatientID, ds.PatientPosition = "CT", "Water^Cylinder", "WC1", "HFS"
        ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series, FRAME
        ds.ImagePositionPatient = [float(c[0]), float(c[0]), (k - 0.5 * (nz - 1)) * voxel * 10.0]
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing = [voxel * 10.0, voxel * 10.0]
        ds.SliceThickness = voxel * 10.0
        ds.Rows = ds.Columns = n
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
        ds.RescaleSlope, ds.RescaleIntercept = 1, -1024
        ds.PixelData = pixels.tobytes()
        ds.save_as(str(folder / f"ct{k:03d}.dcm"), enforce_file_format=True)
    return folder


def plan_file(source, out):
    """The plan saved as a DICOM file with file meta and the CT's frame of reference."""
    import pydicom
    from pydicom.dataset import FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian

    ds = pydicom.dcmread(str(source), force=True)
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = pydicom.uid.UID(str(ds.SOPClassUID))
    meta.MediaStorageSOPInstanceUID = pydicom.uid.UID(str(ds.SOPInstanceUID))
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.file_meta = meta
    ds.FrameOfReferenceUID = FRAME
    ds.save_as(str(out), enforce_file_format=True)
    return out


class Clock:
    """Process CPU seconds spent inside wrapped functions, by label."""

    def __init__(self):
        self.seconds = {}
        self._undo = []

    def wrap(self, module, name, label):
        original = getattr(module, name)

        def timed(*args, **kw):
            t0 = time.process_time()
            try:
                return original(*args, **kw)
            finally:
                self.seconds[label] = self.seconds.get(label, 0.0) + time.process_time() - t0

        setattr(module, name, timed)
        self._undo.append((module, name, original))

    def restore(self):
        for module, name, original in reversed(self._undo):
            setattr(module, name, original)
        self._undo.clear()


def run(ct, plan, out, n_histories, items, seeds):
    import tessul.dicom
    import tessul.fluence
    import tessul.recalc
    import tessul.rtplan
    from tessul.recalc import recalculate_plan

    clock = Clock()
    clock.wrap(tessul.dicom, "read_ct_series", "reading")
    clock.wrap(tessul.rtplan, "read_rt_plan", "reading")
    clock.wrap(tessul.fluence, "plan_fluence", "preparation")
    clock.wrap(tessul.fluence, "fluence_beamlets", "preparation")
    clock.wrap(tessul.recalc, "_run_beams", "transport")
    clock.wrap(tessul.recalc, "_write", "writing")
    t0 = time.process_time()
    try:
        r = recalculate_plan(
            ct,
            plan,
            out=out,
            transport_mode="fast",
            n_histories=n_histories,
            seeds=seeds,
            input_items=items,
            progress=False,
        )
    finally:
        clock.restore()
    clock.seconds["total"] = time.process_time() - t0
    return r, clock.seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-n", "--histories", type=int, default=10_000_000)
    ap.add_argument(
        "--items",
        nargs="+",
        default=["nsplit=10"],
        help="engine items of each run, e.g. nsplit=1 nsplit=10,esave=2 (default nsplit=10: the recalculation's)",
    )
    ap.add_argument("--length", type=float, default=12.0, help="cylinder length along z, cm (default 12)")
    ap.add_argument("--plan", type=Path, default=PLAN)
    ap.add_argument("--seeds", default="11,23")
    args = ap.parse_args()
    seeds = tuple(int(v) for v in args.seeds.split(","))
    print(f"# {args.plan.name}, fast mode, {args.histories} histories, water cylinder 30 cm x {args.length:g} cm,")
    print(f"# 2.5 mm voxels; OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}; CPU seconds (process)")
    print(
        f"{'items':>20} {'reading':>8} {'prep':>6} {'transport':>9} {'writing':>8} {'total':>7} {'histories':>10}"
        f" {'s>50%':>7} {'s(iso)':>7} {'1/(s^2 C)':>9}"
    )
    doses = []
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        ct = water_cylinder_ct(folder / "ct", length=args.length)
        plan = plan_file(args.plan, folder / "plan.dcm")
        for k, setting in enumerate(args.items):
            items = dict(kv.split("=") for kv in setting.split(","))
            r, sec = run(ct, plan, folder / f"dose{k}.dcm", args.histories, items, seeds)
            high = r.dose > 0.5 * r.dose.max()
            s = float(np.mean(r.uncertainty[high]))
            iso = tuple(int(np.argmin(np.abs(c - p))) for c, p in zip(r.phantom.centers, r.isocenter_cm, strict=True))
            print(
                f"{setting:>20} {sec.get('reading', 0):8.2f} {sec.get('preparation', 0):6.2f} "
                f"{sec.get('transport', 0):9.2f} {sec.get('writing', 0):8.2f} {sec['total']:7.2f} {r.histories:>10} "
                f"{100 * s:6.2f}% {100 * r.uncertainty[iso]:6.2f}% {1 / (s * s * sec['total']):9.0f}",
                flush=True,
            )
            doses.append((setting, r.dose, r.uncertainty))
    if len(doses) > 1:
        n0, d0, u0 = doses[0]
        high = d0 > 0.5 * d0.max()
        for n1, d1, u1 in doses[1:]:
            z = (d1 - d0)[high] / np.hypot(d0 * u0, d1 * u1)[high]
            ratio = d1[high].sum() / d0[high].sum()
            print(
                f"# {n1} against {n0} over the {int(high.sum())} voxels above 50 %: dose ratio "
                f"{ratio:.4f}, z mean {z.mean():+.3f} (standard error of that mean {1 / np.sqrt(z.size):.3f}), "
                f"z rms {np.sqrt(np.mean(z * z)):.2f}"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
