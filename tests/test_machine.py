"""The machine file, the beam model's geometry and the calibration in reference conditions."""

from __future__ import annotations

import copy
import json

import numpy as np
import pytest

from tessul.beams import Beamlets, rectangular_field
from tessul.machine import (
    MACHINE_FOLDER,
    at_collimator,
    extra_focal_beamlets,
    load_machine,
    machine_from_dict,
    seen_area,
)


def _default_dict() -> dict:
    with open(f"{MACHINE_FOLDER}/default.json", encoding="utf-8") as fh:
        return json.load(fh)


@pytest.mark.fast
def test_default_machine_loads_with_calibrated_6_and_10_mv_beams():
    machine = load_machine()
    assert load_machine("default").beams.keys() == machine.beams.keys()
    assert machine.energies == [6.0, 10.0]
    for energy in machine.energies:
        beam = machine.beam(energy)
        assert beam.sad == 100.0 and beam.gy_per_mu == 0.01
        assert 0 < beam.gy_per_mu_uncertainty < 0.01 * beam.gy_per_mu  # the calibration's noise, under 1 %
        assert beam.fluence_per_mu > 0 and 0 < beam.spot_sigma < 0.3
        assert beam.extra_focal is not None and beam.extra_focal["distance"] < beam.collimator_distance
        assert "SSD 100" in beam.reference
    assert machine.beam(6).spectrum["file"].endswith("linac_6MV_commissioned.spectrum")
    assert machine.beam(10).spectrum["file"].endswith("linac_10MV.spectrum")
    with pytest.raises(KeyError, match="no 15 MV beam"):
        machine.beam(15)
    with pytest.raises(FileNotFoundError, match="shipped machines: default"):
        load_machine("no-such-machine")


def _set(path: str, value):
    def change(d: dict) -> None:
        *keys, last = path.split(".")
        for k in keys:
            d = d[k]
        if value is KeyError:
            del d[last]
        else:
            d[last] = value

    return change


@pytest.mark.fast
@pytest.mark.parametrize(
    ("change", "message"),
    [
        (_set("format", 3), "format must be one of 1, 2"),
        (_set("beams.6.spot_sigma_x", 0.1), "fields \\['spot_sigma_x'\\] need format 2"),
        (_set("beams.6FFF", {}), "the FFF beam '6FFF' needs format 2"),
        (_set("sad", -100.0), "sad must be above 0"),
        (_set("beams", {}), "beams must map"),
        (_set("beams.6.spot_sigma", -0.1), "beam 6 MV.spot_sigma must be at least 0"),
        (_set("beams.6.spot_sigma", float("nan")), "spot_sigma must be a finite number"),
        (_set("beams.10.extra_focal.fraction", 0.9), "extra_focal.fraction must be at least 0 and at most 0.5"),
        (_set("beams.10.extra_focal.distance", 60.0), "must lie above the collimator"),
        (_set("beams.6.extra_focal", {"distance": 12.0}), "extra_focal must be null or hold exactly"),
        (_set("beams.6.leaf_transmision", 0.01), "unknown fields \\['leaf_transmision'\\]"),
        (_set("beams.6.dlg", KeyError), "lacks the fields \\['dlg'\\]"),
        (_set("beams.6.spectrum", "missing.spectrum"), "spectrum file 'missing.spectrum' is neither"),
        (_set("beams.6.spectrum", {"energy": [1.0, 0.5], "fluence": [1, 1]}), "upper_edges must ascend"),
        (_set("beams.6.gy_per_mu", "0.01"), "gy_per_mu must be a finite number"),
        (_set("beams.6.reference", ""), "reference must describe"),
        (_set("beams.x", {}), "beam key 'x' is not a nominal energy"),
    ],
)
def test_bad_machine_files_are_refused_naming_the_field(change, message):
    data = copy.deepcopy(_default_dict())
    change(data)
    with pytest.raises(ValueError, match=message):
        machine_from_dict(data, f"{MACHINE_FOLDER}/broken.json")


@pytest.mark.fast
def test_a_machine_file_of_ones_own_loads_by_path_with_an_inline_spectrum(tmp_path):
    data = _default_dict()
    data["name"] = "bench"
    data["beams"] = {"6": dict(data["beams"]["6"], spectrum={"energy": [1.0, 2.0], "fluence": [1.0, 3.0]})}
    path = tmp_path / "bench.json"
    path.write_text(json.dumps(data))
    beam = load_machine(path).beam(6.0)
    assert beam.machine == "bench" and list(beam.spectrum["fluence"]) == [1.0, 3.0]
    path.write_text("{not json")
    with pytest.raises(ValueError, match="not valid JSON"):
        load_machine(path)


@pytest.mark.fast
def test_the_collimator_plane_keeps_the_rays_and_the_extra_focal_source_sits_on_the_axis():
    # Two beams at gantry 0 and 90: the parallelograms carried to 40 cm from their sources cover
    # the same rays (their corners lie on the rays through the old corners and the sides keep
    # their directions) and the same solid angle; the extra-focal points lie on each beam's axis.
    beamlets = rectangular_field(6.0, 2.0, sad=100.0) + rectangular_field(4.0, 2.0, gantry_angle=90.0, sad=100.0)
    moved = at_collimator(beamlets, 40.0)
    s = beamlets.source[beamlets.i_beam]
    for a, b in ((beamlets.corner, moved.corner), (beamlets.centers, moved.centers)):
        ra, rb = a - s, b - s
        np.testing.assert_allclose(rb, 0.4 * ra, atol=1e-12)
    np.testing.assert_allclose(moved.side1, 0.4 * beamlets.side1)
    np.testing.assert_allclose(seen_area(moved, 100.0), seen_area(beamlets, 100.0))
    ef = extra_focal_beamlets(moved, 12.5)
    np.testing.assert_allclose(ef.source[0], beamlets.source[0] + [0.0, 0.0, 12.5], atol=1e-12)
    np.testing.assert_allclose(ef.source[1], beamlets.source[1] + [12.5, 0.0, 0.0], atol=1e-12)
    flat = Beamlets([0], [[0.0, 0.0, 0.0]], [[0.0, 0.0, 0.0]], [[1.0, 0.0, 0.0]], [[2.0, 0.0, 0.0]])
    with pytest.raises(ValueError, match="span no area"):
        at_collimator(flat, 40.0)


@pytest.mark.fast
def test_forward_converts_monitor_units_and_keeps_the_source_options():
    beam = load_machine().beam(6)
    field = rectangular_field(4.0, 4.0, sad=100.0, isocenter=(0, 0, 0))
    with pytest.raises(TypeError, match="source_width is set by the beam model"):
        beam.forward(None, field, [1.0], source_width=0.2)
    with pytest.raises(ValueError, match="weights has 2 entries"):
        beam.forward(None, field, [1.0, 2.0])
    # MU to photons: the calibrated fluence times the area at 100 cm, by the inverse square
    # elsewhere (the same opening seen from 80 cm holds the same photons per MU)
    np.testing.assert_allclose(beam.photons_per_mu(field), [16.0 * beam.fluence_per_mu])
    near = rectangular_field(3.2, 3.2, sad=80.0, isocenter=(0, 0, 0))
    np.testing.assert_allclose(beam.photons_per_mu(near), beam.photons_per_mu(field))
    from dataclasses import replace  # noqa: PLC0415

    with pytest.raises(ValueError, match="not calibrated"):
        replace(beam, fluence_per_mu=0.0).forward(None, field, [1.0])


def test_calibration_takes_the_transport_mode_and_reports_its_uncertainty():
    # The reference field through the 10 MV model in both transport modes: each run reports the
    # mode and its own statistical uncertainty, and the two photons-per-MU figures agree within
    # it (the fast mode is an approximation checked against the standard one).
    from tessul.calc import mono  # noqa: PLC0415
    from tessul.calibration import mu_calibration  # noqa: PLC0415

    beam = load_machine().beam(10)
    runs = {
        mode: mu_calibration(
            model=beam,
            n_histories=100_000,
            n_batches=5,
            voxel=(2.0, 2.0, 1.0),
            depth=6.0,
            transport_mode=mode,
            input_items={"nsplit": "10"},
        )
        for mode in ("standard", "fast")
    }
    for mode, cal in runs.items():
        assert cal.transport_mode == mode and mode in cal.summary()
        assert 0 < cal.gy_per_mu_uncertainty == pytest.approx(0.01 * cal.uncertainty)
        assert 0.002 < cal.uncertainty < 0.08 and 1.0 < cal.dmax_cm < 5.0
    a, b = runs["standard"], runs["fast"]
    assert a.fluence_per_mu == pytest.approx(b.fluence_per_mu, rel=3 * np.hypot(a.uncertainty, b.uncertainty))
    with pytest.raises(ValueError, match="transport_mode"):
        mu_calibration(model=beam, n_histories=1000, transport_mode="quick")
    with pytest.raises(ValueError, match="not both"):
        mu_calibration(mono(1.0), model=beam, n_histories=1000)


def test_the_shipped_10_mv_spectrum_is_the_fitted_model():
    # The file is what the thick-target model writes at the fitted electron energy (so the fit's
    # documentation holds for it); its top bin lies within 1 MeV below that energy (bins the
    # sampling table would never draw are left out) and its mean energy well above the 6 MV beam's.
    pytest.importorskip("xraylib")
    from tessul.data.linac_spectrum import mean_energy  # noqa: PLC0415
    from tessul.linac import FITTED_ELECTRON_ENERGY_10MV, SPECTRUM_10MV_FILE, commissioned_10mv_spectrum  # noqa: PLC0415

    _, edges, counts, e_min, _ = commissioned_10mv_spectrum()
    shipped = np.loadtxt(SPECTRUM_10MV_FILE, skiprows=2)
    assert np.allclose(shipped[:, 0], edges) and np.allclose(shipped[:, 1], counts, rtol=1e-7)
    assert edges[-1] <= FITTED_ELECTRON_ENERGY_10MV < edges[-1] + 1.0
    assert 2.5 < mean_energy(counts, edges, e_min) < 3.0


@pytest.mark.slow
def test_10_mv_depth_dose_against_published_data():
    # BJR Supplement 25, 10 MV, 10 cm x 10 cm at SSD 100 cm: PDD(10) about 73 % (the one figure
    # the spectrum was fitted to) and dmax about 2.3-2.5 cm (not fitted).  Fast mode with photon
    # splitting; the fitted read-out of the curve keeps the noise near 0.3 points.
    import sys  # noqa: PLC0415
    from pathlib import Path  # noqa: PLC0415

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "docs" / "validation"))
    from vcommon import beam_phantom, items, photon_figures  # noqa: PLC0415

    from tessul.calc import dose_cube  # noqa: PLC0415
    from tessul.linac import spectrum_10mv  # noqa: PLC0415

    ph = beam_phantom()
    res = dose_cube(
        ph, spectrum_10mv(), (10.0, 10.0), 100.0, n_histories=400_000, transport_mode="fast",
        input_items=items(nsplit=10, **{"rng seeds": "5 11"}),
    )  # fmt: skip
    xc, yc, zc = ph.centers
    jy = int(np.argmin(np.abs(yc)))
    pdd = res.dose[np.abs(xc) < 2.0, jy, :].mean(axis=0)
    profile = res.dose[:, jy, int(np.argmin(np.abs(zc - 10.0)))]
    f = photon_figures(zc, pdd, xc, profile)
    assert f["PDD10"] == pytest.approx(73.0, abs=2.0)
    assert 2.3 - 0.3 < f["dmax"] < 2.5 + 0.3


def test_weak_beamlets_meet_a_roulette_that_keeps_the_fluence():
    # An MLC plan's transmission-only beamlets fall below one history per batch, which the
    # engine leaves out (1 % of the sample plan's fluence); the roulette keeps them on average.
    from tessul.machine import WEAK_BEAMLET_MARGIN, roulette_weak_beamlets

    w = np.concatenate([np.full(20, 100.0), np.full(500, 0.5), [0.0]])
    n_histories, n_batches = 20_000, 10
    one_history = w.sum() / (n_histories // n_batches)
    trials = np.array([roulette_weak_beamlets(w, n_histories, n_batches, (s, 7)) for s in range(400)])
    kept = trials[:, 20:-1]
    assert np.all((kept == 0.0) | (kept >= one_history))  # every kept beamlet gets its histories
    assert np.all(trials[:, :20] == 100.0) and np.all(trials[:, -1] == 0.0)
    assert kept.max() == pytest.approx(WEAK_BEAMLET_MARGIN * one_history)
    # The expected weak fluence (250) within 3 standard errors of the 400 trials' mean.
    totals = kept.sum(axis=1)
    assert abs(totals.mean() - 250.0) < 3 * totals.std(ddof=1) / np.sqrt(totals.size)
    np.testing.assert_array_equal(roulette_weak_beamlets(w, n_histories, n_batches, (3, 7)), trials[3])


def _commissioned_6fff(data: dict) -> dict:
    data = copy.deepcopy(data)
    data["format"] = 2
    fff = copy.deepcopy(data["beams"]["6"])
    fff.update(
        mlc_distance=35.0,
        jaw_distance=42.0,
        spot_sigma_x=0.1,
        spot_sigma_y=0.05,
        off_axis={"radius_cm": [0.0, 5.0, 10.0], "factor": [1.0, 0.9, 0.75]},
    )
    data["beams"]["6FFF"] = fff
    return data


@pytest.mark.fast
def test_format_2_holds_fff_beams_planes_spot_and_off_axis_profile_and_round_trips(tmp_path):
    from tessul.machine import save_machine

    machine = machine_from_dict(_commissioned_6fff(_default_dict()), f"{MACHINE_FOLDER}/x.json")
    fff = machine.beam(6, fff=True)
    assert fff.fff and fff.key == "6FFF" and machine.beam(6).key == "6" and not machine.beam(6).fff
    assert fff.planes == (35.0, 42.0) and fff.spot == (0.1, 0.05)
    assert machine.beam(6).planes == (40.0, 40.0) and machine.beam(6).spot == (0.12, 0.12)
    assert np.allclose(fff.off_axis_factor([0.0, 2.5, 7.5, 20.0]), [1.0, 0.95, 0.825, 0.75])
    with pytest.raises(KeyError, match="has no 10 MV FFF beam \\(it has 6, 10, 6FFF\\)"):
        machine.beam(10, fff=True)
    path = tmp_path / "mine.json"
    save_machine(machine, path)
    again = load_machine(path)
    assert again.beam(6, fff=True).off_axis == fff.off_axis and again.beam(6, fff=True).planes == (35.0, 42.0)
    assert json.loads(path.read_text())["format"] == 2 and sorted(again.energies) == [6.0, 10.0]
    assert again.beam(6).spectrum["file"].endswith("linac_6MV_commissioned.spectrum")


@pytest.mark.fast
def test_elongated_spot_copies_keep_photons_and_give_the_spot_its_variance_along_one_axis():
    from tessul.machine.geometry import off_axis_radius, spot_copies

    field = rectangular_field(8.0, 2.0, sad=100.0, isocenter=(0, 0, 10))
    radius = off_axis_radius(field, 100.0)
    assert np.allclose(np.sort(radius)[:4], np.hypot(1.0, 1.0)) and radius.max() == pytest.approx(np.hypot(3, 3))
    photons = np.arange(1.0, len(field) + 1.0)
    copies, shared = spot_copies(field, photons, 0.3, along_x=False)
    assert len(copies) == 5 * len(field) and shared.sum() == pytest.approx(photons.sum())
    shift = copies.source[copies.i_beam] - field.source[0]
    assert np.allclose(shift[:, [0, 2]], 0.0)
    w = shared / shared.sum()
    assert np.sum(w * shift[:, 1]) == pytest.approx(0.0, abs=1e-12)
    assert np.sum(w * shift[:, 1] ** 2) == pytest.approx(0.09)


def test_forward_gives_the_x_edges_the_longer_spot_and_the_shoulders_the_off_axis_factor():
    from dataclasses import replace

    from tessul.commission_compare import central_column, curve_figures, profile_planes
    from tessul.measurements import Scan

    model = replace(
        load_machine().beam(6),
        extra_focal=None,
        spot_sigma_x=0.35,
        spot_sigma_y=0.0,
        mlc_distance=35.0,
        jaw_distance=45.0,
        off_axis={"radius_cm": [0.0, 2.0, 4.5], "factor": [1.0, 1.0, 1.2]},
    )
    bounds = np.arange(-10.0, 10.01, 0.25)
    z = np.arange(0.0, 8.01, 1.0)
    shape = (bounds.size - 1, bounds.size - 1, z.size - 1)
    from tessul.phantom import VoxelPhantom

    phantom = VoxelPhantom(np.ones(shape), np.ones(shape, dtype=np.int32), bounds, bounds, z, ["WATER"])
    field = rectangular_field(10.0, 0.5, sad=100.0, isocenter=(0, 0, 10))
    r = model.forward(
        phantom, field, seen_area(field, 100.0), n_histories=600_000, per_photon=True, transport_mode="fast"
    )
    x, prof, _ = profile_planes(phantom, r.dose, r.uncertainty, square=False)
    k = 4  # the slab 4-5 cm deep: 94.5 cm from the target
    scan = Scan("f", "s", "crossplane", x, np.ones_like(x), 4.5, 90.0, (10.0, 10.0))
    inpl, cross = (curve_figures(scan, x, p[:, k] / p[np.abs(x) < 1, k].mean()) for p in prof)
    # the x spot blurs the x edges by 0.35 (94.5 - 35) / 35 = 0.59 cm, a 80-20 % widening of about
    # 1.68 x 0.59 = 1 cm in quadrature with the rest; the y edges are as sharp as a point source makes them
    assert cross["penumbra_cm"] - inpl["penumbra_cm"] > 0.5
    shoulder = prof[0][(np.abs(x) > 3.5) & (np.abs(x) < 4.0), k].mean() / prof[0][np.abs(x) < 1, k].mean()
    assert shoulder > 1.05  # inplane (no spot blur): the factor 1.14-1.18 there, less the scatter's fall
    d, _ = central_column(phantom, r.dose, r.uncertainty)
    assert d[k] > 0


@pytest.mark.fast
def test_the_commissioned_measured_linac_ships_as_a_format_2_machine():
    machine = load_machine("m2619")
    beam = machine.beam(6)
    assert machine.name == "M2619" and machine.energies == [6.0] and not machine.fff_beams
    assert beam.spot[0] > beam.spot[1] and beam.fluence_per_mu > 0 and "SSD 100" in beam.reference
    assert beam.off_axis is not None and beam.off_axis_factor(0.0) == 1.0 and beam.off_axis_factor(5.0) > 1.0
    with pytest.raises(KeyError, match="has no 6 MV FFF beam"):
        machine.beam(6, fff=True)
