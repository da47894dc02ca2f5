"""IAEA phase space files: a writer and a reader.

A phase space is a text header ``<stem>.IAEAheader`` describing fixed-length
records and a binary file ``<stem>.IAEAphsp`` holding one little-endian record
per particle:

========  ====  ==============================================================
offset    size  content
========  ====  ==============================================================
0         1     particle type, signed byte (1 photon, 2 electron, 3 positron,
                4 neutron, 5 proton); negative when the direction cosine w < 0
1         4     energy, float32, MeV; negative marks the first particle of a
                new original history, the magnitude is the kinetic energy
5         4     each of x, y, z, u, v, weight that the header stores (float32)
then      4     each extra float (float32), then each extra long (int32)
========  ====  ==============================================================

w is never stored: its magnitude follows from u and v, its sign from the type.
Quantities that are the same for every particle are written once in the
header's ``$RECORD_CONSTANT`` block instead of in every record.

>>> write_phsp("beam", type=[1, 2], energy=[6.0, 2.0], x=[0, 1], y=[0, 0], z=[0, 0],
...            u=[0, 0], v=[0, 0], w=[1, 1])                         # doctest: +SKIP
>>> data = read_phsp("beam")                                          # doctest: +SKIP
"""

from __future__ import annotations

import os
import re
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = [
    "PARTICLE_TYPES",
    "QUANTITIES",
    "PhspData",
    "PhspHeader",
    "phsp_paths",
    "read_phsp",
    "read_phsp_header",
    "write_phsp",
]

#: Particle type codes of the format.
PARTICLE_TYPES = {"photon": 1, "electron": 2, "positron": 3, "neutron": 4, "proton": 5}
#: The quantities a record may store (w only as a flag: its value is derived).
QUANTITIES = ("x", "y", "z", "u", "v", "w", "weight")
#: Most extra floats, and extra longs, per record that the engine's reader holds.
MAX_EXTRA = 10
#: Largest deviation of a direction's squared length from 1 taken as unit (a
#: unit vector written in single precision is off by a few 1e-7 at most); the
#: engine's reader uses the same.
UNIT_TOLERANCE = 1e-5

_HEADER_EXT = ".IAEAheader"
_RECORD_EXT = ".IAEAphsp"
_COUNT_BLOCKS = ("PHOTONS", "ELECTRONS", "POSITRONS", "NEUTRONS", "PROTONS")
_CONTENT_COMMENTS = (
    "X is stored ?",
    "Y is stored ?",
    "Z is stored ?",
    "U is stored ?",
    "V is stored ?",
    "W is stored ?",
    "Weight is stored ?",
)


def phsp_paths(path: str | os.PathLike[str]) -> tuple[Path, Path]:
    """Header and record file of a phase space named by either file or their common stem.

    The extensions are recognised without regard to case; the files themselves
    carry them as ``.IAEAheader`` and ``.IAEAphsp``.
    """
    text = os.fspath(path)
    for ext in (_HEADER_EXT, _RECORD_EXT):
        if text.lower().endswith(ext.lower()):
            text = text[: -len(ext)]
            break
    return Path(text + _HEADER_EXT), Path(text + _RECORD_EXT)


@dataclass
class PhspHeader:
    """What a phase space header says about its records."""

    record_length: int
    particles: int
    orig_histories: int
    checksum: int
    stored: dict[str, bool]
    constants: dict[str, float]
    extra_float_types: list[int] = field(default_factory=list)
    extra_long_types: list[int] = field(default_factory=list)
    type_counts: dict[str, int] = field(default_factory=dict)
    file_type: int = 0
    byte_order: int = 1234

    @property
    def layout_length(self) -> int:
        """Bytes per record implied by the stored quantities and the extras."""
        stored = sum(self.stored[q] for q in QUANTITIES if q != "w")
        return 5 + 4 * stored + 4 * (len(self.extra_float_types) + len(self.extra_long_types))


@dataclass
class PhspData:
    """The decoded particles of a phase space, one array entry per particle."""

    header: PhspHeader
    type: npt.NDArray[np.int8]  # 1 ... 5
    new_history: npt.NDArray[np.bool_]
    energy: npt.NDArray[np.float64]  # kinetic energy, MeV
    x: npt.NDArray[np.float64]
    y: npt.NDArray[np.float64]
    z: npt.NDArray[np.float64]
    u: npt.NDArray[np.float64]
    v: npt.NDArray[np.float64]
    w: npt.NDArray[np.float64]
    weight: npt.NDArray[np.float64]
    extra_floats: npt.NDArray[np.float32]  # (particles, extra floats)
    extra_longs: npt.NDArray[np.int32]  # (particles, extra longs)

    def __len__(self) -> int:
        return int(self.type.shape[0])


# ---------------------------------------------------------------------------
# Writing
# ---------------------------------------------------------------------------


def _column(name: str, values: Any, n: int) -> npt.NDArray[np.float64]:
    a = np.asarray(values, dtype=np.float64)
    if a.ndim == 0:
        a = np.full(n, float(a))
    if a.shape != (n,):
        raise ValueError(f"{name} has shape {a.shape}, expected ({n},)")
    return a


def _types(values: Any, n: int) -> npt.NDArray[np.int8]:
    seq = [values] * n if isinstance(values, (str, int, np.integer)) else list(values)
    codes = np.array([PARTICLE_TYPES[t] if isinstance(t, str) else int(t) for t in seq], dtype=np.int64)
    if codes.shape != (n,):
        raise ValueError(f"type has {codes.shape[0]} entries, expected {n}")
    if np.any((codes < 1) | (codes > 5)):
        raise ValueError("particle types must be 1 to 5 (photon, electron, positron, neutron, proton)")
    return codes.astype(np.int8)


def _extras(values: Any, n: int, dtype: type, kind: str) -> npt.NDArray[Any]:
    if values is None:
        return np.zeros((n, 0), dtype=dtype)
    a: npt.NDArray[Any] = np.asarray(values, dtype=dtype)
    if a.ndim == 1:
        a = a.reshape(n, -1)
    if a.ndim != 2 or a.shape[0] != n:
        raise ValueError(f"{kind} must have one row per particle")
    if a.shape[1] > MAX_EXTRA:
        raise ValueError(f"at most {MAX_EXTRA} {kind} per particle")
    return a


def _record_dtype(stored: Mapping[str, bool], n_floats: int, n_longs: int) -> np.dtype[Any]:
    fields: list[tuple[Any, ...]] = [("type", "i1"), ("energy", "<f4")]
    fields += [(q, "<f4") for q in QUANTITIES if q != "w" and stored[q]]
    if n_floats:
        fields.append(("extra_floats", "<f4", (n_floats,)))
    if n_longs:
        fields.append(("extra_longs", "<i4", (n_longs,)))
    return np.dtype(fields)


def _first(mask: npt.NDArray[np.bool_]) -> int:
    return int(np.argmax(mask))


def _damaged(
    where: str,
    values: Sequence[npt.NDArray[np.float64]],
    direction: tuple[npt.NDArray[np.float64], ...],
    weight: npt.NDArray[np.float64],
) -> None:
    """ValueError counting the particles the transport cannot follow: numbers
    that are not finite, no direction (u = v = w = 0), a weight that is
    negative or not finite; the first particle of each kind is named."""
    not_finite = np.zeros(weight.shape, dtype=bool)
    for a in (*values, *direction):
        not_finite |= ~np.isfinite(a)
    length2 = sum(d * d for d in direction)
    kinds = [
        (not_finite, "with an energy, position or direction that is not a finite number"),
        (~not_finite & (length2 == 0), "with no direction (u = v = w = 0)"),
        (~(np.isfinite(weight) & (weight >= 0)), "with a weight that is negative or not a finite number"),
    ]
    found = [f"{int(m.sum())} {text} (the first is particle {_first(m)})" for m, text in kinds if m.any()]
    if found:
        raise ValueError(
            f"{where} holds particles that cannot be transported, of its {weight.size}: {'; '.join(found)}"
        )


def _not_unit_warning(where: str, mask: npt.NDArray[np.bool_], how: str, stacklevel: int) -> None:
    if mask.any():
        warnings.warn(
            f"{where} holds {int(mask.sum())} particles whose direction (u, v, w) is not of unit length "
            f"(the first is particle {_first(mask)}); {how}",
            stacklevel=stacklevel + 1,
        )


def _unit_directions(
    columns: dict[str, npt.NDArray[np.float64]], constants: Mapping[str, float], n: int, where: str
) -> None:
    """Checks the directions and the weights to be written; when w is stored
    (only its sign is written, its magnitude follows from u and v) u and v are
    scaled so that the direction written is the one given."""
    for q, value in constants.items():
        if not np.isfinite(value):
            raise ValueError(f"{where}: the constant {q} is {value}, not a finite number")
    full = {q: columns[q] if q in columns else np.full(n, float(constants[q])) for q in ("u", "v", "w", "weight")}
    _damaged(
        where, [columns[q] for q in ("x", "y", "z") if q in columns], (full["u"], full["v"], full["w"]), full["weight"]
    )
    length2 = full["u"] ** 2 + full["v"] ** 2 + full["w"] ** 2
    off = np.abs(length2 - 1) > UNIT_TOLERANCE
    if not off.any():
        return
    if "w" not in columns:
        _not_unit_warning(where, off, "the reader scales each to unit length", 3)
        return
    if "u" not in columns or "v" not in columns:
        raise ValueError(
            f"{where}: {int(off.sum())} directions are not of unit length and u or v is a constant, so they cannot "
            "be scaled to it; give unit directions"
        )
    _not_unit_warning(where, off, "each is written scaled to unit length", 3)
    scale = 1.0 / np.sqrt(length2)
    columns["u"], columns["v"], columns["w"] = columns["u"] * scale, columns["v"] * scale, columns["w"] * scale


def write_phsp(
    path: str | os.PathLike[str],
    *,
    type: Any,
    energy: Any,
    x: Any = None,
    y: Any = None,
    z: Any = None,
    u: Any = None,
    v: Any = None,
    w: Any = None,
    weight: Any = None,
    new_history: Any = None,
    constants: Mapping[str, float] | None = None,
    extra_floats: Any = None,
    extra_longs: Any = None,
    extra_float_types: Sequence[int] | None = None,
    extra_long_types: Sequence[int] | None = None,
    orig_histories: int | None = None,
    title: str = "Phase space written by tessul",
    header_overrides: Mapping[str, Any] | None = None,
) -> tuple[Path, Path]:
    """Write an IAEA phase space; returns the header and record paths.

    ``path`` is the stem or either file name.  ``type`` holds codes 1 ... 5 or
    names ("photon", "electron", ...); ``energy`` kinetic energies in MeV.
    Each of x, y, z, u, v, weight is either an array (stored per particle) or
    named in ``constants`` (written once in the header).  ``w`` is an array
    whose signs go into the type bytes (its magnitude follows from u and v), or
    a constant.  ``weight`` defaults to 1 for every particle, stored.
    ``new_history`` marks the particles that start an original history
    (default: every particle); ``orig_histories`` defaults to their number.
    ``extra_floats`` / ``extra_longs`` are (particles, k) arrays with k <= 10;
    their type codes default to 0.  ``header_overrides`` replaces header values
    by block name (for example ``{"PARTICLES": 90}``), for writing files that
    deliberately disagree with their records.

    Refused (ValueError counting them, the first named): particles whose
    numbers are not finite, that have no direction (u = v = w = 0) or a weight
    that is negative or not finite, as the engine's reader refuses them.  A
    direction not of unit length (u² + v² + w² off 1 by more than
    ``UNIT_TOLERANCE``) is written scaled to unit length when w is given per
    particle, with a warning counting them; with a constant w it is written as
    given, and the readers scale it.
    """
    constants = dict(constants or {})
    unknown = set(constants) - set(QUANTITIES)
    if unknown:
        raise ValueError(f"unknown constant quantities: {sorted(unknown)}")
    energy_a = np.asarray(energy, dtype=np.float64).reshape(-1)
    n = energy_a.shape[0]
    if np.any(~np.isfinite(energy_a)) or np.any(energy_a < 0):
        raise ValueError("energies must be finite kinetic energies, zero or above")
    codes = _types(type, n)
    given = {"x": x, "y": y, "z": z, "u": u, "v": v, "w": w, "weight": weight}
    stored, columns = _given_columns(given, constants, n)
    _unit_directions(columns, constants, n, f"phase space {os.fspath(path)}")
    if stored["w"]:
        codes = np.where(columns["w"] < 0, -codes, codes).astype(np.int8)
    marks = np.ones(n, dtype=bool) if new_history is None else np.asarray(new_history, dtype=bool).reshape(-1)
    if marks.shape != (n,):
        raise ValueError(f"new_history has {marks.shape[0]} entries, expected {n}")
    extras = _extra_columns(extra_floats, extra_longs, extra_float_types, extra_long_types, n)
    records = _records(stored, codes, energy_a, marks, columns, extras)

    header_path, record_path = phsp_paths(path)
    payload = records.tobytes()
    record_path.write_bytes(payload)
    values = _header_values(len(payload), records.dtype.itemsize, codes, marks, orig_histories)
    values.update(header_overrides or {})
    lines = _header_lines(title, values, stored, constants, extras.float_types, extras.long_types)
    header_path.write_text("\n".join(lines) + "\n")
    return header_path, record_path


def _given_columns(
    given: Mapping[str, Any], constants: Mapping[str, float], n: int
) -> tuple[dict[str, bool], dict[str, npt.NDArray[np.float64]]]:
    """Which quantities are stored per particle, and their columns; each must be
    given either per particle or as a constant, the weight defaulting to 1."""
    given = dict(given)
    if given["weight"] is None and "weight" not in constants:
        given["weight"] = np.ones(n)
    stored: dict[str, bool] = {}
    columns: dict[str, npt.NDArray[np.float64]] = {}
    for q in QUANTITIES:
        if given[q] is not None and q in constants:
            raise ValueError(f"{q} is given both per particle and as a constant")
        if given[q] is None and q not in constants:
            raise ValueError(f"{q} needs values per particle or a constant")
        stored[q] = given[q] is not None
        if stored[q]:
            columns[q] = _column(q, given[q], n)
    return stored, columns


@dataclass
class _Extras:
    """The extra floats and longs of every particle, with one type code per column."""

    floats: npt.NDArray[np.float32]
    longs: npt.NDArray[np.int32]
    float_types: list[int]
    long_types: list[int]


def _extra_columns(
    extra_floats: Any, extra_longs: Any, float_types: Sequence[int] | None, long_types: Sequence[int] | None, n: int
) -> _Extras:
    """The extras checked, their type codes defaulting to 0."""
    floats = _extras(extra_floats, n, np.float32, "extra floats")
    longs = _extras(extra_longs, n, np.int32, "extra longs")
    extras = _Extras(
        floats,
        longs,
        list(float_types) if float_types is not None else [0] * floats.shape[1],
        list(long_types) if long_types is not None else [0] * longs.shape[1],
    )
    if len(extras.float_types) != floats.shape[1] or len(extras.long_types) != longs.shape[1]:
        raise ValueError("one type code is needed per extra float and per extra long")
    return extras


def _records(
    stored: Mapping[str, bool],
    codes: npt.NDArray[np.int8],
    energy: npt.NDArray[np.float64],
    marks: npt.NDArray[np.bool_],
    columns: Mapping[str, npt.NDArray[np.float64]],
    extras: _Extras,
) -> npt.NDArray[Any]:
    """The binary records, one per particle, in single precision."""
    dtype = _record_dtype(stored, extras.floats.shape[1], extras.longs.shape[1])
    records = np.zeros(codes.shape[0], dtype=dtype)
    records["type"] = codes
    # The sign bit of the energy marks a new history, also for an energy of 0.
    e32 = energy.astype(np.float32)
    records["energy"] = np.where(marks, -e32, e32)
    for q, col in columns.items():
        if q != "w":
            records[q] = col.astype(np.float32)
    if extras.floats.shape[1]:
        records["extra_floats"] = extras.floats
    if extras.longs.shape[1]:
        records["extra_longs"] = extras.longs
    return records


def _header_values(
    checksum: int, record_length: int, codes: npt.NDArray[np.int8], marks: npt.NDArray[np.bool_], orig: int | None
) -> dict[str, Any]:
    """The header's numbers by block name, as the records bear them out."""
    type_counts = {name: int(np.count_nonzero(np.abs(codes) == code)) for name, code in PARTICLE_TYPES.items()}
    values: dict[str, Any] = {
        "CHECKSUM": checksum,
        "RECORD_LENGTH": record_length,
        "ORIG_HISTORIES": int(marks.sum()) if orig is None else int(orig),
        "PARTICLES": int(codes.shape[0]),
        "FILE_TYPE": 0,
        "BYTE_ORDER": 1234,
    }
    values.update({block: type_counts[block[:-1].lower()] for block in _COUNT_BLOCKS})
    return values


def _header_lines(
    title: str,
    values: Mapping[str, Any],
    stored: Mapping[str, bool],
    constants: Mapping[str, float],
    float_types: Sequence[int],
    long_types: Sequence[int],
) -> list[str]:
    """The header's text, line by line."""
    lines = ["$IAEA_INDEX:", "0", "", "$TITLE:", title, ""]
    lines += ["$FILE_TYPE:", str(values["FILE_TYPE"]), "", "$CHECKSUM:", str(values["CHECKSUM"]), ""]
    lines += ["$RECORD_CONTENTS:"]
    lines += [f"    {int(stored[q])}     // {c}" for q, c in zip(QUANTITIES, _CONTENT_COMMENTS, strict=True)]
    lines += [
        f"    {len(float_types)}     // Number of extra FLOAT variables stored for each particle ?",
        f"    {len(long_types)}     // Number of extra LONG variables stored for each particle ?",
    ]
    lines += [f"    {t}     // Type of extra float variable {k}" for k, t in enumerate(float_types)]
    lines += [f"    {t}     // Type of extra long variable {k}" for k, t in enumerate(long_types)]
    lines += ["", "$RECORD_CONSTANT:"]
    lines += [f"    {float(constants[q])!r}     // Constant {q}" for q in QUANTITIES if not stored[q]]
    lines += [""]
    for block in ("RECORD_LENGTH", "BYTE_ORDER", "ORIG_HISTORIES", "PARTICLES", *_COUNT_BLOCKS):
        lines += [f"${block}:", str(values[block]), ""]
    return lines


# ---------------------------------------------------------------------------
# Reading
# ---------------------------------------------------------------------------


def _meaningful_lines(text: str) -> list[str]:
    """Lines with // and /* */ comments removed, trimmed, empty ones dropped."""
    out = []
    in_comment = False
    for raw in text.splitlines():
        kept = []
        k = 0
        while k < len(raw):
            two = raw[k : k + 2]
            if in_comment:
                if two == "*/":
                    in_comment = False
                    k += 1
            elif two == "//":
                break
            elif two == "/*":
                in_comment = True
                k += 1
            else:
                kept.append(raw[k])
            k += 1
        line = "".join(kept).strip()
        if line:
            out.append(line)
    return out


def _blocks(lines: list[str]) -> dict[str, list[str]]:
    """Values of each block by name; the first block of a name wins."""
    blocks: dict[str, list[str]] = {}
    current: list[str] | None = None
    for line in lines:
        if line.startswith("$"):
            current = None
            if ":" in line[1:]:
                name = line[1:].split(":", 1)[0]
                if name not in blocks:
                    current = blocks[name] = []
            continue
        if current is not None:
            current.append(line)
    return blocks


def _whole(block: str, text: str, *, signed: bool = True) -> int:
    pattern = r"[+-]?\d+" if signed else r"\d+"
    if not signed and text.startswith("-"):
        raise ValueError(f'Block ${block}: holds "{text}", which is negative.')
    if not re.fullmatch(pattern, text):
        raise ValueError(f'Block ${block}: holds "{text}", which is not a whole number.')
    return int(text)


def _block_value(blocks: Mapping[str, list[str]], name: str, *, required: bool = True, signed: bool = True) -> int:
    values = blocks.get(name)
    if not values:
        if required:
            raise ValueError(f"the header has no value in its ${name}: block")
        return 0
    return _whole(name, values[0], signed=signed)


def read_phsp_header(path: str | os.PathLike[str]) -> PhspHeader:
    """Parse the header of a phase space named by either file or their stem."""
    header_path, _ = phsp_paths(path)
    blocks = _blocks(_meaningful_lines(header_path.read_text(errors="replace")))
    contents = blocks.get("RECORD_CONTENTS", [])
    if len(contents) < 9:
        raise ValueError(f"$RECORD_CONTENTS: holds {len(contents)} values, expected 9")
    flags = [_whole("RECORD_CONTENTS", t) for t in contents[:9]]
    n_floats, n_longs = flags[7], flags[8]
    if not (0 <= n_floats <= MAX_EXTRA and 0 <= n_longs <= MAX_EXTRA):
        raise ValueError(f"{n_floats} extra floats and {n_longs} extra longs, outside 0 to {MAX_EXTRA}")
    codes = [_whole("RECORD_CONTENTS", t) for t in contents[9 : 9 + n_floats + n_longs]]
    if len(codes) < n_floats + n_longs:
        raise ValueError("$RECORD_CONTENTS: lacks the type codes of its extra variables")
    stored = {q: f != 0 for q, f in zip(QUANTITIES, flags[:7], strict=True)}
    constant_lines = iter(blocks.get("RECORD_CONSTANT", []))
    constants: dict[str, float] = {}
    for q in QUANTITIES:
        if not stored[q]:
            try:
                constants[q] = float(np.float32(float(next(constant_lines))))
            except StopIteration:
                raise ValueError(f"$RECORD_CONSTANT: has no value for {q}") from None
    header = PhspHeader(
        record_length=_block_value(blocks, "RECORD_LENGTH"),
        particles=_block_value(blocks, "PARTICLES", signed=False),
        orig_histories=_block_value(blocks, "ORIG_HISTORIES", signed=False),
        checksum=_block_value(blocks, "CHECKSUM", signed=False),
        stored=stored,
        constants=constants,
        extra_float_types=codes[:n_floats],
        extra_long_types=codes[n_floats:],
        type_counts={b.lower()[:-1]: _block_value(blocks, b, required=False, signed=False) for b in _COUNT_BLOCKS},
        file_type=_block_value(blocks, "FILE_TYPE"),
        byte_order=_block_value(blocks, "BYTE_ORDER"),
    )
    if header.file_type != 0 or header.byte_order != 1234:
        raise ValueError("only little-endian phase space files (file type 0, byte order 1234) are read")
    if header.record_length != header.layout_length:
        raise ValueError(
            f"record length {header.record_length} differs from the {header.layout_length} bytes "
            "the record contents add up to"
        )
    return header


def read_phsp(path: str | os.PathLike[str]) -> PhspData:
    """Read a phase space into NumPy arrays, decoded as the engine decodes it.

    Every whole record of the file is read, whatever the header announces; a
    trailing partial record is ignored.  w is rebuilt from u and v with the
    sign of the type byte; a direction whose u and v alone exceed unit length is
    scaled back to it with w = 0.  Quantities the header keeps constant are
    filled in from it; a constant w that does not make (u, v, w) a unit vector
    is scaled with u and v to unit length.  Directions scaled beyond
    ``UNIT_TOLERANCE`` are counted in a warning.  A file holding particles the
    engine refuses (numbers that are not finite, no direction, a negative
    weight) is refused with ValueError counting them.
    """
    header = read_phsp_header(path)
    _, record_path = phsp_paths(path)
    raw = record_path.read_bytes()
    n = len(raw) // header.record_length
    dtype = _record_dtype(header.stored, len(header.extra_float_types), len(header.extra_long_types))
    records = np.frombuffer(raw, dtype=dtype, count=n)
    t = records["type"].astype(np.int16)
    if np.any((np.abs(t) < 1) | (np.abs(t) > 5)):
        k = int(np.argmax((np.abs(t) < 1) | (np.abs(t) > 5)))
        raise ValueError(f"particle {k} has type {abs(int(t[k]))}; the format defines 1 to 5")
    e = records["energy"]

    def quantity(q: str) -> npt.NDArray[np.float64]:
        if header.stored[q]:
            return np.asarray(records[q], dtype=np.float64)
        return np.full(n, header.constants[q], dtype=np.float64)

    where = f"Phase space file {record_path}"
    energy, x, y, z, weight = (
        np.abs(e).astype(np.float64),
        quantity("x"),
        quantity("y"),
        quantity("z"),
        quantity("weight"),
    )
    u, v = quantity("u"), quantity("v")
    # w's magnitude follows from u and v when it is flagged, else it is the header's constant.
    if header.stored["w"]:
        w = np.sqrt(np.clip(1 - (u * u + v * v), 0.0, None))
    else:
        w = np.full(n, header.constants["w"], dtype=np.float64)
    _damaged(where, [energy, x, y, z], (u, v, w), weight)
    if header.stored["w"]:
        q2 = u * u + v * v
        _not_unit_warning(where, q2 > 1 + UNIT_TOLERANCE, "each is scaled to unit length with w = 0", 2)
        inside = q2 <= 1
        w = np.where(inside, np.sign(t) * np.sqrt(np.where(inside, 1 - q2, 0.0)), 0.0)
        scale = np.where(inside, 1.0, 1.0 / np.sqrt(np.where(inside, 1.0, q2)))
    else:
        length2 = u * u + v * v + w * w
        off = np.abs(length2 - 1) > UNIT_TOLERANCE
        _not_unit_warning(where, off, "each is scaled to unit length", 2)
        scale = np.where(off, 1.0 / np.sqrt(np.where(off, length2, 1.0)), 1.0)
        w = w * scale
    return PhspData(
        header=header,
        type=np.abs(t).astype(np.int8),
        new_history=e < 0,
        energy=energy,
        x=x,
        y=y,
        z=z,
        u=u * scale,
        v=v * scale,
        w=w,
        weight=weight,
        extra_floats=(
            records["extra_floats"].reshape(n, -1).copy() if header.extra_float_types else np.zeros((n, 0), np.float32)
        ),
        extra_longs=(
            records["extra_longs"].reshape(n, -1).copy() if header.extra_long_types else np.zeros((n, 0), np.int32)
        ),
    )
