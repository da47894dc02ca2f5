"""Cylinder phantom: set-up checks, point location, boundary distances and
ray entry, through _tessul._testing."""

import math

import numpy as np
import pytest

t = pytest.importorskip("_tessul._testing")

pytestmark = pytest.mark.fast

RB = np.array([0.0, 0.5, 1.0, 2.5])  # uneven rings
ZB = np.array([1.0, 2.0, 3.0, 4.0, 5.0])  # even slabs
NR, NZ = len(RB) - 1, len(ZB) - 1


@pytest.fixture
def cyl():
    t.geom_init_cylinder(RB, ZB)
    t.geom_reset_cache()


def region_of(i, k):
    return 1 + i + NR * k


def cell_ref(b, c):
    return np.clip(np.searchsorted(b, c, side="right") - 1, 0, len(b) - 2)


# ---------------------------------------------------------------------------
# tslGeomCylInit
# ---------------------------------------------------------------------------

BAD_R = "Tessul:geomCyl:badRadialBounds: "
BAD_Z = "Tessul:geomCyl:badDepthBounds: "
BAD_GRID = "Tessul:geomCyl:badGrid: A cylinder needs at least one ring and one depth slab, "


@pytest.mark.parametrize(
    "rb, zb, flags, text",
    [
        ([0.0], [0.0, 1.0], {}, BAD_GRID + "not 0 and 1."),
        ([0.0, 1.0], [2.0], {}, BAD_GRID + "not 1 and 0."),
        ([0.0, 1.0], [0.0, 1.0], {"no_radial": True}, BAD_R + "The cylinder has no ring boundaries."),
        ([0.0, 1.0], [0.0, 1.0], {"no_depth": True}, BAD_Z + "The cylinder has no depth boundaries."),
        (
            [0.5, 1.0, 2.0],
            [0.0, 1.0],
            {},
            BAD_R + "The innermost ring boundary is at r = 0.5; it has to be the axis, "
            "r = 0. A cylinder with a hole in it is not something this geometry can transport.",
        ),
        (
            [math.nan, 1.0],
            [0.0, 1.0],
            {},
            BAD_R + "The innermost ring boundary is at r = nan; it has to be the axis, "
            "r = 0. A cylinder with a hole in it is not something this geometry can transport.",
        ),
        (
            [0.0, 1.0, 1.0],
            [0.0, 1.0],
            {},
            BAD_R + "Ring boundaries have to ascend, but boundary 1 is at r = 1 and boundary 2 at r = 1.",
        ),
        (
            [0.0, 1.0],
            [0.0, 2.0, 1.5, 3.0],
            {},
            BAD_Z + "Depth boundaries have to ascend, but boundary 1 is at z = 2 and boundary 2 at z = 1.5.",
        ),
        # ring checks come before depth checks
        (
            [0.0, 2.0, 1.0],
            [0.0, 2.0, 1.5],
            {},
            BAD_R + "Ring boundaries have to ascend, but boundary 1 is at r = 2 and boundary 2 at r = 1.",
        ),
        # non-finite and negative values that the ascending checks let through
        (
            [0.0, 1.0, math.nan, 3.0],
            [0.0, 1.0],
            {},
            BAD_R + "Ring boundary 2 is at r = nan; ring boundaries have to be finite numbers.",
        ),
        (
            [0.0, 1.0, math.inf],
            [0.0, 1.0],
            {},
            BAD_R + "Ring boundary 2 is at r = inf; ring boundaries have to be finite numbers.",
        ),
        (
            [0.0, 1.0],
            [-1.0, 1.0],
            {},
            BAD_Z + "Depth boundary 0 is at z = -1; depth boundaries have to be finite and not negative.",
        ),
        (
            [0.0, 1.0],
            [0.0, math.nan, 1.0],
            {},
            BAD_Z + "Depth boundary 1 is at z = nan; depth boundaries have to be finite and not negative.",
        ),
        (
            [0.0, 1.0],
            [0.0, 1.0, math.inf],
            {},
            BAD_Z + "Depth boundary 2 is at z = inf; depth boundaries have to be finite and not negative.",
        ),
    ],
)
def test_cylinder_setup_failures(rb, zb, flags, text):
    t.geom_init_cylinder(RB, ZB)
    with pytest.raises(RuntimeError) as err:
        t.geom_init_cylinder(np.array(rb), np.array(zb), **flags)
    assert str(err.value) == text
    # nothing of the refused cylinder is installed
    ph = t.geom_phantom()
    assert (ph["kind"], ph["nr"], ph["nz"]) == (1, NR, NZ)


def test_cylinder_setup_installs_grid():
    init_voxel_first = np.array([0.0, 1.0])
    t.geom_init_voxel(init_voxel_first, init_voxel_first, init_voxel_first, np.ones(1, np.int32), np.zeros(1), ["w"])
    t.geom_init_cylinder(RB, ZB)
    ph = t.geom_phantom()
    assert (ph["kind"], ph["nx"], ph["ny"], ph["nz"], ph["nr"]) == (1, NR, 1, NZ, NR)
    assert (ph["inv_dr"], ph["inv_dx"], ph["inv_dy"], ph["inv_dz"]) == (0.0, 0.0, 0.0, 1.0)
    t.geom_init_cylinder(np.linspace(0, 3, 4), ZB)
    assert t.geom_phantom()["inv_dr"] == 1.0


# ---------------------------------------------------------------------------
# locateRegion
# ---------------------------------------------------------------------------


def test_locate_random_points(cyl):
    rng = np.random.default_rng(5)
    x, y, z = rng.uniform(-3, 3, 5000), rng.uniform(-3, 3, 5000), rng.uniform(0, 6, 5000)
    rho = np.hypot(x, y)
    inside = (rho <= RB[-1]) & (z >= ZB[0]) & (z <= ZB[-1])
    ref = np.where(inside, region_of(cell_ref(RB, rho), cell_ref(ZB, z)), 0)
    np.testing.assert_array_equal(t.geom_locate(x, y, z), ref)


@pytest.mark.parametrize(
    "point, region",
    [
        ((0.0, 0.0, 1.5), region_of(0, 0)),  # on the axis
        ((2.5, 0.0, 1.5), region_of(2, 0)),  # on the outer surface
        ((0.0, -2.5, 5.0), region_of(2, 3)),  # outer surface and back face
        ((np.nextafter(2.5, 3), 0.0, 1.5), 0),
        ((0.0, 0.0, np.nextafter(1.0, 0)), 0),
        ((0.5, 0.0, 1.5), region_of(0, 0)),  # inner ring boundary of uneven rings: lower ring
        ((0.25, 0.0, 3.0), region_of(0, 2)),  # inner depth boundary of even slabs: upper slab
        ((0.0, 0.0, math.nan), 0),
    ],
)
def test_locate_faces(cyl, point, region):
    assert t.geom_locate(*(np.array([c]) for c in point))[0] == region


# ---------------------------------------------------------------------------
# distToBoundary, distToNearest
# ---------------------------------------------------------------------------


def circle_exit(p, d, radius):
    """Smallest t > 0 at which the x-y projection of the line reaches `radius` (inf if never)."""
    a = d[0] ** 2 + d[1] ** 2
    if a == 0:
        return math.inf
    b = p[0] * d[0] + p[1] * d[1]
    c = p[0] ** 2 + p[1] ** 2 - radius**2
    disc = b * b - a * c
    if disc <= 0:
        return math.inf
    roots = [(-b - math.sqrt(disc)) / a, (-b + math.sqrt(disc)) / a]
    pos = [r for r in roots if r > 0]
    return min(pos) if pos else math.inf


def test_dist_to_boundary_random_against_reference(cyl):
    rng = np.random.default_rng(9)
    for _ in range(3000):
        i, k = rng.integers(NR), rng.integers(NZ)
        rho = rng.uniform(RB[i], RB[i + 1])
        phi = rng.uniform(0, 2 * math.pi)
        p = np.array([rho * math.cos(phi), rho * math.sin(phi), rng.uniform(ZB[k], ZB[k + 1])])
        d = rng.normal(size=3)
        d /= np.linalg.norm(d)
        r = region_of(i, k)
        cands = []
        if d[2] > 0:
            cands.append(((ZB[k + 1] - p[2]) / d[2], r + NR if k + 1 < NZ else 0))
        elif d[2] < 0:
            cands.append(((ZB[k] - p[2]) / d[2], r - NR if k > 0 else 0))
        cands.append((circle_exit(p, d, RB[i + 1]), r + 1 if i + 1 < NR else 0))
        if i > 0:
            cands.append((circle_exit(p, d, RB[i]), r - 1))
        dist, new = min(cands, key=lambda c: c[0])
        left, got, ustep = t.geom_dist_to_boundary(*p, *d, r, 1e9)
        assert left == 0
        assert ustep == pytest.approx(dist, rel=1e-9, abs=1e-12)
        assert got == new
        if new:
            cr, ci, cj, ck = t.geom_cache()
            assert (cr, cj) == (new, 0) and region_of(ci, ck) == new


@pytest.mark.parametrize("w, new, ustep", [(1.0, region_of(0, 2), 0.75), (-1.0, region_of(0, 0), 0.25), (1.0, 0, 0.75)])
def test_on_axis_only_depth_planes(cyl, w, new, ustep):
    z = 2.25 if new != 0 else 4.25
    r = region_of(0, 1) if new != 0 else region_of(0, 3)
    assert t.geom_dist_to_boundary(0.0, 0.0, z, 0.0, 0.0, w, r, 1e9) == (0, new, ustep)


def test_dist_to_boundary_outside_and_short_step(cyl):
    assert t.geom_dist_to_boundary(9.0, 0.0, 1.5, 1.0, 0.0, 0.0, 0, 2.0) == (1, 0, 2.0)
    # a step shorter than every crossing keeps its region
    assert t.geom_dist_to_boundary(0.1, 0.0, 1.5, 1.0, 0.0, 0.0, 1, 0.1) == (0, 1, 0.1)
    # outwards across the outermost ring: leaves
    assert t.geom_dist_to_boundary(2.0, 0.0, 1.5, 1.0, 0.0, 0.0, region_of(2, 0), 9.0) == (0, 0, 0.5)
    # inwards: the inner surface, ring below
    assert t.geom_dist_to_boundary(-2.0, 0.0, 1.5, 1.0, 0.0, 0.0, region_of(2, 0), 9.0) == (
        0,
        region_of(1, 0),
        pytest.approx(1.0),
    )


def test_dist_to_nearest_against_reference(cyl):
    rng = np.random.default_rng(2)
    for _ in range(500):
        i, k = rng.integers(NR), rng.integers(NZ)
        rho, z = rng.uniform(RB[i], RB[i + 1]), rng.uniform(ZB[k], ZB[k + 1])
        ref = (
            min(ZB[k + 1] - z, z - ZB[k], RB[i + 1] - rho)
            if i == 0
            else min(ZB[k + 1] - z, z - ZB[k], RB[i + 1] - rho, rho - RB[i])
        )
        got = t.geom_dist_to_nearest(rho / math.sqrt(2), -rho / math.sqrt(2), z, region_of(i, k))
        assert got == pytest.approx(ref, abs=1e-14)
    assert t.geom_dist_to_nearest(0.0, 0.0, 9.0, 0) == 0.0


# ---------------------------------------------------------------------------
# enterPhantom
# ---------------------------------------------------------------------------


def test_pencil_on_axis_enters_front_face(cyl):
    got = t.geom_enter(0.0, 0.0, -10.0, 0.0, 0.0, 1.0, charge=-1, energy=6.0, weight=2.0)
    assert got["region"] == 1 and got["np"] == 0
    assert got["z"] in (1.0, np.nextafter(1.0, 2.0)) and (got["x"], got["y"]) == (0.0, 0.0)
    assert got["energy"] == pytest.approx(6.0 + 0.5109989461, abs=0) and got["weight"] == 2.0
    assert got["safety"] == 0.0 and got["charge"] == -1


@pytest.mark.parametrize(
    "start, direction, entry, region",
    [
        ((0.0, 0.0, 3.5), (0.0, 0.6, 0.8), (0.0, 0.0, 3.5), region_of(0, 2)),  # starts inside
        ((-5.0, 0.0, 1.5), (1.0, 0.0, 0.0), (-2.5, 0.0, 1.5), region_of(2, 0)),  # from the side, dw = 0
        ((0.75, 0.0, 9.0), (0.0, 0.0, -1.0), (0.75, 0.0, 5.0), region_of(1, 3)),  # through the back face
        ((0.0, -4.0, 1.0), (0.0, 0.8, 0.6), (0.0, -2.5, 2.125), region_of(2, 1)),  # oblique through the side
    ],
)
def test_enter_hits(cyl, start, direction, entry, region):
    got = t.geom_enter(*start, *direction)
    assert got is not None and got["region"] == region
    assert (got["x"], got["y"], got["z"]) == pytest.approx(entry, abs=1e-12)
    assert math.hypot(got["x"], got["y"]) <= 2.5


@pytest.mark.parametrize(
    "start, direction",
    [
        ((3.0, 0.0, 0.0), (0.0, 0.0, 1.0)),  # parallel to the axis, outside the cylinder
        ((0.0, 0.0, 0.5), (1.0, 0.0, 0.0)),  # dw = 0, in front of the first slab
        ((2.5, -5.0, 1.5), (0.0, 1.0, 0.0)),  # tangent to the cylinder
        ((0.0, 0.0, 6.0), (0.0, 0.0, 1.0)),  # behind, moving away
        ((0.0, 8.0, 0.0), (0.0, -0.6, 0.8)),  # leaves the depth range before it reaches the radius
    ],
)
def test_enter_misses(cyl, start, direction):
    assert t.geom_enter(*start, *direction) is None


def test_enter_random_rays_against_sampling(cyl):
    rng = np.random.default_rng(13)
    hits = 0
    for _ in range(1500):
        p = np.array([rng.uniform(-4, 4), rng.uniform(-4, 4), rng.uniform(-1, 7)])
        d = rng.normal(size=3)
        d /= np.linalg.norm(d)
        got = t.geom_enter(*p, *d)
        s = np.linspace(0, 15, 6001)
        pts = p[None, :] + s[:, None] * d[None, :]
        rho_s, z_s = np.hypot(pts[:, 0], pts[:, 1]), pts[:, 2]
        inside = (rho_s < RB[-1] - 1e-9) & (z_s > ZB[0] + 1e-9) & (z_s < ZB[-1] - 1e-9)
        if got is None:
            assert not inside.any()
            continue
        hits += 1
        q = np.array([got["x"], got["y"], got["z"]])
        rho = math.hypot(q[0], q[1])
        assert rho <= RB[-1] and ZB[0] <= q[2] <= ZB[-1]
        sq = float(np.dot(q - p, d))
        np.testing.assert_allclose(p + sq * d, q, atol=1e-9)
        if math.hypot(p[0], p[1]) <= RB[-1] and ZB[0] <= p[2] <= ZB[-1]:
            np.testing.assert_array_equal(q, p)
        else:
            assert sq > 0
            assert min(abs(rho - RB[-1]), abs(q[2] - ZB[0]), abs(q[2] - ZB[-1])) < 1e-9
        assert got["region"] == region_of(cell_ref(RB, rho), cell_ref(ZB, q[2]))
    assert hits > 200
