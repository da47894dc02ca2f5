"""Pencil and point source, aperture mask and calc_cube's radiation field: geometry and checks."""

import math
import re

import numpy as np
import pytest
from scipy import stats

_tessul = pytest.importorskip("_tessul")
T = _tessul._testing

pytestmark = pytest.mark.fast

TWO_PI = 6.283185307179586


def arrays(d):
    return {k: np.array(v) for k, v in d["particles"].items()}


# ---------------------------------------------------------------------------
# Pencil and point source
# ---------------------------------------------------------------------------


def test_parallel_pencil_without_spread_starts_on_the_axis():
    d = T.src_pencil(kind=0, zb=[2.0, 5.0], n=20, per_batch=10, energy=3.0, charge=1)
    P = arrays(d)
    assert np.all(P["x"] == 0) and np.all(P["y"] == 0) and np.all(P["z"] == 2.0)
    assert np.all(P["w"] == 1) and np.all(P["u"] == 0) and np.all(P["v"] == 0)
    assert np.all(P["energy"] == 3.0) and np.all(P["charge"] == 1) and np.all(P["weight"] == 1)
    assert d["score_scale"] == 1 and d["dose_norm"] == 10


def face_crossing(P, z_face):
    t = (z_face - P["z"]) / P["w"]
    return P["x"] + t * P["u"], P["y"] + t * P["v"]


@pytest.mark.parametrize("field_radius, radius", [(5.0, 5.0), (0.0, 8.0)])
def test_point_source_aims_uniformly_at_its_disc(field_radius, radius):
    d = T.src_pencil(kind=1, ssd=100.0, field_radius=field_radius, rb=[0.0, 3.0, 8.0], zb=[1.0, 10.0], n=20000)
    P = arrays(d)
    assert np.all(P["z"] == 1.0 - 100.0)
    x, y = face_crossing(P, 1.0)
    rho2 = (x * x + y * y) / radius**2
    assert rho2.max() <= 1 + 1e-9
    assert stats.kstest(rho2, "uniform").pvalue > 1e-3
    assert stats.kstest(np.arctan2(y, x), "uniform", args=(-np.pi, 2 * np.pi)).pvalue > 1e-3
    assert np.arccos(P["w"]).max() <= math.atan(radius / 100.0) + 1e-12


def expected_pencil(draws, kind, ssd, R, spot, div, corr, z0):
    """A pencil or point source particle rebuilt from the raw draws of its history."""
    k = 0
    ax = ay = 0.0
    if kind == 1:
        rho, phi = math.sqrt(draws[0]) * R, TWO_PI * draws[1]
        ax, ay = rho * math.cos(phi), rho * math.sin(phi)
        k = 2
    q1 = q2 = sx = sy = 0.0
    if spot > 0:
        g, phi = math.sqrt(-2 * math.log(draws[k])), TWO_PI * draws[k + 1]
        q1, q2 = g * math.cos(phi), g * math.sin(phi)
        sx, sy = spot * q1, spot * q2
        k += 2
    d = np.array([ax - sx, ay - sy, ssd]) if kind == 1 else np.array([0.0, 0.0, 1.0])
    d = d / np.linalg.norm(d)
    if div > 0:
        g, phi = math.sqrt(-2 * math.log(draws[k])), TWO_PI * draws[k + 1]
        a1, a2 = g * math.cos(phi), g * math.sin(phi)
        if spot > 0 and corr != 0:
            a1 = corr * q1 + math.sqrt(1 - corr * corr) * a1
            a2 = corr * q2 + math.sqrt(1 - corr * corr) * a2
        d = np.array([d[0] + div * a1, d[1] + div * a2, d[2]])
        d = d / np.linalg.norm(d)
    return np.array([sx, sy, z0 - ssd if kind == 1 else z0]), d


@pytest.mark.parametrize(
    "kind, spot, div, corr",
    [(1, 0.3, 0.01, 0.5), (0, 0.3, 0.02, -0.7), (0, 0.0, 0.02, -1.0), (1, 0.0, 0.0, 0.0), (0, 0.4, 0.0, 1.0)],
)
def test_pencil_particles_follow_the_specified_draws(kind, spot, div, corr):
    d = T.src_pencil(
        kind=kind,
        ssd=80.0,
        field_radius=4.0,
        spot_sigma=spot,
        divergence_sigma=div,
        correlation=corr,
        zb=[0.5, 9.0],
        n=12,
        seeds=(11, 12),
    )
    P = arrays(d)
    for h in range(12):
        pos, u = expected_pencil(T.src_rng_draws((11, 12), h, 6), kind, 80.0, 4.0, spot, div, corr, 0.5)
        assert np.allclose([P["x"][h], P["y"][h], P["z"][h]], pos, rtol=0, atol=1e-12)
        assert np.allclose([P["u"][h], P["v"][h], P["w"][h]], u, rtol=0, atol=1e-12)


def test_spot_and_divergence_widths_and_full_correlation():
    P = arrays(T.src_pencil(kind=0, spot_sigma=0.5, divergence_sigma=0.01, correlation=1.0, n=5000))
    assert np.std(P["x"]) == pytest.approx(0.5, rel=0.05)
    # With correlation 1 the angular deviates are the position deviates:
    # particles that start off axis lean away from it.
    assert np.allclose(P["u"] / P["w"], 0.01 * P["x"] / 0.5, rtol=0, atol=1e-12)
    P0 = arrays(T.src_pencil(kind=0, spot_sigma=0.5, divergence_sigma=0.01, correlation=0.0, n=5000))
    assert abs(np.corrcoef(P0["x"], P0["u"])[0, 1]) < 0.06
    assert np.std(P0["u"]) == pytest.approx(0.01, rel=0.05)


@pytest.mark.parametrize(
    "kw, text",
    [
        (
            {"kind": 2},
            "Tessul:pencil:badKind: The beam is of kind 2, which is neither a parallel pencil (0) nor a "
            "point source (1).",
        ),
        ({"kind": 0, "no_spectrum": True}, "Tessul:pencil:noSpectrum: The beam has no spectrum to draw energies from."),
        (
            {"kind": 0, "charge": 2},
            "Tessul:pencil:badCharge: The beam has charge 2; Tessul transports photons (0), "
            "electrons (-1) and positrons (+1).",
        ),
        (
            {"kind": 0, "rb": []},
            "Tessul:pencil:notCylindrical: A pencil beam aims down the axis of a cylinder, and "
            "the phantom is a rectilinear voxel grid. Set the geometry up with "
            "tslGeomCylInit().",
        ),
        ({"kind": 0, "spot_sigma": -1.0}, "Tessul:pencil:badSpotSigma: The beam has a spot width of -1 cm."),
        (
            {"kind": 0, "divergence_sigma": -0.5},
            "Tessul:pencil:badDivergenceSigma: The beam has a divergence of -0.5 rad.",
        ),
        (
            {"kind": 0, "correlation": 1.5},
            "Tessul:pencil:badCorrelation: The beam has a position to angle correlation of 1.5.",
        ),
        ({"kind": 0, "correlation": math.nan}, "Tessul:pencil:badCorrelation"),
        (
            {"kind": 1, "ssd": 0.0},
            "Tessul:pencil:badSsd: The point source sits 0 cm from the front face; the distance has to be positive.",
        ),
        ({"kind": 1, "ssd": math.nan}, "Tessul:pencil:badSsd"),
        ({"kind": 1, "field_radius": -1.0}, "Tessul:pencil:badFieldRadius: The field radius is -1 cm."),
    ],
)
def test_pencil_validation(kw, text):
    with pytest.raises(RuntimeError, match="^" + re.escape(text)):
        T.src_pencil(**kw)


def test_parallel_pencil_ignores_the_point_source_values():
    T.src_pencil(kind=0, ssd=-5.0, field_radius=-1.0)


# ---------------------------------------------------------------------------
# Aperture mask
# ---------------------------------------------------------------------------

MASK = dict(
    z=10.0, x0=-1.0, y0=-1.5, dx=1.0, dy=1.0, nx=2, ny=3, transmission=[0.0, 0.1, 0.2, 0.3, 0.4, 0.5], outside=0.9
)


@pytest.mark.parametrize(
    "particle, expected",
    [
        ((0.5, 1.2, 10.0, 0.0, 0.0, 1.0), 0.5),  # cell (1, 2), value 5
        ((0.0, -1.5, 10.0, 0.0, 0.0, 1.0), 0.1),  # X on x0 + dx: cell 1 (closed below)
        ((-1.0, -1.5, 10.0, 0.0, 0.0, 1.0), 0.0),  # the grid's corner: cell (0, 0)
        ((1.0, 0.0, 10.0, 0.0, 0.0, 1.0), 0.9),  # X = x0 + nx dx: beside the grid
        ((-1.2, 0.0, 10.0, 0.0, 0.0, 1.0), 0.9),
        ((0.5, 0.0, 0.0, 0.6, 0.0, 0.8), 0.9),  # crosses at X = 8
        ((0.5, 1.2, 30.0, 0.0, 0.0, 1.0), 0.5),  # the crossing behind the particle counts too
        ((0.5, 1.2, 10.0, 1.0, 0.0, 0.0), 0.0),  # w = 0: never crosses
    ],
)
def test_mask_lookup(particle, expected):
    assert T.src_mask(**MASK, particles=[particle]) == [expected]


def test_mask_oblique_crossing_matches_the_line():
    # From (-7, 1, 2) along (0.6, 0, 0.8): t = 10, X = -1 is the grid's x0, Y = 1 is row 2.
    assert T.src_mask(**MASK, particles=[(-7.0, 1.0, 2.0, 0.6, 0.0, 0.8)]) == [0.4]


@pytest.mark.parametrize(
    "change, text",
    [
        ({"nx": 0}, "Tessul:collimator:emptyMask: The aperture mask is 0 by 3 cells, and needs at least one of each."),
        (
            {"dy": 0.0},
            "Tessul:collimator:badCellSize: The aperture mask has cells of 1 by 0 cm, and they have to be "
            "finite and above zero.",
        ),
        ({"dx": math.inf}, "Tessul:collimator:badCellSize"),
        (
            {"z": math.nan},
            "Tessul:collimator:badPlane: The aperture mask sits at a plane or corner that is not a number.",
        ),
        ({"transmission": None}, "Tessul:collimator:noTransmission: The aperture mask has no transmission values."),
        (
            {"outside": 1.5},
            "Tessul:collimator:badTransmission: The aperture mask lets 1.5 through beside the grid, "
            "and a fraction has to be between 0 and 1.",
        ),
        ({"outside": math.nan}, "Tessul:collimator:badTransmission"),
        (
            {"transmission": [0, 0, 0, 0, 0, 1.2]},
            "Tessul:collimator:badTransmission: Cell 1,2 of the aperture mask "
            "lets 1.2 through, and a fraction has to be between 0 and 1.",
        ),
    ],
)
def test_mask_validation(change, text):
    with pytest.raises(RuntimeError, match="^" + re.escape(text)):
        T.src_mask(**{**MASK, **change})


# ---------------------------------------------------------------------------
# Radiation field
# ---------------------------------------------------------------------------

XB = list(np.linspace(-5.0, 5.0, 11))
YB = [-3.0, -1.0, 0.0, 1.0, 3.0]
ZB = [2.0, 4.0, 6.0]


def field(ssd=100.0, limits=(-20.0, 20.0, -20.0, 20.0), **kw):
    return T.src_radiation_field(XB, YB, ZB, ssd, *limits, **kw)


@pytest.mark.parametrize(
    "limits, expected",
    [
        ((-20.0, 20.0, -20.0, 20.0), (-5.0, 5.0, -3.0, 3.0, 10.0, 6.0, 0, 9, 0, 3)),
        ((-2.0, 1.5, -1.0, 0.5), (-2.0, 1.5, -1.0, 0.5, 3.5, 1.5, 2, 6, 0, 2)),  # xb[3] = -2: iMin = 2
        ((7.0, 9.0, 0.0, 0.0), (5.0, 5.0, 0.0, 0.0, 0.0, 0.0, 9, 9, 1, 1)),  # wholly to the right
        ((2.0, 1.0, -9.0, -8.0), (2.0, 2.0, -3.0, -3.0, 0.0, 0.0, 6, 6, 0, 0)),
    ],
)
def test_field_clipping_and_index_ranges(limits, expected):
    d = field(limits=limits)
    assert d["field"] == pytest.approx(expected)
    assert d["messages"][0] == (1, "Index ranges for radiation field:")
    assert d["messages"][1] == (1, f"i index ranges over i = {expected[6]} to {expected[7]}")
    assert d["messages"][2] == (1, f"j index ranges over j = {expected[8]} to {expected[9]}")


def test_field_primaries_start_on_the_face_aimed_from_the_source():
    d = field(ssd=50.0, limits=(-4.0, 3.0, -2.5, 2.0), n=3000)
    P = arrays(d)
    assert np.all(P["z"] == 2.0) and np.all(P["np"] == 0) and np.all(P["weight"] == 1) and np.all(P["safety"] == 0)
    dist = np.sqrt(50.0**2 + P["x"] ** 2 + P["y"] ** 2)
    assert np.allclose(P["u"], P["x"] / dist) and np.allclose(P["w"], 50.0 / dist)
    ix = np.searchsorted(XB, P["x"], side="left") - 1
    iy = np.searchsorted(YB, P["y"], side="left") - 1
    assert np.array_equal(P["region"], 1 + ix + iy * 10)
    assert P["x"].min() >= -4.0 and P["x"].max() <= 3.0 and P["draws"].min() >= 3


def test_field_density_is_that_of_an_isotropic_point_source():
    # ssd 10 over a 10 x 6 face: the density is proportional to cos^3 of the
    # angle to the axis; compare the share of the inner 4 x 2 rectangle.
    d = field(ssd=10.0, n=40000, seeds=(3, 8))
    P = arrays(d)
    g = np.linspace(-5, 5, 2001)
    h = np.linspace(-3, 3, 1201)
    X, Y = np.meshgrid((g[1:] + g[:-1]) / 2, (h[1:] + h[:-1]) / 2)
    dens = (10.0 / np.sqrt(100.0 + X**2 + Y**2)) ** 3
    p = dens[(np.abs(X) < 2) & (np.abs(Y) < 1)].sum() / dens.sum()
    got = np.mean((np.abs(P["x"]) < 2) & (np.abs(P["y"]) < 1))
    assert abs(got - p) < 4 * math.sqrt(p * (1 - p) / P["x"].size)


def test_zero_width_field_is_a_pencil_without_position_draws():
    P = arrays(field(limits=(1.5, 1.5, -2.0, 2.0), n=10))
    assert np.all(P["x"] == 1.5) and np.all(P["y"] == -2.0) and np.all(P["draws"] == 0)
    assert np.allclose(P["u"], 1.5 / math.sqrt(100.0**2 + 1.5**2 + 4.0))
    assert np.all(P["region"] == 1 + 6 + 0 * 10)


def test_charged_primary_holds_total_energy_and_incident_energy_the_kinetic():
    d = field(limits=(0.0, 0.0, 0.0, 0.0), n=7, charge=-1, energy=6.0)
    assert np.all(np.array(d["particles"]["energy"]) == 6.0 + 0.5109989461)
    assert d["incident_energy"] == pytest.approx(42.0)
    assert d["particles"]["charge"] == [-1] * 7


@pytest.mark.parametrize(
    "ssd, limits, identifier",
    [
        (0.0, (-1, 1, -1, 1), "Tessul:cube:badSsd"),
        (-10.0, (-1, 1, -1, 1), "Tessul:cube:badSsd"),
        (math.nan, (-1, 1, -1, 1), "Tessul:cube:badSsd"),
        (math.inf, (-1, 1, -1, 1), "Tessul:cube:badSsd"),
        (100.0, (math.nan, 1, -1, 1), "Tessul:cube:badField"),
    ],
)
def test_field_that_could_never_be_sampled_fails(ssd, limits, identifier):
    with pytest.raises(RuntimeError, match="^" + identifier):
        field(ssd=ssd, limits=limits)
