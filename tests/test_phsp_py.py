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


def test_reader_renormalises_and_ignores_a_partial_record(tmp_path):
    write_phsp(tmp_path / "r", type=[1], energy=[1.0], x=0.0, y=0.0, z=0.0, u=[0.8], v=[0.7], w=[0.0])
    with open(tmp_path / "r.IAEAphsp", "ab") as f:
        f.write(b"\x00" * 7)
    d = read_phsp(tmp_path / "r")
    assert len(d) == 1 and d.w[0] == 0.0
    assert np.hypot(d.u[0], d.v[0]) == pytest.approx(1.0)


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
    ],
)
def test_writer_refuses_what_the_format_cannot_hold(tmp_path, change, message):
    args = dict(type=[1, 2], energy=[1.0, 2.0], x=[0, 0], y=[0, 0], z=[0, 0], u=[0, 0], v=[0, 0], w=[1, 1])
    with pytest.raises(ValueError, match=message):
        write_phsp(tmp_path / "bad", **{**args, **change})
