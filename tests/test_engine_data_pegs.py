"""PEGS4 medium reader, media set-up and bremsstrahlung/pair constants."""

import math
import sys
from pathlib import Path

import _tessul
import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent / "data" / "engine"))
from datafiles import RM, PegsMedium, write_pegs  # noqa: E402

T = _tessul._testing
pytestmark = pytest.mark.fast


@pytest.fixture(autouse=True)
def _clean():
    T.data_set_verbosity(0)
    yield
    T.data_free()
    T.data_set_verbosity(0)


def read(tmp_path, media, names, **kw):
    path = write_pegs(tmp_path / "test.pegs4dat", media, **kw)
    T.data_set_items({"pegs file": f" {path} \n"})
    T.data_set_media(names)
    return T.data_read_pegs()


def test_main_path_fields_and_unit_conversion(tmp_path, capfd):
    med = PegsMedium(name="H2O")
    count, flags = read(tmp_path, [PegsMedium(name="AIR"), med], ["H2O"])
    assert (count, flags) == (1, [1])
    out = capfd.readouterr().out
    assert out == f"Path to pegs file : {tmp_path / 'test.pegs4dat'}\n"  # white space removed from the item
    d = T.data_medium(0)
    assert d["name"] == "H2O" and d["ne"] == 2 and d["rho"] == 1.0 and d["iaprim"] == 1
    assert d["elements"][1] == {"symbol": "O ", "z": 8.0, "wa": 15.999, "pz": 1.0, "rhoz": pytest.approx(15.999)}
    assert d["meke"] == med.meke and d["msge"] == 100 and d["mrange"] == 150
    assert d["aeKinetic"] == pytest.approx(med.ae - RM, abs=1e-15)
    assert d["mollerThreshold"] == pytest.approx(2 * (med.ae - RM) + RM)
    assert d["delcm"] == med.delcm
    # per radiation length -> per cm
    assert T.data_table("moliereBc")[0] == pytest.approx(med.bc / med.rad_length)
    assert T.data_table("moliereChiCc")[0] == pytest.approx(med.chicc / math.sqrt(med.rad_length))
    off, scale = med.grid()
    assert T.data_table("eGridOffset")[0] == pytest.approx(off)
    assert T.data_table("eGridScale")[0] == pytest.approx(scale)
    # tables: slope first, intercept second; value at grid points equals the function
    for name, f in (("eStopPower", med.e_stop), ("pDiscreteXsec", med.p_sigma)):
        tab = np.array(T.data_table(name))
        for g in (1, 17, med.meke - 1):
            lnt = (g - off) / scale
            i = int(scale * lnt + off + 1e-9) - 1
            assert tab[2 * i] * lnt + tab[2 * i + 1] == pytest.approx(f(math.exp(lnt)), rel=1e-9)
    brems = np.array(T.data_table("pBremsBhabhaRatio"))
    assert brems[1] == 0.7 and brems[0] == 0.0  # ratios stay per bin as read (slope 0, intercept 0.7)


@pytest.mark.parametrize(
    "density_line",
    [
        " IAPRIM=  1, NE= 2 ,RHO= 1.00000E+00,IUNRST=  0,EPSTFL=  0",
        " FOO=7, RHO=1.0, NE=2, IUNRST=3",  # unknown key skipped
        " RHO=1.0,NE=2,IUNRST=0,EPSTFL=0,IAPRIM=1,GASP=0.0",
    ],
)
def test_density_keys_in_any_order(tmp_path, density_line):
    count, flags = read(tmp_path, [PegsMedium(name="M", density_line=density_line)], ["M"])
    assert count == 1 and T.data_medium(0)["ne"] == 2 and T.data_medium(0)["rho"] == 1.0


def test_element_keys_in_any_order(tmp_path):
    lines = [" RHOZ= 2.0, PZ= 2.0, A= 1.008, Z= 1., ASYM=H ", " Z= 8., XX=1, ASYM=O , A=15.999, PZ=1.0, RHOZ=16."]
    count, _ = read(tmp_path, [PegsMedium(name="M", element_lines=lines)], ["M"])
    assert count == 1
    els = T.data_medium(0)["elements"]
    assert [(e["symbol"], e["z"], e["pz"]) for e in els] == [("H ", 1.0, 2.0), ("O ", 8.0, 1.0)]


def test_zero_elements_energy_line_follows_density_line(tmp_path):
    med = PegsMedium(name="VAC", elements=[])
    count, _ = read(tmp_path, [med], ["VAC"])
    assert count == 1 and T.data_medium(0)["ne"] == 0 and T.data_medium(0)["ap"] == med.ap


def test_meke_limit(tmp_path, capfd):
    count, flags = read(tmp_path, [PegsMedium(name="A", meke=500), PegsMedium(name="B", meke=501)], ["A", "B"])
    assert (count, flags) == (1, [1, 0])
    assert "Medium 1 has MEKE too big, change MXEKE to 501 in source code\n" in capfd.readouterr().out
    assert T.data_medium(0)["meke"] == 500


def test_missing_and_duplicate_names(tmp_path):
    # requested twice: the first slot matches; a medium held twice is read at both blocks
    first = PegsMedium(name="A", rho=1.0)
    again = PegsMedium(name="A", rho=2.5)
    count, flags = read(tmp_path, [first, again], ["A", "A", "ZZZ"])
    assert (count, flags) == (2, [1, 0, 0])
    assert T.data_medium(0)["rho"] == 2.5


def test_blocks_without_photon_section_follow_each_other(tmp_path):
    media = [PegsMedium(name=n, photon_tail=False) for n in ("A", "B", "C")]
    assert read(tmp_path, media, ["C", "B", "A"]) == (3, [1, 1, 1])


def test_names_compare_exactly(tmp_path):
    count, flags = read(tmp_path, [PegsMedium(name="WATER")], ["water", "WATE", "WATER"])
    assert (count, flags) == (1, [0, 0, 1])


@pytest.mark.parametrize(
    "change",
    [
        {"truncate_numbers": 200},  # numbers end early (file ends)
        {"text_in_numbers": True},  # text among the free-format numbers
        {"density_line": " RHO=abc, NE=2"},  # a recognised key that does not convert
        {"density_line": " RHO, NE=2"},  # a recognised key without a value
    ],
)
def test_malformed_block_stays_unread(tmp_path, change):
    count, flags = read(tmp_path, [PegsMedium(name="BAD", **change)], ["BAD"])
    assert (count, flags) == (0, [0])


def test_malformed_second_copy_keeps_first(tmp_path):
    good = PegsMedium(name="A", rho=1.5)
    bad = PegsMedium(name="A", rho=9.0, text_in_numbers=True)
    count, flags = read(tmp_path, [good, bad, PegsMedium(name="B")], ["A", "B"])
    assert (count, flags) == (2, [1, 1])
    assert T.data_medium(0)["rho"] == 1.5


def test_key_without_characters_is_reported(tmp_path, capfd):
    line = " RHO= 1.0,NE= 2, =5,IUNRST= 0"
    count, _ = read(tmp_path, [PegsMedium(name="M", density_line=line)], ["M"])
    assert count == 1
    assert " Error reading  \n" in capfd.readouterr().out


def test_malformed_element_ends_element_list(tmp_path):
    lines = [" ASYM=H ,Z= 1.,A= 1.008,PZ= 2.0,RHOZ= 2.0", " ASYM=O ,Z= eight,A= 16.0,PZ= 1.0,RHOZ= 16.0"]
    count, flags = read(tmp_path, [PegsMedium(name="M", element_lines=lines)], ["M"])
    # the broken element line is not stored, and a composition short of NE elements is unusable
    assert (count, flags) == (0, [0])


def test_more_than_50_elements_fails(tmp_path):
    elements = [("H", 1.0, 1.0, 1.0)] * 51
    with pytest.raises(RuntimeError, match=r"^Tessul:readPegsFile: Medium BIG has 51 elements; at most 50"):
        read(tmp_path, [PegsMedium(name="BIG", elements=elements)], ["BIG"])


def test_pegs_file_failures(tmp_path):
    T.data_set_media(["A"])
    T.data_set_items({})
    with pytest.raises(RuntimeError, match=r"^Tessul:readPegsFile: Can not find 'pegs file' key on input file\.$"):
        T.data_read_pegs()
    T.data_set_items({"pegs file": str(tmp_path / "nope")})
    with pytest.raises(
        RuntimeError, match=r"^Tessul:readPegsFile: Unable to open file: .*nope \(No such file or directory\)$"
    ):
        T.data_read_pegs()


def test_dump_at_verbosity_1(tmp_path, capfd):
    T.data_set_verbosity(1)
    read(tmp_path, [PegsMedium(name="H2O")], ["H2O", "NONE"])
    out = capfd.readouterr().out
    assert "For medium H2O: \n\t ne = 2\n\t rho = 1.000000\n\t iunrst = 0\n" in out
    assert "\t For element O  inside H2O: \n\t\t z = 8.000000\n\t\t wa = 15.999000\n" in out
    assert "\t delcm = 3.400000\n" in out
    assert "For medium : \n\t ne = 0\n" in out  # the unread medium is dumped too


def test_init_media_names_unread_media(tmp_path):
    path = write_pegs(tmp_path / "p.dat", [PegsMedium(name="A")])
    T.data_set_items({"pegs file": str(path)})
    T.data_set_media(["X1", "A", "X2"])
    with pytest.raises(RuntimeError) as err:
        T.data_init_media()
    assert str(err.value) == (
        f"Tessul:initMediaData: The following media were not found or could not be read from the pegs file {path}: "
        "X1 (the file has no block of this name), X2 (the file has no block of this name)"
    )
    # A long list is cut to the message buffer, never beyond it.
    long_names = [c * 59 for c in "BCDEF"]
    T.data_set_media(long_names)
    with pytest.raises(RuntimeError) as err:
        T.data_init_media()
    listed = str(err.value).split(f"{path}: ", 1)[1]
    full = ", ".join(f"{n} (the file has no block of this name)" for n in long_names)
    assert listed == full[: len(listed)] and len(listed) >= 5 * 59


# ---------------------------------------------------------------------------
# Bremsstrahlung and pair-production constants
# ---------------------------------------------------------------------------
ALPHA = 0.00729735255664


def coulomb(z):
    a2 = (ALPHA * z) ** 2
    return a2 * (1 / (1 + a2) + 0.20206 - 0.0369 * a2 + 0.0083 * a2**2 - 0.002 * a2**3)


def zg_zv(elements, xi):
    zt = zb = zf = 0.0
    for z, pz in elements:
        aux = pz * z * (z + xi(z))
        zt += aux
        zb -= aux * math.log(z) / 3
        zf += aux * coulomb(z)
    return zb / zt, (zb - zf) / zt


def setup_brems(elements):
    T.data_set_media(["M"])
    T.data_set_medium(0, "M", 1.0, 0.521, 0.01, 50.0, 50.5, [(z, 2 * z, pz) for z, pz in elements])
    T.data_init_brems_pair()
    c = {k: np.array(T.data_table(f"screenCoef{k}")) for k in range(1, 7)}
    zg = (c[4][4] - 42.24) / 8
    zv = (c[4][6] - 42.24) / 8
    return c, zg, zv


@pytest.mark.parametrize("z", [1.0, 6.0, 26.0, 50.0])
def test_single_element_screening_means(z):
    # one element: Zg = -ln Z / 3 whatever xi is, and Zv = Zg - f_c
    c, zg, zv = setup_brems([(z, 1.0)])
    assert zg == pytest.approx(-math.log(z) / 3, abs=1e-12)
    assert zv == pytest.approx(zg - coulomb(z), abs=1e-12)
    assert T.data_table("bremsAngleParam")[0] == pytest.approx(8.116224e-5 * (z * (z + 1)) ** (1 / 3))
    # pair sets at high energy: A + B weights derived from sets 6 and 7
    c6, c7 = c[1][6], c[1][7]
    assert T.data_table("pairHighEnergyA")[0] == pytest.approx(12 * c7 / (3 * c7 + c6))
    assert c[2][4] == -7.795999999999999 and c[2][5] == -11.655999999999999
    # bremsstrahlung sets are normalised: F_0 at delta = 0 is A/F1 with F1 = 2A - 2B/3
    a, b = 20.863 + 4 * zg, 20.029 + 4 * zg
    assert c[1][0] == pytest.approx(a / (2 * a - 2 * b / 3))


def test_radiation_logarithm_ratio_tabulated_for_light_elements():
    tab = {1: (6.144, 5.31), 2: (5.621, 4.79), 3: (5.805, 4.74), 4: (5.924, 4.71)}

    def xi(z):
        if z in tab:
            return tab[z][0] / (tab[z][1] - coulomb(z))
        return math.log(1194 * z ** (-2 / 3)) / (math.log(184.15 * z ** (-1 / 3)) - coulomb(z))

    for pair in ([(4.0, 1.0), (8.0, 2.0)], [(5.0, 1.0), (8.0, 2.0)], [(1.0, 2.0), (8.0, 1.0)]):
        _, zg, zv = setup_brems(pair)
        ezg, ezv = zg_zv(pair, xi)
        assert zg == pytest.approx(ezg, abs=1e-12) and zv == pytest.approx(ezv, abs=1e-12)
