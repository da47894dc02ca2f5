"""Electron backscatter from thick targets at normal incidence: the engine against the published
number-backscatter relation of Tabata, Ito and Okabe, and the fast transport against the
standard one.  The full comparison (0.5-2 MeV, energy fractions, the analog transport of the
same cross sections) is docs/validation/backscatter.py."""

import sys
from pathlib import Path

import pytest

pytest.importorskip("_tessul")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "docs" / "validation"))
import backscatter as bs  # noqa: E402


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return bs.data_folder(tmp_path_factory.mktemp("backscatter"))


@pytest.mark.parametrize("target", ["C", "Al", "Fe", "Ag"])
def test_number_backscatter_against_the_published_relation(folder, target):
    # The relation reproduces the measured coefficients it was fitted to within about 5-10 %;
    # at 1 MeV the engine lies within 5 % of it from carbon to silver.
    n = 20_000
    run = bs.engine_backscatter(folder, target, 1.0, n, "standard")
    want = bs.tabata_number_backscatter(bs.Z[target], 1.0)
    assert run["number"] == pytest.approx(want, rel=0.10 + 3 * run["number_se"] / want)


@pytest.mark.xfail(
    strict=True,
    raises=AssertionError,
    reason="in one deep voxel the standard mode backscatters 10 % too little from graphite at 1 MeV (its steps "
    "of up to 25 % energy loss) and the fast mode 16 % more than it; in thin slabs they agree (validation report, "
    "electron backscatter)",
)
def test_fast_mode_backscatter_equals_the_standard_one(folder):
    # Near the surface the fast steps lose 10 % of the energy with one random-hinge deflection;
    # the standard transport scatters singly within three elastic mean free paths of the face.
    n = 80_000
    std = bs.engine_backscatter(folder, "C", 1.0, n, "standard")
    fast = bs.engine_backscatter(folder, "C", 1.0, n, "fast")
    assert abs(fast["number"] - std["number"]) < 3 * (std["number_se"] ** 2 + fast["number_se"] ** 2) ** 0.5
