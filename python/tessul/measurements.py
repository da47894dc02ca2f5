"""Water-tank measurements as scanning systems export them: depth doses and profiles.

Three text formats are read into :class:`Scan` records:

- the PTW "CC-Export" text (``.mcc``): ``BEGIN_SCAN n`` ... ``END_SCAN n`` blocks with
  ``SCAN_CURVETYPE`` (PDD, INPLANE_PROFILE, CROSSPLANE_PROFILE), ``SCAN_DEPTH``, ``SSD``,
  ``FIELD_INPLANE``/``FIELD_CROSSPLANE`` (mm), ``ENERGY``, the detector, and the data pairs
  (position in mm, value) between ``BEGIN_DATA`` and ``END_DATA``;
- the IBA OmniPro ASCII export (``.asc``, the RFA300 "BDS" dump): measurements from ``%VNR`` to
  ``:EOM`` with ``%SCN`` (DPT for a depth dose, PRO for a profile), ``%FSZ`` (x y, mm),
  ``%BMT`` (PHO and the energy in MV), ``%SSD`` (mm) and data lines ``= X Y Z value`` (mm;
  X crossplane, Y inplane, Z depth);
- a plain CSV of this package's own layout (``.csv``), one row per point, with the header
  ``scan,curve,energy_mv,ssd_cm,field_x_cm,field_y_cm,depth_cm,position_cm,value`` and an
  optional last column ``detector_radius_cm``: ``curve`` is pdd, inplane or crossplane; a PDD's
  ``depth_cm`` is the depth of each point (its ``position_cm`` is ignored), a profile's
  ``depth_cm`` is the scan depth and ``position_cm`` the off-axis position; rows of one scan
  share its ``scan`` label.

Orientation follows IEC 61217: crossplane is x (left-right), inplane is y (the gun-target
direction).  Field sizes are those set at the isocentre; profile positions are distances from the
axis in the plane of the scan, as the tank reports them.  Values are kept as read (usually
relative signals) and compared after normalisation.

A scan that cannot be interpreted is refused with a one-line :class:`ValueError` naming the file
and the scan: no depth for a profile, no SSD, fewer than two points, an unknown curve type, a
field size that is missing, and measurements of more than one energy in one call.
"""

from __future__ import annotations

import csv
import math
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

#: The curve types a scan may have.
CURVES = ("pdd", "inplane", "crossplane")
#: Radius (cm) assumed for a detector whose file gives none: a small diode or microchamber.
DEFAULT_DETECTOR_RADIUS = 0.0

_MCC_CURVES = {"PDD": "pdd", "INPLANE_PROFILE": "inplane", "CROSSPLANE_PROFILE": "crossplane"}
_CSV_COLUMNS = ["scan", "curve", "energy_mv", "ssd_cm", "field_x_cm", "field_y_cm", "depth_cm", "position_cm", "value"]


@dataclass(frozen=True, eq=False)
class Scan:
    """One measured curve.

    ``curve``: "pdd", "inplane" (y) or "crossplane" (x); ``positions_cm``: depths for a PDD,
    off-axis positions at ``depth_cm`` for a profile; ``values``: the readings in file order of
    increasing position; ``field_cm``: (x, y) at the isocentre; ``ssd_cm``; ``energy_mv`` (None
    when the file does not say); ``detector`` and ``detector_radius_cm`` (the radius of its
    sensitive volume; 0 for a point-like detector); ``file`` and ``label`` name it in messages.
    Two scans are the same only if they are one object (their readings are arrays)."""

    file: str
    label: str
    curve: str
    positions_cm: NDArray[np.float64]
    values: NDArray[np.float64]
    depth_cm: float | None
    ssd_cm: float
    field_cm: tuple[float, float]
    energy_mv: float | None = None
    detector: str = ""
    detector_radius_cm: float = DEFAULT_DETECTOR_RADIUS

    @property
    def name(self) -> str:
        """The file and scan, as messages name them."""
        return f"{self.file}: {self.label}"

    def describe(self) -> str:
        """One line: the curve, field, SSD and depth."""
        fx, fy = self.field_cm
        depth = "" if self.depth_cm is None else f" at {self.depth_cm:g} cm"
        return f"{self.curve}{depth}, {fx:g} x {fy:g} cm, SSD {self.ssd_cm:g} cm"


def _scan(
    file: str,
    label: str,
    curve: str,
    points: Sequence[tuple[float, float]],
    header: dict[str, float | str | None],
) -> Scan:
    """A checked :class:`Scan` from a curve's points (cm, value) and header figures (cm, MV)."""
    where = f"{file}: {label}"
    if curve not in CURVES:
        raise ValueError(f"{where}: unknown curve type {curve!r} (expected PDD, inplane or crossplane profile)")
    if len(points) < 2:
        raise ValueError(f"{where}: a {curve} of {len(points)} point cannot be compared; it needs at least two")
    ssd = header.get("ssd")
    if not isinstance(ssd, float) or not ssd > 0:
        raise ValueError(f"{where}: no SSD")
    depth = header.get("depth")
    if curve != "pdd" and (not isinstance(depth, float) or depth < 0):
        raise ValueError(f"{where}: a {curve} profile without a scan depth")
    fx, fy = header.get("field_x"), header.get("field_y")
    if not isinstance(fx, float) or not isinstance(fy, float) or not (fx > 0 and fy > 0):
        raise ValueError(f"{where}: no field size (crossplane and inplane)")
    p = np.array([q[0] for q in points], dtype=np.float64)
    v = np.array([q[1] for q in points], dtype=np.float64)
    if not (np.all(np.isfinite(p)) and np.all(np.isfinite(v))):
        raise ValueError(f"{where}: a position or value is not a number")
    order = np.argsort(p, kind="stable")
    p, v = p[order], v[order]
    if np.any(np.diff(p) <= 0):
        raise ValueError(f"{where}: two points share a position")
    if not np.max(v) > 0:
        raise ValueError(f"{where}: no positive reading")
    energy = header.get("energy")
    radius = header.get("radius")
    return Scan(
        file=file,
        label=label,
        curve=curve,
        positions_cm=p,
        values=v,
        depth_cm=None if curve == "pdd" else float(depth),  # type: ignore[arg-type]
        ssd_cm=ssd,
        field_cm=(fx, fy),
        energy_mv=energy if isinstance(energy, float) else None,
        detector=str(header.get("detector") or ""),
        detector_radius_cm=radius if isinstance(radius, float) else DEFAULT_DETECTOR_RADIUS,
    )


def _float(text: str) -> float | None:
    try:
        v = float(text.strip().split()[0])
    except (ValueError, IndexError):
        return None
    return v if math.isfinite(v) else None


def _mm(text: str | None) -> float | None:
    v = None if text is None else _float(text)
    return None if v is None else v / 10.0


# ---------------------------------------------------------------------------
# PTW CC-Export (.mcc)
# ---------------------------------------------------------------------------


def _mcc_scan(file: str, number: str, keys: dict[str, str], data: list[tuple[float, float]]) -> Scan:
    label = f"scan {number}"
    raw = keys.get("SCAN_CURVETYPE", "")
    curve = _MCC_CURVES.get(raw.strip().upper(), raw.strip() or "(none)")
    header: dict[str, float | str | None] = {
        "ssd": _mm(keys.get("SSD")),
        "depth": _mm(keys.get("SCAN_DEPTH")),
        "field_x": _mm(keys.get("FIELD_CROSSPLANE")),
        "field_y": _mm(keys.get("FIELD_INPLANE")),
        "energy": _float(keys.get("ENERGY", "")),
        "detector": keys.get("DETECTOR_NAME") or keys.get("DETECTOR", ""),
        "radius": _mm(keys.get("DETECTOR_RADIUS")),
    }
    return _scan(file, label, curve, [(p / 10.0, v) for p, v in data], header)


def read_mcc(path: str | os.PathLike[str]) -> list[Scan]:
    """The scans of a PTW CC-Export text file (``.mcc``)."""
    file = os.fspath(path)
    lines = Path(file).read_text(encoding="latin-1").splitlines()
    scans: list[Scan] = []
    number: str | None = None
    keys: dict[str, str] = {}
    data: list[tuple[float, float]] = []
    in_data = False
    for n, line in enumerate(lines, 1):
        text = line.strip()
        if text.startswith("BEGIN_SCAN") and not text.startswith("BEGIN_SCAN_DATA"):
            number, keys, data, in_data = (text.split() + ["?"])[1], {}, [], False
        elif text.startswith("END_SCAN") and not text.startswith("END_SCAN_DATA"):
            if number is not None:
                scans.append(_mcc_scan(file, number, keys, data))
            number = None
        elif number is None:
            continue
        elif text == "BEGIN_DATA":
            in_data = True
        elif text == "END_DATA":
            in_data = False
        elif in_data and text:
            cols = text.split()
            try:
                data.append((float(cols[0]), float(cols[1])))
            except (ValueError, IndexError):
                raise ValueError(f"{file}: scan {number}: line {n} is not a position and a value: {text!r}") from None
        elif "=" in text:
            key, _, value = text.partition("=")
            keys[key.strip().upper()] = value.strip()
    if number is not None:
        raise ValueError(f"{file}: scan {number} has no END_SCAN")
    if not scans:
        raise ValueError(f"{file}: no BEGIN_SCAN block; is it a PTW CC-Export (.mcc) file?")
    return scans


# ---------------------------------------------------------------------------
# IBA OmniPro ASCII (.asc)
# ---------------------------------------------------------------------------


def _asc_scan(file: str, count: int, keys: dict[str, str], data: list[tuple[float, float, float, float]]) -> Scan:
    label = f"measurement {count}"
    kind = keys.get("SCN", "").split()
    if not data:
        raise ValueError(f"{file}: {label}: no data lines")
    xyz = np.array([d[:3] for d in data]) / 10.0
    values = [d[3] for d in data]
    spread = np.ptp(xyz, axis=0)
    fsz = keys.get("FSZ", "").split()
    header: dict[str, float | str | None] = {
        "ssd": _mm(keys.get("SSD")),
        "field_x": _mm(fsz[0]) if len(fsz) >= 1 else None,
        "field_y": _mm(fsz[1]) if len(fsz) >= 2 else None,
        "energy": _float(" ".join(keys.get("BMT", "").split()[1:2])),
        "detector": keys.get("FLD", ""),
    }
    if kind[:1] == ["DPT"]:
        return _scan(file, label, "pdd", list(zip(xyz[:, 2], values, strict=True)), header)
    if kind[:1] != ["PRO"]:
        raise ValueError(f"{file}: {label}: unknown curve type {' '.join(kind) or '(none)'!r} (expected DPT or PRO)")
    if spread[0] > 0 and spread[1] > 0:
        raise ValueError(f"{file}: {label}: a diagonal profile; only inplane and crossplane profiles are read")
    header["depth"] = float(np.median(xyz[:, 2]))
    axis = 0 if spread[0] >= spread[1] else 1
    curve = "crossplane" if axis == 0 else "inplane"
    return _scan(file, label, curve, list(zip(xyz[:, axis], values, strict=True)), header)


def read_asc(path: str | os.PathLike[str]) -> list[Scan]:
    """The measurements of an IBA OmniPro ASCII export (``.asc``)."""
    file = os.fspath(path)
    scans: list[Scan] = []
    keys: dict[str, str] = {}
    data: list[tuple[float, float, float, float]] = []
    started = False
    for n, line in enumerate(Path(file).read_text(encoding="latin-1").splitlines(), 1):
        text = line.split("#", 1)[0].strip()
        if text.startswith("%"):
            key, _, value = text[1:].partition(" ")
            key = key.strip().upper()
            if key == "VNR":
                keys, data, started = {}, [], True
            keys[key] = value.strip()
        elif text.startswith("="):
            try:
                x, y, z, v = (float(c) for c in text[1:].split()[:4])
            except ValueError:
                raise ValueError(f"{file}: measurement {len(scans) + 1}: line {n} is not X Y Z and a value") from None
            data.append((x, y, z, v))
        elif text.upper().startswith(":EOM") and started:
            scans.append(_asc_scan(file, len(scans) + 1, keys, data))
            keys, data, started = {}, [], False
    if started:
        raise ValueError(f"{file}: measurement {len(scans) + 1} has no :EOM")
    if not scans:
        raise ValueError(f"{file}: no measurement (%VNR ... :EOM); is it an OmniPro ASCII (.asc) file?")
    return scans


# ---------------------------------------------------------------------------
# Plain CSV
# ---------------------------------------------------------------------------


def read_csv(path: str | os.PathLike[str]) -> list[Scan]:
    """The scans of a CSV in this package's layout (see the module's description)."""
    file = os.fspath(path)
    with open(file, newline="", encoding="utf-8") as fh:
        rows = list(csv.reader(fh))
    if not rows or [c.strip() for c in rows[0][: len(_CSV_COLUMNS)]] != _CSV_COLUMNS:
        raise ValueError(f"{file}: the header must start with {','.join(_CSV_COLUMNS)}")
    has_radius = len(rows[0]) > len(_CSV_COLUMNS) and rows[0][len(_CSV_COLUMNS)].strip() == "detector_radius_cm"
    groups: dict[str, list[list[str]]] = {}
    for n, row in enumerate(rows[1:], 2):
        if not any(c.strip() for c in row):
            continue
        if len(row) < len(_CSV_COLUMNS):
            raise ValueError(f"{file}: line {n} has {len(row)} columns, expected {len(_CSV_COLUMNS)}")
        groups.setdefault(row[0].strip(), []).append(row)
    return [_csv_scan(file, label, group, has_radius) for label, group in groups.items()]


def _csv_scan(file: str, label: str, rows: list[list[str]], has_radius: bool) -> Scan:
    where = f"{file}: scan {label}"

    def col(k: int) -> list[float | None]:
        return [_float(r[k]) if r[k].strip() else None for r in rows]

    def one(k: int) -> float | None:
        vals = {v for v in col(k)}
        if len(vals) > 1:
            raise ValueError(f"{where}: {_CSV_COLUMNS[k]} differs between its rows")
        return vals.pop()

    curve = rows[0][1].strip().lower()
    if any(r[1].strip().lower() != curve for r in rows):
        raise ValueError(f"{where}: curve differs between its rows")
    header: dict[str, float | str | None] = {
        "energy": one(2),
        "ssd": one(3),
        "field_x": one(4),
        "field_y": one(5),
        "radius": one(len(_CSV_COLUMNS)) if has_radius else None,
    }
    pos_col = 6 if curve == "pdd" else 7
    if curve != "pdd":
        header["depth"] = one(6)
    points = list(zip(col(pos_col), col(8), strict=True))
    if any(p is None or v is None for p, v in points):
        raise ValueError(f"{where}: a position or value is missing or not a number")
    return _scan(file, f"scan {label}", curve, [(float(p), float(v)) for p, v in points], header)  # type: ignore[arg-type]


# ---------------------------------------------------------------------------
# Any of them
# ---------------------------------------------------------------------------

_READERS = {".mcc": read_mcc, ".asc": read_asc, ".csv": read_csv}


def read_scans(path: str | os.PathLike[str]) -> list[Scan]:
    """The scans of one file, read by its suffix (``.mcc``, ``.asc`` or ``.csv``)."""
    file = os.fspath(path)
    reader = _READERS.get(Path(file).suffix.lower())
    if reader is None:
        raise ValueError(f"{file}: unknown measurement format (expected .mcc, .asc or .csv)")
    if not os.path.isfile(file):
        raise ValueError(f"{file}: no such file")
    return reader(file)


def read_measurements(paths: Iterable[str | os.PathLike[str]], energy_mv: float | None = None) -> list[Scan]:
    """The scans of every file, checked to be of one nominal energy (``energy_mv`` when given;
    a scan whose file states no energy is taken to be of it)."""
    scans = [s for p in paths for s in read_scans(p)]
    if not scans:
        raise ValueError("no measurements given")
    stated = [s for s in scans if s.energy_mv is not None]
    energies = {round(float(s.energy_mv), 3) for s in stated}  # type: ignore[arg-type]
    if len(energies) > 1:
        first = stated[0]
        other = next(s for s in stated if round(float(s.energy_mv), 3) != round(float(first.energy_mv), 3))  # type: ignore[arg-type]
        raise ValueError(
            f"{other.name}: {other.energy_mv:g} MV, but {first.name} is {first.energy_mv:g} MV: "
            "give the measurements of one energy per call"
        )
    if energy_mv is not None and energies and abs(energies.pop() - float(energy_mv)) > 1e-3:
        raise ValueError(f"{stated[0].name}: {stated[0].energy_mv:g} MV, not the {float(energy_mv):g} MV asked for")
    return scans


@dataclass(frozen=True)
class Calibration:
    """The reference condition of the absolute dose: a ``field_cm`` square at ``ssd_cm``,
    ``cgy_per_mu`` at ``depth_cm`` (None: at dmax)."""

    ssd_cm: float
    field_cm: float
    depth_cm: float | None
    cgy_per_mu: float

    def describe(self) -> str:
        """The condition in words."""
        at = "dmax" if self.depth_cm is None else f"{self.depth_cm:g} cm"
        return f"{self.cgy_per_mu:g} cGy/MU at {at}, {self.field_cm:g} x {self.field_cm:g} cm, SSD {self.ssd_cm:g} cm"


def parse_calibration(text: str) -> Calibration:
    """``SSD_CM,FIELD_CM,DEPTH_CM|dmax,CGY_PER_MU`` (for example ``100,10,dmax,1.0``)."""
    parts = [p.strip() for p in str(text).split(",")]
    bad = ValueError(
        f"calibration {text!r}: expected SSD_CM,FIELD_CM,DEPTH_CM|dmax,CGY_PER_MU (for example 100,10,dmax,1.0)"
    )
    if len(parts) != 4:
        raise bad
    try:
        ssd, fs, cgy = float(parts[0]), float(parts[1]), float(parts[3])
        depth = None if parts[2].lower() == "dmax" else float(parts[2])
    except ValueError:
        raise bad from None
    if not all(math.isfinite(v) and v > 0 for v in (ssd, fs, cgy)) or (
        depth is not None and not (math.isfinite(depth) and depth > 0)
    ):
        raise bad
    return Calibration(ssd, fs, depth, cgy)


@dataclass(frozen=True)
class OutputFactor:
    """A measured total output factor (relative to the reference field)."""

    field_cm: float
    depth_cm: float
    ssd_cm: float
    value: float


def read_output_factors(path: str | os.PathLike[str]) -> list[OutputFactor]:
    """Output factors from a CSV with the columns field_cm, depth_cm, ssd_cm, value (square
    fields; the value relative to the 10 cm x 10 cm field at the same depth and SSD)."""
    file = os.fspath(path)
    with open(file, newline="", encoding="utf-8") as fh:
        reader = csv.DictReader(fh)
        need = {"field_cm", "depth_cm", "ssd_cm", "value"}
        if reader.fieldnames is None or not need <= {f.strip() for f in reader.fieldnames}:
            raise ValueError(f"{file}: output factors need the columns field_cm, depth_cm, ssd_cm, value")
        out = []
        for n, row in enumerate(reader, 2):
            vals = [_float(row.get(k) or "") for k in ("field_cm", "depth_cm", "ssd_cm", "value")]
            if any(v is None or not v > 0 for v in vals):
                raise ValueError(f"{file}: line {n}: field_cm, depth_cm, ssd_cm and value must be positive numbers")
            out.append(OutputFactor(*(float(v) for v in vals)))  # type: ignore[arg-type]
    if not out:
        raise ValueError(f"{file}: no output factors")
    return out


__all__: Sequence[str] = [
    "CURVES",
    "DEFAULT_DETECTOR_RADIUS",
    "Calibration",
    "OutputFactor",
    "Scan",
    "parse_calibration",
    "read_asc",
    "read_csv",
    "read_mcc",
    "read_measurements",
    "read_output_factors",
    "read_scans",
]
