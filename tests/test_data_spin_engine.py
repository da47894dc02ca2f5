"""The shipped scattering files read by the engine: its multiple-scattering tables equal the file,
and its moment corrections for water equal those built independently from the spin file."""

from __future__ import annotations

import numpy as np
import pytest

import tessul
from tessul.data import msc, spin
from test_data_spin import SHIPPED, moment_tables

_tessul = pytest.importorskip("_tessul")
T = _tessul._testing
pytestmark = pytest.mark.fast


@pytest.fixture
def water() -> None:
    T.data_set_verbosity(0)
    T.data_set_items(tessul.default_input_items())
    T.data_set_media(["WATER"])
    assert T.data_read_pegs()[0] == 1
    T.data_init_msc()
    yield
    T.data_free()


def grid_values(name: str, meke: int) -> np.ndarray:
    """An energy table of medium 0 at its grid points 1 .. meke."""
    off, scale = T.data_table("eGridOffset")[0], T.data_table("eGridScale")[0]
    tab = np.array(T.data_table(name))[:1000]
    g = np.arange(1, meke + 1)
    return tab[2 * (g - 1)] * (g - off) / scale + tab[2 * (g - 1) + 1]


def test_engine_reads_the_shipped_msc_tables(water: None) -> None:
    raw = msc.read_msnew(SHIPPED.parent / "msnew.data")
    np.testing.assert_array_equal(np.array(T.data_table("mscU")).reshape(512, 32), raw["u"])
    ratio = np.array(T.data_table("mscFRatio")).reshape(512, 32)
    np.testing.assert_allclose(ratio[:, :31], raw["f"][:, 1:] / raw["f"][:, :31] - 1, rtol=1e-13, atol=1e-15)
    np.testing.assert_array_equal(np.array(T.data_table("mscAliasWeight")).reshape(512, 32)[:, :31], raw["threshold"])
    np.testing.assert_array_equal(np.array(T.data_table("mscAliasIndex")).reshape(512, 32)[:, :31], raw["alias"] - 1)


def test_engine_water_moment_corrections(water: None) -> None:
    med = T.data_medium(0)
    meke = med["meke"]
    data = spin.read_spinms(SHIPPED)
    comp = [(round(el["z"]), el["pz"]) for el in med["elements"]]
    off, scale = T.data_table("eGridOffset")[0], T.data_table("eGridScale")[0]
    t_grid = np.exp((np.arange(1, meke + 1) - off) / scale)
    ours = moment_tables(
        {z: data["r"][z - 1] for z, _ in comp}, data["limits"], comp, med["eUpperEnergy"], (t_grid, scale, off)
    )
    for name, key, c in (
        ("eMoment1Corr", "m1", 0),
        ("pMoment1Corr", "m1", 1),
        ("eMoment2Corr", "m2", 0),
        ("pMoment2Corr", "m2", 1),
    ):
        np.testing.assert_allclose(grid_values(name, meke), ours[key + "_points"][c], rtol=1e-9)
    # the spin correction lowers water's first transport cross section at MeV energies
    mev = (t_grid > 1.0) & (t_grid < 20.0)
    assert np.all(grid_values("eMoment1Corr", meke)[mev] < 0.96)


def test_engine_water_rejection_table(water: None) -> None:
    """Every row: the Z(Z+1)-weighted sum of the elements' scaled rows, normalised to 1."""
    med = T.data_medium(0)
    data = spin.read_spinms(SHIPPED)
    want = np.zeros((2, 32, 16, 32))
    for el in med["elements"]:
        z = round(el["z"])
        want += el["pz"] * z * (z + 1) * data["values"][z - 1] / 65535.0 * data["scale"][z - 1][..., None]
    want /= want.max(axis=-1, keepdims=True)
    got = np.array(T.data_table("spinRejection")).reshape(-1, 2, 32, 16, 32)[0]
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-7)
    # at MeV energies the multiple-scattering rows suppress large angles
    assert np.all(got[0, 20, 8, 24:] < 0.9)
