"""`tessul recalc` given what clinical systems, careless users and damaged copies give it.

Every hostile input ends in the right dose or in a one-line refusal that names
what is wrong (file, beam, control point, option in its own unit), a non-zero
exit status and no traceback.  Plans and CT are small synthetic ones
(tests/_synthetic_plan.py); the two plans of the measured linac are bare
implicit-VR data sets as its treatment system exported them.
"""

import dataclasses
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

pydicom = pytest.importorskip("pydicom")

from pydicom.dataset import FileMetaDataset  # noqa: E402
from pydicom.sequence import Sequence  # noqa: E402

from _synthetic_plan import write_plan, write_water_ct  # noqa: E402
from tessul.cli import main  # noqa: E402

LINAC = Path(__file__).parent / "data" / "linac-6mv-measured"
FIELD = {"points": [{"w": 0.0, "x1": -20.0, "x2": 20.0, "jx": (-20, 20), "jy": (-20, 20)}, {"w": 1.0}]}
QUICK = ["--fast", "--histories", "4000", "--no-progress"]


@pytest.fixture(scope="module")
def ct(tmp_path_factory):
    return write_water_ct(tmp_path_factory.mktemp("water") / "ct")


def _bare(ds, path):
    """``ds`` written as a bare implicit-VR little-endian data set (no preamble, no file meta)."""
    ds.preamble, ds.file_meta = None, FileMetaDataset()
    ds.save_as(str(path), implicit_vr=True, little_endian=True, enforce_file_format=False)
    return path


def _edited(path, edit):
    ds = pydicom.dcmread(str(path))
    edit(ds)
    ds.save_as(str(path), enforce_file_format=True, little_endian=True, implicit_vr=False)
    return path


def _cp(k, beam=0):
    return lambda ds: ds.BeamSequence[beam].ControlPointSequence[k]


def _set(getter, **values):
    def edit(ds):
        target = getter(ds)
        for key, value in values.items():
            setattr(target, key, value)

    return edit


def _fff(ds):
    mode = pydicom.Dataset()
    mode.FluenceMode, mode.FluenceModeID = "NON_STANDARD", "FFF"
    ds.BeamSequence[0].PrimaryFluenceModeSequence = Sequence([mode])


def _machine(tmp, edit):
    data = json.loads((Path(__file__).parents[1] / "python/tessul/data/machines/default.json").read_text())
    text = edit(data, json.dumps(data))
    path = tmp / "machine.json"
    path.write_bytes(text) if isinstance(text, bytes) else path.write_text(text)
    return ["--machine", str(path)]


def _rt_dose(tmp, ct, change):
    from tessul.dicom import read_ct_series, write_rt_dose

    series = read_ct_series(ct)
    phantom, series = change(series)
    return write_rt_dose(tmp / "theirs.dcm", np.ones(phantom.shape), phantom, series)


def _shifted(phantom, series):
    far = {k: getattr(phantom, k) + 500.0 for k in ("x_bounds", "y_bounds", "z_bounds")}
    return dataclasses.replace(phantom, **far), series


def _cut(path):
    data = path.read_bytes()
    path.write_bytes(data[: int(0.8 * len(data))])
    return path


# (what, plan beams or edit of the plan, extra arguments, what the one line must say)
HOSTILE = [
    ("beam missing", lambda p: _edited(p, lambda ds: ds.BeamSequence.pop(1)), [], r"beam 2, which the plan does not"),
    (
        "negative MU",
        lambda p: _edited(p, _set(lambda ds: ds.FractionGroupSequence[0].ReferencedBeamSequence[0], BeamMeterset=-5.0)),
        [],
        r"beam 1: BeamMeterset is -5 MU",
    ),
    (
        "NaN MU",
        lambda p: _edited(
            p, _set(lambda ds: ds.FractionGroupSequence[0].ReferencedBeamSequence[0], BeamMeterset="NaN")
        ),
        [],
        r"beam 1: BeamMeterset \(MU\) is not finite",
    ),
    (
        "final weight 0",
        lambda p: _edited(p, _set(lambda ds: ds.BeamSequence[0], FinalCumulativeMetersetWeight=0)),
        [],
        r"beam 1 \(B1\): FinalCumulativeMetersetWeight is 0",
    ),
    (
        "jaws not set",
        lambda p: _edited(p, lambda ds: delattr(_cp(0)(ds), "BeamLimitingDevicePositionSequence")),
        [],
        r"beam 1 \(B1\), control point 0: no positions for ASYMX, ASYMY",
    ),
    (
        "leaves far out",
        lambda p: _edited(
            p,
            _set(
                lambda ds: _cp(0)(ds).BeamLimitingDevicePositionSequence[2], LeafJawPositions=[-1e9] * 10 + [1e9] * 10
            ),
        ),
        [],
        r"control point 0: MLCX reaches 1e\+09 mm",
    ),
    (
        "jaws NaN",
        lambda p: _edited(
            p, _set(lambda ds: _cp(0)(ds).BeamLimitingDevicePositionSequence[0], LeafJawPositions=["NaN", "20"])
        ),
        [],
        r"control point 0: ASYMX positions are not finite",
    ),
    (
        "isocentre outside",
        lambda p: _edited(p, _set(_cp(0), IsocenterPosition=[0.0, 0.0, 5000.0])),
        [],
        r"control point 0: the isocentre \(0, 0, 5000\) mm lies outside the CT",
    ),
    (
        "feet first",
        lambda p: _edited(p, _set(lambda ds: ds.PatientSetupSequence[0], PatientPosition="FFS")),
        [],
        r"sets the patient up FFS, but CT series .* was taken HFS",
    ),
    ("FFF beam", lambda p: _edited(p, _fff), [], r"beam 1 \(B1\): machine 'default' has no 6 MV FFF beam"),
    ("cut short", _cut, [], r"RT Plan .*plan.dcm"),
    ("pixel in cm", None, ["--pixel", "0.01"], r"--pixel 0.01 mm is outside 0.5 to 20 mm"),
    ("grid in cm", None, ["--grid", "0.1"], r"--grid 0.1 mm is outside 0.5 to 50 mm"),
    ("machine not JSON", "machine", lambda d, t: b"\0" * 128 + b"DICM\xff\xfe", r"machine file .* is not JSON"),
    ("machine key SAD", "machine", lambda d, t: t.replace('"sad"', '"SAD"'), r"unknown top-level keys 'SAD'"),
    ("machine 6 and 6.0", "machine", lambda d, t: t.replace('"10":', '"6.0":'), r"gives the beams '6' and '6.0'"),
    (
        "compare other frame",
        "compare",
        lambda s: (s.phantom(), dataclasses.replace(s, frame_of_reference_uid="9.9")),
        r"lies in the frame of reference 9.9, CT series",
    ),
    ("compare far away", "compare", lambda s: _shifted(s.phantom(), s), r"does not overlap the calculation grid"),
    ("compare cut short", "compare cut", lambda s: (s.phantom(), s), r"RT Dose .*theirs.dcm"),
]


@pytest.mark.parametrize("what, change, extra, expected", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_input_is_refused_in_one_line(ct, tmp_path, capsys, what, change, extra, expected):
    plan = write_plan(tmp_path / "plan.dcm", [FIELD, FIELD])
    if change == "machine":
        extra = _machine(tmp_path, extra)
    elif change in ("compare", "compare cut"):
        theirs = _rt_dose(tmp_path, ct, extra)
        extra = ["--compare", str(_cut(theirs) if change == "compare cut" else theirs)]
    elif change is not None:
        change(plan)
    status = main(["recalc", str(ct), str(plan), "--out", str(tmp_path / "dose.dcm"), *QUICK, *extra])
    err = capsys.readouterr().err.strip().splitlines()
    errors = [line for line in err if "warning:" not in line]
    assert status == 2 and len(errors) == 1, err
    assert re.search(expected, errors[0]), errors[0]
    assert not (tmp_path / "dose.dcm").exists()


def test_a_plan_cut_anywhere_is_refused_or_read_whole(tmp_path):
    from tessul.dicom import read_rt_plan

    whole = write_plan(tmp_path / "plan.dcm", [FIELD, FIELD, FIELD], mu=50.0)
    full = read_rt_plan(whole)
    data = whole.read_bytes()
    cut = tmp_path / "cut.dcm"
    for n in range(400, len(data), 37):
        cut.write_bytes(data[:n])
        try:
            plan = read_rt_plan(cut)
        except ValueError as exc:
            assert str(cut) in str(exc) and "\n" not in str(exc)
            continue
        assert [b.mu for b in plan.beams] == [b.mu for b in full.beams], n


@pytest.mark.parametrize("inside", ["plan", "ct slice"])
def test_an_output_naming_an_input_is_refused_before_the_run(ct, tmp_path, capsys, inside):
    plan = write_plan(tmp_path / "plan.dcm", [FIELD])
    target = plan if inside == "plan" else sorted(ct.iterdir())[0]
    before = target.read_bytes()
    assert main(["recalc", str(ct), str(plan), "--out", str(target), *QUICK]) == 2
    assert "would overwrite it" in capsys.readouterr().err
    assert target.read_bytes() == before


def test_the_dose_file_is_replaced_whole_or_not_at_all(ct, tmp_path, monkeypatch):
    """A write interrupted halfway leaves the earlier file as it was, and no litter."""
    from tessul.dicom import read_ct_series, write_rt_dose

    series = read_ct_series(ct)
    phantom = series.phantom()
    out = write_rt_dose(tmp_path / "dose.dcm", np.ones(phantom.shape), phantom, series)
    before = out.read_bytes()

    def interrupted(self, filename, *args, **kwargs):
        Path(filename).write_bytes(b"half a file")
        raise KeyboardInterrupt

    monkeypatch.setattr(pydicom.dataset.Dataset, "save_as", interrupted)
    with pytest.raises(KeyboardInterrupt):
        write_rt_dose(out, 2 * np.ones(phantom.shape), phantom, series)
    assert out.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dose.dcm"]


@pytest.mark.parametrize("delay", [0.3, 2.5])
def test_ctrl_c_ends_the_command_in_one_line(ct, tmp_path, delay):
    plan = write_plan(tmp_path / "plan.dcm", [FIELD])
    args = [sys.executable, "-m", "tessul", "recalc", str(ct), str(plan), "--out", str(tmp_path / "d.dcm")]
    env = dict(os.environ, OMP_NUM_THREADS="1")
    proc = subprocess.Popen([*args, "--histories", "100000000", "--no-progress"], env=env, stderr=subprocess.PIPE)
    time.sleep(delay)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, err
    assert err.decode().strip() == "tessul: interrupted"


@pytest.mark.parametrize("kind", ["CT", "RTPLAN", "RTSTRUCT", "RTDOSE"])
def test_bare_data_sets_are_read_and_other_objects_refused(ct, tmp_path, kind):
    """Each object written without preamble and file meta reads as its Part 10 twin; as
    another kind of object it is refused."""
    from tessul.dicom import read_ct_series, read_rt_dose, read_rt_plan, read_rt_structures, write_rt_dose

    series = read_ct_series(ct)
    if kind == "CT":
        folder = tmp_path / "bare"
        folder.mkdir()
        for f in sorted(ct.iterdir()):
            _bare(pydicom.dcmread(str(f)), folder / f.name)
        assert np.array_equal(read_ct_series(folder).hu, series.hu)
        return
    if kind == "RTPLAN":
        src = write_plan(tmp_path / "plan.dcm", [FIELD], mu=70.0)
        assert read_rt_plan(_bare(pydicom.dcmread(str(src)), tmp_path / "bare.dcm")).beams[0].mu == 70.0
    elif kind == "RTDOSE":
        phantom = series.phantom()
        src = write_rt_dose(tmp_path / "dose.dcm", np.full(phantom.shape, 2.0), phantom, series)
        bare = read_rt_dose(_bare(pydicom.dcmread(str(src)), tmp_path / "bare.dcm"))
        assert np.allclose(bare.dose, read_rt_dose(src).dose)
    else:
        src = _structure_set(tmp_path / "rtss.dcm")
        masks = read_rt_structures(_bare(pydicom.dcmread(str(src)), tmp_path / "bare.dcm"), series)
        assert masks["Box"].sum() == 4 * 4 * 1
    readers = {"RTPLAN": read_rt_plan, "RTDOSE": read_rt_dose}
    for other, read in readers.items():
        if other != kind:
            with pytest.raises(ValueError, match="is not an RT"):
                read(tmp_path / "bare.dcm")


def _structure_set(path):
    from _synthetic_plan import FRAME

    ds = pydicom.Dataset()
    ds.SOPClassUID, ds.SOPInstanceUID = "1.2.840.10008.5.1.4.1.1.481.3", pydicom.uid.generate_uid()
    ds.Modality = "RTSTRUCT"
    roi = pydicom.Dataset()
    roi.ROINumber, roi.ROIName, roi.ReferencedFrameOfReferenceUID = 1, "Box", FRAME
    ds.StructureSetROISequence = Sequence([roi])
    contour = pydicom.Dataset()
    contour.ContourGeometricType = "CLOSED_PLANAR"
    # A 20 x 20 mm square on the slice at z = 2.5 mm: 4 x 4 voxel centres of 5 mm.
    contour.ContourData = [-10, -10, 2.5, 10, -10, 2.5, 10, 10, 2.5, -10, 10, 2.5]
    item = pydicom.Dataset()
    item.ReferencedROINumber = 1
    item.ContourSequence = Sequence([contour])
    ds.ROIContourSequence = Sequence([item])
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
    ds.save_as(str(path), enforce_file_format=True)
    return path


@pytest.mark.parametrize("name", ["06MV_plan.dcm", "vmat_example.dcm"])
def test_the_measured_linacs_plans_recalculate(tmp_path, capsys, name):
    """Its plans are bare data sets for a linac with y jaws and an MLC but no x jaws, made
    for its own machine and without a frame of reference: both are said, the dose is made."""
    from tessul.dicom import read_rt_dose

    # Water from 10 cm above the static fields' isocentre (0, -200, 0) mm, wide enough for 40 x 40 cm.
    ct = write_water_ct(tmp_path / "ct", n=(50, 40, 50), spacing_mm=(10, 10, 10), centre_mm=(0, -100, 0))
    out = tmp_path / "dose.dcm"
    assert main(["recalc", str(ct), str(LINAC / name), "--out", str(out), *QUICK]) == 0
    err = capsys.readouterr().err
    assert "made for the treatment machine '2619'; the dose is computed with the machine 'default'" in err
    assert "carries no frame of reference" in err
    assert read_rt_dose(out).dose.max() > 0


def test_a_folder_of_two_series_takes_the_one_asked_for(ct, tmp_path, capsys):
    folder = tmp_path / "two"
    folder.mkdir()
    for f in ct.iterdir():
        (folder / f.name).write_bytes(f.read_bytes())
    write_water_ct(folder / "other", hu=-500.0, SeriesInstanceUID="1.2.3.200")
    for f in (folder / "other").iterdir():
        f.rename(folder / f"b{f.name}")
    plan = write_plan(tmp_path / "plan.dcm", [FIELD])
    args = ["recalc", str(folder), str(plan), "--out", str(tmp_path / "d.dcm"), *QUICK]
    assert main(args) == 2
    assert "--series UID" in capsys.readouterr().err
    assert main([*args, "--series", "1.2.3.200"]) == 0


def test_the_report_gives_the_uncertainty_reached_and_a_seed_repeats_the_run(ct, tmp_path):
    from tessul.recalc import recalculate_plan, report, uncertainty_reached

    plan = write_plan(tmp_path / "plan.dcm", [FIELD])
    runs = {
        (n, seed): recalculate_plan(ct, plan, transport_mode="fast", n_histories=n, seeds=(seed, 0), progress=False)
        for n, seed in ((20000, 5), (20000, 6), (80000, 5))
    }
    again = recalculate_plan(ct, plan, transport_mode="fast", n_histories=20000, seeds=(5, 0), progress=False)
    # The same histories; threads may add the deposits in another order (rounding only).
    assert np.allclose(runs[20000, 5].dose, again.dose, rtol=1e-12, atol=1e-12 * again.dose.max())
    assert not np.allclose(runs[20000, 5].dose, runs[20000, 6].dose, rtol=1e-3)
    coarse, fine = uncertainty_reached(runs[20000, 5]), uncertainty_reached(runs[80000, 5])
    # Four times the histories: half the uncertainty, as 1 / sqrt(N).
    assert fine[0] / coarse[0] == pytest.approx(0.5, rel=0.15)
    # At the isocentre a single voxel's batch estimate of its own uncertainty scatters by about
    # a quarter, so the ratio of two of them only has to fall clearly below 1.
    assert 0.25 < fine[1] / coarse[1] < 0.9
    assert f"{100 * fine[0]:.2f} % on average over the voxels above 50 %" in report(runs[80000, 5])


@pytest.mark.parametrize("angle", ["BeamLimitingDeviceAngle", "PatientSupportAngle"])
def test_a_collimator_or_couch_turn_within_a_beam_is_honoured(ct, tmp_path, angle):
    """Half the MU at 0 degrees, a turn to 90 without meterset, half at 90: the dose of two
    beams of half the MU each at 0 and at 90 degrees, not of one beam at 0."""
    from tessul.recalc import recalculate_plan

    field = {
        "points": [
            {"w": 0.0, "x1": -30.0, "x2": 30.0, "jx": (-30, 30), "jy": (-10, 10)},
            {"w": 0.5},
            {"w": 0.5},
            {"w": 1.0},
        ]
    }
    turning = _edited(write_plan(tmp_path / "turning.dcm", [field]), _set(_cp(2), **{angle: 90.0}))
    halves = [{**field, "points": [field["points"][0], {"w": 1.0}], "mu": 50.0} for _ in range(2)]
    two = _edited(write_plan(tmp_path / "two.dcm", halves), _set(_cp(0, beam=1), **{angle: 90.0}))
    kw = {"transport_mode": "fast", "n_histories": 20000, "seeds": (3, 0), "progress": False}
    a, b = recalculate_plan(ct, turning, **kw), recalculate_plan(ct, two, **kw)
    assert np.allclose(a.dose, b.dose, rtol=1e-9, atol=1e-9 * b.dose.max())


def test_an_arc_interval_wider_than_the_step_is_split(ct):
    from tessul.dicom.rtplan import ControlPoint
    from tessul.recalc import _split_arc
    from tessul.rtplan import Beam

    def point(w, gantry, x):
        leaves = np.array([[-x] * 10, [x] * 10], dtype=float)
        return ControlPoint(w, gantry, 0.0, 0.0, np.zeros(3), (-50.0, 50.0), (-50.0, 50.0), leaves)

    beam = Beam(1, "arc", "m", 6.0, 100.0, "DYNAMIC", 100.0, [point(0.0, 350.0, 10.0), point(1.0, 30.0, 30.0)], None)
    split = _split_arc(beam, 10.0).control_points
    assert [c.gantry for c in split] == pytest.approx([350, 0, 10, 20, 30])
    assert [c.meterset for c in split] == pytest.approx([0, 0.25, 0.5, 0.75, 1])
    assert split[2].leaves[1, 0] == pytest.approx(20.0)


def test_an_fff_beam_is_computed_with_the_machines_fff_model(ct, tmp_path):
    """The beam's primary fluence mode chooses the model: ``machine.beam(e, fff=True)``."""
    from tessul.machine import load_machine
    from tessul.recalc import recalculate_plan

    class TwoModes:
        name, asked = "synthetic", []

        def beam(self, energy, fff=False):
            self.asked.append((energy, fff))
            return load_machine().beam(energy)

    machine = TwoModes()
    plan = _edited(write_plan(tmp_path / "plan.dcm", [FIELD, FIELD]), _fff)
    r = recalculate_plan(ct, plan, machine=machine, transport_mode="fast", n_histories=4000, progress=False)
    assert set(machine.asked) == {(6.0, True), (6.0, False)} and r.dose.max() > 0


@pytest.mark.parametrize("quiet", [False, True])
def test_a_terminal_is_told_each_stage_unless_asked_not_to(ct, tmp_path, capsys, monkeypatch, quiet):
    plan = _edited(write_plan(tmp_path / "plan.dcm", [FIELD]), _set(_cp(0), IsocenterPosition=[0.0, 0.0, 5000.0]))
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    args = ["recalc", str(ct), str(plan), "--out", str(tmp_path / "d.dcm"), "--fast"]
    assert main(args + ["--no-progress"] * quiet) == 2
    said = "tessul recalc: reading the CT series and the plan" in capsys.readouterr().err
    assert said is not quiet


def test_the_function_quotes_sizes_in_cm(ct, tmp_path):
    from tessul.recalc import recalculate_plan

    with pytest.raises(ValueError, match=r"^pixel=0.001 cm is outside 0.05 to 2 cm$"):
        recalculate_plan(ct, write_plan(tmp_path / "plan.dcm", [FIELD]), pixel=0.001)
