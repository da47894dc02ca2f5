"""tessul.phsp: writing and reading IAEA phase space files from Python."""

import struct

import numpy as np
import pytest

from tessul.phsp import phsp_paths, read_phsp, read_phsp_header, write_phsp

pytestmark = pytest.mark.fast


def sample(n=50, seed=0):
    rng = np.random.default_rng(seed)
    u, v = rng.uniform(-0.6, 0.6, n), rng.uniform(-0.6, 0.6, n)
    w = np.sqrt(1 - u * u - v * v) * np.where(rng.random(n) < 0.3, -1.0, 1.0)
    return dict(
        type=rng.choice([1, 2, 3, 4, 5], n),
        energy=rng.uniform(0, 10, n),
        x=rng.normal(size=n),
        y=rng.normal(size=n),
        z=rng.normal(size=n),
        u=u,
        v=v,
        w=w,
        weight=rng.uniform(0.5, 2, n),
        new_history=rng.random(n) < 0.4,
    )


def f32(a):
    return np.asarray(a, np.float32).astype(np.float64)


def test_round_trip(tmp_path):
    s = sample()
    hp, rp = write_phsp(
        tmp_path / "beam",
        **s,
        extra_floats=np.arange(100.0).reshape(50, 2),
        extra_longs=np.arange(50),
        extra_float_types=[1, 2],
        extra_long_types=[3],
    )
    assert (hp.name, rp.name) == ("beam.IAEAheader", "beam.IAEAphsp")
    d = read_phsp(tmp_path / "beam")
    assert len(d) == 50 and d.header.record_length == 5 + 6 * 4 + 3 * 4 == rp.stat().st_size // 50
    assert np.array_equal(d.type, s["type"]) and np.array_equal(d.new_history, s["new_history"])
    for q in ("energy", "x", "y", "z", "u", "v", "weight"):
        assert np.array_equal(getattr(d, q), f32(s[q])), q
    assert np.allclose(d.w, s["w"], atol=1e-6)
    assert np.array_equal(d.extra_floats, np.arange(100.0).reshape(50, 2)) and d.extra_longs[:, 0].tolist() == list(
        range(50)
    )
    h = d.header
    assert h.particles == 50 and h.orig_histories == s["new_history"].sum() and h.checksum == rp.stat().st_size
    assert h.extra_float_types == [1, 2] and h.extra_long_types == [3]
    assert sum(h.type_counts.values()) == 50


def test_record_layout_is_the_documented_one(tmp_path):
    write_phsp(
        tmp_path / "one",
        type="electron",
        energy=[2.5],
        x=[1.0],
        y=[2.0],
        z=[3.0],
        u=[0.6],
        v=[0.0],
        w=[-0.8],
        weight=[0.5],
    )
    raw = (tmp_path / "one.IAEAphsp").read_bytes()
    assert raw == struct.pack("<bf6f", -2, -2.5, 1.0, 2.0, 3.0, 0.6, 0.0, 0.5)


def test_constants_go_to_the_header(tmp_path):
    s = sample(5)
    write_phsp(
        tmp_path / "c",
        type=s["type"],
        energy=s["energy"],
        x=s["x"],
        y=s["y"],
        u=s["u"],
        v=s["v"],
        w=s["w"],
        constants={"z": 12.5, "weight": 1.0},
    )
    h = read_phsp_header(tmp_path / "c.IAEAheader")
    assert h.stored == dict(x=True, y=True, z=False, u=True, v=True, w=True, weight=False)
    assert h.constants == {"z": 12.5, "weight": 1.0} and h.record_length == 5 + 16
    d = read_phsp(tmp_path / "c")
    assert np.all(d.z == 12.5) and np.all(d.weight == 1.0)


def patch_record(path, k, **values):
    """Overwrites float32 fields of record k (the writer refuses what these tests need)."""
    h = read_phsp_header(path)
    fields = ["energy"] + [q for q in ("x", "y", "z", "u", "v", "weight") if h.stored[q]]
    raw = bytearray(phsp_paths(path)[1].read_bytes())
    for name, value in values.items():
        struct.pack_into("<f", raw, k * h.record_length + 1 + 4 * fields.index(name), value)
    phsp_paths(path)[1].write_bytes(bytes(raw))


def test_reader_renormalises_and_ignores_a_partial_record(tmp_path):
    write_phsp(tmp_path / "r", type=[1, 1], energy=[1.0, 1.0], x=0.0, y=0.0, z=0.0, u=[0, 0], v=[0, 0], w=[1, 1])
    patch_record(tmp_path / "r", 1, u=0.8, v=0.7)
    with open(tmp_path / "r.IAEAphsp", "ab") as f:
        f.write(b"\x00" * 7)
    with pytest.warns(UserWarning, match=r"holds 1 particles whose direction .* \(the first is particle 1\)"):
        d = read_phsp(tmp_path / "r")
    assert len(d) == 2 and d.w[1] == 0.0
    assert np.hypot(d.u[1], d.v[1]) == pytest.approx(1.0)


def test_directions_not_of_unit_length_are_scaled_with_a_warning(tmp_path):
    """The writer keeps the direction given (w is written as a sign only, so u
    and v are scaled); a constant w = 2 reads as (0, 0, 1), as the engine reads it."""
    with pytest.warns(UserWarning, match=r"holds 1 particles whose direction .* written scaled to unit length"):
        write_phsp(
            tmp_path / "a", type=[1, 1], energy=[1.0, 1.0], x=0.0, y=0.0, z=0.0, u=[0.6, 0], v=[0, 0], w=[1.6, 1]
        )
    d = read_phsp(tmp_path / "a")
    assert np.allclose(np.c_[d.u, d.v, d.w], [[0.6 / 1.7088, 0, 1.6 / 1.7088], [0, 0, 1]], atol=1e-4)
    with pytest.warns(UserWarning, match=r"holds 1 particles whose direction .* the reader scales each"):
        write_phsp(tmp_path / "b", type=[1], energy=[1.0], x=0.0, y=0.0, z=0.0, constants=dict(u=0.0, v=0.0, w=2.0))
    with pytest.warns(UserWarning, match=r"holds 1 particles whose direction .* each is scaled to unit length"):
        d = read_phsp(tmp_path / "b")
    assert (d.u[0], d.v[0], d.w[0]) == (0.0, 0.0, 1.0)


@pytest.mark.parametrize(
    "patch, message",
    [
        (
            dict(weight=np.nan),
            r"of its 3: 2 with a weight that is negative or not a finite number \(the first is particle 0\)",
        ),
        (dict(weight=-1.0), "2 with a weight that is negative"),
        (dict(x=np.inf), "2 with an energy, position or direction that is not a finite number"),
    ],
)
def test_reader_refuses_damaged_records(tmp_path, patch, message):
    write_phsp(tmp_path / "d", type=[1] * 3, energy=[1.0] * 3, x=[0] * 3, y=0.0, z=0.0, u=[0] * 3, v=[0] * 3, w=[1] * 3)
    for k in (0, 2):
        patch_record(tmp_path / "d", k, **patch)
    with pytest.raises(ValueError, match=message):
        read_phsp(tmp_path / "d")


def test_reader_follows_the_header_text_rules(tmp_path):
    write_phsp(tmp_path / "h", type=[1, 1], energy=[1.0, 2.0], x=0.0, y=0.0, z=0.0, u=0.0, v=0.0, w=1.0)
    text = (tmp_path / "h.IAEAheader").read_text()
    text = text.replace("$RECORD_LENGTH:\n29", "$RECORD_LENGTH: // bytes\n/* the\nlength */  29  // here")
    (tmp_path / "h.IAEAheader").write_text(text)
    assert read_phsp_header(tmp_path / "h").record_length == 29
    (tmp_path / "h.IAEAheader").write_text(text.replace("29  // here", "29 bytes"))
    with pytest.raises(ValueError, match="not a whole number"):
        read_phsp_header(tmp_path / "h")


@pytest.mark.parametrize("name", ["beam", "beam.IAEAheader", "beam.iaeaphsp", "beam.IAEAPHSP"])
def test_paths(name):
    assert tuple(p.name for p in phsp_paths(name)) == ("beam.IAEAheader", "beam.IAEAphsp")


@pytest.mark.parametrize(
    "change, message",
    [
        ({"type": [1, 6]}, "particle types"),
        ({"energy": [1.0, -1.0]}, "energies"),
        ({"constants": {"x": 1.0}}, "both per particle and as a constant"),
        ({"y": None}, "y needs values"),
        ({"constants": {"t": 1.0}}, "unknown constant"),
        ({"extra_longs": np.zeros((2, 11))}, "at most 10"),
        ({"new_history": [True]}, "new_history"),
        (
            {"weight": [1.0, np.nan]},
            r"of its 2: 1 with a weight that is negative or not a finite number \(the first is particle 1",
        ),
        ({"weight": [-1.0, 1.0]}, "1 with a weight that is negative"),
        ({"u": [0, 0], "v": [0, 0], "w": [0, 1]}, r"1 with no direction \(u = v = w = 0\) \(the first is particle 0"),
        ({"x": [0, np.inf]}, "1 with an energy, position or direction that is not a finite number"),
        ({"w": None, "constants": {"w": np.nan}}, "the constant w is nan"),
    ],
)
def test_writer_refuses_what_the_format_cannot_hold(tmp_path, change, message):
    args = dict(type=[1, 2], energy=[1.0, 2.0], x=[0, 0], y=[0, 0], z=[0, 0], u=[0, 0], v=[0, 0], w=[1, 1])
    with pytest.raises(ValueError, match=message):
        write_phsp(tmp_path / "bad", **{**args, **change})
