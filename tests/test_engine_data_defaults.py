"""End to end: the engine's set-up of the shipped default data.

Until the default spin data file is shipped, a screened-Rutherford ("no spin") spin file
made here stands in for it; nothing checked below depends on the spin corrections.
"""

import math
import sys
from pathlib import Path

import _tessul
import numpy as np
import pytest
from scipy.integrate import quad, simpson

tessul = pytest.importorskip("tessul")
sys.path.insert(0, str(Path(__file__).parent / "data" / "engine"))
from datafiles import RM, write_spin  # noqa: E402

T = _tessul._testing
DATA_FILES = ("tessul.pegs4dat", "pgs4form.dat", "msnew.data") + tuple(
    f"xcom_{p}.data" for p in ("photo", "rayleigh", "pair", "triplet")
)

# NIST ESTAR, liquid water: CSDA range (g/cm^2) at 1 and 10 MeV, and at 10 keV (below the grid).
ESTAR_CSDA = {1.0: 0.4367, 10.0: 4.975}
ESTAR_CSDA_10KEV = 2.515e-4
WATER_ELECTRONS = 3.3428e23  # electrons per cm^3 of water (rho N_A Z/A, Z/A = 0.55509)
TWO_PI_RE2_RM = 2 * math.pi * (2.8179403262e-13) ** 2 * RM  # MeV cm^2


@pytest.fixture(scope="module")
def items(tmp_path_factory):
    if not hasattr(tessul, "default_input_items"):
        pytest.skip("no default data set")
    items = tessul.default_input_items()
    folder = Path(items["data folder"])
    if not all((folder / f).exists() for f in DATA_FILES):
        pytest.skip("default data set incomplete")
    if not (folder / "spinms.data").exists():
        stand_in = tmp_path_factory.mktemp("defaults")
        for f in DATA_FILES:
            (stand_in / f).symlink_to(folder / f)
        write_spin(stand_in / "spinms.data", nz=30)
        items = dict(items, **{"data folder": str(stand_in) + "/"})
    return items


def default_media(items):
    text = Path(items["pegs file"]).read_text().splitlines()
    return [ln[8:].split()[0].split(",")[0] for ln in text if ln.startswith(" MEDIUM=")]


def set_up(items, names):
    T.data_set_items(items)
    T.data_set_verbosity(0)
    T.data_set_media(names)
    T.data_init_media()


@pytest.fixture(autouse=True)
def _clean():
    yield
    T.data_free()


def test_every_default_medium_sets_up(items, capfd):
    names = default_media(items)
    assert len(names) >= 9
    for group in (names[:9], names[9:]):
        if not group:
            continue
        set_up(items, group)
        out = capfd.readouterr().out
        assert out.endswith("Interaction data initialized successfully\n")
        assert "outside the available data range" not in out  # the photon files cover every grid
        nmed = len(group)
        for m in range(nmed):
            meke = T.data_medium(m)["meke"]
            rng = np.array(T.data_table("rangeTable")).reshape(2 * nmed, 500)
            for q in (0, 1):
                assert np.all(np.diff(rng[q * nmed + m, :meke]) > 0), (group[m], q)
            step = np.array(T.data_table("maxStepLength"))[m * 1000 : m * 1000 + 2 * meke]
            assert np.all(np.isfinite(step))
            pmax = np.array(T.data_table("rayPmax"))[m * 4000 : (m + 1) * 4000]
            assert pmax[2 * 1999] * math.log(T.data_medium(m)["gUpperEnergy"]) + pmax[2 * 1999 + 1] == pytest.approx(
                1.0
            )
        assert all(v in (0, 1) for v in T.data_table("sigmaRatioMonotone"))


def integrate(f, a, b, n=1201):
    """Integral of f from a to b on points uniform in ln T (f has kinks at the table's bins)."""
    t = np.geomspace(a, b, n)
    return simpson([f(x) * x for x in t], x=np.log(t))


def moller_loss(t, cut):
    """Energy lost per cm of water by Moller events transferring more than `cut` (MeV/cm)."""
    if t <= 2 * cut:
        return 0.0
    g = t / RM + 1
    b2 = 1 - 1 / g**2
    c = (2 * g - 1) / g**2

    def w_dsigma(e):  # energy transfer times the Moller cross section per unit fractional transfer
        return t * e * ((g - 1) ** 2 / g**2 + 1 / e * (1 / e - c) + 1 / (1 - e) * (1 / (1 - e) - c))

    return WATER_ELECTRONS * TWO_PI_RE2_RM / (b2 * t) * quad(w_dsigma, cut / t, 0.5)[0]


def test_water_ranges_against_estar(items):
    """The engine's restricted range is the CSDA range plus what discrete events take away. Adding
    back to the engine's restricted stopping power the Moller losses above the cut (closed form)
    and the radiative stopping power (S_rad/S_col = (T + m) Z/800, good to ~10 %) gives the CSDA
    range of ESTAR."""
    set_up(items, ["WATER"])
    med = T.data_medium(0)
    off, scale = T.data_table("eGridOffset")[0], T.data_table("eGridScale")[0]
    stop = np.array(T.data_table("eStopPower"))
    cut = med["aeKinetic"]
    els = med["elements"]
    z_rad = sum(e["pz"] * e["z"] ** 2 for e in els) / sum(e["pz"] * e["z"] for e in els)

    def table(tab, t):
        lnt = math.log(t)
        i = int(scale * lnt + off) - 1
        return tab[2 * i] * lnt + tab[2 * i + 1]

    def total_stop(t):
        collision = table(stop, t) + moller_loss(t, cut)
        return collision * (1 + (t + RM) * z_rad / 800)

    energies = np.array(T.data_table("eGridEnergy"))
    t1 = energies[0]
    rng = np.array(T.data_table("rangeTable"))
    for t, ref in ESTAR_CSDA.items():
        csda = ESTAR_CSDA_10KEV + integrate(lambda e: 1 / total_stop(e), t1, t)
        print(f"CSDA range of water at {t} MeV: {csda:.4f} g/cm2 (ESTAR {ref})")
        assert csda == pytest.approx(ref, rel=0.025), t
        # the engine's own range at the grid point nearest t: restricted, so longer
        g = int(round(scale * math.log(t) + off))
        restricted = rng[g - 1]
        direct = integrate(lambda e: 1 / table(stop, e), t1, energies[g - 1], n=20001)
        assert restricted == pytest.approx(direct, rel=1e-4)
        assert restricted > integrate(lambda e: 1 / total_stop(e), t1, energies[g - 1])
