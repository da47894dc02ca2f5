"""Commissioning: the comparison's figures and gamma on analytic curves, the fit recovering a
known model from curves made independently of it, and the command's check JSON and refusals."""

from __future__ import annotations

import json
import math

import numpy as np
import pytest
from scipy.ndimage import gaussian_filter1d
from scipy.special import erf

from tessul.cli import main
from tessul.commission import Bases, Fit, fit_spot
from tessul.commission_compare import chamber_average, curve_figures, gamma_1d
from tessul.measurements import OutputFactor, Scan


def _scan(curve: str, x, v, depth=10.0, ssd=90.0, radius=0.0) -> Scan:
    return Scan(
        "synthetic",
        "scan 1",
        curve,
        np.asarray(x, float),
        np.asarray(v, float),
        depth,
        ssd,
        (10.0, 10.0),
        6.0,
        "",
        radius,
    )


def _edge_profile(x, half, sigma):
    return 0.5 * (erf((half - x) / (sigma * math.sqrt(2))) + erf((half + x) / (sigma * math.sqrt(2))))


@pytest.mark.fast
def test_figures_and_gamma_of_analytic_curves():
    x = np.linspace(-10, 10, 2001)
    sigma = 0.3
    prof = _scan("crossplane", x, _edge_profile(x, 5.0, sigma))
    f = curve_figures(prof, x, prof.values)
    assert f["width50_cm"] == pytest.approx(10.0, abs=1e-3)
    # 80-20 % of a Gaussian-blurred edge: (probit(0.8) - probit(0.2)) sigma = 1.6832 sigma
    assert f["penumbra_cm"] == pytest.approx(1.6832 * sigma, rel=1e-3)
    shifted = _edge_profile(x - 0.15, 5.0, sigma)  # the whole profile 1.5 mm aside
    assert gamma_1d(x, prof.values, x, shifted, 2.0, 2.0) == 1.0
    assert gamma_1d(x, prof.values, x, shifted, 1.0, 1.0) < 0.95
    # 1.5 % high everywhere: the field fails 1 %, only the low part of the penumbra passes
    assert gamma_1d(x, prof.values, x, prof.values * 1.015, 1.0, 1.0) < 0.3
    z = np.linspace(0, 30, 301)
    pdd = np.exp(-0.05 * z) * (1 - np.exp(-3 * z))
    fz = curve_figures(_scan("pdd", z, pdd), z, pdd)
    assert fz["dmax_cm"] == pytest.approx(
        math.log(1 + 3 / 0.05) / 3, abs=0.04
    )  # a parabola over 5 mm of a skewed peak: biased by 0.3 mm
    assert np.allclose(chamber_average(z, 2 * z + 1, 0.275)[5:-5], (2 * z + 1)[5:-5])


def _synthetic_bases(n_groups=3, nodes=(0.0, 2.5, 5.0, 7.07)):
    """Bases of made-up but physical shape: groups attenuating differently, off-axis hats, a
    broad extra-focal profile; per unit fluence, already a point source's (sharp edges)."""
    x = np.arange(-14.975, 15.0, 0.05)  # fine, so that the test's own blur below is exact
    zc = np.arange(0.25, 30.0, 0.5)
    mus = np.linspace(0.03, 0.07, n_groups)
    nodes = np.asarray(nodes)
    half = 5.0 * (90.0 + zc) / 100.0
    sharp = np.stack([_edge_profile(x, h, 0.15) for h in half], axis=1)  # (nx, nz), scatter blur only
    r_iso = np.abs(x)[:, None] * 100.0 / (90.0 + zc)[None, :]
    planes, columns = [], []
    for mu in mus:
        p = sharp * np.exp(-mu * zc)[None, :]
        planes.append(p)
        columns.append(np.exp(-mu * zc))
    for k in range(1, nodes.size):
        hat = np.interp(r_iso, nodes, np.eye(nodes.size)[k])
        p = sharp * hat * np.exp(-0.05 * zc)[None, :]
        planes.append(p)
        columns.append(np.interp(0.0, nodes, np.eye(nodes.size)[k]) * np.exp(-0.05 * zc))
    ef = np.exp(-0.5 * (x / 6.0) ** 2)[:, None] * np.exp(-0.05 * zc)[None, :]
    planes.append(ef)
    columns.append(np.exp(-0.05 * zc))
    planes = np.stack([np.stack([p, p]) for p in planes])
    names = [f"g{g}" for g in range(n_groups)] + [f"r{k}" for k in range(1, nodes.size)] + ["ef"]
    shares = np.full(n_groups, 1.0 / n_groups)
    cols = np.stack(columns)
    return Bases(names, x, zc, planes, np.zeros_like(planes), cols, np.zeros_like(cols), shares, nodes)


@pytest.mark.fast
def test_fit_recovers_spot_spectrum_off_axis_profile_and_extra_focal_share():
    bases = _synthetic_bases()
    s_true = np.array([0.25, 0.35, 0.40])
    profile_true = np.array([1.0, 1.02, 1.05, 1.04])
    e_true = 0.05
    spot_true = (0.125, 0.05)  # cm at the target
    plane = 40.0
    scans = []
    z = bases.zc
    for curve, axis in (("crossplane", 0), ("inplane", 1)):
        for depth in (5.0, 10.0, 20.0):
            k = int(np.argmin(np.abs(z - depth)))
            depth = float(z[k])
            focal = sum(s * bases.planes[g, axis, :, k] for g, s in enumerate(s_true))
            focal = focal + sum(
                (c - 1.0) * s_true.sum() * bases.planes[3 + r, axis, :, k] for r, c in enumerate(profile_true[1:])
            )
            width = spot_true[axis] * (90.0 + depth - plane) / plane
            measured = gaussian_filter1d(focal, width / 0.05) + e_true * bases.planes[-1, axis, :, k]
            scans.append(_scan(curve, bases.x, measured, depth=depth))
    pdd = sum(s * bases.column[g] for g, s in enumerate(s_true)) + e_true * bases.column[-1]
    scans.append(_scan("pdd", z, pdd, depth=None))
    # an output factor consistent with the model: focal and extra-focal axis doses of its field and
    # of the 10 cm field (per unit fluence), OF = (S F + e E) / (S F10 + e E10)
    focal, extra = np.array([0.9, 1.0]), np.array([0.5, 1.0])
    total = s_true.sum()
    of = OutputFactor(5.0, 10.0, 90.0, (total * 0.9 + e_true * 0.5) / (total + e_true))
    result = fit_spot(Fit(bases, scans, (plane, plane), [(of, focal, extra)]), lambda text: None)
    assert result.spot == pytest.approx(spot_true, abs=0.02)
    assert result.s / result.s.sum() == pytest.approx(s_true / s_true.sum(), abs=0.03)
    # the corner node lies beyond every measured point of these one-dimensional bases: not determined
    assert result.profile[:3] == pytest.approx(profile_true[:3], abs=0.01)
    assert result.fraction == pytest.approx(e_true / (s_true.sum() + e_true), abs=0.01)


CSV_HEAD = "scan,curve,energy_mv,ssd_cm,field_x_cm,field_y_cm,depth_cm,position_cm,value\n"


def test_check_writes_the_comparison_json_and_exits_3_when_scans_miss(tmp_path, capsys):
    rows = [
        f"p,pdd,6,100,5,5,{d},0,{math.exp(-0.05 * d) * (1 - math.exp(-3 * d)):.5f}" for d in np.arange(0.5, 20, 0.5)
    ]
    x = np.arange(-6, 6.01, 0.25)
    rows += [f"c,crossplane,6,100,5,5,5,{xi},{v:.5f}" for xi, v in zip(x, _edge_profile(x, 2.6, 0.3), strict=True)]
    scans = tmp_path / "scans.csv"
    scans.write_text(CSV_HEAD + "\n".join(rows) + "\n")
    ofs = tmp_path / "of.csv"
    ofs.write_text("field_cm,depth_cm,ssd_cm,value\n5,10,100,0.5\n")
    out = tmp_path / "check.json"
    args = ["commission", "--check", "default", str(scans), "--json", str(out), "--output-factors", str(ofs)]
    status = main(args + ["--check-histories", "40000", "--fast", "--no-progress", "--report", str(tmp_path / "rep")])
    assert status == 3
    data = json.loads(out.read_text())
    assert [s["curve"] for s in data["scans"]] == ["pdd", "crossplane"]
    first = data["scans"][1]
    assert set(data) == {"scans", "output_factors"}
    assert set(first) == {"file", "curve", "depth_cm", "field_cm", "ssd_cm", "gamma_2_2", "gamma_1_1"}
    assert first["field_cm"] == [5.0, 5.0] and first["depth_cm"] == 5.0 and 0.0 <= first["gamma_2_2"] <= 1.0
    (of,) = data["output_factors"]
    assert set(of) == {"field_cm", "depth_cm", "ssd_cm", "measured", "computed"} and of["measured"] == 0.5
    assert 0.8 < of["computed"] < 1.0  # a 5 cm field gives less than the 10 cm one; 0.5 is far off
    assert "output factor 5 cm" in capsys.readouterr().err
    assert (tmp_path / "rep" / "report.md").is_file() and len(list((tmp_path / "rep").glob("*.png"))) == 2


@pytest.mark.fast
@pytest.mark.parametrize(
    ("extra", "message"),
    [
        (["--calibration", "100,10,deep,1"], "calibration '100,10,deep,1': expected SSD_CM"),
        (["--energy", "10"], "not the 10 MV asked for"),
        ([], "give --out MACHINE.json"),
    ],
)
def test_command_refuses_bad_input_in_one_line(tmp_path, capsys, extra, message):
    from pathlib import Path

    mcc = Path(__file__).parent / "data" / "linac-6mv-measured" / "06MV_10x10.mcc"
    assert main(["commission", str(mcc), *extra]) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1


@pytest.mark.slow
def test_fff_round_trip_recovers_the_cone_and_a_published_depth_dose(tmp_path):
    """Measurements computed by the engine from a known FFF model (the unflattened starting
    spectrum, a cone falling 8 % by the field's corner, an elongated spot) are fitted back from
    bases of other random numbers.  Its PDD(10) at SSD 100 cm, 10 x 10 cm, must be that of
    published 6 MV FFF beams, about 63-64 % (a few points below the flattened beam's; see the
    review of Georg, Knoos and McClean, Med. Phys. 38 (2011) 1280), here within the noise of
    the run."""
    from dataclasses import replace

    from tessul.commission import (
        Settings,
        commissioned_model,
        compute_bases,
        model_run,
        scoring_phantom,
        starting_model,
    )
    from tessul.commission_compare import central_column, curve_figures, profile_planes, scan_curve

    start = starting_model(6, fff=True)
    cone = {"radius_cm": [0.0, 2.5, 5.0, 7.0711], "factor": [1.0, 0.98, 0.94, 0.92]}
    known = replace(start, off_axis=cone, spot_sigma_x=0.1, spot_sigma_y=0.06, extra_focal=None)
    x = np.arange(-9.0, 9.01, 0.25)
    shells = [_scan("crossplane", x, np.ones_like(x), 10.0, 100.0), _scan("inplane", x, np.ones_like(x), 5.0, 100.0)]
    shells.append(_scan("pdd", np.arange(0.5, 25.0, 0.5), np.ones(49), None, 100.0))
    settings = Settings(histories=1_500_000, check_histories=8_000_000, progress=False, cache=str(tmp_path))
    phantom = scoring_phantom(100.0, (10.0, 10.0), shells, 100.0)
    r = model_run(known, phantom, 100.0, (10.0, 10.0), settings.check_histories, settings, "known", seed=5)
    planes = profile_planes(phantom, r.dose, r.uncertainty, square=False)
    column = central_column(phantom, r.dose, r.uncertainty)
    zc = np.asarray(phantom.centers[2])
    scans = []
    for s in shells:
        c = scan_curve(s, zc, planes, column)
        scans.append(replace(s, values=np.interp(s.positions_cm, c.positions, c.values)))
    pdd10 = curve_figures(scans[2], scans[2].positions_cm, scans[2].values)["pdd10_percent"]
    assert 62.0 < pdd10 < 65.5
    start = replace(start, extra_focal={"distance": 12.5, "sigma": 2.5, "fraction": 0.05})
    bases = compute_bases((100.0, 10.0, 10.0), scans, start, settings)
    result = fit_spot(Fit(bases, scans, start.planes), lambda text: None)
    model = commissioned_model(start, bases, result, start.planes, fff=True)
    assert model.fff and model.key == "6FFF"
    got = model.off_axis_factor([2.5, 4.0])
    # bases of 1.5 million histories each leave the cone's nodes a few per cent of noise
    # (2-3 % seen); the cone is recovered, not a flat or horned profile
    assert got == pytest.approx(known.off_axis_factor([2.5, 4.0]), abs=0.04)
    assert got[1] < got[0] < 1.0
    assert result.fraction < 0.03 and result.spot[0] > result.spot[1]
