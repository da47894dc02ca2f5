"""Photon cross-section tables and Rayleigh form-factor tables."""

import math
import sys
from pathlib import Path

import _tessul
import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent / "data" / "engine"))
from datafiles import (  # noqa: E402
    PAIR_D,
    RM,
    TRIPLET_D,
    photo_sigma,
    rayleigh_sigma,
    reduced_pair,
    write_form_factors,
    write_xsec_folder,
)

T = _tessul._testing
pytestmark = pytest.mark.fast
AVOGADRO_BARN = 1.6605655  # g per (mol x 1e-24): n = rho / (M * this) per barn-cm
RE2_BARN = 0.0794079248  # classical electron radius squared, barn (r_e = 2.8179403262e-13 cm)


@pytest.fixture(autouse=True)
def _clean():
    T.data_set_verbosity(0)
    yield
    T.data_free()


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return write_xsec_folder(tmp_path_factory.mktemp("xs") / "data", pair_hi=20.0)


def medium(elements, rho=1.0, ap=0.01, g_upper=50.0, name="M"):
    T.data_set_media([name])
    T.data_set_medium(0, name, rho, 0.521, ap, g_upper, 50.5, elements)


def init_photon(folder):
    T.data_set_items({"data folder": str(folder) + "/"})
    T.data_init_photon()


def grid_points(m=0):
    off, scale = T.data_table("gGridOffset")[m], T.data_table("gGridScale")[m]
    g = np.arange(1, 2001)
    return (g - off) / scale


def at_points(name, m=0):
    """Table values at the grid points 1..2000 (each point from the bin that starts there)."""
    lne = grid_points(m)
    tab = np.array(T.data_table(name))[m * 4000 : (m + 1) * 4000]
    b = np.minimum(np.arange(2000), 1999)
    return tab[2 * b] * lne + tab[2 * b + 1]


def klein_nishina(e):
    """Klein-Nishina total cross section per electron, barn (textbook form)."""
    k = e / RM
    l = np.log1p(2 * k)
    return (
        2
        * math.pi
        * RE2_BARN
        * ((1 + k) / k**2 * (2 * (1 + k) / (1 + 2 * k) - l / k) + l / (2 * k) - (1 + 3 * k) / (1 + 2 * k) ** 2)
    )


def pair_sigma(z, e, d, e_last):
    """Pair cross section the files encode: reduced form held beyond the last tabulated energy."""
    held = reduced_pair(z, np.minimum(e, e_last), d)
    return np.where(e > d, held * (1 - d / e) ** 3, 0.0)


def test_single_element_tables_match_cross_sections(folder):
    z, wa, rho = 6, 12.011, 2.0
    medium([(z, wa, 1.0)], rho=rho, ap=0.01, g_upper=50.0)
    init_photon(folder)
    e = np.exp(grid_points())
    assert e[0] == pytest.approx(0.01, rel=1e-12) and e[-1] == pytest.approx(50.0, rel=1e-12)
    # independent estimates: the generating functions (log-log interpolation of smooth
    # power laws is accurate to ~1e-3 on the files' grids)
    photo = photo_sigma(z, e)
    compton = klein_nishina(e) * z
    pair = pair_sigma(z, e, PAIR_D, 20.0) + pair_sigma(z, e, TRIPLET_D, 20.0)
    total = photo + compton + pair
    n = rho / (wa * AVOGADRO_BARN)
    np.testing.assert_allclose(at_points("gMeanFreePath"), 1 / (total * n), rtol=5e-3)
    np.testing.assert_allclose(at_points("gPairComptonRatio"), (pair + compton) / total, rtol=5e-3, atol=1e-12)
    ray = rayleigh_sigma(z, e)
    np.testing.assert_allclose(at_points("gNonRayleighRatio"), total / (total + ray), rtol=5e-3)


def test_pair_and_triplet_thresholds(folder):
    medium([(26, 55.845, 1.0)], rho=7.874)
    init_photon(folder)
    e = np.exp(grid_points())
    ratio = at_points("gPairRatio")
    assert np.all(np.abs(ratio[e < PAIR_D]) < 1e-20)  # 0 up to the rounding of slope and intercept
    assert np.all(ratio[e > PAIR_D * 1.001] > 0.0)
    # between the thresholds only pair production in the nuclear field
    compton = klein_nishina(e) * 26
    photo = photo_sigma(26, e)
    pair = pair_sigma(26, e, PAIR_D, 20.0)
    trip = pair_sigma(26, e, TRIPLET_D, 20.0)
    mid = (e > 1.1) & (e < TRIPLET_D)
    assert np.all(trip[mid] == 0.0)
    np.testing.assert_allclose(ratio[mid], pair[mid] / (pair + compton + photo)[mid], rtol=5e-3)
    # above the last tabulated energy (20 MeV) the reduced cross section is held
    top = e > 20.5
    tot = pair + trip + compton + photo
    np.testing.assert_allclose(ratio[top], ((pair + trip) / tot)[top], rtol=5e-3)


def test_element_order_does_not_matter(folder):
    medium([(1.0, 1.008, 2.0), (8.0, 15.999, 1.0)])
    init_photon(folder)
    forward = {n: T.data_table(n) for n in ("gMeanFreePath", "gPairRatio", "gNonRayleighRatio")}
    medium([(8.0, 15.999, 1.0), (1.0, 1.008, 2.0)])
    init_photon(folder)
    for name, table in forward.items():
        assert T.data_table(name) == table  # sums run in ascending z, bit for bit


def test_last_tabulated_photo_energy_counts_as_outside(tmp_path, capfd):
    # First find ln E of grid point 2000, then tabulate the photoelectric data up to exactly it.
    medium([(6.0, 12.011, 1.0)], ap=0.01, g_upper=1.0)
    init_photon(write_xsec_folder(tmp_path / "a", pair_hi=20.0))
    last = float(grid_points()[-1])
    capfd.readouterr()
    folder = write_xsec_folder(tmp_path / "b", pair_hi=20.0, photo_last=last)
    init_photon(folder)
    out = capfd.readouterr().out
    outside = [ln for ln in out.splitlines() if "outside the available data range" in ln]
    assert outside == [" Energy 1.000000 is outside the available data range of 0.001000 to 1.000000."]
    e = np.exp(grid_points())
    total_no_photo = klein_nishina(e[-1]) * 6  # below pair threshold
    n = 1.0 / (12.011 * AVOGADRO_BARN)
    assert at_points("gMeanFreePath")[-1] == pytest.approx(1 / (total_no_photo * n), rel=1e-5)
    assert "Path to cross-section file : " + str(folder / "xcom_photo.data") in out


def test_read_xsec_data(folder, tmp_path):
    counts, x, y = T.data_read_xsec(str(folder / "xcom_pair.data"))
    assert len(counts) == 50 and counts[0] == 40 and len(x[49]) == 40
    assert x[0][0] == pytest.approx(math.log(PAIR_D * 1.05))
    short = tmp_path / "short.data"
    short.write_text("2\n0.0 1.0\n1.0 2.0\n" * 49)
    with pytest.raises(
        RuntimeError,
        match=r"^Tessul:readXsecData: Could not read the data file .*short\.data: the table of Z = 50 ends",
    ):
        T.data_read_xsec(str(short))
    bad = tmp_path / "bad.data"
    bad.write_text("2\n0.0 1.0\n1.0 x\n" + "1\n0 0\n" * 49)
    with pytest.raises(RuntimeError, match=r"^Tessul:readXsecData: Could not read the data file"):
        T.data_read_xsec(str(bad))
    with pytest.raises(
        RuntimeError, match=r"^Tessul:readXsecData: Unable to open file: .*none\.data \(No such file or directory\)$"
    ):
        T.data_read_xsec(str(tmp_path / "none.data"))


def test_photon_set_up_failures(folder, tmp_path):
    medium([(6.0, 12.011, 1.0)])
    T.data_set_items({})
    with pytest.raises(RuntimeError, match=r"^Tessul:initPhotonData: Can not find 'data folder' key on input file\.$"):
        T.data_init_photon()
    medium([(51.0, 121.76, 1.0)])
    with pytest.raises(RuntimeError, match=r"^Tessul:initPhotonData: Medium M holds an element of Z = 51"):
        init_photon(folder)
    medium([(6.0, 12.011, 1.0)], ap=0.05, g_upper=0.05)
    with pytest.raises(RuntimeError, match=r"^Tessul:initPhotonData: Medium M has no usable photon energy grid"):
        init_photon(folder)
    medium([(6.0, 12.011, 1.0)])
    with pytest.raises(
        RuntimeError,
        match=r"^Tessul:readXsecData: Unable to open file: .*/nothere/xcom_photo\.data \(No such file or directory\)$",
    ):
        init_photon(tmp_path / "nothere")


# ---------------------------------------------------------------------------
# Rayleigh tables
# ---------------------------------------------------------------------------
B_POW = -0.5  # phi_Z(x) = Z x^-0.5: f^2 d(x^2) = 2 Z^2 dx, F(x) = 2 Z^2 (x - x0)


def power_law(z, x):
    return z * x**B_POW


def rayleigh_setup(tmp_path, folder, x, g_upper, z=8, phi=power_law):
    ff = write_form_factors(tmp_path / "ff.dat", x, phi)
    medium([(float(z), 2.0 * z, 1.0)], ap=0.001, g_upper=g_upper)
    T.data_set_items({"data folder": str(folder) + "/", "pgs4form file": str(ff)})
    T.data_init_photon()
    T.data_init_rayleigh()


def test_rayleigh_power_law_tables(tmp_path, folder, capfd):
    x = np.geomspace(1e-3, 10.0, 100)
    rayleigh_setup(tmp_path, folder, x, g_upper=0.1)
    assert "Path to pgs4form file : " + str(tmp_path / "ff.dat") in capfd.readouterr().out
    x_top = 0.1 * 41.215088 / RM
    cumul = np.array(T.data_table("rayCumul")[:100])
    np.testing.assert_allclose(cumul, (x - x[0]) / (x_top - x[0]), rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose(T.data_table("rayExponent")[:99], 0.5 / (B_POW + 1), rtol=1e-9)
    # P(E) = 1.005 (x_max(E) - x0) / (x_top - x0), capped at 1; the top of the grid gives 1
    e = np.exp(grid_points())
    pmax = at_points("rayPmax")
    expected = np.minimum(1.0, 1.005 * (e * 41.215088 / RM - x[0]) / (x_top - x[0]))
    np.testing.assert_allclose(pmax, expected, rtol=1e-9)
    assert pmax[-1] == 1.0
    # equal-probability bins: interval (from 1) holding the cumulative t/99
    starts = T.data_table("rayBinStart")[:100]
    xt = x[0] + np.arange(99) / 99 * (x_top - x[0])
    expect = np.searchsorted(x, xt, side="right")
    assert starts[0] == 1 and starts[1:99] == list(expect[1:])
    assert starts[99] == np.searchsorted(x, x_top, side="right")


def test_rayleigh_beyond_last_grid_point_holds_F(tmp_path, folder):
    x = np.concatenate(([0.0], np.geomspace(1e-3, 10.0, 99)))
    rayleigh_setup(tmp_path, folder, x, g_upper=1.0, z=1, phi=lambda z, xx: z / (1 + xx) ** 2)
    xg = T.data_table("rayXGrid")[:100]
    assert xg[0] == 1e-4 and xg[1:] == list(x[1:])
    cumul = np.array(T.data_table("rayCumul")[:100])
    assert np.all(np.isfinite(cumul)) and np.all(np.diff(cumul) >= 0)
    assert cumul[-1] == pytest.approx(1.0, rel=1e-12)  # normalised to F at the last point
    pmax = at_points("rayPmax")
    e = np.exp(grid_points())
    assert np.all(pmax[e * 41.215088 / RM >= 10.0] == 1.0)
    assert T.data_table("rayBinStart")[99] == 99
    assert np.all(np.isfinite(T.data_table("raySlope")[:99]))


def test_form_factor_failures(tmp_path, folder):
    medium([(8.0, 16.0, 1.0)], ap=0.001, g_upper=0.1)
    T.data_set_items({"data folder": str(folder) + "/"})
    T.data_init_photon()
    with pytest.raises(RuntimeError, match=r"^Tessul:readFfData: Can not find 'pgs4form file' key on input file\.$"):
        T.data_init_rayleigh()
    T.data_set_items({"pgs4form file": str(tmp_path / "none")})
    with pytest.raises(
        RuntimeError, match=r"^Tessul:readFfData: Unable to open file: .*none \(No such file or directory\)$"
    ):
        T.data_init_rayleigh()
    short = tmp_path / "short.ff"
    short.write_text(" ".join(["1.0"] * 5099))
    T.data_set_items({"pgs4form file": str(short)})
    with pytest.raises(
        RuntimeError,
        match=r"^Tessul:readFfData: Could not read atomic form factors file .*short\.ff: it ends before its 100 grid",
    ):
        T.data_read_ff()
