"""Regression fixtures of the file-parser fuzz targets (tests/fuzz/): every
seed and every kept crasher of tests/fuzz/crashers/<target>/ is read by the
same engine readers the target drives, through _tessul._testing, and must
either read or fail with the reader's own identifier.  The malformed inputs
below are the cases the fuzzing turned up or that the reader fixes close."""

import shutil
import sys
from pathlib import Path

import pytest

_tessul = pytest.importorskip("_tessul")
T = _tessul._testing

FUZZ = Path(__file__).parent / "fuzz"
sys.path.insert(0, str(FUZZ))
import make_seeds  # noqa: E402

DATA = make_seeds.DATA
TARGETS = ["pegs", "xsec", "formfactor", "msnew", "spin", "spectrum", "phsp"]
XSEC_FILES = ["xcom_photo.data", "xcom_rayleigh.data", "xcom_pair.data", "xcom_triplet.data"]


def items(folder=DATA, pegs=DATA / "tessul.pegs4dat", form=DATA / "pgs4form.dat"):
    return {"data folder": f"{folder}/", "pegs file": str(pegs), "pgs4form file": str(form)}


def folder_with(tmp, name, data):
    """A data folder holding `data` as `name` and the shipped files otherwise."""
    folder = tmp / "data"
    folder.mkdir(exist_ok=True)
    for f in DATA.iterdir():
        target = folder / f.name
        if not target.exists():
            target.symlink_to(f)
    (folder / name).unlink()
    (folder / name).write_bytes(data)
    return folder


def read_pegs(tmp, data):
    path = tmp / "medium.pegs4dat"
    path.write_bytes(data)
    T.data_set_items(items(pegs=path))
    T.data_set_media(["WATER", "AIR"])
    T.data_init_media()


def read_xsec(tmp, data):
    which = XSEC_FILES[data[0] % 4] if data else XSEC_FILES[0]
    T.data_set_items(items(folder=folder_with(tmp, which, data[1:])))
    T.data_set_media(["WATER"])
    T.data_read_pegs()
    T.data_init_photon()


def read_formfactor(tmp, data):
    path = tmp / "pgs4form.dat"
    path.write_bytes(data)
    T.data_set_items(items(form=path))
    T.data_set_media(["WATER"])
    T.data_read_pegs()
    T.data_init_photon()
    T.data_init_rayleigh()


def read_msnew(tmp, data):
    T.data_set_items(items(folder=folder_with(tmp, "msnew.data", data)))
    T.data_read_msc()


def read_spin(tmp, data):
    pegs = tmp / "hydrogen.pegs4dat"
    pegs.write_text(make_seeds.hydrogen_pegs())
    T.data_set_items(items(folder=folder_with(tmp, "spinms.data", data), pegs=pegs))
    T.data_set_media(["HYDRO"])
    T.data_read_pegs()
    T.data_init_msc()


def read_spectrum(tmp, data):
    path = tmp / "beam.spectrum"
    path.write_bytes(data)
    T.src_read_spectrum(str(path))


def read_phsp(tmp, data):
    header, records = make_seeds.split_phsp(data)
    (tmp / "beam.IAEAheader").write_bytes(header)
    (tmp / "beam.IAEAphsp").write_bytes(records)
    T.src_read_phsp(str(tmp / "beam"), False)


READERS = {
    "pegs": (read_pegs, ("Tessul:readPegsFile", "Tessul:initMediaData", "Tessul:init")),
    "xsec": (read_xsec, ("Tessul:readXsecData", "Tessul:initPhotonData")),
    "formfactor": (read_formfactor, ("Tessul:readFfData", "Tessul:initRayleighData")),
    "msnew": (read_msnew, ("Tessul:readRutherfordMscat",)),
    "spin": (read_spin, ("Tessul:initSpinData",)),
    "spectrum": (read_spectrum, ("Tessul:spectrum:",)),
    "phsp": (read_phsp, ("Tessul:phsp:",)),
}


def read_or_fail_cleanly(target, tmp, data):
    """None when the input reads, else the failure text (with its identifier checked)."""
    reader, identifiers = READERS[target]
    try:
        reader(tmp, data)
        return None
    except RuntimeError as e:
        assert str(e).startswith(identifiers), f"{target}: {e}"
        return str(e)
    finally:
        T.data_free()


@pytest.fixture(scope="module")
def seeds(tmp_path_factory):
    out = tmp_path_factory.mktemp("seeds")
    make_seeds.main(out)
    return out


def kept_inputs(seeds, target):
    paths = sorted((seeds / target).iterdir())
    crashers = FUZZ / "crashers" / target
    if crashers.is_dir():
        paths += sorted(p for p in crashers.iterdir() if p.is_file())
    return paths


@pytest.mark.parametrize("target", TARGETS)
def test_seeds_read_and_crashers_fail_cleanly(seeds, tmp_path, target):
    for path in kept_inputs(seeds, target):
        failure = read_or_fail_cleanly(target, tmp_path, path.read_bytes())
        if path.parent.name == target and path.parent.parent == seeds and not path.name.startswith("small"):
            assert failure is None, f"seed {path.name}: {failure}"
        shutil.rmtree(tmp_path / "data", ignore_errors=True)


def replaced(data, old, new):
    assert old in data
    return data.replace(old, new, 1)


def spin_limits(data, e_min=1.0, e_max=1000.0, b2_min=0.5, b2_max=0.99):
    import struct

    return data[:36] + struct.pack("<4f", e_min, e_max, b2_min, b2_max) + data[52:]


# Inputs the readers used to take and carry into out-of-bounds reads, undefined
# conversions or tables of NaN (found by the pegs and xsec targets and by hand).
# Water's grid constants in the shipped file: offset 1.074056602E+02, scale 2.310622429E+01.
PEGS_CASES = {
    "grid scale negative": (b"2.310622429E+01", b"-2.310622429E+01", "its energy grid constants are not usable"),
    "grid scale NaN": (b"2.310622429E+01", b"nan", "its energy grid constants are not usable"),
    "grid offset below the first bin": (
        b"1.074056602E+02",
        b"1.074056602E+00",
        "its energy grid does not hold its energy range in its MEKE bins",
    ),
    "grid offset beyond the bins": (
        b"1.074056602E+02",
        b"1.074056602E+04",
        "its energy grid does not hold its energy range in its MEKE bins",
    ),
    "density zero": (b"RHO= 1.000000000E+00", b"RHO= 0.000000000E+00", "its density is not a finite positive number"),
    "radiation length zero": (
        b"3.608221698E+01  5.210000000E-01",
        b"0.0  5.210000000E-01",
        "its radiation length is not a finite positive number",
    ),
    "atomic weight zero": (
        b"A=    1.008000",
        b"A=    0.000000",
        "an element has a Z, A or PZ that is not a finite positive number",
    ),
    "table value infinite": (
        b"4.576566619E-03",
        b"inf",
        "its energy tables hold a value that is not a finite number",
    ),
    "block cut short": (b" MEDIUM=AIR", b"", "its block ends early or holds a value that does not read as a number"),
}


@pytest.mark.parametrize("old, new, reason", PEGS_CASES.values(), ids=PEGS_CASES.keys())
def test_unusable_medium_block_is_left_unread(seeds, tmp_path, old, new, reason):
    data = replaced((seeds / "pegs" / "water_air").read_bytes(), old, new)
    if not new:
        data = data[: data.index(b"4.576566619E-03")]  # water's tables end in the middle
    failure = read_or_fail_cleanly("pegs", tmp_path, data)
    # The failure names the file and what is wrong with the block.
    prefix = "Tessul:initMediaData: The following media were not found or could not be read from the pegs file "
    assert failure.startswith(prefix)
    assert failure.endswith(f": WATER ({reason})") or f": WATER ({reason}), AIR (" in failure, failure


def xsec_lines(seeds, edit):
    data = (seeds / "xsec" / "xcom_photo").read_bytes()
    lines = data[1:].split(b"\n")
    edit(lines, int(lines[0]))  # the first block (Z = 1) holds lines 1 .. count
    return data[:1] + b"\n".join(lines)


XSEC_CASES = {
    "last energy NaN": lambda lines, n: lines.__setitem__(n, b"nan nan"),
    "first energy NaN": lambda lines, n: lines.__setitem__(1, b"nan 1.0"),
    "cross section infinite": lambda lines, n: lines.__setitem__(5, lines[5].split()[0] + b" inf"),
    "energies out of order": lambda lines, n: lines.__setitem__(2, lines[4]),
}


@pytest.mark.parametrize("edit", XSEC_CASES.values(), ids=XSEC_CASES.keys())
def test_cross_section_file_with_unusable_points_fails(seeds, tmp_path, edit):
    failure = read_or_fail_cleanly("xsec", tmp_path, xsec_lines(seeds, edit))
    assert failure.startswith("Tessul:readXsecData: The data file ") and "of Z = 1," in failure


@pytest.mark.parametrize(
    "limits",
    [
        dict(e_min=0.0),
        dict(e_min=-1.0),
        dict(e_max=0.5),
        dict(e_max=float("inf")),
        dict(b2_max=1.0),
        dict(b2_min=0.995),
        dict(b2_min=float("nan")),
    ],
)
def test_spin_file_with_limits_that_form_no_grid_fails(seeds, tmp_path, limits):
    data = spin_limits((seeds / "spin" / "hydrogen").read_bytes(), **limits)
    failure = read_or_fail_cleanly("spin", tmp_path, data)
    assert failure.startswith("Tessul:initSpinData: The spin data file ") and "form no grid" in failure
