"""Readers of the data files that take them exactly the way the engine does.

They serve the checks of the generated data (and users who want to look into a data set): the
cross-section files are interpolated as the photon set-up interpolates them, the medium file is
parsed field by field as the medium-file reader parses it.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field

import numpy as np

from .constants import PAIR_THRESHOLD, RM, TRIPLET_THRESHOLD

XSEC_FILES = ("photo", "rayleigh", "pair", "triplet")


def read_xsec_file(path: str) -> list[tuple[np.ndarray, np.ndarray]]:
    """50 blocks: a count, then that many (ln E, ln sigma) pairs; free format."""
    with open(path, encoding="ascii") as fh:
        tokens = fh.read().split()
    pos = 0
    out = []
    for _ in range(50):
        n = int(tokens[pos])
        pos += 1
        vals = np.array([float(t) for t in tokens[pos : pos + 2 * n]])
        if len(vals) != 2 * n:
            raise ValueError(f"short cross-section file {path}")
        pos += 2 * n
        out.append((vals[0::2], vals[1::2]))
    return out


def element_xsec(kind: str, data: tuple[np.ndarray, np.ndarray], e: float) -> float:
    """Cross section (barn/atom) of one element at energy e, interpolated as the photon set-up does."""
    x, y = data
    lnE = math.log(e)
    if kind in ("photo", "rayleigh"):
        if lnE < x[0] or lnE >= x[-1]:
            return 0.0
        k = int(np.searchsorted(x, lnE, side="right")) - 1
        t = (lnE - x[k]) / (x[k + 1] - x[k])
        return math.exp((1 - t) * y[k] + t * y[k + 1])
    d = PAIR_THRESHOLD if kind == "pair" else TRIPLET_THRESHOLD
    xp = np.concatenate([[math.log(d)], x])
    yr = y - 3.0 * np.log(1.0 - d / np.exp(x))
    yp = np.concatenate([[yr[0]], yr])
    if lnE < xp[0]:
        return 0.0
    if lnE >= xp[-1]:
        s = math.exp(yp[-1])
    else:
        k = int(np.searchsorted(xp, lnE, side="right")) - 1
        t = (lnE - xp[k]) / (xp[k + 1] - xp[k])
        s = math.exp((1 - t) * yp[k] + t * yp[k + 1])
    if e > d:
        s *= (1.0 - d / e) ** 3
    return s


def klein_nishina_per_electron(e: float) -> float:
    """Klein-Nishina total cross section per electron, barn (the engine's expression)."""
    k = e / RM
    if k < 0.01:
        return (1 - k * (2 - k * (5.2 - 13.3 * k))) * 0.3399423602666667 / RM
    r = 1 + 2 * k
    return (0.1274783851 / e) * (
        math.log(r) * (1 - 2 * (1 + k) / k**2) + 2 / k + (r / k**2 + 0.5) - (0.5 / r + r / k**2) / r
    )


def photon_cross_sections(folder: str, composition: list[tuple[int, float, float]], e: float) -> dict[str, float]:
    """Per-process mass attenuation coefficients (cm^2/g) of a medium, combined as the photon
    set-up combines the files. composition: (Z, atoms per molecule, atomic weight) triples."""
    tables = {k: read_xsec_file(f"{folder.rstrip('/')}/xcom_{k}.data") for k in XSEC_FILES}
    mol_weight = sum(pz * wa for _, pz, wa in composition)
    per_mol: dict[str, float] = dict.fromkeys(XSEC_FILES, 0.0)
    for z, pz, _ in sorted(composition):
        for kind in XSEC_FILES:
            per_mol[kind] += pz * element_xsec(kind, tables[kind][z - 1], e)
    per_mol["compton"] = klein_nishina_per_electron(e) * sum(pz * z for z, pz, _ in composition)
    return {k: v / (mol_weight * 1.6605655) for k, v in per_mol.items()}


def read_form_factor_file(path: str) -> tuple[np.ndarray, np.ndarray]:
    with open(path, encoding="ascii") as fh:
        vals = np.array([float(t) for t in fh.read().split()[: 100 + 5000]])
    if len(vals) != 5100:
        raise ValueError(f"short form factor file {path}")
    return vals[:100], vals[100:].reshape(50, 100)


@dataclass
class PegsMedium:
    """One medium block of a medium file, as the engine's reader takes it (tables per cm)."""

    name: str
    rho: float = 0.0
    ne: int = 0
    elements: list[dict[str, float | str]] = field(default_factory=list)
    rad_length: float = 0.0
    ae: float = 0.0
    ap: float = 0.0
    ue: float = 0.0
    up: float = 0.0
    meke: int = 0
    delcm: float = 0.0
    bc: float = 0.0  # per cm
    chi_cc: float = 0.0  # MeV per sqrt(cm)
    grid_offset: float = 0.0
    grid_scale: float = 0.0
    tables: dict[str, np.ndarray] = field(default_factory=dict)  # name -> (meke, 2) [slope, intercept]

    def value(self, table: str, t: float) -> float:
        """Table value at kinetic energy t (slope * ln T + intercept of the bin of t)."""
        lnT = math.log(t)
        i = int(self.grid_scale * lnT + self.grid_offset) - 1
        slope, icpt = self.tables[table][i]
        return float(slope * lnT + icpt)

    def grid_energy(self, g: int) -> float:
        """Kinetic energy of grid point g (1-based)."""
        return math.exp((g - self.grid_offset) / self.grid_scale)


TABLE_NAMES = (
    "eDiscreteXsec",
    "pDiscreteXsec",
    "eStopPower",
    "pStopPower",
    "eBremsRatio",
    "pBremsRatio",
    "pBremsBhabhaRatio",
    "maxStepLength",
)


def _split_fields(line: str) -> list[tuple[str, str]]:
    out = []
    for fld in line.rstrip("\r\n").split(","):
        if "=" not in fld:
            continue
        key_text, value = fld.split("=", 1)
        key = key_text.lstrip(" ").split(" ")[0]
        out.append((key, value))
    return out


_NUM = re.compile(r"^\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")


def _scan_double(value: str) -> float:
    m = _NUM.match(value)
    if not m:
        raise ValueError(value)
    return float(m.group(0))


def read_pegs_file(path: str, names: list[str]) -> dict[str, PegsMedium]:
    """Read the requested media blocks as the engine's medium-file reader does."""
    with open(path, encoding="ascii") as fh:
        lines = fh.read().split("\n")
    media: dict[str, PegsMedium] = {}
    i = 0
    after_tables = False
    while i < len(lines) and len(media) < len(names):
        line = lines[i]
        i += 1
        if after_tables:
            # reading the last number of a block skips the white space after it, blank lines and
            # the leading blanks of the next text line included
            if not line.strip():
                continue
            line = line.lstrip()
            after_tables = False
        if not line.startswith(" MEDIUM="):
            continue
        name = line[8:].split(" ")[0][:24]
        if name not in names:
            continue
        med = PegsMedium(name)
        for key, value in _split_fields(lines[i]):
            if key == "RHO":
                med.rho = _scan_double(value)
            elif key == "NE":
                med.ne = int(_scan_double(value))
        i += 1
        for _ in range(med.ne):
            el: dict[str, float | str] = {}
            for key, value in _split_fields(lines[i]):
                if key == "ASYM":
                    if len(value) < 2:
                        raise ValueError("short ASYM")
                    el["symbol"] = value[:2]
                elif key in ("Z", "A", "PZ", "RHOZ"):
                    el[key] = _scan_double(value)
            med.elements.append(el)
            i += 1
        limits = [float(t) for t in lines[i].split()]
        if len(limits) != 5:
            raise ValueError("energy-limits line must hold 5 numbers")
        med.rad_length, med.ae, med.ap, med.ue, med.up = limits
        sizes = [int(t) for t in lines[i + 1].split()]
        if len(sizes) != 7:
            raise ValueError("sizes line must hold 7 integers")
        med.meke = sizes[3]
        if med.meke > 500:
            raise ValueError("MEKE too big")
        i += 2 + 6  # six skipped lines
        if len(lines[i].split()) < 5:
            raise ValueError("seventh line must hold five numbers")
        i += 1
        tokens: list[str] = []
        need = 14 + 16 * med.meke
        while len(tokens) < need:
            tokens.extend(lines[i].split())
            i += 1
        v = [float(t) for t in tokens[:need]]
        f = 1.0 / med.rad_length
        med.delcm = v[1]
        med.bc = v[10] * f
        med.chi_cc = v[11] * math.sqrt(f)
        med.grid_offset, med.grid_scale = v[12], v[13]
        bins = np.array(v[14:]).reshape(med.meke, 8, 2)  # intercept, slope
        for k, tname in enumerate(TABLE_NAMES):
            tab = bins[:, k, ::-1].copy()  # stored as slope, intercept
            if k < 4:
                tab *= f
            med.tables[tname] = tab
        media[name] = med
        after_tables = True
    return media
