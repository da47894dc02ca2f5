"""Default input items, spectra, the build command and the engine's readers on the shipped data."""

import os
import subprocess
import sys

import numpy as np
import pytest

import tessul
from tessul.data import DEFAULT_DATA_DIR, SPECTRUM_6MV_FILE_NAME
from tessul.data.__main__ import main, parse_medium
from tessul.data.readers import read_pegs_file
from tessul.data.spectra import co60_spectrum, write_spectrum_file


@pytest.mark.fast
def test_default_input_items_point_at_shipped_files():
    items = tessul.default_input_items()
    for key in ("data folder", "pegs file", "pgs4form file", "global ecut", "global pcut", "nsplit", "rng seeds"):
        assert isinstance(items[key], str) and items[key]
    assert items["data folder"].endswith(os.sep)
    assert float(items["global ecut"]) == 0.7 and float(items["global pcut"]) == 0.01
    for name in ("xcom_photo.data", "xcom_rayleigh.data", "xcom_pair.data", "xcom_triplet.data"):
        assert os.path.isfile(items["data folder"] + name)
    assert os.path.isfile(items["pegs file"]) and os.path.isfile(items["pgs4form file"])
    assert len(items["rng seeds"].split()) == 2


@pytest.mark.fast
def test_import_stays_light():
    code = "import sys, tessul; tessul.DEFAULT_MEDIA; print('xraylib' in sys.modules, 'scipy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]


def read_spectrum(path):
    """Title, then "%d %lf %d", then n lines "%lf %lf" (the engine's spectrum reader)."""
    with open(path, encoding="ascii") as fh:
        lines = fh.read().split("\n")
    n, e_min, mode = lines[1].split()
    rows = np.array([[float(v) for v in lines[2 + i].split()[:2]] for i in range(int(n))])
    return lines[0], float(e_min), int(mode), rows[:, 0], rows[:, 1]


@pytest.mark.fast
def test_6mv_spectrum_file():
    title, e_min, mode, edges, counts = read_spectrum(f"{DEFAULT_DATA_DIR}/{SPECTRUM_6MV_FILE_NAME}")
    assert title and mode == 0 and 1 <= len(edges) <= 200
    assert np.all(np.diff(np.r_[e_min, edges]) > 0) and edges[-1] == pytest.approx(6.0)
    p = counts / counts.sum()
    assert np.all(p >= 0.003)  # no bin small enough to be missed by the sampling table
    mean = np.sum(p * 0.5 * (np.r_[e_min, edges[:-1]] + edges))
    assert 1.3 < mean < 2.1  # mean energies of 6 MV beams on axis


@pytest.mark.fast
def test_co60_and_spectrum_writer(tmp_path):
    sp = co60_spectrum()
    path = tmp_path / "co60.spectrum"
    write_spectrum_file(str(path), "Co-60", sp["energy"], sp["fluence"], sp["e_min"], sp["mode"])
    _, e_min, mode, edges, counts = read_spectrum(path)
    lows = np.r_[e_min, edges[:-1]]
    mids = 0.5 * (lows + edges)[counts > 0]
    assert mids == pytest.approx([1.1732, 1.3325], abs=1e-6)
    with pytest.raises(ValueError):
        write_spectrum_file(str(path), "x", np.ones(201), np.ones(201), 0.0)


@pytest.mark.fast
def test_build_custom_medium(tmp_path):
    spec = parse_medium("WATER2,rho=1.0,H=2,O=1,I=75,atoms")
    assert spec.by_atoms and spec.i_value == 75.0
    assert (
        main(
            [
                "build",
                "--out",
                str(tmp_path),
                "--media",
                "AIR",
                "--medium",
                "WATER2,rho=1.0,H=2,O=1,I=75,atoms",
                "--no-photon",
                "--no-scattering",
                "--meke",
                "120",
            ]
        )
        == 0
    )
    media = read_pegs_file(str(tmp_path / "tessul.pegs4dat"), ["AIR", "WATER2"])
    assert set(media) == {"AIR", "WATER2"} and media["WATER2"].meke == 120
    shipped = read_pegs_file(f"{DEFAULT_DATA_DIR}/tessul.pegs4dat", ["WATER"])["WATER"]
    # same physics as the default water (its density-effect parameters from Sternheimer-Peierls)
    assert media["WATER2"].rad_length == pytest.approx(shipped.rad_length, rel=1e-3)
    assert media["WATER2"].value("eStopPower", 1.0) == pytest.approx(shipped.value("eStopPower", 1.0), rel=0.01)
    with pytest.raises(SystemExit):
        main(["build", "--out", str(tmp_path), "--medium", "BAD,rho=1"])


@pytest.mark.fast
@pytest.mark.parametrize(
    "spec,message",
    [
        # "I" is the mean excitation energy, so a sodium iodide written this way would silently be
        # sodium with I = 1 eV
        ("NAI,rho=3.67,Na=1,I=1,atoms", "not iodine"),
        ("BA,rho=3.5,Ba=1", "Z = 1..50"),
        ("X,rho=abc,H=1", "'abc' is not a number"),
        ("Y,rho=-1,H=1", "has to be positive"),
    ],
)
def test_bad_custom_medium_is_refused_in_one_line(tmp_path, capsys, spec, message):
    with pytest.raises(SystemExit) as exit_info:
        main(["build", "--out", str(tmp_path), "--no-photon", "--no-scattering", "--medium", spec])
    assert exit_info.value.code == 2
    assert message in capsys.readouterr().err
    assert not any(tmp_path.iterdir())


@pytest.fixture
def engine_data():
    testing = pytest.importorskip("_tessul._testing")
    if not hasattr(testing, "data_read_pegs"):
        pytest.skip("engine data readers not built")
    yield testing
    testing.data_free()


@pytest.mark.fast
@pytest.mark.parametrize("names", [tessul.DEFAULT_MEDIA[:5], tessul.DEFAULT_MEDIA[5:]])
def test_engine_reads_shipped_data(engine_data, names):
    """The engine's own readers take every default medium and build photon tables that agree
    with the Python reading of the files."""
    from tessul.data.readers import photon_cross_sections

    t = engine_data
    t.data_set_items(tessul.default_input_items())
    t.data_set_verbosity(0)
    t.data_set_media(list(names))
    count, flags = t.data_read_pegs()
    assert count == len(names) and all(flags)
    t.data_init_photon()
    t.data_init_rayleigh()
    t.data_init_brems_pair()
    mfp = np.array(t.data_table("gMeanFreePath"))
    coef4 = t.data_table("screenCoef4")
    pmax = t.data_table("rayPmax")
    ours = read_pegs_file(tessul.default_input_items()["pegs file"], list(names))
    for m, name in enumerate(names):
        med = ours[name]
        comp = [(int(e["Z"] + 0.5), e["PZ"], e["A"]) for e in med.elements]
        rec = t.data_medium(m)
        assert rec["rho"] == pytest.approx(med.rho) and rec["ne"] == med.ne and rec["meke"] == med.meke
        assert rec["delcm"] == pytest.approx(med.delcm) and rec["radLength"] == pytest.approx(med.rad_length)
        # the file's screening constant agrees with the engine's own mean screening constant
        zg = (coef4[m * 8 + 4] - 42.24) / 8.0
        assert med.delcm == pytest.approx(136 * 0.5109989461 * np.exp(zg), rel=1e-8)
        # Rayleigh: the cumulative probability at the top of the photon grid is 1
        top = np.log(med.up)
        assert pmax[m * 4000 + 2 * 1999] * top + pmax[m * 4000 + 2 * 1999 + 1] == pytest.approx(1.0, rel=1e-9)
        for table in ("eDiscreteXsec", "pStopPower", "pBremsBhabhaRatio"):
            eng_tab = np.array(t.data_table(table))[m * 1000 : m * 1000 + 2 * med.meke].reshape(-1, 2)
            assert eng_tab == pytest.approx(med.tables[table], rel=1e-12, abs=1e-300)
        for energy in (0.05, 1.0, 10.0):
            parts = photon_cross_sections(tessul.default_input_items()["data folder"], comp, energy)
            mu = (sum(parts.values()) - parts["rayleigh"]) * med.rho
            # engine table: value at E in bin trunc(scale ln E + offset) - 1
            lnE = np.log(energy)
            scale = 1999 / np.log(med.up / med.ap)
            offset = 1 - scale * np.log(med.ap)
            b = int(scale * lnE + offset) - 1
            eng = mfp[m * 4000 + 2 * b] * lnE + mfp[m * 4000 + 2 * b + 1]
            assert 1.0 / eng == pytest.approx(mu, rel=2e-3)


@pytest.mark.fast
def test_build_calls_scattering_writers(tmp_path, monkeypatch):
    import types

    import tessul.data as data

    calls = []
    msc = types.ModuleType("tessul.data.msc")
    msc.write_msnew = lambda path: calls.append(("msnew", path))
    spin = types.ModuleType("tessul.data.spin")
    spin.write_spinms = lambda path, spin: calls.append(("spinms", path, spin))
    monkeypatch.setitem(sys.modules, "tessul.data.msc", msc)
    monkeypatch.setitem(sys.modules, "tessul.data.spin", spin)
    monkeypatch.setattr(data, "msc", msc, raising=False)
    monkeypatch.setattr(data, "spin", spin, raising=False)
    data._write_scattering_files(str(tmp_path))
    assert calls == [("msnew", str(tmp_path / "msnew.data")), ("spinms", str(tmp_path / "spinms.data"), True)]
