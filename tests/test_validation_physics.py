"""Physics validation against independent references: condensed-history steps against an
analog simulation, photon depth doses against published beam data, and the transport's
self-consistency under voxel-size changes and density scaling.  Long runs with the figures
of docs/validation.md are in docs/validation/*.py."""

import sys
from pathlib import Path

import numpy as np
import pytest

_tessul = pytest.importorskip("_tessul")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "docs" / "validation"))
import lockwood  # noqa: E402
from analog import WaterElastic, analog_step  # noqa: E402
from electron_beams import broad_beam  # noqa: E402
from vcommon import (  # noqa: E402
    HERE,
    PHOTON_REFERENCE,
    R50_TABULATED,
    electron_figures,
    items,
    output_folder,
    photon_figures,
    photon_run,
    set_up_water,
    spin_free_folder,
)

from tessul.calc import dose_cube, mono, spectrum_6mv  # noqa: E402
from tessul.phantom import box_phantom  # noqa: E402

T = _tessul._testing


@pytest.fixture(scope="module")
def spin_free(tmp_path_factory):
    return spin_free_folder(tmp_path_factory.mktemp("nospin"))


@pytest.mark.parametrize("kinetic,path,loss", [(10.0, 0.2, 0.0), (2.0, 0.1, 0.2)])
def test_condensed_step_matches_analog_transport(spin_free, kinetic, path, loss):
    # One condensed-history step against collision-by-collision transport with the same
    # screened Rutherford cross section over the same path.  The mean depth and the mean
    # 1 - cos(theta) are what the depth dose depends on.
    set_up_water(spin_free)
    n = 6000
    eng = np.asarray(T.transport_msc_steps(0, -1, 1.0, loss, path, kinetic, n))
    pos, d = analog_step(WaterElastic(), kinetic, path, loss, n, seed=7)
    T.data_free()
    depth_e, depth_a = eng[:, 2] / path, pos[:, 2] / path
    se = np.hypot(depth_e.std(), depth_a.std()) / np.sqrt(n)
    assert abs(depth_e.mean() - depth_a.mean()) < 4 * se + 1e-3
    defl_e, defl_a = 1 - eng[:, 5], 1 - d[:, 2]
    assert defl_e.mean() == pytest.approx(defl_a.mean(), rel=0.05)
    # the depth spread too, within its sampling error (the depth deficit is heavy-tailed, so the
    # error comes from the fourth moment)
    sds = [depth.std() for depth in (depth_e, depth_a)]
    ses = [
        np.sqrt(np.mean((x - x.mean()) ** 4) - sd**4) / (2 * sd * np.sqrt(n))
        for x, sd in zip((depth_e, depth_a), sds, strict=True)
    ]
    assert abs(sds[0] - sds[1]) < 4 * np.hypot(*ses)
    # unit end directions and a straight-line distance no longer than the path
    assert np.allclose(np.linalg.norm(eng[:, 3:6], axis=1), 1.0, atol=1e-6)
    assert np.all(eng[:, 6] <= path * (1 + 1e-12))


@pytest.mark.xfail(
    strict=True,
    raises=AssertionError,
    reason="the step's lateral-displacement formula gives an rms lateral displacement 3-10 % below analog "
    "transport (2 MeV over 0.2 cm: -7.5 % with these 6000 steps, -8.0 % with 20 000; 11/12 of the exact mean "
    "square in the small-angle limit)",
)
def test_condensed_step_lateral_spread_matches_analog_transport(spin_free):
    set_up_water(spin_free)
    n, path = 6000, 0.2
    eng = np.asarray(T.transport_msc_steps(0, -1, 1.0, 0.4, path, 2.0, n))
    pos, _ = analog_step(WaterElastic(), 2.0, path, 0.4, n, seed=9)
    T.data_free()
    r2_e, r2_a = (eng[:, 0] ** 2 + eng[:, 1] ** 2), (pos[:, 0] ** 2 + pos[:, 1] ** 2)
    # the rms within 2 %, about four standard errors of the two samples
    assert np.sqrt(r2_e.mean() / r2_a.mean()) == pytest.approx(1.0, abs=0.02)


@pytest.mark.slow
@pytest.mark.parametrize("mode", ["standard", "fast"])
@pytest.mark.parametrize(
    "name,spectrum,ssd",
    [
        ("Co-60 (1.25 MeV), SSD 80", mono(1.25), 80.0),
        ("6 MV, SSD 100", spectrum_6mv(), 100.0),
    ],
)
def test_photon_depth_dose_against_published_data(name, spectrum, ssd, mode):
    # 10 cm x 10 cm fields on water, BJR Supplement 25 (reference values in vcommon).  A 4 cm x
    # 2 cm column and fitted curves keep the noise of the normalisation near 0.3 % (dmax) and of
    # PDD(10) near 0.3 points; a monoenergetic 1.25 MeV beam lacks the scattered photons of a
    # cobalt unit and sits about a point above the measured cobalt value.  The 6 MV spectrum's one
    # free parameter was fitted to PDD(10) alone, so dmax and PDD(20) are checks it was not fitted to.
    # The fast transport mode is held to the same published values as the standard one.
    r = photon_run(spectrum, ssd, 4_000_000, half_width=2.0, transport_mode=mode)
    f = photon_figures(r["z"], r["pdd"], r["x"], r["profile"])
    dmax, pdd10, pdd20 = PHOTON_REFERENCE[name]
    assert f["dmax"] == pytest.approx(dmax, abs=0.4)
    assert f["PDD10"] == pytest.approx(pdd10, abs=2.0)
    assert f["PDD20"] == pytest.approx(pdd20, abs=2.0)


def _r50_cases():
    low = pytest.mark.xfail(
        strict=True,
        raises=AssertionError,
        reason="3 MeV: R50 1.123 cm (standard) and 1.121 cm (fast) with 40 000 histories, +2.4 % and +2.2 % above "
        "the tabulated 1.097 cm (1.120-1.128 cm with other seeds, slabs and cut-offs); the fitted relation of the "
        "same paper gives 1.126 cm (validation report, electron beams)",
    )
    return [
        pytest.param(e0, mode, marks=low if e0 < 4 else (), id=f"{mode}-{e0:g}MeV")
        for mode in ("standard", "fast")
        for e0 in sorted(R50_TABULATED)
    ]


@pytest.mark.slow
@pytest.mark.parametrize("e0,mode", _r50_cases())
def test_electron_r50_against_tabulated_broad_beams(e0, mode):
    # R50 of monoenergetic broad parallel beams on water against the values Rogers and Bielajew
    # (Med. Phys. 13 (1986) 687) computed by condensed-history Monte Carlo for the same beams, as
    # quoted elsewhere (not checked against the printed table), within 2 %.  Histories are chosen
    # so that R50's noise (0.2-0.3 %) stays well inside the margin; both transport modes.
    n = {3.0: 40_000, 5.0: 40_000, 8.0: 20_000}.get(e0, 10_000)
    z, d = broad_beam(e0, n, mode)
    assert electron_figures(z, d)["R50"] == pytest.approx(R50_TABULATED[e0], rel=0.02)


def _cube(phantom, spectrum, field, ssd, n, charge, seeds):
    return dose_cube(
        phantom, spectrum, (field, field), ssd, n, charge=charge, input_items=items(**{"rng seeds": seeds})
    )


@pytest.mark.parametrize("spectrum,charge,n", [(mono(6.0), -1, 6000), (mono(1.25), 0, 150_000)])
def test_dose_is_independent_of_voxel_size_and_scales_with_density(spectrum, charge, n):
    # Dose per volume: a 1 cm voxel holds the mean dose of its eight 0.5 cm voxels.  Water at
    # density 2 with every length halved (phantom, field, SSD) holds four times the dose in the
    # corresponding voxel (same energy, a quarter of the mass).
    coarse = _cube(box_phantom((10, 10, 8), 1.0), spectrum, 6.0, 100.0, n, charge, "3 5")
    fine = _cube(box_phantom((10, 10, 8), 0.5), spectrum, 6.0, 100.0, n, charge, "7 9")
    dense = _cube(box_phantom((5, 5, 4), 0.5, density=2.0), spectrum, 3.0, 50.0, n, charge, "11 13")
    binned = fine.dose.reshape(10, 2, 10, 2, 8, 2).mean(axis=(1, 3, 5))
    mask = coarse.dose > 0.5 * coarse.dose.max()
    for other in (binned, dense.dose / 4.0):
        # totals over the high-dose region within a few per cent; depth curves agree voxel-row-wise
        assert other[mask].sum() / coarse.dose[mask].sum() == pytest.approx(1.0, abs=0.03)
        a = coarse.dose[3:7, 3:7, :].mean(axis=(0, 1))
        b = other[3:7, 3:7, :].mean(axis=(0, 1))
        keep = a > 0.3 * a.max()
        assert np.allclose(b[keep], a[keep], rtol=0.08)


def _lockwood_cases():
    marks = {
        ("carbon", "standard"): pytest.mark.xfail(
            strict=True,
            raises=AssertionError,
            reason="graphite 1 MeV: the fall-off lies 0.021 r0 shallower than measured (half maximum at 0.717 "
            "against 0.738 r0; ratios 0.86 and 0.73 at 0.78 and 0.88 r0), beyond the 0.013 r0 the 2 % "
            "measurement allows; the cross section, the transport and the stopping power check out "
            "independently, and the engine's profile at 1.02-1.03 MeV has the measured shape (validation "
            "report, graphite)",
        ),
        ("iron", "standard"): pytest.mark.xfail(
            strict=True,
            raises=AssertionError,
            reason="iron 1 MeV: the engine deposits 7.8 % more than measured (mean ratio 1.078, energy "
            "deposited 0.875 of the incident against 0.80 measured), beyond the 3.6 % the 1.2 % measurement "
            "allows; the engine's backscatter matches analog transport and the published coefficients, the "
            "measured level would need 55 % more (validation report, electron backscatter)",
        ),
        ("carbon", "fast"): pytest.mark.xfail(
            strict=True,
            raises=AssertionError,
            reason="graphite 1 MeV, fast mode: the fall-off lies 0.025 r0 shallower than measured (half maximum "
            "at 0.713 against 0.738 r0), beyond the 0.015 r0 the 2 % measurement and the noise allow, as in "
            "the standard mode",
        ),
        ("iron", "fast"): pytest.mark.xfail(
            strict=True,
            raises=AssertionError,
            reason="iron 1 MeV, fast mode: the engine deposits 8.3 % more than measured (mean ratio 1.083 "
            "against 1.078 in the standard mode; the measured level, as there), beyond the 3.8 % the "
            "1.2 % measurement and the noise allow",
        ),
    }
    path = lockwood.reference_file()
    if path is None:
        return [pytest.param(None, "standard", marks=pytest.mark.skip(reason="published reference data not found"))]
    return [
        pytest.param(case, mode, id=f"{mode}-{name}", marks=marks.get((name, mode), ()))
        for mode in ("standard", "fast")
        for case in lockwood.reference_cases()
        for name in [case["material"].split()[0]]
    ]


@pytest.fixture(scope="module")
def lockwood_folder(tmp_path_factory):
    return lockwood.data_folder(tmp_path_factory.mktemp("lockwood"))


@pytest.mark.slow
@pytest.mark.parametrize("case,mode", _lockwood_cases())
def test_energy_deposition_against_calorimetry(lockwood_folder, case, mode):
    # Lockwood et al. (1980): calorimetric depth profiles of 1 MeV electrons at normal incidence
    # (per-point uncertainty u of 1.2-2 %).  Tolerances: the level (mean ratio) within 3 u, as
    # the uncertainty is mostly common to all points; the depth of half maximum on the fall-off
    # within 3 u of the measured value over the measured slope there (0.008-0.013 r0), plus the
    # run's noise; the maximum within the spacing of the measured points near it.  Both transport
    # modes are held to the measurement.
    run = lockwood.deposition(case, lockwood_folder, 40_000, transport_mode=mode)
    c = lockwood.compare(case, run)
    u = case["relative_uncertainty"]
    noise = float(np.sqrt(np.mean((np.array(c["engine_se"]) / np.array(c["engine"])) ** 2)))
    assert c["mean_ratio"] == pytest.approx(1.0, abs=3 * np.hypot(u, noise / np.sqrt(len(c["ratio"]))))
    x, y = np.array(case["depth_fraction"]), np.array(case["energy_deposition"])
    j = int(np.nonzero((x > x[np.argmax(y)]) & (y < 0.5 * y.max()))[0][0])
    slope = (y[j - 1] - y[j]) / (x[j] - x[j - 1])
    tol = 3 * np.hypot(u * 0.5 * y.max(), noise * 0.5 * y.max()) / slope
    assert c["half_max_depth_engine"] == pytest.approx(c["half_max_depth_measured"], abs=tol)
    assert c["peak_depth_engine"] == pytest.approx(c["peak_depth_measured"], abs=0.04)


def test_elastic_transport_cross_section_matches_hartree_fock_born(tmp_path):
    # The engine's first transport cross section (Moliere screening, Z(Z + 1), spin and Moller
    # corrections) against an evaluation that shares none of them: first Born approximation in
    # the Hartree-Fock atom of the photon databases times the Mott ratio, scattering on the
    # atomic electrons counted below the Moller threshold.  The Born approximation and the
    # closed-form Mott ratio are good to 1-2 % here; the engine lies within 1.5-2.7 % at 0.3-10 MeV.
    pytest.importorskip("xraylib_np")
    import backscatter  # noqa: PLC0415
    import elastic_check  # noqa: PLC0415

    folder = backscatter.data_folder(tmp_path / "elastic")
    ratios = elastic_check.compare({"GRAPHITE": folder, "IRON": folder, "WATER": ""})
    for medium, row in ratios.items():
        for energy, ratio in row.items():
            if float(energy) >= 0.3:
                assert ratio == pytest.approx(1.0, abs=0.035), (medium, energy)


def test_schiff_cross_section_reaches_complete_screening():
    # Schiff's thin-target spectrum (the commissioned 6 MV model's emission) must reach the
    # Bethe-Heitler complete-screening limit at high energy: k dsigma/dk = 4 alpha r_e^2 Z(Z+1)
    # [(1 + v^2 - 2v/3) ln(183 Z^-1/3) + v/9], v = E/E0 the electron's energy share after emission
    # (Schiff's constant 111 times e^(1/2) is 183).
    from tessul.data.linac_spectrum import ALPHA, R_E, schiff  # noqa: PLC0415

    e0 = 5000.0
    for z in (6, 29, 74):
        k = np.array([0.1, 0.5, 0.9]) * e0
        v = (e0 - k) / e0
        limit = 4 * ALPHA * R_E**2 * z * (z + 1) * ((1 + v**2 - 2 * v / 3) * np.log(183 * z ** (-1 / 3)) + v / 9)
        assert np.allclose(k * schiff(z, e0, k), limit, rtol=2e-3)


def test_commissioned_spectrum_file_is_the_model_and_legacy_stays_by_name():
    # The shipped file is what the model writes (so the fit's documentation holds for it), and the
    # earlier spectrum remains available by name.
    pytest.importorskip("xraylib")
    from tessul.calc import spectrum_6mv_legacy  # noqa: PLC0415
    from tessul.data import DEFAULT_DATA_DIR, SPECTRUM_6MV_COMMISSIONED_FILE_NAME  # noqa: PLC0415
    from tessul.data.linac_spectrum import commissioned_6mv_spectrum  # noqa: PLC0415

    _, edges, counts, e_min, _ = commissioned_6mv_spectrum()
    shipped = np.loadtxt(f"{DEFAULT_DATA_DIR}/{SPECTRUM_6MV_COMMISSIONED_FILE_NAME}", skiprows=2)
    assert np.allclose(shipped[:, 0], edges) and np.allclose(shipped[:, 1], counts, rtol=1e-7)
    assert spectrum_6mv()["file"].endswith(SPECTRUM_6MV_COMMISSIONED_FILE_NAME)
    assert spectrum_6mv_legacy() == spectrum_6mv("legacy") != spectrum_6mv()
    with pytest.raises(ValueError, match="kind"):
        spectrum_6mv("10MV")


@pytest.mark.parametrize(
    "args,where,rest",
    [
        (["x.py", "200", "--out", "{tmp}/a"], "{tmp}/a", ["x.py", "200"]),
        (["x.py", "--out={tmp}/b", "engine", "5"], "{tmp}/b", ["x.py", "engine", "5"]),
        (["x.py", "engine", "--refresh", "5"], "here", ["x.py", "engine", "5"]),
        (["x.py", "7"], "{tmp}/validation-out", ["x.py", "7"]),
    ],
)
def test_validation_scripts_write_where_they_are_told(tmp_path, monkeypatch, args, where, rest):
    # The scripts write into ./validation-out or the folder named by --out, never over the
    # committed results unless --refresh asks for it; the options may stand anywhere and leave the
    # script's own arguments in their places.
    monkeypatch.chdir(tmp_path)
    argv = [a.format(tmp=tmp_path) for a in args]
    folder = output_folder(argv)
    assert folder == (HERE if where == "here" else Path(where.format(tmp=tmp_path))) and folder.is_dir()
    assert argv == rest
    for bad in (["x.py", "--out", "a", "--refresh"], ["x.py", "--out"]):
        with pytest.raises(SystemExit):
            output_folder(bad)
