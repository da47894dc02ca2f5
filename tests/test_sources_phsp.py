"""IAEA phase space reader and phase space source of the engine."""

import math
import re
import struct

import numpy as np
import pytest

from tessul.phsp import write_phsp

_tessul = pytest.importorskip("_tessul")
T = _tessul._testing

pytestmark = pytest.mark.fast

BLOCKS = {
    "FILE_TYPE": ["0"],
    "CHECKSUM": ["{checksum}"],
    "RECORD_CONTENTS": ["1", "1", "1", "1", "1", "1", "1", "0", "0"],
    "RECORD_CONSTANT": [],
    "RECORD_LENGTH": ["29"],
    "BYTE_ORDER": ["1234"],
    "ORIG_HISTORIES": ["10"],
    "PARTICLES": ["{particles}"],
}


def header(blocks=None, order=None, drop=()):
    blocks = {**BLOCKS, **(blocks or {})}
    names = order or list(blocks)
    lines = []
    for name in names:
        if name in drop:
            continue
        lines.append(f"${name}:")
        lines.extend(blocks[name])
        lines.append("")
    return "\n".join(lines) + "\n"


def records(types, energies, quantities, longs=()):
    """Records of type byte, energy and the given per-record floats (and longs)."""
    out = b""
    for k, (t, e) in enumerate(zip(types, energies, strict=True)):
        out += struct.pack("<bf", t, e) + struct.pack(f"<{len(quantities[k])}f", *quantities[k])
        if longs:
            out += struct.pack(f"<{len(longs[k])}i", *longs[k])
    return out


def simple_records(n, first_type=1):
    """n photons (first of type first_type), x = index, moving along +z; every one starts a history."""
    types = [first_type] + [1] * (n - 1)
    return records(types, [-1.0 - k for k in range(n)], [(float(k), 0.0, 0.0, 0.0, 0.0, 1.0) for k in range(n)])


def write_raw(tmp_path, text, data, stem="beam", **fmt):
    fmt.setdefault("checksum", len(data))
    fmt.setdefault("particles", len(data) // 29)
    (tmp_path / f"{stem}.IAEAheader").write_text(text.format(**fmt))
    (tmp_path / f"{stem}.IAEAphsp").write_bytes(data)
    return str(tmp_path / stem)


# ---------------------------------------------------------------------------
# Header rules
# ---------------------------------------------------------------------------


def test_header_with_comments_and_blocks_in_any_order(tmp_path):
    text = header(
        {"RECORD_LENGTH": ["/* a comment that", "spans lines */ 29   // the record length"]},
        order=[
            "PARTICLES",
            "RECORD_LENGTH",
            "BYTE_ORDER",
            "RECORD_CONTENTS",
            "CHECKSUM",
            "FILE_TYPE",
            "ORIG_HISTORIES",
            "RECORD_CONSTANT",
        ],
    )
    text = text.replace("$RECORD_LENGTH:", "$RECORD_LENGTH: // bytes per particle, 99 of them")
    text = "// written by hand\n$TITLE:\n  a title   \n" + text + "$PHOTONS:\n4\n"
    d = T.src_read_phsp(write_raw(tmp_path, text, simple_records(4)))
    h = d["header"]
    assert (h["record_length"], h["particles"], h["orig_histories"], h["checksum"]) == (29, 4, 10, 116)
    assert (h["photons"], h["electrons"]) == (4, 0)
    assert d["particles"] == 4 and d["new_histories"] == 4


@pytest.mark.parametrize(
    "blocks, drop, text",
    [
        (
            {"RECORD_LENGTH": ["33 bytes"]},
            (),
            "Tessul:phsp:parseFailed: Block $RECORD_LENGTH: of phase space header "
            '{h} holds "33 bytes", which is not a whole number.',
        ),
        ({"RECORD_LENGTH": ["29.0"]}, (), "which is not a whole number."),
        (
            {},
            ("BYTE_ORDER",),
            "Tessul:phsp:missingKeyword: Phase space header {h} has no $BYTE_ORDER: block, which the format requires.",
        ),
        ({"CHECKSUM": []}, (), "Tessul:phsp:parseFailed: Block $CHECKSUM: of phase space header {h} is empty."),
        (
            {"PARTICLES": ["-4"]},
            (),
            'Tessul:phsp:parseFailed: Block $PARTICLES: of phase space header {h} holds "-4", which is negative.',
        ),
        ({"ORIG_HISTORIES": ["+4"]}, (), 'holds "+4", which is not a whole number.'),
        (
            {"FILE_TYPE": ["1"]},
            (),
            "Tessul:phsp:unsupportedFileType: Phase space header {h} is of file type 1. Only "
            "0, a phase space file, can be read; 1 describes an event generator.",
        ),
        (
            {"BYTE_ORDER": ["4321"]},
            (),
            "Tessul:phsp:unsupportedByteOrder: Phase space header {h} declares byte order "
            "4321. Only 1234, little endian, can be read.",
        ),
        (
            {"RECORD_CONTENTS": ["1"] * 7 + ["0"]},
            (),
            "Tessul:phsp:parseFailed: Block $RECORD_CONTENTS: of phase "
            "space header {h} holds 8 values, expected the 9 the format defines.",
        ),
        (
            {"RECORD_CONTENTS": ["1"] * 7 + ["11", "0"]},
            (),
            "Tessul:phsp:tooManyExtras: Phase space header {h} "
            "announces 11 extra floats per record, outside the 0 to 10 this reader holds. Increase TSL_PHSP_MAX_EXTRA!",
        ),
        (
            {"RECORD_CONTENTS": ["1"] * 7 + ["0", "-1"]},
            (),
            "Tessul:phsp:tooManyExtras: Phase space header {h} announces -1 extra longs per record",
        ),
        (
            {"RECORD_CONTENTS": ["1"] * 7 + ["2", "1", "0"]},
            (),
            "Tessul:phsp:parseFailed: Block $RECORD_CONTENTS: of "
            "phase space header {h} announces 2 extra floats but says what only 1 of them are for.",
        ),
        (
            {"RECORD_CONTENTS": ["1"] * 7 + ["1", "1", "0"]},
            (),
            "announces 1 extra longs but says what only 0 of them are for.",
        ),
        (
            {"RECORD_CONTENTS": ["1", "1", "0", "1", "1", "1", "1", "0", "0"]},
            ("RECORD_CONSTANT",),
            "Tessul:phsp:missingKeyword: Phase space header {h} has no $RECORD_CONSTANT: block",
        ),
        (
            {"RECORD_CONTENTS": ["1", "1", "0", "1", "1", "1", "0", "0", "0"], "RECORD_CONSTANT": ["5.0"]},
            (),
            "Tessul:phsp:parseFailed: Block $RECORD_CONSTANT: of phase space header {h} is missing the value of a "
            "quantity $RECORD_CONTENTS: says is not stored per particle.",
        ),
        (
            {"RECORD_CONTENTS": ["1", "1", "0", "1", "1", "1", "1", "0", "0"], "RECORD_CONSTANT": ["five"]},
            (),
            'Tessul:phsp:parseFailed: Block $RECORD_CONSTANT: of phase space header {h} holds "five", which is not a '
            "number.",
        ),
        (
            {"RECORD_LENGTH": ["33"]},
            (),
            "Tessul:phsp:recordLengthMismatch: Phase space header {h} declares a record "
            "length of 33 bytes, but the quantities it says a record holds add up to 29.",
        ),
    ],
)
def test_header_failures(tmp_path, blocks, drop, text):
    path = write_raw(tmp_path, header(blocks, drop=drop), simple_records(2))
    h = path + ".IAEAheader"
    with pytest.raises(RuntimeError, match=re.escape(text.format(h=h))):
        T.src_read_phsp(path, header_only=True)


def test_block_names_are_exact(tmp_path):
    text = header(drop=("PARTICLES",)) + "$particles:\n2\n$ PARTICLES:\n2\n"
    with pytest.raises(RuntimeError, match=r"^Tessul:phsp:missingKeyword: .* has no \$PARTICLES: block"):
        T.src_read_phsp(write_raw(tmp_path, text, simple_records(2)))


@pytest.mark.parametrize("name", ["beam", "beam.IAEAPHSP", "beam.iaeaheader", "beam.IAEAheader", "beam.IAEAphsp"])
def test_stems_and_extension_case(tmp_path, name):
    write_raw(tmp_path, header(), simple_records(3))
    d = T.src_read_phsp(str(tmp_path / name))
    assert d["particles"] == 3
    assert d["messages"][0] == (3, f"Path to phase space header file : {tmp_path / 'beam.IAEAheader'}")


def test_missing_files_and_long_paths(tmp_path):
    with pytest.raises(
        RuntimeError,
        match=re.escape(
            f"Tessul:phsp:openFailed: Unable to open phase space header file: {tmp_path / 'none.IAEAheader'} "
            "(No such file or directory)"
        ),
    ):
        T.src_read_phsp(str(tmp_path / "none"))
    (tmp_path / "only.IAEAheader").write_text(header().format(checksum=0, particles=0))
    with pytest.raises(
        RuntimeError,
        match=re.escape(
            f"Tessul:phsp:openFailed: Unable to open phase space file: {tmp_path / 'only.IAEAphsp'} "
            "(No such file or directory)"
        ),
    ):
        T.src_read_phsp(str(tmp_path / "only"))
    # A stem of 1013 characters leaves no room for ".IAEAheader" in 1024 bytes; 1012 does.
    long = "/x" * 506 + "y"
    with pytest.raises(
        RuntimeError,
        match=re.escape(
            "Tessul:phsp:pathTooLong: Path to phase space file is longer "
            "than the 1023 characters this reader can hold: " + long[:200]
        ),
    ):
        T.src_read_phsp(long + ".IAEAphsp")
    with pytest.raises(RuntimeError, match="^Tessul:phsp:openFailed"):
        T.src_read_phsp(long[:-1] + ".iaeaPHSP")


# ---------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------


def test_record_length_of_different_contents(tmp_path):
    # All but z and weight stored, with two extra longs: 5 + 16 + 8 = 29 bytes.
    blocks = {
        "RECORD_CONTENTS": ["1", "1", "0", "1", "1", "1", "0", "0", "2", "7", "9"],
        "RECORD_CONSTANT": ["  -3.5 // z", "0.25 // weight"],
    }
    data = records([2, -3], [4.0, -5.0], [(1.0, 2.0, 0.6, 0.0), (0.0, 0.0, 0.8, 0.7)], longs=[(1, -2), (3, 4)])
    d = T.src_read_phsp(write_raw(tmp_path, header(blocks), data))
    h, r = d["header"], d["records"]
    assert h["stored"] == [1, 1, 0, 1, 1, 1, 0] and h["extra_long_types"] == [7, 9]
    assert r["z"] == [-3.5, -3.5] and r["weight"] == [0.25, 0.25]
    assert r["type"] == [2, 3] and r["new_history"] == [0, 1] and r["energy"] == [4.0, 5.0]
    assert r["w"][0] == pytest.approx(0.8, abs=1e-7) and r["extra_longs"] == [[1, -2], [3, 4]]
    # u = 0.8, v = 0.7 is longer than one: scaled back to unit length with w = 0.
    q = math.hypot(np.float32(0.8), np.float32(0.7))
    assert r["u"][1] == pytest.approx(np.float32(0.8) / q) and r["v"][1] == pytest.approx(np.float32(0.7) / q)
    assert r["w"][1] == 0.0
    assert d["new_histories"] == 1


def test_negative_type_is_the_same_particle_moving_backwards(tmp_path):
    data = records([-2, 2], [1.0, 1.0], [(0, 0, 0, 0.6, 0.0, 1.0), (0, 0, 0, 0.6, 0.0, 1.0)])
    r = T.src_read_phsp(write_raw(tmp_path, header(), data))["records"]
    assert r["type"] == [2, 2]
    assert r["w"] == pytest.approx([-0.8, 0.8])


def test_w_not_flagged_takes_the_constant(tmp_path):
    blocks = {
        "RECORD_CONTENTS": ["1", "1", "1", "1", "1", "0", "1", "1", "0", "3"],
        "RECORD_CONSTANT": ["-1.0"],
        "RECORD_LENGTH": ["33"],
    }
    data = struct.pack("<bf6f", -1, 1.0, 0, 0, 0, 0.0, 0.0, 1.0) + struct.pack("<f", 2.5)
    r = T.src_read_phsp(write_raw(tmp_path, header(blocks), data, particles=1))["records"]
    assert r["w"] == [-1.0]
    assert r["extra_floats"] == [[struct.unpack("<I", struct.pack("<f", 2.5))[0]]]


def test_warnings_of_a_file_that_disagrees_with_its_header(tmp_path):
    data = simple_records(100) + b"\x01" * 10
    path = write_raw(tmp_path, header(), data, particles=90, checksum=2900)
    d = T.src_read_phsp(path)
    p = path + ".IAEAphsp"
    assert d["particles"] == 100 and d["count"] == 100 and d["count_after_free"] == 0
    assert (
        0,
        f"Phase space file {p} ends in the middle of a record, 10 bytes into one of 29. The part of it that "
        "is there is ignored.",
    ) in d["messages"]
    assert (
        0,
        f"Phase space file {p} holds 100 particles, and its header announces 90. Going with what the file holds.",
    ) in d["messages"]
    assert (
        0,
        f"Phase space file {p} is 2910 bytes, and its header puts the checksum at 2900. One of the two was "
        "written by something that had the other wrong.",
    ) in d["messages"]
    assert (1, f"Read 100 particles from phase space file {p}.") in d["messages"]
    assert (2, "Phase space file marks 100 new histories, 1.00 particles each.") in d["messages"]


def test_file_without_history_marks(tmp_path):
    data = records([1, 1], [1.0, 2.0], [(0, 0, 0, 0, 0, 1)] * 2)
    d = T.src_read_phsp(write_raw(tmp_path, header(), data))
    assert d["new_histories"] == 0
    assert d["messages"][-1][0] == 0 and "marks the start of a history" in d["messages"][-1][1]


def test_empty_file_of_no_particles_loads_quietly(tmp_path):
    d = T.src_read_phsp(write_raw(tmp_path, header(), b""))
    assert d["particles"] == 0 and d["count"] == 0
    assert not any(level == 0 or "histor" in text for level, text in d["messages"][3:])


@pytest.mark.parametrize(
    "data, text",
    [
        (
            b"\x01" * 20,
            "Tessul:phsp:fileSizeMismatch: Phase space file {p} holds 20 bytes, not even one record of "
            "the 29 bytes its header describes.",
        ),
        (
            simple_records(3)[:58] + records([7], [1.0], [(0, 0, 0, 0, 0, 1)]),
            "Tessul:phsp:badParticleType: Particle 2 of phase space file {p} is of type 7, and the format defines 1 to "
            "5.",
        ),
        (
            records([0], [1.0], [(0, 0, 0, 0, 0, 1)]),
            "Tessul:phsp:badParticleType: Particle 0 of phase space file {p} is of type 0",
        ),
        (records([-128], [1.0], [(0, 0, 0, 0, 0, 1)]), "is of type 128"),
    ],
)
def test_record_file_failures(tmp_path, data, text):
    # The header announces the whole records there are (a shorter file is a cut one, refused on its own).
    path = write_raw(tmp_path, header(), data, particles=max(1, len(data) // 29))
    with pytest.raises(RuntimeError, match=re.escape(text.format(p=path + ".IAEAphsp"))):
        T.src_read_phsp(path)


NAN, INF = math.nan, math.inf
CONSTANT_W = {"RECORD_CONTENTS": ["1", "1", "1", "1", "1", "0", "1", "0", "0"], "RECORD_CONSTANT": ["{w}"]}
DAMAGED = "Tessul:phsp:damagedRecords: Phase space file {p} holds records that cannot be transported, of its 4: "


def constant_w_header(w):
    return header({k: [line.replace("{w}", w) for line in v] for k, v in CONSTANT_W.items()})


@pytest.mark.parametrize(
    "quantities, w, text",
    [
        # (x, y, z, u, v, weight) of four records; w the header's constant, or None when w is flagged
        (
            [(0, 0, 0, 0, 0, 1), (0, 0, 0, 0, 0, NAN), (0, 0, 0, 0, 0, 1), (0, 0, 0, 0, 0, NAN)],
            None,
            "2 with a weight that is negative or not a finite number (the first is particle 1). Passed over or "
            "followed, they would change the dose without a word; write the file again without them.",
        ),
        (
            [(0, 0, 0, 0, 0, 1), (0, 0, 0, 0, 0, 1), (0, 0, 0, 0, 0, -0.5), (0, 0, 0, 0, 0, INF)],
            None,
            "2 with a weight that is negative or not a finite number (the first is particle 2).",
        ),
        (
            [(NAN, 0, 0, 0, 0, 1), (0, 0, 0, INF, 0, 1), (0, 0, 0, 0, 0, 1), (0, 0, 0, 0, 0, -1)],
            None,
            "2 with an energy, position or direction that is not a finite number (the first is particle 0); 1 with "
            "a weight that is negative or not a finite number (the first is particle 3).",
        ),
        (
            [(0, 0, 0, 0, 0, 1)] * 3 + [(0, 0, 0, 0, NAN, 1)],
            "0.0",
            "1 with an energy, position or direction that is not a finite number (the first is particle 3); 3 with "
            "no direction (u = v = w = 0) (the first is particle 0).",
        ),
    ],
    ids=["NaN weights", "negative and infinite weights", "NaN position, infinite u", "zero direction"],
)
def test_damaged_records_are_counted_and_refused(tmp_path, quantities, w, text):
    data = records([1] * 4, [1.0] * 4, quantities)
    head = header() if w is None else constant_w_header(w)
    path = write_raw(tmp_path, head, data)
    with pytest.raises(RuntimeError, match="^" + re.escape(DAMAGED.format(p=path + ".IAEAphsp") + text)):
        T.src_read_phsp(path)


@pytest.mark.parametrize(
    "w, quantities, expected, scaled, first",
    [
        ("2.0", [(0, 0, 0, 0, 0, 1)] * 2, [(0, 0, 1)] * 2, 2, 0),  # a header constant w = 2
        ("0.8", [(0, 0, 0, 0.6, 0, 1), (0, 0, 0, 0, 0, 1)], [(0.6, 0, 0.8), (0, 0, 0.8 / 0.8)], 1, 1),
        (None, [(0, 0, 0, 0.6, 0, 1), (0, 0, 0, 0.8, 0.9, 1)], [(0.6, 0, 0.8), (0.8 / 1.2042, 0.9 / 1.2042, 0)], 1, 1),
    ],
    ids=["constant w 2", "constant w completing one record", "flagged w, u and v too long"],
)
def test_directions_not_of_unit_length_are_scaled_with_a_warning(tmp_path, w, quantities, expected, scaled, first):
    data = records([1, 1], [1.0, 1.0], quantities)
    path = write_raw(tmp_path, header() if w is None else constant_w_header(w), data)
    d = T.src_read_phsp(path)
    r = d["records"]
    got = list(zip(r["u"], r["v"], r["w"], strict=True))
    assert np.allclose(got, expected, atol=1e-4)
    assert (
        0,
        f"Phase space file {path}.IAEAphsp holds {scaled} particles whose direction (u, v, w) is not of unit length "
        f"(the first is particle {first}); each is scaled to unit length as it is drawn.",
    ) in d["messages"]


# ---------------------------------------------------------------------------
# Phase space source
# ---------------------------------------------------------------------------


@pytest.fixture
def ten(tmp_path):
    """Ten photons, x = index, every one a history."""
    return write_raw(tmp_path, header(), simple_records(10))


def test_replay_order_from_first(ten):
    d = T.src_phsp_source(ten, order=0, first=5, n=21, per_batch=7)
    x = d["particles"]["x"]
    assert (x[0], x[7], x[10], x[20]) == (5.0, 2.0, 5.0, 5.0)
    assert d["dose_norm"] == 7 and d["score_scale"] == 1
    assert d["messages"] == [(1, "Phase space source: 10 particles, replayed in order.")]


def test_random_order_uses_one_draw(ten):
    d = T.src_phsp_source(ten, order=1, n=50, seeds=(4, 4))
    for h in range(50):
        assert d["particles"]["x"][h] == int(T.src_rng_draws((4, 4), h, 1)[0] * 10)
    assert d["messages"] == [(1, "Phase space source: 10 particles, drawn at random.")]


def test_rotation_and_translation(tmp_path):
    data = records(
        [1, 2, -3], [1.0, -2.0, -3.0], [(1.0, 2.0, 3.0, 0.6, 0.0, 0.5), (0, 0, 0, 0, 0.6, 2.0), (0, 0, 0, 0, 0, 1.0)]
    )
    path = write_raw(tmp_path, header(), data)
    P = T.src_phsp_source(path, translation=[0, 0, -100], n=3)["particles"]
    assert (P["x"][0], P["y"][0], P["z"][0]) == (1.0, 2.0, -97.0)
    assert P["u"][0] == pytest.approx(0.6) and P["w"][0] == pytest.approx(0.8)
    assert P["charge"] == [0, -1, 1] and P["weight"] == [0.5, 2.0, 1.0] and P["energy"] == [1.0, 2.0, 3.0]
    # A quarter turn about z: x goes to y, y to -x.
    R = [0, -1, 0, 1, 0, 0, 0, 0, 1]
    P = T.src_phsp_source(path, rotation=R, translation=[1, 1, 1], n=3)["particles"]
    assert (P["x"][0], P["y"][0], P["z"][0]) == (-1.0, 2.0, 4.0)
    assert (P["u"][1], P["v"][1]) == pytest.approx((-0.6, 0.0)) and P["w"][2] == -1.0


@pytest.mark.parametrize(
    "kw, text",
    [
        (
            {"rotation": [1, 0, 0, 0, 1, 0, 0, 0, -1]},
            "Tessul:phspSource:notARotation: The phase space to phantom "
            "rotation has determinant -1, and a rotation has 1.",
        ),
        (
            {"rotation": [1.00001, 0, 0, 0, 1, 0, 0, 0, 1]},
            "Tessul:phspSource:notARotation: Rows 0 and 0 of the phase "
            "space to phantom rotation have dot product 1.00002, and a rotation's rows are unit vectors at right "
            "angles, so it should be 1.",
        ),
        (
            {"rotation": [1, 0, 0, 0.1, 1, 0, 0, 0, 1]},
            "Rows 0 and 1 of the phase space to phantom rotation have dot product 0.1",
        ),
        (
            {"rotation": [1, 0, 0, 0, math.nan, 0, 0, 0, 1]},
            "Tessul:phspSource:notARotation: Element 4 of the phase space to phantom rotation is not a finite number.",
        ),
        (
            {"translation": [0, math.inf, 0]},
            "Tessul:phspSource:badTranslation: Element 1 of the phase space to "
            "phantom translation is inf, and it has to be a finite number of centimetres.",
        ),
        (
            {"order": 2},
            "Tessul:phspSource:badOrder: The phase space source was given order 2, and knows 0 for "
            "replaying the file and 1 for drawing from it at random.",
        ),
        (
            {"phantom": "none"},
            "Tessul:phspSource:noGeometry: The phase space source needs the phantom set up before "
            "it can work out where its particles enter one.",
        ),
    ],
)
def test_phsp_source_validation(ten, kw, text):
    with pytest.raises(RuntimeError, match=re.escape(text)):
        T.src_phsp_source(ten, **kw)


def test_source_without_particles(tmp_path):
    with pytest.raises(RuntimeError, match=r"^Tessul:phspSource:noParticles: The phase space source has no"):
        T.src_phsp_source(None)
    with pytest.raises(RuntimeError, match=r"^Tessul:phspSource:noParticles"):
        T.src_phsp_source(write_raw(tmp_path, header(), b"", stem="empty"))


def test_cylinder_phantom_and_unmarked_histories(tmp_path):
    data = records([1, 4, 5], [1.0, 1.0, 1.0], [(0, 0, 0, 0, 0, 1)] * 3)
    d = T.src_phsp_source(write_raw(tmp_path, header(), data), phantom="cylinder", n=3)
    assert d["particles"]["made"] == [1, 0, 0]  # neutrons and protons make no particle
    assert d["messages"][0][0] == 0 and d["messages"][0][1].startswith("The phase space marks no histories")


def test_batch_larger_than_the_file(tmp_path):
    path = write_raw(tmp_path, header(), simple_records(500))
    d = T.src_phsp_source(path, per_batch=1000, n=1000)
    assert d["messages"][-1] == (
        0,
        "A batch of 1000 histories is more than the 500 particles the phase space holds, "
        "so some are used more than once per batch. That buys less than the history "
        "count suggests: a particle used twice tells you no more the second time about "
        "what the beam does, only about what this phantom does with it.",
    )
    assert np.array_equal(np.bincount(np.array(d["particles"]["x"], dtype=int)), np.full(500, 2))


def test_index_beyond_the_records_is_deferred_to_the_calling_thread(ten):
    d = T.src_phsp_source(ten, claim_particles=20, first=15, n=2)
    assert d["particles"]["made"] == [0, 0]
    assert d["deferred"] == "Tessul:phsp:indexOutOfRange: Asked for particle 15 of a phase space file holding 20."


def test_written_by_tessul_and_sampled_by_the_engine(tmp_path):
    rng = np.random.default_rng(1)
    n = 200
    u = rng.uniform(-0.5, 0.5, n)
    v = rng.uniform(-0.5, 0.5, n)
    w = np.sqrt(1 - u * u - v * v) * np.where(rng.random(n) < 0.2, -1, 1)
    x, y = rng.normal(size=n), rng.normal(size=n)
    e = rng.uniform(0.1, 6, n)
    types = rng.choice([1, 2, 3], n)
    write_phsp(
        tmp_path / "beam",
        type=types,
        energy=e,
        x=x,
        y=y,
        u=u,
        v=v,
        w=w,
        constants={"z": -1.5},
        new_history=rng.random(n) < 0.5,
    )
    P = T.src_phsp_source(str(tmp_path / "beam.IAEAphsp"), n=n)["particles"]
    f32 = lambda a: np.asarray(a, np.float32).astype(float)  # noqa: E731
    assert np.array_equal(P["x"], f32(x)) and np.array_equal(P["energy"], f32(e)) and np.all(np.array(P["z"]) == -1.5)
    assert np.allclose(P["w"], w, atol=1e-6) and np.array_equal(P["charge"], np.array([0, -1, 1])[types - 1])
