"""Voxel phantom: region numbering, point location, boundary distances, ray
entry and the region tables with their cut-offs, through _tessul._testing."""

import math

import numpy as np
import pytest

from conftest import RM

t = pytest.importorskip("_tessul._testing")

pytestmark = pytest.mark.fast


# An uneven x axis, an even y axis, an even z axis: 3 x 2 x 4 voxels.
XB = np.array([-1.0, 0.0, 0.5, 2.0])
YB = np.array([0.0, 1.0, 2.0])
ZB = np.array([0.0, 0.5, 1.0, 1.5, 2.0])
NX, NY, NZ = len(XB) - 1, len(YB) - 1, len(ZB) - 1


def init_voxels(xb=XB, yb=YB, zb=ZB, material=None, density=None, names=("water",)):
    n = (len(xb) - 1) * (len(yb) - 1) * (len(zb) - 1)
    material = np.ones(n, np.int32) if material is None else np.asarray(material, np.int32)
    density = np.zeros(n) if density is None else np.asarray(density, float)
    t.geom_init_voxel(
        np.asarray(xb, float), np.asarray(yb, float), np.asarray(zb, float), material, density, list(names)
    )


@pytest.fixture
def grid():
    init_voxels()
    t.geom_reset_cache()


def region_of(ix, iy, iz, nx=NX, ny=NY):
    return 1 + ix + nx * (iy + ny * iz)


def cell_ref(b, c):
    """Cell of coordinate c away from boundaries (no ties): the largest i with b[i] <= c."""
    return np.clip(np.searchsorted(b, c, side="right") - 1, 0, len(b) - 2)


# ---------------------------------------------------------------------------
# Set-up
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("spread, even", [(0.0, True), (5e-7, True), (1e-5, False), (0.1, False)])
def test_uniform_width_detection(spread, even):
    b = np.linspace(2.0, 12.0, 11)
    # Moving one inner boundary widens one cell and narrows the next by `spread` of the mean width.
    b[5] += spread * 1.0
    inv = t.geom_uniform_inverse_width(b)
    assert inv == (pytest.approx(1.0) if even else 0.0)


def test_voxel_setup_records_grid_and_names(grid):
    ph = t.geom_phantom()
    assert (ph["kind"], ph["nx"], ph["ny"], ph["nz"]) == (0, NX, NY, NZ)
    assert ph["inv_dx"] == 0.0 and ph["inv_dy"] == 1.0 and ph["inv_dz"] == 2.0
    assert ph["nmed"] == 1 and ph["names"] == ["water"]


@pytest.mark.parametrize(
    "axis, bounds, text",
    [
        ("x", [0.0, 1.0, 1.0], "Voxel boundaries along x have to ascend, but boundary 1 is at 1 and boundary 2 at 1."),
        ("y", [0.0, 2.0, 1.0], "Voxel boundaries along y have to ascend, but boundary 1 is at 2 and boundary 2 at 1."),
        ("z", [0.0, math.nan, 1.0], "Voxel boundary 1 along z is nan; boundaries have to be finite."),
        ("x", [0.0, 1.0, math.inf], "Voxel boundary 2 along x is inf; boundaries have to be finite."),
    ],
)
def test_voxel_bounds_must_be_finite_and_ascend(axis, bounds, text):
    # Checked at set-up: every operation relies on finite, strictly ascending bounds.
    b = {"x": XB, "y": YB, "z": ZB}
    b[axis] = np.array(bounds)
    with pytest.raises(RuntimeError) as err:
        init_voxels(b["x"], b["y"], b["z"])
    assert str(err.value) == "Tessul:geometry:badBounds: " + text


def test_voxel_grid_needs_a_cell_on_every_axis():
    with pytest.raises(RuntimeError) as err:
        init_voxels(XB, np.array([0.0]), ZB)
    assert str(err.value) == (
        "Tessul:geometry:badGrid: A voxel phantom needs at least one voxel along each axis and fewer than "
        "2^31 - 1 voxels, not 3 by 0 by 4."
    )


# ---------------------------------------------------------------------------
# locateRegion
# ---------------------------------------------------------------------------


def test_locate_random_points_against_search(grid):
    rng = np.random.default_rng(1)
    x = rng.uniform(-1.5, 2.5, 4000)
    y = rng.uniform(-0.5, 2.5, 4000)
    z = rng.uniform(-0.5, 2.5, 4000)
    got = t.geom_locate(x, y, z)
    inside = (x >= XB[0]) & (x <= XB[-1]) & (y >= YB[0]) & (y <= YB[-1]) & (z >= ZB[0]) & (z <= ZB[-1])
    ref = np.where(inside, region_of(cell_ref(XB, x), cell_ref(YB, y), cell_ref(ZB, z)), 0)
    np.testing.assert_array_equal(got, ref)
    assert inside.any() and (~inside).any()


@pytest.mark.parametrize(
    "point, region",
    [
        ((2.0, 0.5, 0.25), region_of(2, 0, 0)),  # outer face x = xb[nx]: inside, last cell
        ((np.nextafter(2.0, 3.0), 0.5, 0.25), 0),  # a hair beyond it
        ((-1.0, 0.0, 0.0), region_of(0, 0, 0)),  # the lowest corner
        ((1.0, 2.0, 2.0), region_of(2, 1, 3)),  # upper faces of y and z
        ((1.0, 1.0, 0.25), region_of(2, 1, 0)),  # inner boundary of the even y axis: upper cell
        ((1.0, 0.5, 1.0), region_of(2, 0, 2)),  # inner boundary of the even z axis: upper cell
        ((0.0, 0.5, 0.25), region_of(0, 0, 0)),  # inner boundary of the uneven x axis: lower cell
        ((0.5, 0.5, 0.25), region_of(1, 0, 0)),
        ((math.nan, 0.5, 0.25), 0),
    ],
)
def test_locate_faces_and_ties(grid, point, region):
    x, y, z = (np.array([c]) for c in point)
    assert t.geom_locate(x, y, z)[0] == region


# ---------------------------------------------------------------------------
# distToBoundary, distToNearest
# ---------------------------------------------------------------------------


def boundary_ref(p, d, ix, iy, iz):
    """Independent exit: distance to each face crossed, first face in the order z, x, y on a tie."""
    best, step = math.inf, None
    for axis, b, i, n, stride in ((2, ZB, iz, NZ, NX * NY), (0, XB, ix, NX, 1), (1, YB, iy, NY, NX)):
        if d[axis] > 0:
            dist, nxt = (b[i + 1] - p[axis]) / d[axis], (i + 1 < n, stride)
        elif d[axis] < 0:
            dist, nxt = (b[i] - p[axis]) / d[axis], (i > 0, -stride)
        else:
            continue
        if dist < best:
            best, step = dist, nxt
    return best, step


def test_dist_to_boundary_random_against_reference(grid):
    rng = np.random.default_rng(7)
    for _ in range(3000):
        ix, iy, iz = rng.integers(NX), rng.integers(NY), rng.integers(NZ)
        p = [rng.uniform(XB[ix], XB[ix + 1]), rng.uniform(YB[iy], YB[iy + 1]), rng.uniform(ZB[iz], ZB[iz + 1])]
        d = rng.normal(size=3)
        if rng.random() < 0.2:
            d[rng.integers(3)] = 0.0  # zero components take no part
        d /= np.linalg.norm(d)
        r = region_of(ix, iy, iz)
        dist, (stays, stride) = boundary_ref(p, d, ix, iy, iz)
        left, new, ustep = t.geom_dist_to_boundary(*p, *d, r, 1e9)
        assert left == 0
        assert ustep == pytest.approx(dist, rel=1e-12, abs=1e-14)
        assert new == (r + stride if stays else 0)
        # The cache holds the region behind the face with its indices.
        if stays:
            cr, cx, cy, cz = t.geom_cache()
            assert cr == new
            assert region_of(cx, cy, cz) == new
        # A step shorter than the distance is left alone.
        assert t.geom_dist_to_boundary(*p, *d, r, 0.5 * dist) == (0, r, 0.5 * dist)


@pytest.mark.parametrize(
    "cell, d, step",
    [
        ((1, 1, 1), (1, 0, 1), 9),  # z face and x face equally far: z decides
        ((1, 1, 1), (1, 1, 0), 1),  # x and y: x
        ((1, 1, 1), (0, -1, -1), -9),  # z and y: z
        ((1, 1, 1), (-1, -1, -1), -9),  # all three: z
        ((1, 1, 2), (1, 0, 1), None),  # z leaves the phantom, x does not: z decides, the step leaves
        ((2, 1, 1), (1, 1, 0), None),  # x leaves, y does not
        ((1, 2, 1), (1, 1, 0), 1),  # y would leave, x does not: x decides
    ],
)
def test_dist_to_boundary_ties_follow_z_x_y(cell, d, step):
    # Cubic cells of 1 cm; from a cell centre towards an edge or corner where faces meet.
    b = np.arange(4.0)
    init_voxels(b, b, b)
    t.geom_reset_cache()
    r = region_of(*cell, 3, 3)
    d = np.array(d, float) / np.linalg.norm(d)
    centre = [c + 0.5 for c in cell]
    left, new, ustep = t.geom_dist_to_boundary(*centre, *d, r, 1e9)
    assert left == 0
    assert new == (0 if step is None else r + step)
    assert ustep == pytest.approx(0.5 / np.max(np.abs(d)), rel=1e-15)


def test_dist_to_boundary_leaving_and_outside(grid):
    r = region_of(NX - 1, 0, 0)  # last column along x
    assert t.geom_dist_to_boundary(1.25, 0.5, 0.25, 1, 0, 0, r, 1e9) == (0, 0, 0.75)
    # region 0: the particle is outside, nothing else changes
    assert t.geom_dist_to_boundary(5.0, 0.5, 0.25, 1, 0, 0, 0, 3.0) == (1, 0, 3.0)


def test_dist_to_boundary_cache_follows_region_changes(grid):
    # Walk a particle along +z through the column; each call starts from the
    # region the previous one reported, as the transport does.
    r, z = region_of(1, 1, 0), 0.1
    seen = []
    while r:
        _, new, ustep = t.geom_dist_to_boundary(0.25, 1.5, z, 0, 0, 1, r, 1e9)
        z += ustep
        seen.append(new)
        r = new
    assert seen == [region_of(1, 1, k) for k in range(1, NZ)] + [0]
    assert z == pytest.approx(2.0)


def test_dist_to_nearest_against_reference(grid):
    rng = np.random.default_rng(3)
    for _ in range(500):
        ix, iy, iz = rng.integers(NX), rng.integers(NY), rng.integers(NZ)
        p = [rng.uniform(XB[ix], XB[ix + 1]), rng.uniform(YB[iy], YB[iy + 1]), rng.uniform(ZB[iz], ZB[iz + 1])]
        ref = min(p[0] - XB[ix], XB[ix + 1] - p[0], p[1] - YB[iy], YB[iy + 1] - p[1], p[2] - ZB[iz], ZB[iz + 1] - p[2])
        assert t.geom_dist_to_nearest(*p, region_of(ix, iy, iz)) == pytest.approx(ref, abs=1e-15)
    assert t.geom_dist_to_nearest(9.0, 9.0, 9.0, 0) == 0.0


def test_dist_to_nearest_is_bounded():
    init_voxels(np.array([-1e12, 1e12]), np.array([-1e12, 1e12]), np.array([-1e12, 1e12]))
    t.geom_reset_cache()
    assert t.geom_dist_to_nearest(0.0, 0.0, 0.0, 1) == 1e10


# ---------------------------------------------------------------------------
# enterPhantom
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, direction, entry, region",
    [
        ((1.0, 0.5, -3.0), (0, 0, 1), (1.0, 0.5, 0.0), region_of(2, 0, 0)),  # head-on through the front face
        ((1.0, 0.5, 5.0), (0, 0, -1), (1.0, 0.5, 2.0), region_of(2, 0, 3)),  # through the back face
        ((-3.0, 1.5, 0.75), (1, 0, 0), (-1.0, 1.5, 0.75), region_of(0, 1, 1)),  # zero y and z components, inside both
        ((0.25, 0.5, 0.75), (0.6, 0, 0.8), (0.25, 0.5, 0.75), region_of(1, 0, 1)),  # starts inside: stays
        # starts inside, exactly on inner boundaries of even axes: the search puts it in the lower cells
        ((0.25, 1.0, 1.0), (0, 0, 1), (0.25, 1.0, 1.0), region_of(1, 0, 1)),
        ((1.0, 0.5, -1.0), (0, 0.6, 0.8), (1.0, 1.25, 0.0), region_of(2, 1, 0)),
    ],
)
def test_enter_hits(grid, start, direction, entry, region):
    got = t.geom_enter(*start, *direction, charge=0, energy=2.0, weight=0.5)
    assert got is not None
    assert (got["np"], got["region"], got["charge"], got["safety"]) == (0, region, 0, 0.0)
    assert (got["x"], got["y"], got["z"]) == pytest.approx(entry, abs=1e-15)
    assert (got["u"], got["v"], got["w"]) == tuple(direction)
    assert (got["energy"], got["weight"]) == (2.0, 0.5)


def test_enter_from_inside_on_even_axes_matches_the_search():
    # Starting points inside, on and next to the inner boundaries of evenly divided axes whose
    # widths are not exact in binary (0.1 cm, 0.3 cm): the cell is the search's (the largest i
    # with c > b[i], a boundary point going to the lower cell), whatever the division rounds to.
    xb, yb, zb = np.linspace(-1.7, 1.9, 37), np.linspace(0.0, 2.1, 8), np.linspace(0.3, 3.3, 31)
    init_voxels(xb, yb, zb)
    t.geom_reset_cache()

    def search(b, c):
        return max(int(np.searchsorted(b, c, side="left")) - 1, 0)

    rng = np.random.default_rng(3)
    points = [(x, 1.05, 1.0) for x in xb[1:-1]] + [(0.25, y, z) for y in yb[1:-1] for z in zb[1:-1:5]]
    points += [(np.nextafter(x, 9.0), 0.4, 2.0) for x in xb[1:-1]]
    points += list(zip(rng.uniform(-1.7, 1.9, 300), rng.uniform(0, 2.1, 300), rng.uniform(0.3, 3.3, 300), strict=True))
    for x, y, z in points:
        got = t.geom_enter(x, y, z, 0.0, 0.0, 1.0)
        want = 1 + search(xb, x) + 36 * (search(yb, y) + 7 * search(zb, z))
        assert got is not None and got["region"] == want, (x, y, z)


@pytest.mark.parametrize(
    "start, direction",
    [
        ((1.0, 0.5, 3.0), (0, 0, 1)),  # behind the phantom, moving away
        ((1.0, 3.0, -1.0), (0, 0, 1)),  # zero y component, outside the y slab
        ((5.0, 0.5, 0.25), (0, 0, 1)),  # zero x component, outside the x slab
        ((1.0, -1.0, 0.5), (0, -1, 0)),
        ((1.0, 0.5, 2.0), (0, 0, 1)),  # on the back face, leaving
    ],
)
def test_enter_misses(grid, start, direction):
    assert t.geom_enter(*start, *direction) is None


def test_enter_grazing_edge_misses():
    b = np.array([0.0, 1.0])
    init_voxels(b, b, b)
    s = 1 / math.sqrt(2)
    # The line touches only the edge x = 1, z = 0 (tmin = tmax).
    assert t.geom_enter(0.0, 0.5, -1.0, s, 0.0, s) is None
    # Shifted a little towards the phantom it enters.
    assert t.geom_enter(-1e-9, 0.5, -1.0, s, 0.0, s) is not None


@pytest.mark.parametrize("charge, total", [(-1, 3.0 + RM), (1, 3.0 + RM), (0, 3.0)])
def test_enter_energy_is_total_for_charged(grid, charge, total):
    got = t.geom_enter(1.0, 0.5, -1.0, 0, 0, 1, charge=charge, energy=3.0)
    assert got["charge"] == charge and got["energy"] == total


def test_enter_random_rays_against_sampling(grid):
    """Entry points lie on the line and on the box surface, the line is outside
    just before them, and misses never pass through the box."""
    rng = np.random.default_rng(11)
    lo = np.array([XB[0], YB[0], ZB[0]])
    hi = np.array([XB[-1], YB[-1], ZB[-1]])
    hits = 0
    for _ in range(1500):
        p = rng.uniform(lo - 2, hi + 2)
        d = rng.normal(size=3)
        d /= np.linalg.norm(d)
        got = t.geom_enter(*p, *d)
        ts = np.linspace(0, 12, 4001)
        pts = p[None, :] + ts[:, None] * d[None, :]
        inside = np.all((pts > lo + 1e-9) & (pts < hi - 1e-9), axis=1)
        if got is None:
            assert not inside.any()
            continue
        hits += 1
        q = np.array([got["x"], got["y"], got["z"]])
        assert np.all(q >= lo) and np.all(q <= hi)
        s = float(np.dot(q - p, d))
        assert s >= -1e-12
        np.testing.assert_allclose(p + s * d, q, atol=1e-12)
        started_inside = np.all(p >= lo) and np.all(p <= hi)
        if started_inside:
            np.testing.assert_array_equal(q, p)
        else:
            assert np.min(np.minimum(np.abs(q - lo), np.abs(q - hi))) < 1e-12  # on a face
            before = q - 1e-7 * d
            assert not (np.all(before > lo) and np.all(before < hi))
        ix, iy, iz = (cell_ref(b, c) for b, c in zip((XB, YB, ZB), q, strict=True))
        assert got["region"] == region_of(ix, iy, iz)
    assert hits > 200


# ---------------------------------------------------------------------------
# initRegionMedia
# ---------------------------------------------------------------------------

ITEMS = [("global ecut", "0.7"), ("global pcut", "0.01")]
MEDIA = [(0.521, 0.001, 1.0), (0.561, 0.010, 1.85), (0.521, 0.001, 0.0012)]  # (ae, ap, rho)


@pytest.fixture
def media():
    yield
    t.geom_free()


def init_media(*voxel_args, **voxel_kwargs):
    """Voxel phantom with the three media of MEDIA (their PEGS data set as the reader would)."""
    init_voxels(*voxel_args, names=("a", "b", "c"), **voxel_kwargs)
    t.geom_set_media(MEDIA)


def test_region_tables(media):
    b = np.array([0.0, 1.0, 2.0])
    # voxels in cube order (x fastest) on a 2 x 2 x 2 grid
    material = [0, 1, 2, 3, 1, 2, 2, 0]
    density = [5.0, 0.0, 0.925, 0.0024, 2.0, 3.7, 1.85, 0.0]
    init_media(b, b, b, material, density)
    got = t.geom_init_region_media(ITEMS)
    np.testing.assert_array_equal(got["region_medium"], [-1, -1, 0, 1, 2, 0, 1, 1, -1])
    expected_density = [0, 0, 1.0, 0.925 / 1.85, 0.0024 / 0.0012, 2.0, 3.7 / 1.85, 1.0, 0]
    np.testing.assert_array_equal(got["region_density"], expected_density)
    assert got["max_density"] == [2.0, 3.7 / 1.85, 0.0024 / 0.0012]
    assert got["ecut"] == [0.0, 0.7, 0.7, 0.7] and got["pcut"] == [0.0, 0.01, 0.01, 0.01]
    assert got["messages"] == []


def test_unused_medium_has_zero_max_density(media):
    b = np.array([0.0, 1.0])
    init_media(b, b, b, [2], [0.0])
    assert t.geom_init_region_media(ITEMS)["max_density"] == [0.0, 1.0, 0.0]


def test_cuts_below_pegs_thresholds_warn_once_per_medium(media):
    init_media()
    got = t.geom_init_region_media([("global ecut", "0.52"), ("global pcut", "0.005")])
    assert got["ecut"] == [0.0, 0.521, 0.561, 0.521]
    assert got["pcut"] == [0.0, 0.005, 0.010, 0.005]
    assert got["messages"] == [
        "Warning!, global ecut value is below PEGS's ecut value 0.521000 for medium 0, using PEGS value.",
        "Warning!, global pcut value is below PEGS's pcut value 0.010000 for medium 1, using PEGS value.",
        "Warning!, global ecut value is below PEGS's ecut value 0.561000 for medium 1, using PEGS value.",
        "Warning!, global ecut value is below PEGS's ecut value 0.521000 for medium 2, using PEGS value.",
    ]


def test_unparsable_cut_is_refused(media):
    # 'abc' once read as 0, with a misleading warning that the PEGS cut-off was used instead.
    init_media()
    with pytest.raises(RuntimeError) as info:
        t.geom_init_region_media([("global ecut", "abc"), ("global pcut", "0.01")])
    assert str(info.value) == (
        "Tessul:input:notANumber: The input item 'global ecut' is 'abc', which is not a finite number."
    )


@pytest.mark.parametrize(
    "items, key",
    [
        ([("global pcut", "0.01")], "global ecut"),
        ([], "global ecut"),  # ecut is looked for first
        ([("global ecut", "0.7")], "global pcut"),
        ([("global ecut", "0.7"), ("Global pcut", "0.01")], "global pcut"),  # keys are case-sensitive
    ],
)
def test_missing_cut_item_fails(media, items, key):
    init_media()
    with pytest.raises(RuntimeError) as err:
        t.geom_init_region_media(items)
    assert str(err.value) == f"Tessul:geometry:missingInput: Can not find '{key}' key on input file."


@pytest.mark.parametrize("bad, k", [(4, 3), (-1, 3), (7, 0)])
def test_bad_material_index_names_first_voxel(media, bad, k):
    b = np.array([0.0, 1.0, 2.0])
    material = [1, 2, 3, 0, 1, 2, 3, 0]
    material[k] = bad
    material[6] = 9  # a later offender is not the one named
    init_media(b, b, b, material)
    with pytest.raises(RuntimeError) as err:
        t.geom_init_region_media(ITEMS)
    assert str(err.value) == (
        f"Tessul:geometry:badMaterialIndex: Voxel {k} has material index {bad}, outside the 3 media given."
    )
