"""Planning with the dose influence matrix: unbiased thinning, independent arrays and runs,
weight units, structures and dose-volume figures, beams aimed at a target, saved matrices."""

import numpy as np
import pytest
import scipy.sparse
from scipy.optimize import minimize

from tessul import plan
from tessul.beams import Beamlets, rectangular_field
from tessul.calc import (
    DEFAULT_SEEDS,
    PER_1E9_PARTICLES,
    PER_PARTICLE,
    DijResult,
    DoseResult,
    DoseUnit,
    RadialResult,
    dij,
    dose_cube,
    forward,
    load_dij,
    mono,
    roulette_columns,
    run_items,
    save_dij,
)
from tessul.phantom import box_phantom, water_phantom
from tessul.progress import Progress

SPECTRUM = mono(2.0)


@pytest.fixture(scope="module")
def phantom():
    return water_phantom(size=(8.0, 8.0, 10.0), voxel=1.0)


@pytest.fixture(scope="module")
def field():
    return rectangular_field(field_size=4.0, beamlet_size=2.0, isocenter=(0.0, 0.0, 5.0))


@pytest.fixture(scope="module")
def full(phantom, field):
    """The matrix without any threshold: the reference the thinned matrices are held against."""
    return dij(phantom, field, SPECTRUM, n_histories=4000, n_batches=4, want_variance=True)


# ---------------------------------------------------------------------------
# Unbiased thinning
# ---------------------------------------------------------------------------


def test_roulette_keeps_integral_dose_within_statistics_and_the_cut_loses_it(phantom, field, full):
    rel = 0.1
    rou = dij(phantom, field, SPECTRUM, n_histories=4000, n_batches=4, want_variance=True, rel_dose_threshold=rel)
    cut = dij(
        phantom,
        field,
        SPECTRUM,
        n_histories=4000,
        n_batches=4,
        want_variance=True,
        rel_dose_threshold=rel,
        threshold_mode="cut",
    )
    assert rou.matrix.nnz < 0.7 * full.matrix.nnz and cut.matrix.nnz < rou.matrix.nnz
    # Same seeds, so the same histories: the roulette is the only difference from the full
    # matrix, and its variance per entry d below t is t d - d^2.
    f = full.matrix.tocsc()
    t = rel * np.repeat(f.max(axis=0).toarray().ravel(), np.diff(f.indptr))
    low = f.data <= t
    roulette_sd = np.sqrt(np.sum(t[low] * f.data[low] - f.data[low] ** 2))
    for j in range(len(field)):
        lost = f[:, j].sum() - cut.matrix[:, j].sum()
        assert lost > 0.02 * f[:, j].sum()  # the cut drops the tail of every beamlet
    assert abs(rou.matrix.sum() - f.sum()) < 4 * roulette_sd
    assert f.sum() - cut.matrix.sum() > 10 * roulette_sd
    # Entries above the threshold are untouched; the rouletted ones sit at the threshold.
    above = f.multiply(f > scipy.sparse.csc_matrix((t, f.indices, f.indptr), shape=f.shape))
    # (the same histories; only the order of the threads' additions can change the last bits)
    np.testing.assert_allclose(rou.matrix.multiply(above > 0).toarray(), above.toarray(), rtol=1e-12, atol=0)


def test_columns_thinned_as_they_come_equal_the_matrix_thinned_at_the_end(phantom, field, full, monkeypatch):
    import tessul._engine_call as engine_call
    from tessul.thinning import roulette_rng

    monkeypatch.setattr(engine_call, "next_chunk", lambda thinned, done, total: 1)  # one beamlet per engine call
    seen = []
    kw = dict(n_histories=4000, n_batches=4, want_variance=True, rel_dose_threshold=0.1)
    rou = dij(phantom, field, SPECTRUM, progress=lambda f: seen.append(f) or True, **kw)
    # Each beamlet ran its own histories in its own call, and the roulette drew in the same order.
    f, fv = full.matrix, full.variances
    v, r, p, var = roulette_columns(f.data, f.indices, f.indptr, fv.data, 0.1, roulette_rng(full.seeds))
    assert np.array_equal(rou.matrix.indptr, p) and np.array_equal(rou.matrix.indices, r)
    np.testing.assert_allclose(rou.matrix.data, v, rtol=1e-12, atol=0)
    np.testing.assert_allclose(rou.variances.data, var, rtol=1e-12, atol=0)
    assert seen == sorted(seen) and seen[-1] == 1.0 and rou.columns == len(field)
    # A stop half-way keeps the columns finished before it, in the full shape.
    stopped = dij(phantom, field, SPECTRUM, progress=lambda f: f < 0.5, **kw)
    assert 0 < stopped.columns < len(field) and stopped.matrix.shape == rou.matrix.shape
    assert np.array_equal(stopped.matrix[:, : stopped.columns].indices, rou.matrix[:, : stopped.columns].indices)


def test_roulette_columns_are_unbiased_in_value_and_variance():
    rng = np.random.default_rng(5)
    values = np.array([10.0, 0.3, 0.05, 2.0, 0.9, 8.0, 0.1, 0.01])
    variances = np.full(values.size, 0.02)
    indptr = np.array([0, 5, 5, 8])  # the middle column is empty
    rows = np.array([0, 3, 4, 7, 9, 1, 2, 6], dtype=np.int32)
    rel = 0.2  # thresholds 2.0 and 1.6
    sums, var_sums = np.zeros((4000, 2)), np.zeros((4000, 2))
    for k in range(4000):
        v, r, p, var = roulette_columns(values, rows, indptr, variances, rel, rng)
        assert p[1] == p[2] and np.all(np.isin(r, rows))
        sums[k] = [v[p[0] : p[1]].sum(), v[p[2] : p[3]].sum()]
        var_sums[k] = [var[p[0] : p[1]].sum(), var[p[2] : p[3]].sum()]
    expected = np.array([values[:5].sum(), values[5:].sum()])
    t = np.array([2.0] * 5 + [1.6] * 3)
    low = values <= t
    added = np.where(low, t * values - values**2, 0.0)
    true_var = np.array([(0.02 * 5 + added[:5].sum()), (0.02 * 3 + added[5:].sum())])
    assert np.all(np.abs(sums.mean(axis=0) - expected) < 4 * np.sqrt(true_var / 4000))
    # the spread of the sums is the roulette's variance, and the reported variances match it on average
    np.testing.assert_allclose(sums.var(axis=0) + 0.02 * np.array([5, 3]), true_var, rtol=0.1)
    np.testing.assert_allclose(var_sums.mean(axis=0), true_var, rtol=0.1)


# ---------------------------------------------------------------------------
# Independent arrays and independent runs
# ---------------------------------------------------------------------------


def test_matrix_and_variances_own_their_index_arrays(full):
    m, v = full.matrix.copy(), full.variances
    assert not np.shares_memory(full.matrix.indices, v.indices)
    assert not np.shares_memory(full.matrix.indptr, v.indptr)
    nnz, indices = v.nnz, v.indices.copy()
    full.matrix.data[::2] = 0.0
    full.matrix.eliminate_zeros()
    assert v.nnz == nnz and np.array_equal(v.indices, indices)
    full.matrix = m  # the module fixture is shared


def test_forward_check_uses_fresh_histories_by_default(phantom, field, full):
    w = np.zeros(len(field))
    w[0] = 1.0
    column = phantom.cube(full.matrix[:, 0].toarray().ravel())
    var = phantom.cube(full.variances[:, 0].toarray().ravel())
    # With the matrix's own seeds the forward run replays the column's histories ...
    replay = forward(phantom, field, w, SPECTRUM, n_histories=4000, n_batches=4, seeds=full.seeds)
    np.testing.assert_allclose(replay.dose, column, rtol=1e-9, atol=1e-25)
    # ... by default it does not, and agrees within statistics.
    fresh = forward(phantom, field, w, SPECTRUM, n_histories=4000, n_batches=4)
    assert fresh.settings["seeds"] == DEFAULT_SEEDS["forward"] != full.seeds
    sel = column > 0.3 * column.max()
    assert not np.allclose(fresh.dose[sel], column[sel], rtol=1e-6, atol=0)
    z = (fresh.dose - column)[sel] / np.sqrt((fresh.dose * fresh.uncertainty)[sel] ** 2 + var[sel])
    assert abs(z.mean()) < 0.5 and 0.5 < z.std() < 1.6


# ---------------------------------------------------------------------------
# Units
# ---------------------------------------------------------------------------


def test_units_scale_the_matrix_and_the_forward_weights(full):
    scaled = full.in_unit(PER_1E9_PARTICLES)
    assert scaled.unit.label == "Gy per 1e9 particles" and full.unit is PER_PARTICLE
    np.testing.assert_allclose(scaled.matrix.toarray(), 1e9 * full.matrix.toarray(), rtol=1e-15)
    np.testing.assert_allclose(scaled.variances.toarray(), 1e18 * full.variances.toarray(), rtol=1e-15)
    back = scaled.in_unit(DoseUnit.per_mu(2.5e9))
    np.testing.assert_allclose(back.matrix.toarray(), 2.5e9 * full.matrix.toarray(), rtol=1e-14)
    assert back.unit.label == "Gy per MU"
    with pytest.raises(ValueError, match="particles must be positive"):
        DoseUnit(0.0)


def test_unit_round_trip_through_an_optimiser(phantom, field, full):
    target = plan.box_mask(phantom, (-1.0, -1.0, 3.0), (1.0, 1.0, 6.0))
    D = full.in_unit(PER_1E9_PARTICLES)

    def fit(matrix):
        a = matrix[plan.rows(phantom, target)].toarray()

        def f(w):
            e = a @ w - 1.0
            return e @ e, 2 * a.T @ e

        return minimize(f, np.ones(a.shape[1]), jac=True, method="L-BFGS-B", bounds=[(0, None)] * a.shape[1])

    stuck = fit(full.matrix)  # Gy per particle: the gradient is below the optimiser's tolerance
    assert stuck.nit == 0 and np.array_equal(stuck.x, np.ones(len(field)))
    opt = fit(D.matrix)
    assert opt.nit > 0 and not np.allclose(opt.x, 1.0)
    dose, _ = plan.plan_dose(D, opt.x)
    assert abs(plan.mean_dose(dose, target) - 1.0) < 0.05
    # forward takes the weights in the matrix's unit and gives Gy
    fwd = forward(phantom, field, opt.x, SPECTRUM, n_histories=20_000, n_batches=4, unit=D.unit)
    assert fwd.unit == "Gy for weights in 1e9 particles"
    assert abs(plan.mean_dose(fwd.dose, target) / plan.mean_dose(dose, target) - 1.0) < 0.05


# ---------------------------------------------------------------------------
# Structures, voxel order, dose-volume figures
# ---------------------------------------------------------------------------


@pytest.mark.fast
def test_masks_of_shapes_on_a_grid():
    p = box_phantom(size=(6, 6, 6), voxel=1.0)  # x, y from -3 to 3, z from 0 to 6
    assert plan.box_mask(p, (-1, -1, 2), (1, 1, 4)).sum() == 8
    s = plan.sphere_mask(p, (0.5, 0.5, 2.5), 1.0)  # a voxel centre and its six neighbours
    assert s.sum() == 7 and s[3, 3, 2]
    c = plan.cylinder_mask(p, (0.5, 0.5, 2.5), 0.6, axis="y")
    assert c.sum() == 6 and np.all(c[3, :, 2])
    assert plan.cylinder_mask(p, (0.5, 0.5, 2.5), 0.6, axis="y", length=2.0).sum() == 3
    p.add_slab(4.0, 6.0, "LUNG")
    assert plan.medium_mask(p, "LUNG").sum() == 72
    np.testing.assert_allclose(plan.centroid(p, plan.box_mask(p, (-1, -1, 2), (1, 1, 4))), [0, 0, 3])
    with pytest.raises(ValueError, match="holds no medium 'BONE'; it holds WATER, LUNG"):
        plan.medium_mask(p, "BONE")


@pytest.mark.fast
def test_voxel_order_is_fortran_and_mistakes_are_refused():
    shape = (4, 5, 6)
    assert plan.flat_index(shape, 1, 0, 0) == 1 and plan.flat_index(shape, 0, 1, 0) == 4
    assert plan.cube_index(shape, 4 + 20 * 2) == (0, 1, 2)
    cube = np.arange(120.0).reshape(shape, order="F")
    np.testing.assert_array_equal(plan.to_flat(shape, cube), np.arange(120.0))
    np.testing.assert_array_equal(plan.to_cube(shape, np.arange(120.0)), cube)
    mask = np.zeros(shape, bool)
    mask[1, 2, 3] = True
    assert list(plan.rows(shape, mask)) == [1 + 4 * (2 + 5 * 3)]
    for bad, message in [
        (mask.ravel(), "flat mask is refused"),
        (mask.transpose(), "must be a cube of shape"),
        (mask.astype(int), "must be boolean"),
    ]:
        with pytest.raises(ValueError, match=message):
            plan.rows(shape, bad)
    with pytest.raises(ValueError, match="expected a flat vector"):
        plan.to_cube(shape, cube)
    with pytest.raises(ValueError, match="expected a cube"):
        plan.to_flat(shape, np.arange(120.0))


@pytest.mark.fast
def test_dose_volume_figures_against_hand_counts():
    mask = np.zeros((10, 1, 1), bool)
    mask[:, 0, 0] = True
    dose = np.arange(1.0, 11.0).reshape(10, 1, 1)
    assert plan.d_at(dose, mask, 50) == 6 and plan.d_at(dose, mask, 100) == 1 and plan.d_at(dose, mask, 0) == 10
    assert plan.d_at(dose, mask, 95) == 1 and plan.d_at(dose, mask, 90) == 2
    assert plan.v_at(dose, mask, 5.5) == 50 and plan.v_at(dose, mask, 10) == 10
    assert plan.mean_dose(dose, mask) == 5.5
    assert plan.homogeneity_index(dose, mask) == pytest.approx((10 - 1) / 6)
    levels, volume = plan.dvh(dose, mask, levels=[0, 1, 1.5, 10, 10.5])
    np.testing.assert_allclose(volume, [100, 100, 90, 10, 0])
    # a flat dose vector is read in matrix-row order
    assert plan.d_at(dose.ravel(order="F"), mask, 50) == 6
    # voxels of unequal volume: 3 cm^3 at 1 Gy, 1 cm^3 at 2 Gy
    p = box_phantom(size=(4, 1, 1), voxel=1.0)
    p = type(p)(p.density[:2], p.material[:2], [0.0, 3.0, 4.0], p.y_bounds, p.z_bounds, p.materials)
    two = np.ones((2, 1, 1), bool)
    d2 = np.array([1.0, 2.0]).reshape(2, 1, 1)
    assert plan.mean_dose(d2, two, p) == 1.25 and plan.v_at(d2, two, 2.0, p) == 25
    assert plan.d_at(d2, two, 50, p) == 1 and plan.d_at(d2, two, 25, p) == 2
    s = plan.dose_stats(d2, two, p)
    assert (s.minimum, s.maximum, s.d2, s.d98, s.d50) == (1, 2, 2, 1, 1)


def test_plan_dose_uncertainty_is_the_root_sum_of_weighted_variances(full):
    w = np.array([1.0, 2.0, 0.0, 3.0])
    dose, sd = plan.plan_dose(full, w)
    m, v = full.matrix.toarray(), full.variances.toarray()
    np.testing.assert_allclose(plan.to_flat(full, dose), m @ w)
    np.testing.assert_allclose(plan.to_flat(full, sd), np.sqrt(v @ w**2))
    with pytest.raises(ValueError, match="4 columns"):
        plan.plan_dose(full, [1.0])


# ---------------------------------------------------------------------------
# Beams aimed at a target, and beamlet sets
# ---------------------------------------------------------------------------


def _box_target():
    p = box_phantom(size=(10, 10, 20), voxel=1.0)
    return p, plan.box_mask(p, (-2, -1, 9), (2, 1, 11))  # 4 x 2 x 2 cm around (0, 0, 10)


@pytest.mark.fast
@pytest.mark.parametrize(
    "gantry, couch, sad, margin, cols, rows",
    [
        (0, 0, 1e6, 0.0, (-2, 1), (-1, 0)),  # parallel beam: the target's own outline
        (0, 0, 1e6, 0.5, (-3, 2), (-2, 1)),  # plus the margin on every side
        (0, 0, 100, 0.0, (-3, 2), (-2, 1)),  # divergence: the near face projects to 2.02 x 1.01 cm
        (90, 0, 1e6, 0.0, (-1, 0), (-1, 0)),  # along +x the target is 2 (z) x 2 (y) cm
        (90, 90, 1e6, 0.0, (-1, 0), (-2, 1)),  # couch 90: along +y; field x is -z (2 cm), field y is -x (4 cm)
    ],
)
def test_beamlets_cover_the_projection_of_the_target(gantry, couch, sad, margin, cols, rows):
    p, target = _box_target()
    b = plan.beams_to_target(p, target, [gantry], [couch], beamlet_size=1.0, margin=margin, sad=sad)
    want = {(i, j) for i in range(cols[0], cols[1] + 1) for j in range(rows[0], rows[1] + 1)}
    assert {tuple(g) for g in b.grid} == want and len(b) == len(want)
    d, ex, ey = plan.beam_frame(gantry, couch)
    np.testing.assert_allclose(b.source[0], np.array([0, 0, 10]) - sad * d, atol=1e-6)
    np.testing.assert_allclose(b.corner, [[0, 0, 10] + i * ex + j * ey for i, j in b.grid], atol=1e-9)
    np.testing.assert_allclose(b.side1, np.tile(ex, (len(b), 1)), atol=1e-12)


X, Y, Z = np.eye(3)  # DICOM patient axes: +x the patient's left, +y posterior, +z the head


@pytest.mark.fast
@pytest.mark.parametrize(
    "position, gantry, couch, direction, ex, ey, cols, rows",
    [
        # Gantry 0 from the ceiling: into a supine patient's front; X_b to the left, Y_b to the head.
        ("HFS", 0, 0, Y, X, Z, (-2, 1), (-1, 0)),
        # Prone: the same beam enters the back; X_b now points to the patient's right.
        ("HFP", 0, 0, -Y, -X, Z, (-2, 1), (-1, 0)),
        # Gantry 90: from the patient's left (head first, supine); X_b points down, to the back.
        ("HFS", 90, 0, -X, Y, Z, (-1, 0), (-1, 0)),
        # Couch 90 (anticlockwise from above) swings the head away from +X_f, the feet towards
        # the gantry-90 source: the beam runs feet to head, Y_b along the patient's left.
        ("HFS", 90, 90, Z, Y, X, (-1, 0), (-2, 1)),
        # Feet first the couch turn brings the head to the source.
        ("FFS", 90, 90, -Z, Y, -X, (-1, 0), (-2, 1)),
    ],
)
def test_iec_angles_aim_beams_as_the_machine_does(position, gantry, couch, direction, ex, ey, cols, rows):
    """The target (4 x 2 x 2 cm along x, y, z around (0, 0, 10)) seen by a near-parallel beam:
    its extent along field x and y gives the columns and rows of beamlets."""
    p, target = _box_target()
    b = plan.beams_to_target(p, target, [gantry], [couch], margin=0.0, sad=1e6, patient_position=position)
    d, fx, fy = plan.beam_frame(gantry, couch, patient_position=position)
    for got, want in ((d, direction), (fx, ex), (fy, ey)):
        np.testing.assert_allclose(got, want, atol=1e-12)
    np.testing.assert_allclose(b.source[0], np.array([0, 0, 10]) - 1e6 * direction, atol=1e-3)
    want = {(i, j) for i in range(cols[0], cols[1] + 1) for j in range(rows[0], rows[1] + 1)}
    assert {tuple(g) for g in b.grid} == want
    np.testing.assert_allclose(b.side1[0], ex, atol=1e-12)
    np.testing.assert_allclose(b.side2[0], ey, atol=1e-12)


@pytest.mark.fast
def test_engine_frame_stays_the_default_and_bad_positions_are_refused():
    p, target = _box_target()
    b = plan.beams_to_target(p, target, [0], margin=0.0, sad=100.0)
    np.testing.assert_allclose(b.source[0], [0.0, 0.0, -90.0], atol=1e-9)  # gantry 0 along +z
    with pytest.raises(ValueError, match="patient_position must be one of"):
        plan.beams_to_target(p, target, [0], patient_position="HFDL")


@pytest.mark.fast
def test_beams_to_target_numbers_beams_and_orders_beamlets():
    p, target = _box_target()
    b = plan.beams_to_target(p, target, [0, 90, 180], beamlet_size=(1.0, 2.0), margin=0.0, sad=1e6)
    assert b.n_beams == 3 and list(np.unique(b.i_beam)) == [0, 1, 2]
    g0 = b.grid[b.of_beam(0)]
    # rows of 2 cm: the target's y from -1 to 1 reaches the rows [-2, 0) and [0, 2); columns run fastest
    assert [tuple(g) for g in g0] == [(i, j) for j in (-1, 0) for i in (-2, -1, 0, 1)]
    with pytest.raises(ValueError, match="one couch angle per gantry angle"):
        plan.beams_to_target(p, target, [0, 90], [0])
    with pytest.raises(ValueError, match="holds no voxel"):
        plan.beams_to_target(p, np.zeros(p.shape, bool), [0])


@pytest.mark.fast
def test_beamlets_index_subset_and_concatenate():
    a = rectangular_field(field_size=(3.0, 2.0), beamlet_size=1.0)
    assert [tuple(g) for g in a.grid] == [(0, 0), (1, 0), (2, 0), (0, 1), (1, 1), (2, 1)]
    both = a + rectangular_field(field_size=2.0, beamlet_size=1.0, gantry_angle=90)
    sub = both[[7, 0]]
    assert len(sub) == 2 and list(sub.i_beam) == [1, 0] and sub.n_beams == 2
    np.testing.assert_array_equal(sub.corner, both.corner[[7, 0]])
    np.testing.assert_array_equal(sub.grid, [[1, 0], [0, 0]])
    assert len(both[both.i_beam == 1]) == 4 and len(both[2:5]) == 3 and len(both[-1]) == 1
    np.testing.assert_array_equal(both.of_beam(1), [6, 7, 8, 9])
    for bad in (10, [0, 10], np.ones(3, bool), [0.5]):
        with pytest.raises(IndexError):
            both[bad]
    plain = Beamlets([0], [[0, 0, -100]], [[0, 0, 0]], [[1, 0, 0]], [[0, 1, 0]])
    assert plain.grid.tolist() == [[-1, -1]]


def test_empty_columns_are_named(phantom):
    aimed = rectangular_field(field_size=2.0, beamlet_size=2.0, isocenter=(0.0, 0.0, 5.0))
    away = rectangular_field(field_size=2.0, beamlet_size=2.0, isocenter=(50.0, 0.0, 5.0))
    with pytest.warns(UserWarning, match=r"1 beamlet\(s\) put no dose in the phantom \(empty columns\): 1\."):
        d = dij(phantom, aimed + away, SPECTRUM, n_histories=200, n_batches=2)
    assert d.matrix[:, 1].nnz == 0


# ---------------------------------------------------------------------------
# Saving and loading
# ---------------------------------------------------------------------------


def test_matrix_saves_and_loads_with_its_description(tmp_path, phantom, field, full):
    path = tmp_path / "m.npz"
    D = full.in_unit(PER_1E9_PARTICLES)
    save_dij(path, D)
    back = load_dij(path)
    assert (back.matrix != D.matrix).nnz == 0 and (back.variances != D.variances).nnz == 0
    assert not np.shares_memory(back.matrix.indices, back.variances.indices)
    assert back.unit == D.unit and back.seeds == D.seeds == DEFAULT_SEEDS["dij"] and back.histories == 4000
    assert back.shape == phantom.shape and back.geometry["media"] == ["WATER"]
    np.testing.assert_array_equal(back.geometry["z_bounds"], phantom.z_bounds)
    for name in ("i_beam", "source", "corner", "side1", "side2", "grid"):
        np.testing.assert_array_equal(getattr(back.beamlets, name), getattr(field, name))
    assert back.settings["options"]["n_batches"] == 4 and back.settings["threshold_mode"] == "roulette"
    assert (scipy.sparse.load_npz(path) != D.matrix).nnz == 0  # scipy reads the matrix too
    np.savez(tmp_path / "future.npz", tessul_kind="dij", format_version=99, data=[1.0])
    with pytest.raises(ValueError, match="format version 99"):
        load_dij(tmp_path / "future.npz")
    DoseResult(np.zeros((1, 1, 1)), np.zeros((1, 1, 1)), 1, 0.0, 0.0).save(tmp_path / "dose.npz")
    with pytest.raises(ValueError, match="holds a dose result, not a dij result"):
        load_dij(tmp_path / "dose.npz")
    pruned = DijResult(D.matrix.copy(), D.variances, D.columns, 0.0)
    pruned.matrix.data[0] = 0
    pruned.matrix.eliminate_zeros()
    with pytest.raises(ValueError, match="prune both alike"):
        save_dij(tmp_path / "p.npz", pruned)


@pytest.mark.fast
def test_matrix_in_the_older_layout_loads(tmp_path):
    m = scipy.sparse.random(30, 4, density=0.3, format="csc", random_state=1)
    np.savez_compressed(
        tmp_path / "old.npz",
        format=np.array(b"csc"),
        data=m.data,
        indices=m.indices,
        indptr=m.indptr,
        shape=np.array(m.shape),
        phantom_shape=np.array([2, 3, 5]),
        variances=m.data**2,
    )
    d = load_dij(tmp_path / "old.npz")
    assert (d.matrix != m).nnz == 0 and d.shape == (2, 3, 5) and d.unit == PER_PARTICLE and d.beamlets is None
    np.testing.assert_array_equal(d.variances.data, m.data**2)


def test_dose_results_save_and_load(tmp_path, phantom):
    r = dose_cube(phantom, SPECTRUM, field_size=(4, 4), n_histories=2000, n_batches=2, seeds=(5, 6))
    r.save(tmp_path / "cube.npz")
    back = DoseResult.load(tmp_path / "cube.npz")
    np.testing.assert_array_equal(back.dose, r.dose)
    np.testing.assert_array_equal(back.uncertainty, r.uncertainty)
    assert back.unit == "Gy per history" and back.histories == r.histories and back.geometry["media"] == ["WATER"]
    assert back.settings["seeds"] == [5, 6] and back.settings["input_items"]["rng seeds"] == "5 6"
    np.testing.assert_array_equal(back.geometry["x_bounds"], phantom.x_bounds)
    rad = RadialResult(np.ones((2, 3)), np.zeros((2, 3)), 10, 9, 0.5, 1.0, geometry={"r_bounds": [0, 1, 2]})
    rad.save(tmp_path / "radial.npz")
    rb = RadialResult.load(tmp_path / "radial.npz")
    assert rb.entered == 9 and rb.dose.shape == (2, 3) and list(rb.geometry["r_bounds"]) == [0, 1, 2]


# ---------------------------------------------------------------------------
# The helpers' shared arguments and their output
# ---------------------------------------------------------------------------


@pytest.mark.fast
def test_items_seeds_and_transport_mode():
    items, seeds = run_items("forward", {"nsplit": None, "esave": "0.5"}, None, "standard")
    assert "nsplit" not in items and items["esave"] == "0.5" and "transport mode" not in items
    assert seeds == DEFAULT_SEEDS["forward"] and items["rng seeds"] == "34 97"
    assert run_items("dij", {"rng seeds": "-1 7"}, None, "standard")[1] == (-1, 7)
    items, seeds = run_items("dij", None, (3, 4), "fast")
    assert items["rng seeds"] == "3 4" and items["transport mode"] == "fast"
    for args, message in [
        (({"rng seeds": "1 2"}, (3, 4), "standard"), "give the seeds once"),
        ((None, (1,), "standard"), "seeds must be two integers"),
        ((None, None, "quick"), "transport_mode must be one of standard, fast"),
    ]:
        with pytest.raises(ValueError, match=message):
            run_items("cube", *args)


def test_engine_set_up_lines_only_when_verbose(phantom, capfd):
    bar = Progress("cube", disable=True)
    dose_cube(phantom, SPECTRUM, field_size=(2, 2), n_histories=300, n_batches=3, progress=bar)
    out, err = capfd.readouterr()
    assert "Path to pegs file" not in out and "Interaction data initialized" not in out and "RNG :" not in err
    assert bar.last == 1.0  # the bar of a finished run ends at 100 %
    dose_cube(phantom, SPECTRUM, field_size=(2, 2), n_histories=300, n_batches=3, progress=False, verbosity=1)
    out, err = capfd.readouterr()
    assert "Interaction data initialized successfully" in out and "RNG : Philox4x32-10, key = 33 97" in err
