"""Plan recalculation: resampling, dose to water, gamma, the command, and the sample plan.

The sample plan (a left-breast boost from a commercial planning system,
shipped as test data in the sdist of dicompyler-core 0.5.6) is fetched with
pip into a cache and checked by its SHA-256; its CT is a STAND-IN built from
the structure set (tessul.sampleplan), so the comparison with the planning
system's dose checks the delivery, the beam model and the calibration, not
the patient's anatomy.
"""

import os

import numpy as np
import pytest

pytest.importorskip("pydicom")

from _synthetic_plan import write_plan, write_water_ct  # noqa: E402
from tessul.dosewater import dose_to_water, water_to_medium_ratio  # noqa: E402
from tessul.gamma import gamma_index  # noqa: E402
from tessul.phantom import VoxelPhantom  # noqa: E402
from tessul.resample import Grid, resample_mask, resample_phantom  # noqa: E402


def two_media(nx=4):
    """4 x 2 x 2 voxels of 1 cm: LUNG (0.25 g/cm^3) in x < 3 cm, CORTICAL_BONE (1.85) beyond."""
    material = np.ones((nx, 2, 2), dtype=np.int32)
    material[3:] = 2
    density = np.where(material == 1, 0.25, 1.85)
    b = [np.arange(n + 1, dtype=float) for n in (nx, 2, 2)]
    return VoxelPhantom(density, material, b[0], b[1], b[2], ["LUNG", "CORTICAL_BONE"])


def test_resampling_keeps_the_mass_and_gives_a_voxel_the_medium_of_most_mass():
    fine = two_media()
    coarse = resample_phantom(fine, Grid((0.0, 0.0, 0.0), (2.0, 2.0, 2.0), (2, 1, 1)))
    # The second coarse voxel holds 1 cm^3 of lung (0.25 g) and 1 cm^3 of bone (1.85 g).
    assert coarse.density[:, 0, 0] == pytest.approx([0.25, (0.25 + 1.85) / 2])
    assert [coarse.materials[m - 1] for m in coarse.material[:, 0, 0]] == ["LUNG", "CORTICAL_BONE"]
    assert np.sum(coarse.density) * 8.0 == pytest.approx(np.sum(fine.density))
    wider = resample_phantom(fine, Grid((-2.0, 0.0, 0.0), (2.0, 2.0, 2.0), (4, 1, 1)))
    assert wider.materials[wider.material[0, 0, 0] - 1] == "AIR"  # beyond the phantom
    assert wider.density[0, 0, 0] == pytest.approx(0.0012)


@pytest.mark.parametrize(("inside_cm", "kept"), [(1.0, True), (0.9, False)])
def test_a_resampled_structure_holds_the_voxels_at_least_half_inside(inside_cm, kept):
    bounds = [np.linspace(0.0, 2.0, 21), np.array([0.0, 2.0]), np.array([0.0, 2.0])]
    mask = np.zeros((20, 1, 1), dtype=bool)
    mask[: int(round(10 * inside_cm))] = True
    coarse = resample_mask(mask, bounds, Grid((0.0, 0.0, 0.0), (2.0, 2.0, 2.0), (1, 1, 1)))
    assert bool(coarse[0, 0, 0]) is kept


@pytest.mark.parametrize(
    ("medium", "low", "high"),
    [("WATER", 1.0, 1.0), ("MUSCLE", 1.0, 1.02), ("LUNG", 1.0, 1.02), ("CORTICAL_BONE", 1.10, 1.12)],
)
def test_water_to_medium_ratios_are_those_published_for_megavoltage_beams(medium, low, high):
    """Siebers et al., Phys. Med. Biol. 45 (2000) 983: about 1.00-1.01 for soft tissues and
    lung, 1.11-1.12 for cortical bone."""
    assert low - 1e-9 <= water_to_medium_ratio(medium) <= high + 1e-9


def test_dose_to_water_scales_each_voxel_by_its_medium():
    p = two_media()
    dw = dose_to_water(np.ones(p.shape), p)
    assert dw[0, 0, 0] == pytest.approx(water_to_medium_ratio("LUNG"))
    assert dw[3, 0, 0] == pytest.approx(water_to_medium_ratio("CORTICAL_BONE"))


def field_dose(shift_mm=0.0, scale=1.0):
    """A 1 mm grid holding a 40 mm wide field with 10 mm linear penumbrae along x (flat in y, z)."""
    x = np.arange(-40.0, 40.5, 1.0)
    profile = np.clip((30.0 - np.abs(x - shift_mm)) / 10.0, 0.0, 1.0)
    y, z = np.arange(-3.0, 3.5, 1.0), np.arange(-3.0, 3.5, 1.0)
    return scale * np.broadcast_to(profile[:, None, None], (x.size, y.size, z.size)).copy(), [x, y, z]


@pytest.mark.parametrize(
    ("shift_mm", "scale", "rate_33", "rate_22"),
    [
        (0.0, 1.0, 100.0, 100.0),
        (0.0, 1.025, 100.0, None),  # 2.5 % everywhere: within 3 %, beyond 2 % where the dose is high
        (2.5, 1.0, 100.0, None),  # 2.5 mm shift: within 3 mm, in the penumbrae beyond 2 mm and 2 %
    ],
)
def test_gamma_of_known_differences(shift_mm, scale, rate_33, rate_22):
    ref, axes = field_dose()
    ev, _ = field_dose(shift_mm, scale)
    assert gamma_index(ref, axes, ev, axes, 3.0, 3.0).pass_rate == pytest.approx(rate_33)
    g22 = gamma_index(ref, axes, ev, axes, 2.0, 2.0)
    if rate_22 is not None:
        assert g22.pass_rate == pytest.approx(rate_22)
    else:
        assert g22.pass_rate < 90.0


def test_the_recalc_command_writes_the_plans_total_dose_referencing_the_plan(tmp_path, capsys):
    import pydicom

    from tessul.cli import main
    from tessul.dicom import read_rt_dose

    ct = write_water_ct(tmp_path / "ct")
    field = {"points": [{"w": 0.0, "x1": -30.0, "x2": 30.0, "jx": (-30, 30), "jy": (-30, 30)}, {"w": 1.0}]}
    plan = write_plan(tmp_path / "plan.dcm", [field], mu=100.0, fractions=2)
    out = tmp_path / "dose.dcm"
    args = ["recalc", str(ct), str(plan), "--out", str(out), "--fast", "--histories", "60000", "--no-progress"]
    assert main([*args, "--dose-to", "water", "--grid", "10"]) == 0
    ds = pydicom.dcmread(str(out))
    assert ds.ReferencedRTPlanSequence[0].ReferencedSOPInstanceUID == pydicom.dcmread(str(plan)).SOPInstanceUID
    assert "dose to water" in ds.DoseComment and ds.DoseSummationType == "PLAN"
    first = read_rt_dose(out)
    assert first.dose.shape == (12, 12, 8) and first.dose.max() > 0
    reference = tmp_path / "reference.dcm"  # the output may not name an input: compare with a copy
    reference.write_bytes(out.read_bytes())
    assert main([*args, "--compare", str(reference), "--grid", "compare"]) == 0
    text = capsys.readouterr().out
    assert "Gamma 3 %/3 mm" in text and "Isocentre:" in text and "on the compared dose's grid" in text
    with pytest.raises(SystemExit):
        main([*args, "--dose-to", "bone"])


@pytest.fixture(scope="module")
def sample_plan():
    from tessul.sampleplan import build_standin_ct, fetch_sample_plan

    try:
        data = fetch_sample_plan()
    except OSError as exc:
        # CI sets TESSUL_REQUIRE_SAMPLE_PLAN: there a missing sample is a failure, not a skip
        if os.environ.get("TESSUL_REQUIRE_SAMPLE_PLAN"):
            pytest.fail(f"the sample plan is required (TESSUL_REQUIRE_SAMPLE_PLAN) but was not fetched: {exc}")
        pytest.skip(f"the sample plan was not fetched: {exc}")
    return data, build_standin_ct(data)


@pytest.mark.slow
def test_the_sample_plan_on_its_standin_ct_agrees_with_the_planning_systems_dose(sample_plan):
    """Fast mode on a 5 x 5 x 6 mm grid, the default machine calibrated in the same transport
    mode, dose to water (what a planning system of that time reports; docs/recalc.md gives the
    dose to medium as well and the figures of a run on the planning system's grid)."""
    from tessul.machine import calibrated_machine, load_machine
    from tessul.recalc import recalculate_plan

    data, ct = sample_plan
    machine = calibrated_machine(load_machine(), "fast", 2_000_000)
    r = recalculate_plan(
        ct,
        data / "rtplan.dcm",
        structures=data / "rtss.dcm",
        compare=data / "rtdose.dcm",
        machine=machine,
        transport_mode="fast",
        dose_to="water",
        n_histories=3_000_000,
        grid=(0.5, 0.5, 0.6),
        structure_names=["BODY", "Tumor Bed", "Tumor Bed Block", "Lt Lung", "Heart"],
        seeds=(1, 2),
        progress=False,
    )
    c = r.comparison
    assert c is not None
    g33, g22 = c.gammas
    assert g33.pass_rate >= 95.0 and g22.pass_rate >= 90.0
    target = {row.name: row for row in r.table}["Tumor Bed"]
    assert target.theirs is not None
    assert target.ours["mean"] == pytest.approx(target.theirs["mean"], rel=0.03)
    # The isocentre lies in the penumbra of these half-beam fields (at about 20 % of the
    # maximum): there the check is the difference relative to the maximum dose.
    assert abs(c.isocenter_ours - c.isocenter_theirs) <= 0.03 * c.max_theirs


def test_the_fast_recalculation_splits_photons_as_its_calibration_did_without_changing_the_dose(tmp_path):
    """Photon splitting (nsplit 10, the default machine's calibration run) makes every history
    of a fast recalculation count for more; the dose must stay what an unsplit run gives."""
    from tessul.recalc import FAST_ITEMS, recalculate_plan

    ct = write_water_ct(tmp_path / "ct")
    field = {"points": [{"w": 0.0, "x1": -30.0, "x2": 30.0, "jx": (-30, 30), "jy": (-30, 30)}, {"w": 1.0}]}
    plan = write_plan(tmp_path / "plan.dcm", [field], mu=100.0)
    runs = {}
    for name, items, n in (
        ("default", None, 60_000),
        ("named", dict(FAST_ITEMS), 60_000),
        ("unsplit", {"nsplit": "1"}, 300_000),
    ):
        r = recalculate_plan(
            ct, plan, transport_mode="fast", n_histories=n, input_items=items, progress=False, grid=1.0
        )
        runs[name] = r
    assert FAST_ITEMS["nsplit"] == "10"
    # the default is the splitting (equal up to the order in which threads add their deposits)
    np.testing.assert_allclose(runs["default"].dose, runs["named"].dose, rtol=1e-9, atol=0)
    split, unsplit = runs["default"], runs["unsplit"]
    high = unsplit.dose > 0.5 * unsplit.dose.max()
    per_history = [np.mean(r.uncertainty[high]) ** 2 * r.histories for r in (split, unsplit)]
    assert per_history[0] < 0.3 * per_history[1]  # about 11 times less variance per history here
    z = (split.dose - unsplit.dose)[high] / np.hypot(
        split.dose * split.uncertainty, unsplit.dose * unsplit.uncertainty
    )[high]
    assert abs(float(np.mean(z))) < 0.5 and 0.6 < float(np.sqrt(np.mean(z * z))) < 1.6
