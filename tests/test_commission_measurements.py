"""Reading water-tank measurements (PTW .mcc, IBA OmniPro .asc, plain CSV), output factors and the
calibration condition, and refusing what cannot be interpreted."""

from __future__ import annotations

import hashlib
from pathlib import Path

import numpy as np
import pytest

from tessul.measurements import (
    parse_calibration,
    read_measurements,
    read_output_factors,
    read_scans,
)

DATA = Path(__file__).parent / "data" / "linac-6mv-measured"
MCC = DATA / "06MV_10x10.mcc"

pytestmark = pytest.mark.fast


def test_measured_set_is_the_pinned_file():
    digest = hashlib.sha256(MCC.read_bytes()).hexdigest()
    assert digest in (DATA / "README.md").read_text()


def test_mcc_reads_the_measured_set_in_iec_orientation():
    scans = read_scans(MCC)
    assert [s.curve for s in scans] == ["inplane"] * 4 + ["pdd"] + ["crossplane"] * 4
    assert [s.depth_cm for s in scans if s.curve == "inplane"] == [1.5, 5.0, 10.0, 20.0]
    assert all(s.ssd_cm == 90.0 and s.field_cm == (10.0, 10.0) and s.energy_mv == 6.0 for s in scans)
    pdd = scans[4]
    assert pdd.depth_cm is None and pdd.positions_cm[0] == 0.0 and pdd.positions_cm[-1] == 35.0
    assert pdd.detector_radius_cm == pytest.approx(0.275) and "Semiflex" in pdd.detector
    # positions in cm at the depth of the scan: the 50 % points of the field at 10 cm lie near
    # 10 cm x (90 + 10) / 100 / 2 = 5 cm from the axis
    prof = scans[2]
    v = prof.values / np.interp(0.0, prof.positions_cm, prof.values)
    right = prof.positions_cm > 0
    edge = np.interp(0.5, v[right][::-1], prof.positions_cm[right][::-1])
    assert edge == pytest.approx(5.0, abs=0.1)
    assert np.all(np.diff(prof.positions_cm) > 0)


ASC = """:MSR \t2\t # No. of measurements in file
:SYS BDS 0 # Beam Data Scanner System
%VNR 1.0
%MOD \tRAT
%TYP \tSCN
%SCN \tDPT
%FLD \tION
%FSZ \t100\t100
%BMT \tPHO\t    6.0
%SSD \t1000
%PTS \t3
= \t0.0\t0.0\t5.0\t80.0
= \t0.0\t0.0\t15.0\t100.0
= \t0.0\t0.0\t100.0\t67.0
:EOM  # End of Measurement
%VNR 1.0
%SCN \tPRO
%FLD \tION
%FSZ \t100\t200
%BMT \tPHO\t    6.0
%SSD \t1000
= \t0.0\t-60.0\t100.0\t10.0
= \t0.0\t0.0\t100.0\t100.0
= \t0.0\t60.0\t100.0\t10.0
:EOM  # End of Measurement
:EOF # End of File
"""


def test_asc_reads_depth_doses_and_profiles(tmp_path):
    path = tmp_path / "set.asc"
    path.write_text(ASC)
    pdd, prof = read_scans(path)
    assert pdd.curve == "pdd" and np.allclose(pdd.positions_cm, [0.5, 1.5, 10.0]) and pdd.ssd_cm == 100.0
    assert prof.curve == "inplane" and prof.depth_cm == 10.0 and prof.field_cm == (10.0, 20.0)
    assert np.allclose(prof.positions_cm, [-6.0, 0.0, 6.0]) and prof.energy_mv == 6.0
    flipped = tmp_path / "x.asc"
    flipped.write_text(ASC.replace("= \t0.0\t-60.0", "= \t-60.0\t0.0").replace("= \t0.0\t60.0", "= \t60.0\t0.0"))
    assert read_scans(flipped)[1].curve == "crossplane"


CSV_HEAD = "scan,curve,energy_mv,ssd_cm,field_x_cm,field_y_cm,depth_cm,position_cm,value,detector_radius_cm\n"


def test_csv_reads_scans_grouped_by_label(tmp_path):
    path = tmp_path / "scans.csv"
    path.write_text(
        CSV_HEAD
        + "a,pdd,6,100,10,10,1.5,0,100,0.3\na,pdd,6,100,10,10,10,0,67,0.3\n"
        + "b,crossplane,6,100,5,5,10,-3,5,0\nb,crossplane,6,100,5,5,10,0,100,0\nb,crossplane,6,100,5,5,10,3,5,0\n"
    )
    pdd, prof = read_scans(path)
    assert pdd.curve == "pdd" and np.allclose(pdd.positions_cm, [1.5, 10.0]) and pdd.detector_radius_cm == 0.3
    assert prof.curve == "crossplane" and prof.depth_cm == 10.0 and prof.field_cm == (5.0, 5.0)


def _mcc_with(first_scan_edit: tuple[str, str]) -> str:
    text = MCC.read_text(encoding="latin-1")
    return text.replace(*first_scan_edit, 1)


@pytest.mark.parametrize(
    ("edit", "message"),
    [
        (("SCAN_DEPTH=15.00", "SCAN_DEPTH="), "scan 1: a inplane profile without a scan depth"),
        (("SSD=900.00", "SSD=none"), "scan 1: no SSD"),
        (("SCAN_CURVETYPE=INPLANE_PROFILE", "SCAN_CURVETYPE=FAN_LINE"), "scan 1: unknown curve type 'FAN_LINE'"),
        (("FIELD_INPLANE=100.00", "FIELD_INPLANE=0"), "scan 1: no field size"),
        (("\t\t\t-146.40\t\t60.623E-06", "\t\t\t-146.40\t\tsixty"), "scan 1: line 80 is not a position"),
    ],
)
def test_mcc_refuses_a_scan_it_cannot_interpret_naming_file_and_scan(tmp_path, edit, message):
    path = tmp_path / "bad.mcc"
    path.write_text(_mcc_with(edit), encoding="latin-1")
    with pytest.raises(ValueError, match=message) as info:
        read_scans(path)
    assert str(path) in str(info.value) and "\n" not in str(info.value)


def test_refuses_a_profile_of_one_point_mixed_energies_and_unknown_files(tmp_path):
    one = tmp_path / "one.csv"
    one.write_text(CSV_HEAD + "p,inplane,6,100,10,10,5,0,100,0\n")
    with pytest.raises(ValueError, match="scan p: a inplane of 1 point"):
        read_scans(one)
    ten = tmp_path / "ten.csv"
    ten.write_text(CSV_HEAD + "q,pdd,10,100,10,10,1,0,100,0\nq,pdd,10,100,10,10,10,0,70,0\n")
    with pytest.raises(ValueError, match="10 MV, but .* is 6 MV: give the measurements of one energy"):
        read_measurements([MCC, ten])
    with pytest.raises(ValueError, match="not the 10 MV asked for"):
        read_measurements([MCC], energy_mv=10)
    with pytest.raises(ValueError, match="unknown measurement format"):
        read_scans(tmp_path / "scan.txt")


def test_calibration_and_output_factors(tmp_path):
    c = parse_calibration("100,10,dmax,1.0")
    assert (c.ssd_cm, c.field_cm, c.depth_cm, c.cgy_per_mu) == (100.0, 10.0, None, 1.0)
    assert parse_calibration(" 90, 10, 10, 0.812").depth_cm == 10.0
    for bad in ("100,10,dmax", "100,10,deep,1", "100,-10,dmax,1", "100,10,dmax,nan"):
        with pytest.raises(ValueError, match="expected SSD_CM,FIELD_CM,DEPTH_CM"):
            parse_calibration(bad)
    of = tmp_path / "of.csv"
    of.write_text("field_cm,depth_cm,ssd_cm,value\n5,10,90,0.93\n20,10,90,1.07\n")
    assert [o.field_cm for o in read_output_factors(of)] == [5.0, 20.0]
    of.write_text("field_cm,depth_cm,ssd_cm,value\n5,10,90,\n")
    with pytest.raises(ValueError, match="line 2"):
        read_output_factors(of)
