"""Spin data, multiple-scattering tables (ranges, step limits, ratios) and VR settings."""

import math
import struct
import sys
from pathlib import Path

import _tessul
import numpy as np
import pytest
from scipy.integrate import quad

sys.path.insert(0, str(Path(__file__).parent / "data" / "engine"))
from datafiles import RM, PegsMedium, msnew_rows, write_msnew, write_pegs, write_spin  # noqa: E402

T = _tessul._testing
pytestmark = pytest.mark.fast
RM_KEV = 510.99894609999996
C2 = 121.3236767633352**2


@pytest.fixture(autouse=True)
def _clean():
    T.data_set_verbosity(0)
    yield
    T.data_free()


def screened_rutherford_r1(eta):
    """G2/G1 of the screened Rutherford cross section."""
    L = math.log(1 + 1 / eta)
    return 3 * (1 + eta) * ((1 + 2 * eta) * L - 2) / ((1 + eta) * L - 1)


def no_spin_r(z, e_kev):
    """r values of pure screened Rutherford scattering with r3 = 1."""
    tau = e_kev / RM_KEV
    eta = 0.25 * z ** (2 / 3) / C2 / (tau * (tau + 2))
    return (1.0, screened_rutherford_r1(eta), 1.0, 1.0)


def spin_grid_kev(e_min, e_max, b2_min, b2_max):
    f = np.float32
    d = math.log(float(f(e_max) / f(e_min))) / 15
    e = [float(f(e_min))] + [math.exp(math.log(float(f(e_min))) + j * d) for j in range(1, 16)] + [float(f(e_max))]
    db = f((f(b2_max) - f(b2_min)) / f(15.0))
    for k in range(1, 16):
        b2 = float(f(b2_min)) + k * float(db)
        e.append((1 / math.sqrt(1 - b2) - 1) * RM_KEV if b2 < 0.999 else 50585.1)
    return np.array(e)


def setup(tmp_path, media, names=None, spin=None, msnew=True):
    folder = tmp_path / "data"
    folder.mkdir(exist_ok=True)
    pegs = write_pegs(tmp_path / "m.pegs4dat", media)
    spin_kw = {"nz": 10}
    if spin is not None:
        spin_kw.update(spin)
    if "r_values" not in spin_kw:
        grid = spin_grid_kev(1.0, 300.0, None or _b2(300.0), 0.998)
        spin_kw["r_values"] = lambda z, c, e: no_spin_r(z, grid[e])
    write_spin(folder / "spinms.data", **spin_kw)
    if msnew:
        write_msnew(folder / "msnew.data")
    T.data_set_items({"pegs file": str(pegs), "data folder": str(folder) + "/"})
    T.data_set_media(names or [m.name for m in media])
    count, _ = T.data_read_pegs()
    assert count == len(media)
    return folder


def _b2(e_kev):
    t = e_kev / RM_KEV
    return t * (t + 2) / (t + 1) ** 2


def points(m, name, meke):
    """Charged-particle table at its grid points 1..meke."""
    off, scale = T.data_table("eGridOffset")[m], T.data_table("eGridScale")[m]
    tab = np.array(T.data_table(name))[m * 1000 : (m + 1) * 1000]
    g = np.arange(1, meke + 1)
    lnt = (g - off) / scale
    b = g - 1
    return tab[2 * b] * lnt + tab[2 * b + 1]


# ---------------------------------------------------------------------------
# msnew.data
# ---------------------------------------------------------------------------
def test_msc_distribution_file(tmp_path, capfd):
    folder = tmp_path / "d"
    folder.mkdir()
    write_msnew(folder / "msnew.data")
    T.data_set_items({"data folder": f" {folder}/ "})
    T.data_read_msc()
    out = capfd.readouterr().out
    assert f"Path to multi-scattering data file : {folder}/msnew.data\n" in out
    assert f"Reading multi-scattering data from file : {folder}/msnew.data\n" in out
    rows = msnew_rows()
    fr = np.array(T.data_table("mscFRatio")).reshape(512, 32)
    idx = np.array(T.data_table("mscAliasIndex")).reshape(512, 32)
    for r in (0, 77, 511):
        u, f, w, ai = rows[r]
        np.testing.assert_allclose(fr[r, :31], f[1:] / f[:-1] - 1, rtol=1e-12)
        assert fr[r, 31] == fr[r, 30]
        assert list(idx[r, :31]) == list(ai - 1)
        assert T.data_table("mscU")[r * 32 + 5] == u[5]
    sc = T.data_scalars()
    assert sc["mscQScale"] == 14.0
    assert int(math.log(1e5) * sc["mscLambdaScale"] + 1e-12) == 63 and int(math.log(1.0) * sc["mscLambdaScale"]) == 0


@pytest.mark.parametrize("nrows,bad", [(511, False), (512, True)])
def test_short_or_malformed_msc_file_fails(tmp_path, nrows, bad):
    write_msnew(tmp_path / "msnew.data", nrows=nrows, bad_index=bad)
    T.data_set_items({"data folder": str(tmp_path) + "/"})
    with pytest.raises(RuntimeError, match=r"^Tessul:readRutherfordMscat: Could not read the multi-scattering data"):
        T.data_read_msc()


def test_msc_file_failures(tmp_path):
    T.data_set_items({})
    with pytest.raises(RuntimeError, match=r"^Tessul:readRutherfordMscat: Can not find 'data folder' key"):
        T.data_read_msc()
    T.data_set_items({"data folder": str(tmp_path) + "/"})
    with pytest.raises(
        RuntimeError,
        match=r"^Tessul:readRutherfordMscat: Unable to open file: .*msnew\.data \(No such file or directory\)$",
    ):
        T.data_read_msc()


# ---------------------------------------------------------------------------
# Ratios, ranges and step limits
# ---------------------------------------------------------------------------
def test_sigma_ratio_flags_and_maxima(tmp_path):
    wavy = PegsMedium(name="WAVY", p_sigma=lambda t: (2.1 - 0.1 * math.log(t)) * (0.3 + 0.05 * math.sin(math.log(t))))
    flat = PegsMedium(
        name="FLAT",
        e_sigma=lambda t: 0.25 * (2.0 - 0.1 * math.log(t)),  # constant ratio: equal steps keep the flag
        p_sigma=lambda t: (2.1 - 0.1 * math.log(t)) * (0.3 + 0.01 * math.log(t)),  # rising
    )
    setup(tmp_path, [wavy, flat])
    T.data_init_msc()
    assert T.data_table("sigmaRatioMonotone") == [1, 1, 0, 1]  # e-: WAVY, FLAT; e+: WAVY, FLAT
    assert T.data_table("eSigmaRatioMax")[1] == pytest.approx(0.25)
    ratio = points(0, "pDiscreteXsec", 60) / points(0, "pStopPower", 60)
    assert T.data_table("pSigmaRatioMax")[0] == pytest.approx(ratio.max(), rel=1e-12)


def test_ranges_agree_with_direct_integration(tmp_path):
    med = PegsMedium(name="R", meke=120)
    setup(tmp_path, [med, PegsMedium(name="S", e_stop=lambda t: 1.5 + 0.2 * math.log(t) ** 2)])

    T.data_init_msc()
    off, scale = med.grid()
    g = np.arange(1, med.meke + 1)
    tg = np.exp((g - off) / scale)
    energies = np.array(T.data_table("eGridEnergy"))
    np.testing.assert_allclose(energies[: med.meke], tg, rtol=1e-12)
    rt = np.array(T.data_table("rangeTable"))
    for stop, base in ((med.e_stop, 0), (med.p_stop, 2 * 500)):
        expect = [quad(lambda t, s=stop: 1 / s(t), tg[0], t)[0] for t in tg[[1, 30, 119]]]
        np.testing.assert_allclose(rt[base + np.array([1, 30, 119])], expect, rtol=1e-6)
        assert rt[base] == 0.0
    # a stopping power curved in ln T: the linear bins carry it to second order
    curved = PegsMedium(name="S", e_stop=lambda t: 1.5 + 0.2 * math.log(t) ** 2)
    exact = quad(lambda t: 1 / curved.e_stop(t), curved.t_min, curved.t_max)[0]
    assert rt[500 + curved.meke - 1] == pytest.approx(exact, rel=2e-3)


def test_step_limits_are_paths_of_fractional_energy_loss(tmp_path):
    med = PegsMedium(name="R", meke=120, bc=2.0e4, chicc=1.0)
    setup(tmp_path, [med])
    T.data_init_msc()
    bc, chi = T.data_table("moliereBc")[0], T.data_table("moliereChiCc")[0]
    assert bc == pytest.approx(2.0e4 / med.rad_length * 1.1669941375886457)
    assert chi == pytest.approx(1.0 / med.rad_length)  # (chi_cc / sqrt(X0))^2
    off, scale = med.grid()
    step = points(0, "maxStepLength", med.meke)
    t1 = med.t_min
    checked = 0
    for g in (1, 2, 5, 40, 80, 120):
        t = math.exp((g - off) / scale)
        s = med.e_stop(t)
        p2 = t * (t + 2 * RM)
        eta = chi / (4 * p2 * bc)
        xi = 0.5 * (p2 / (p2 + RM * RM)) * 2 * p2 * s / (t * chi) / ((1 + eta) * math.log(1 + 1 / eta) - 1)
        t_lo = (1 - min(0.25, xi)) * t
        if g == 1:
            expect = min(0.25, xi) * t / s
        elif t_lo <= t1:  # below the grid: range down to T1 plus the straight-line remainder
            expect = quad(lambda e: 1 / med.e_stop(e), t1, t)[0] + (t1 - t_lo) / med.e_stop(t1)
        else:
            expect = quad(lambda e: 1 / med.e_stop(e), t_lo, t)[0]
        assert step[g - 1] == pytest.approx(expect, rel=2e-4), g
        checked += t_lo <= t1
    assert checked >= 1


# ---------------------------------------------------------------------------
# Spin data
# ---------------------------------------------------------------------------
def test_spin_grid_and_no_spin_limit(tmp_path, capfd):
    setup(tmp_path, [PegsMedium(name="C", elements=[("C", 6.0, 12.011, 1.0)], meke=200)])
    T.data_init_msc()
    out = capfd.readouterr().out
    assert "\ttest spin data" in out and "\tspin file endianess : 1234\n" in out
    assert "Path to spin data file : " in out
    e = np.array(T.data_spin_energies())
    np.testing.assert_allclose(e, spin_grid_kev(1.0, 300.0, _b2(300.0), 0.998), rtol=1e-6)
    assert e[0] == 1.0 and e[16] == 300.0
    sc = T.data_scalars()
    assert sc["spinQScale"] == 30.0
    assert sc["spinLogEMin"] == pytest.approx(math.log(1e-3))
    assert sc["spinLogEScale"] == pytest.approx(15 / math.log(300))
    # a rejection table of 65535 everywhere is 1 after normalisation
    rej = np.array(T.data_table("spinRejection"))
    assert rej.shape == (32768,) and np.all(rej == 1.0)
    # pure screened Rutherford r values: the moment corrections are 1
    for name in ("eMoment1Corr", "pMoment1Corr", "eMoment2Corr", "pMoment2Corr"):
        np.testing.assert_allclose(points(0, name, 200), 1.0, atol=2e-6)
    # one element: b_c Moller correction is 1 - r/(Z + 1) with 0 <= r <= 1, and 1 below 2 x threshold
    moller = points(0, "bcMollerCorr", 200)
    assert np.all(moller <= 1.0) and np.all(moller >= 1 - 1 / 7 - 1e-12)
    off, scale = T.data_table("eGridOffset")[0], T.data_table("eGridScale")[0]
    tg = np.exp((np.arange(1, 201) - off) / scale)
    y = T.data_medium(0)["aeKinetic"] / RM
    assert np.all(moller[tg / RM <= 2 * y] == 1.0) and np.any(moller < 1.0)


def test_spin_interpolation_edges(tmp_path):
    setup(tmp_path, [PegsMedium(name="C", elements=[("C", 6.0, 12.011, 1.0)])])
    T.data_init_msc()
    a = [float(i) for i in range(32)]
    e = np.array(T.data_spin_energies()) / 1000
    f = T.data_spin_interpolate
    assert f(a, e[0]) == 0.0 and f(a, e[0] / 2) == 0.0  # at or below e_min: the first value
    assert f(a, e[5]) == pytest.approx(5.0, abs=1e-5)
    mid = f(a, e[16] * 1.0001)  # just above e_max: between 16 and 17 through beta^2
    assert 16.0 < mid < 17.0
    assert f(a, e[31]) == 31.0 and f(a, 40.0) == 31.0  # at or above the top: the last value


def test_spin_screening_follows_r3(tmp_path):
    grid = spin_grid_kev(1.0, 300.0, _b2(300.0), 0.998)
    setup(
        tmp_path,
        [PegsMedium(name="C", elements=[("C", 6.0, 12.011, 1.0)], meke=100)],
        spin={"r_values": lambda z, c, e: (1.0, 1.0, 1.0, 1.0 + e + 0.5 * c)},
    )
    T.data_init_msc()
    bc, chi = T.data_table("moliereBc")[0], T.data_table("moliereChiCc")[0]
    # screening value at spin energy e: r3 Z^(2/3) / C^2 x 0.26112447 b_c / chi_cc
    value = lambda r3: r3 * 6 ** (2 / 3) / C2 * 0.26112447 * bc / chi  # noqa: E731
    off, scale = T.data_table("eGridOffset")[0], T.data_table("eGridScale")[0]
    tg = np.exp((np.arange(1, 101) - off) / scale)
    e_scr, p_scr = points(0, "eScreenCorr", 100), points(0, "pScreenCorr", 100)
    a_e = [value(1.0 + j) for j in range(32)]
    a_p = [value(1.5 + j) for j in range(32)]
    for g in (0, 20, 60, 99):
        assert e_scr[g] == pytest.approx(T.data_spin_interpolate(a_e, tg[g]), rel=1e-6)
        assert p_scr[g] == pytest.approx(T.data_spin_interpolate(a_p, tg[g]), rel=1e-6)
    assert grid[0] == 1.0


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (
            {"marker": b"4321"},
            r"has the wrong byte order for this machine \(marker '4321', expected '1234'\)\. "
            r"Regenerate it on a machine of this endianness\.$",
        ),
        ({"truncate": 20}, r"Could not read the version header of "),
        ({"truncate": 34}, r"Could not read the endianess marker of "),
        ({"truncate": 48}, r"Could not read the grid limits of "),
        ({"truncate": 1000}, r"Could not read the first record of "),
        ({"nz": 5}, r"holds no records for element Z = 6 of medium C\.$"),
        ({"truncate": 1104 + 5 * 70656 + 100}, r"holds no records for element Z = 6 of medium C\.$"),
    ],
)
def test_spin_file_failures(tmp_path, kwargs, message):
    setup(tmp_path, [PegsMedium(name="C", elements=[("C", 6.0, 12.011, 1.0)])], spin=kwargs)
    with pytest.raises(RuntimeError, match=r"^Tessul:initSpinData: .*" + message):
        T.data_init_msc()


def test_zero_rejection_values_stay_zero(tmp_path):
    setup(tmp_path, [PegsMedium(name="C", elements=[("C", 6.0, 12.011, 1.0)])], spin={"value16": 0})
    T.data_init_msc()
    assert not np.any(np.array(T.data_table("spinRejection")))


def test_spin_record_layout(tmp_path):
    # a 16-bit value v contributes B (v / 65535) f_q: rows keep their shape after normalisation
    path = write_spin(tmp_path / "s.data", nz=1)
    data = bytearray(path.read_bytes())
    rec = 1104 + 3 * 1104  # electron record of energy 3
    values = [int(65535 * (u + 1) / 32) for u in range(32)]
    data[rec + 80 + 2 * 32 * 4 : rec + 80 + 2 * 32 * 5] = struct.pack("=32H", *values)  # row q = 4
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "spinms.data").write_bytes(bytes(data))
    write_msnew(tmp_path / "data" / "msnew.data")
    pegs = write_pegs(tmp_path / "m.pegs", [PegsMedium(name="H", elements=[("H", 1.0, 1.008, 1.0)])])
    T.data_set_items({"pegs file": str(pegs), "data folder": str(tmp_path / "data") + "/"})
    T.data_set_media(["H"])
    T.data_read_pegs()
    T.data_init_msc()
    rej = np.array(T.data_table("spinRejection"))
    row = rej[((0 * 32 + 3) * 16 + 4) * 32 :][:32]
    np.testing.assert_allclose(row, np.array(values) / values[-1], rtol=1e-12)
    assert rej[((0 * 32 + 3) * 16 + 5) * 32] == 1.0


# ---------------------------------------------------------------------------
# Variance-reduction settings
# ---------------------------------------------------------------------------
@pytest.mark.parametrize(
    "items,expect,lines",
    [
        (
            {"nsplit": "40"},
            (40, 0, 0, 0),
            [
                "Photon splitting enabled, nsplit = 40",
                "Electron range rejection disabled",
                "Electron Russian roulette disabled",
            ],
        ),
        (
            {"nsplit": "1", "esave": "0.3"},
            (1, 0.3, 0, 0),
            ["Photon splitting disabled", "Electron range rejection enabled, esave = 0.300000 MeV"],
        ),
        (
            {"nsplit": " 1 ", "esave": "-2"},
            (1, -2, 0, 0),
            ["Photon splitting disabled", "Electron range rejection disabled"],
        ),
        ({"nsplit": "1", "e_rr": "0.5", "f_rr": "1"}, (1, 0, 0, 0), ["Electron Russian roulette disabled"]),
        (
            {"nsplit": "2", "e_rr": "0.5", "f_rr": "10.0e0"},
            (2, 0, 0.5, 10.0),
            ["Electron Russian roulette enabled, e_rr = 0.500000 MeV, f_rr = 10.000000"],
        ),
    ],
)
def test_vrt_settings(capfd, items, expect, lines):
    T.data_set_items(items)
    T.data_init_vrt()
    sc = T.data_scalars()
    assert (sc["nsplit"], sc["esave"], sc["e_rr"], sc["f_rr"]) == expect
    out = capfd.readouterr().out.splitlines()
    assert len(out) == 3 and all(line in out for line in lines)


@pytest.mark.parametrize(
    "items,failure",
    [
        ({"nsplit": "0"}, "Tessul:initVrt: The input item 'nsplit' is 0; it must be 1 (no photon splitting) or more."),
        ({"nsplit": " -3"}, "Tessul:initVrt: The input item 'nsplit' is -3; it must be 1"),
        ({"nsplit": "2x"}, "Tessul:input:notAnInteger: The input item 'nsplit' is '2x'"),
        ({"nsplit": "1", "esave": "abc"}, "Tessul:input:notANumber: The input item 'esave' is 'abc'"),
        ({"nsplit": "1", "f_rr": "10.0e0junk"}, "Tessul:input:notANumber: The input item 'f_rr' is '10.0e0junk'"),
    ],
)
def test_vrt_settings_that_are_refused(items, failure):
    T.data_set_items(items)
    with pytest.raises(RuntimeError) as info:
        T.data_init_vrt()
    assert str(info.value).startswith(failure)


def test_vrt_needs_nsplit():
    T.data_set_items({"esave": "1"})
    with pytest.raises(RuntimeError, match=r"^Tessul:initVrt: Can not find 'nsplit' key on input file\.$"):
        T.data_init_vrt()
