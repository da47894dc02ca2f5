"""Photon cross-section and form factor files of the default data set."""

import filecmp
import math

import numpy as np
import pytest

from tessul.data import DEFAULT_DATA_DIR
from tessul.data.readers import XSEC_FILES, element_xsec, photon_cross_sections, read_form_factor_file, read_xsec_file

WATER = [(1, 2.0, 1.008), (8, 1.0, 15.999)]  # H2O, atoms per molecule


@pytest.mark.fast
@pytest.mark.parametrize(
    "energy, mu_rho",
    # NIST XCOM, water (liquid), total attenuation with coherent scattering, cm^2/g
    [(0.01, 5.329), (0.1, 0.1707), (1.0, 0.07072), (10.0, 0.02219)],
)
def test_water_attenuation_matches_xcom(energy, mu_rho):
    parts = photon_cross_sections(DEFAULT_DATA_DIR, WATER, energy)
    assert sum(parts.values()) == pytest.approx(mu_rho, rel=0.02)


@pytest.mark.fast
def test_cross_section_files_are_complete_and_positive():
    for kind in XSEC_FILES:
        blocks = read_xsec_file(f"{DEFAULT_DATA_DIR}/xcom_{kind}.data")
        assert len(blocks) == 50
        for x, y in blocks:
            assert np.all(np.diff(x) >= 0.0) and np.all(np.isfinite(y))
            assert x[-1] >= math.log(1e5) - 1e-9  # 100 GeV
            if kind in ("photo", "rayleigh"):
                assert x[0] <= math.log(1e-3)
            else:
                d = 1.0219978922 if kind == "pair" else 2.0439957844
                assert x[0] > math.log(d)  # the reader takes ln(1 - d/E) of every point


@pytest.mark.fast
def test_photoelectric_edges_are_sharp():
    # calcium K edge at 4.04 keV: the cross section jumps by a factor of about 8 within 0.1 %
    photo = read_xsec_file(f"{DEFAULT_DATA_DIR}/xcom_photo.data")[19]
    below = element_xsec("photo", photo, 4.0e-3 * 0.999)
    above = element_xsec("photo", photo, 4.1e-3 * 1.001)
    assert above / below > 6.0


@pytest.mark.fast
@pytest.mark.parametrize("kind, threshold", [("pair", 1.0219978922), ("triplet", 2.0439957844)])
def test_pair_threshold_behaviour(kind, threshold):
    blocks = read_xsec_file(f"{DEFAULT_DATA_DIR}/xcom_{kind}.data")
    data = blocks[7]  # oxygen
    assert element_xsec(kind, data, threshold * 0.999) == 0.0
    # continuous and rising just above threshold, through the reader's (1 - d/E)^3 handling
    vals = [element_xsec(kind, data, threshold * f) for f in (1.01, 1.05, 1.2, 2.0, 10.0)]
    assert all(v > 0 for v in vals) and np.all(np.diff(vals) > 0)
    # the reader reproduces the tabulated values at the tabulated energies
    x, y = data
    for i in (0, 5, 40, len(x) - 1):
        assert element_xsec(kind, data, math.exp(x[i]) * (1 + 1e-12)) == pytest.approx(math.exp(y[i]), rel=1e-6)


@pytest.mark.fast
def test_pair_high_energy_limit_is_complete_screening():
    # complete screening with Coulomb correction (Bethe-Heitler/Tsai), Z = 8 at 100 GeV:
    # sigma = alpha r_e^2 Z^2 (28/9 (ln(184.15 Z^-1/3) - f_c) - 2/27)
    from tessul.data.photon import coulomb_correction, pair_nuclear

    z = 8
    ar2 = 7.2973525693e-3 * (2.8179403262e-13) ** 2 / 1e-24
    ref = ar2 * z * z * (28 / 9 * (math.log(184.15 * z ** (-1 / 3)) - coulomb_correction(z)) - 2 / 27)
    assert pair_nuclear(z, 1e5) == pytest.approx(ref, rel=0.01)


@pytest.mark.fast
def test_form_factor_file():
    x, f = read_form_factor_file(f"{DEFAULT_DATA_DIR}/pgs4form.dat")
    assert np.all(np.diff(x) > 0) and x[-1] > 80.655 * 55.0
    for z in (1, 8, 20, 50):
        assert f[z - 1, 0] == pytest.approx(z, rel=1e-3)
        assert np.all(f[z - 1] > 0) and np.all(np.diff(f[z - 1]) <= 0)


def test_regenerated_photon_files_match_shipped(tmp_path):
    pytest.importorskip("xraylib")
    from tessul.data.formfactor import write_form_factor_file
    from tessul.data.photon import write_photon_files

    for path in write_photon_files(str(tmp_path)):
        name = path.rsplit("/", 1)[1]
        assert filecmp.cmp(path, f"{DEFAULT_DATA_DIR}/{name}", shallow=False), name
    write_form_factor_file(str(tmp_path / "pgs4form.dat"))
    assert filecmp.cmp(tmp_path / "pgs4form.dat", f"{DEFAULT_DATA_DIR}/pgs4form.dat", shallow=False)
