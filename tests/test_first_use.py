"""What a new user meets first: the quiet demo, the command line's help, the
errors of the phantom helpers, and monitor units."""

import os
import sys
from pathlib import Path

import numpy as np
import pytest

from tessul._capture import engine_output
from tessul.calc import dij, dose_cube, forward, mono
from tessul.cli import main
from tessul.demo import DemoSettings, run_demo
from tessul.phantom import VoxelPhantom, box_phantom, medium_name
from tessul.progress import Progress

# ---------------------------------------------------------------------------
# Packaging
# ---------------------------------------------------------------------------


@pytest.mark.fast
def test_the_package_says_it_is_typed():
    """py.typed sits beside the package that is imported (in CI: the installed wheel)."""
    import tessul

    assert (Path(tessul.__file__).parent / "py.typed").is_file()


# ---------------------------------------------------------------------------
# Capture of engine output
# ---------------------------------------------------------------------------


def _engine_print(text, stream=1, threads=1):
    """Writes a plain line through the engine's road, as the data readers do."""
    import _tessul

    _tessul._testing.emit_plain(stream, text + "\n", threads)


@pytest.mark.fast
@pytest.mark.parametrize(
    "show, out_has, out_lacks",
    [
        (False, ["python level", "Warning!, negative ustep"], ["Path to pegs", "RNG : key"]),
        (True, ["python level", "Path to pegs", "Warning!, negative ustep"], []),
    ],
)
def test_capture_holds_engine_lines_until_asked(capfd, show, out_has, out_lacks):
    """The engine's plain lines are held (warnings excepted), also those written
    by worker threads; Python's own output, like the engine's leveled messages
    and progress bars, passes."""
    with engine_output(show=show) as cap:
        _engine_print("Path to pegs file : /x", threads=2)
        print("python level")
        _engine_print("Warning!, negative ustep = -1.0")
        _engine_print("RNG : key 1 2", stream=2)
        print("a bar line", file=sys.stderr)
    out, err = capfd.readouterr()
    assert cap.text.count("Path to pegs file : /x") == 2 and "RNG : key" in cap.errors
    assert "python level" not in cap.text
    for text in out_has:
        assert text in out
    for text in out_lacks:
        assert text not in out and text not in err
    assert "a bar line" in err
    assert ("RNG : key" in err) == show


@pytest.mark.fast
def test_capture_replays_everything_when_the_block_fails(capfd):
    with pytest.raises(RuntimeError, match="boom"), engine_output():
        _engine_print("Reading cross-section data file: /y")
        raise RuntimeError("boom")
    out, err = capfd.readouterr()
    assert "Reading cross-section data file: /y" in err and "Reading" not in out
    # The route is back: a later engine line reaches the process's standard output.
    _engine_print("after")
    assert "after" in capfd.readouterr().out


@pytest.mark.fast
def test_capture_leaves_other_writers_of_the_descriptors_alone(capfd, caplog):
    """Nothing below Python is redirected: another thread's (or library's) write
    to descriptor 1 during the block lands where it always does; the engine's
    lines are logged on tessul.engine."""
    import logging

    caplog.set_level(logging.DEBUG, logger="tessul.engine")
    with engine_output() as cap:
        os.write(1, b"a C library writes\n")
        _engine_print("Path to pegs file : /z")
    assert "a C library writes" in capfd.readouterr().out and "a C library" not in cap.text
    assert "Path to pegs file : /z" in caplog.messages


# ---------------------------------------------------------------------------
# Demo and command line
# ---------------------------------------------------------------------------


def test_demo_prints_its_summary_and_full_bars_only(tmp_path, capfd):
    settings = DemoSettings(out=tmp_path, histories=6_000, dij_histories=60, forward_histories=3_000, batches=3)
    summary = run_demo(settings, sys.stdout)
    out, err = capfd.readouterr()
    assert (tmp_path / "tessul_demo.png").stat().st_size > 0 and (tmp_path / "tessul_demo.npz").stat().st_size > 0
    assert summary["histories"] == 6_000
    lines = out.splitlines()
    assert lines[0].startswith("Tessul demo:") and lines[-1].startswith("Total time")
    # The matrix's thinning is said as the run did it (the helper's default: the unbiased roulette).
    assert any(line.split()[:4] == ["thinning", "unbiased", "Russian", "roulette"] and "1 %" in line for line in lines)
    for noise in ("Path to", "Reading", "Interaction data", "RNG :", "disabled"):
        assert noise not in out and noise not in err, noise
    # One bar per calculation, each ending at 100 % (a cube run reports the
    # fraction before each batch; the demo completes the bar).
    bars = err.replace("\r", "\n")
    for name in ("calc_cube", "calc_dij", "calc_forward"):
        assert f"{name}: 100%" in bars, name


@pytest.mark.fast
def test_a_long_demo_says_so_before_it_starts():
    """The default counts take about 74 s on two cores (10 s in the fast mode); the quick
    ones say nothing."""
    from tessul.demo import duration_note

    note = duration_note(DemoSettings(out=Path(".")), 25)
    assert note is not None and note.startswith("4,750,000 histories in all: this takes about 70 s")
    assert "tessul demo --quick" in note
    fast = duration_note(DemoSettings(out=Path("."), fast=True), 25)
    assert fast is not None and "takes about 10 s" in fast
    assert "about 5 minutes" in str(duration_note(DemoSettings(out=Path("."), histories=20_000_000), 25))
    quick = DemoSettings(out=Path("."), histories=20_000, dij_histories=400, forward_histories=10_000)
    assert duration_note(quick, 25) is None


def test_verbose_demo_calculation_shows_the_engine_lines(capfd):
    from tessul.demo import _calculation

    settings = DemoSettings(out=Path("."), verbose=True, progress=False)
    with _calculation(settings, "calc_cube", sys.stdout):
        dose_cube(box_phantom(4.0, 2.0), mono(1.0), field_size=2.0, n_histories=200, n_batches=2, verbosity=2)
    out, err = capfd.readouterr()
    assert "Path to pegs file" in out and "RNG :" in err


@pytest.mark.fast
@pytest.mark.parametrize(
    "argv, expected",
    [
        (["demo", "--help"], ["--verbose", "--fast", "(default: 4000000)", "tessul_demo.npz", "central 4 x 4 cm"]),
        (["data", "--help"], ["tessul data build --out DIR", "--media-json", "Defaults: --ae"]),
        (["dij", "--help"], ["[phantom]", "[beam]", "[run]", "gantry_angles", "Unknown sections", "--workers"]),
    ],
)
def test_subcommand_help_stands_alone(capsys, argv, expected):
    try:
        code = main(argv)
    except SystemExit as done:
        code = done.code
    assert code == 0
    text = capsys.readouterr().out
    for piece in expected:
        assert piece in text, piece


@pytest.mark.fast
def test_data_without_arguments_shows_help_and_fails(capsys):
    assert main(["data"]) == 2
    assert "usage: tessul data build" in capsys.readouterr().out


# ---------------------------------------------------------------------------
# Errors of the phantom helpers
# ---------------------------------------------------------------------------


def _cube(shape=(2, 2, 1)):
    return np.ones(shape)


B2 = [0.0, 1.0, 2.0]
B1 = [0.0, 1.0]


@pytest.mark.fast
@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: VoxelPhantom(np.ones((2, 2)), np.ones((2, 2)), B2, B2, B1, ["WATER"]), r"density must be a 3-D"),
        (lambda: VoxelPhantom("dense", _cube(), B2, B2, B1, ["WATER"]), r"density must be numbers"),
        (lambda: VoxelPhantom(_cube(), np.full((2, 2, 1), 1.5), B2, B2, B1, ["WATER"]), r"material must hold whole"),
        (lambda: VoxelPhantom(_cube(), _cube(), B2, B2, B1, "WATER"), r"materials must be a list.*'WATER'"),
        (lambda: VoxelPhantom(_cube(), _cube(), B2, B2, B1, [1]), r"materials entry must be a medium name"),
        (lambda: box_phantom(size=[30, 30]), r"size must be one number or three"),
        (lambda: box_phantom(voxel="big"), r"voxel must be numbers"),
        (lambda: box_phantom(10, 5).add_slab(1, 2, 2.0), r"material must be a medium name.*2\.0.*float"),
        (lambda: box_phantom(10, 5).add_slab(1, 2, "LUNG", density=[0.26]), r"density must be one number"),
        (lambda: box_phantom(material="BONE"), r"'BONE' is not a default medium.*WATER.*CORTICAL_BONE"),
        (lambda: box_phantom(10, 5).add_box((0, 0, 0), (1, 1, 1), "bone"), r"'bone' is not a default medium"),
    ],
)
def test_wrong_arguments_are_named(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.fast
def test_default_media_are_accepted_in_any_case():
    p = box_phantom(10, 5, material="water").add_slab(0, 5, " Lung ", density=0.3).add_slab(5, 10, "cortical_bone")
    assert p.materials == ["WATER", "LUNG", "CORTICAL_BONE"]
    assert p.medium_index("lung") == 2
    assert VoxelPhantom(_cube(), _cube(), B2, B2, B1, ["air"]).materials == ["AIR"]
    # Names of custom data sets keep their spelling.
    assert medium_name("MyGel") == "MyGel"


# ---------------------------------------------------------------------------
# Monitor units
# ---------------------------------------------------------------------------


@pytest.mark.slow
def test_monitor_units_agree_between_a_field_and_its_beamlets():
    """The calibration (10 x 10 cm at SSD 100 cm: 1 cGy/MU at dmax) applied to
    the same field cut into four beamlets gives the reference field's dose per
    MU again, and a field of the same divergence at SSD 80 cm gives the
    inverse-square dose (depth dose on the axis averaged over 1 to 5 cm)."""
    from tessul.beams import rectangular_field
    from tessul.calibration import mu_calibration
    from tessul.plotting import central_depth_dose

    spectrum = mono(1.25)
    with engine_output():
        cal = mu_calibration(spectrum, n_histories=200_000, n_batches=4, voxel=(1.0, 1.0, 0.5), depth=6.0)
        phantom = box_phantom(size=(30, 30, 6), voxel=(1.0, 1.0, 0.5))
        beamlets = rectangular_field(field_size=10, beamlet_size=5, sad=100, isocenter=(0, 0, 0))
        d = dij(phantom, beamlets, spectrum, n_histories=50_000, n_batches=4)
        near = dose_cube(phantom, spectrum, field_size=(8, 8), ssd=80, n_histories=200_000, n_batches=4)
        weights = cal.forward_weights(beamlets)
        fw = forward(phantom, beamlets, weights, spectrum, n_histories=200_000, n_batches=4)
    z = phantom.centers[2]
    np.testing.assert_allclose(cal.depths, z)
    band = (z > 1.0) & (z < 5.0)
    reference = cal.depth_dose[band] * cal.reference_histories_per_mu
    assert np.max(reference) == pytest.approx(0.01, rel=0.06)  # dmax of Co-60 lies above 1 cm
    per_mu = phantom.cube(cal.dij_gy_per_mu(d.matrix, beamlets) @ np.ones(len(beamlets)))
    cax, _, _ = central_depth_dose(phantom, per_mu, np.zeros_like(per_mu), half_width=1.0)
    assert np.mean(cax[band]) == pytest.approx(np.mean(reference), rel=0.03)
    cax_fw, _, _ = central_depth_dose(phantom, fw.dose, fw.uncertainty, half_width=1.0)
    assert np.mean(cax_fw[band]) == pytest.approx(np.mean(reference), rel=0.03)
    near_mu = cal.cube_gy_per_mu(near.dose, (8, 8), 80)
    cax80, _, _ = central_depth_dose(phantom, near_mu, near.uncertainty, half_width=1.0)
    expected = reference * ((100 + z[band]) / (80 + z[band])) ** 2
    assert np.mean(cax80[band]) == pytest.approx(np.mean(expected), rel=0.03)
    with pytest.raises(ValueError, match="area_cm2"):
        cal.histories_per_mu(0.0)


@pytest.mark.fast
def test_progress_finish_reaches_the_end():
    bar = Progress("x", disable=True)
    bar(0.9)
    bar.finish()
    assert bar.last == 1.0
