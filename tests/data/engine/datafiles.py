"""Writers of small interaction-data files for the engine's data tests.

Every file is made from simple closed forms, so that a test can predict the
tables the engine builds from it without the engine's own numbers.
"""

from __future__ import annotations

import math
import struct
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

RM = 0.5109989461


@dataclass
class PegsMedium:
    """One PEGS4 medium block with charged-particle tables given as functions of T.

    The functions return per-cm values; the block stores them per radiation length.
    """

    name: str = "W1"
    rho: float = 1.0
    elements: list = field(default_factory=lambda: [("H", 1.0, 1.008, 2.0), ("O", 8.0, 15.999, 1.0)])
    rad_length: float = 36.08
    ae: float = 0.521
    ap: float = 0.010
    e_upper: float = 50.511
    g_upper: float = 50.0
    meke: int = 60
    delcm: float = 3.4
    bc: float = 2.0e4  # per radiation length
    chicc: float = 1.0  # per sqrt(radiation length)
    # per-cm functions of kinetic energy T (MeV)
    e_sigma: object = lambda t: 0.5 + 0.05 * math.log(t)
    p_sigma: object = lambda t: 0.6 + 0.05 * math.log(t)
    e_stop: object = lambda t: 2.0 - 0.1 * math.log(t)
    p_stop: object = lambda t: 2.1 - 0.1 * math.log(t)
    ratios: tuple = (0.3, 0.2, 0.7, 1.0)  # eBremsRatio, pBremsRatio, pBremsBhabhaRatio, maxStepLength values
    density_line: str | None = None  # replaces the generated density line
    element_lines: list | None = None  # replaces the generated element lines
    truncate_numbers: int | None = None  # keep only this many free-format numbers
    text_in_numbers: bool = False  # put a word among the table numbers
    photon_tail: bool = True  # a (not read) photon section after the last bin

    @property
    def t_min(self) -> float:
        return self.ae - RM

    @property
    def t_max(self) -> float:
        return self.e_upper - RM

    def grid(self) -> tuple[float, float]:
        """(eGridOffset, eGridScale) of a grid with meke points from t_min to t_max."""
        scale = (self.meke - 1) / math.log(self.t_max / self.t_min)
        offset = 1.0 - scale * math.log(self.t_min)
        return offset, scale

    def text(self) -> str:
        lines = [f" MEDIUM={self.name:<24s},STERNCID={self.name}"]
        ne = len(self.elements)
        lines.append(
            self.density_line
            if self.density_line is not None
            else f" RHO= {self.rho:.5E},NE= {ne:d},IUNRST=  0,EPSTFL=  0,IAPRIM=  1"
        )
        if self.element_lines is not None:
            lines += self.element_lines
        else:
            for sym, z, a, pz in self.elements:
                lines.append(f" ASYM={sym:<2s},Z={z:3.0f}.,A={a:10.3f},PZ= {pz:.5E},RHOZ= {pz * a:.5E}")
        lines.append(f" {self.rad_length:.6E} {self.ae:.6E} {self.ap:.6E} {self.e_upper:.6E} {self.g_upper:.6E}")
        lines.append(f" 100 200 300 {self.meke} 150 150 150")
        lines += [f" skipped line {i}" for i in range(6)]
        lines.append(" 1.0 2.0 3.0 4.0 5.0")
        offset, scale = self.grid()
        params = [0.0, self.delcm] + [0.0] * 8 + [self.bc, self.chicc, offset, scale]
        numbers = [repr(float(p)) for p in params]
        per_cm = [self.e_sigma, self.p_sigma, self.e_stop, self.p_stop]
        x0 = self.rad_length
        for i in range(self.meke):
            # bin i spans grid points i+1 .. i+2; a line in ln T through both
            g1, g2 = i + 1, min(i + 2, self.meke)
            l1, l2 = (g1 - offset) / scale, (g2 - offset) / scale
            for f in per_cm:
                v1, v2 = f(math.exp(l1)) * x0, f(math.exp(l2)) * x0
                slope = (v2 - v1) / (l2 - l1) if g2 != g1 else 0.0
                numbers += [repr(v2 - slope * l2), repr(slope)]
            for r in self.ratios:
                numbers += [repr(float(r)), "0.0"]
        if self.truncate_numbers is not None:
            numbers = numbers[: self.truncate_numbers]
        if self.text_in_numbers:
            numbers[len(numbers) // 2] = "abc"
        for k in range(0, len(numbers), 4):
            lines.append(" " + " ".join(numbers[k : k + 4]))
        if self.photon_tail:
            lines.append(" photon data follow (not read) 1 2 3")
        return "\n".join(lines) + "\n"


def write_pegs(path: Path, media: list[PegsMedium], preamble: str = " PEGS4 test file\n") -> Path:
    path.write_text(preamble + "".join(m.text() for m in media))
    return path


# ---------------------------------------------------------------------------
# Photon cross-section files
# ---------------------------------------------------------------------------
PAIR_D = 1.0219978922
TRIPLET_D = 2.0439957844


def photo_sigma(z: int, e: np.ndarray) -> np.ndarray:
    """A smooth photoelectric-like cross section, barn/atom."""
    return 1e-3 * z**4 * e ** (-3.0) + 1e-6


def rayleigh_sigma(z: int, e: np.ndarray) -> np.ndarray:
    return 1e-2 * z**2 * e ** (-2.0) + 1e-8


def reduced_pair(z: int, e: np.ndarray, d: float) -> np.ndarray:
    """Reduced pair cross section sigma / (1 - d/E)^3, barn/atom (smooth, finite at d)."""
    return 1e-3 * z * z * (1.0 + np.log(e / d))


def xsec_blocks(points: dict[int, tuple[np.ndarray, np.ndarray]]) -> str:
    """Text of a cross-section file from {Z: (lnE, lnSigma)} for Z = 1..50."""
    out = []
    for z in range(1, 51):
        x, y = points[z]
        out.append(f"{len(x)}\n")
        out += [f"{float(a)!r} {float(b)!r}\n" for a, b in zip(x, y, strict=True)]
    return "".join(out)


def write_xsec_folder(folder: Path, e_lo=1e-3, e_hi=1e5, n=80, pair_hi=1e4, photo_last: float | None = None) -> Path:
    """Writes the four photon files into folder; returns the folder path."""
    folder.mkdir(parents=True, exist_ok=True)
    e = np.geomspace(e_lo, e_hi, n)
    photo, ray, pair, trip = {}, {}, {}, {}
    for z in range(1, 51):
        ep = e.copy()
        if photo_last is not None:
            ep = np.geomspace(e_lo, math.exp(photo_last), n)
            x = np.log(ep)
            x[-1] = photo_last
        else:
            x = np.log(ep)
        photo[z] = (x, np.log(photo_sigma(z, ep)))
        ray[z] = (np.log(e), np.log(rayleigh_sigma(z, e)))
        for table, d in ((pair, PAIR_D), (trip, TRIPLET_D)):
            ee = np.geomspace(d * 1.05, pair_hi, 40)
            table[z] = (np.log(ee), np.log(reduced_pair(z, ee, d) * (1 - d / ee) ** 3))
    for name, table in (("photo", photo), ("rayleigh", ray), ("pair", pair), ("triplet", trip)):
        (folder / f"xcom_{name}.data").write_text(xsec_blocks(table))
    return folder


# ---------------------------------------------------------------------------
# Form factors
# ---------------------------------------------------------------------------
def write_form_factors(path: Path, x: np.ndarray, phi) -> Path:
    """100 grid values then phi(Z, x) for Z = 1..50."""
    vals = [repr(float(v)) for v in x]
    for z in range(1, 51):
        vals += [repr(float(v)) for v in phi(z, x)]
    path.write_text("\n".join(" ".join(vals[k : k + 5]) for k in range(0, len(vals), 5)) + "\n")
    return path


# ---------------------------------------------------------------------------
# Spin data
# ---------------------------------------------------------------------------
def write_spin(
    path: Path,
    e_min=1.0,
    e_max=300.0,
    b2_min=None,
    b2_max=0.998,
    nz=10,
    marker=b"1234",
    r_values=None,
    value16=65535,
    truncate: int | None = None,
) -> Path:
    """Binary spin file.  r_values(z, charge, e) -> (r0, r1, r2, r3); rejection values all value16, f_q = 1."""
    if b2_min is None:
        t = e_max / 510.99894609999996
        b2_min = t * (t + 2) / (t + 1) ** 2
    head = b"test spin data".ljust(32, b" ") + marker + struct.pack("=4f", e_min, e_max, b2_min, b2_max)
    head = head.ljust(1104, b"\0")
    body = bytearray()
    for z in range(1, nz + 1):
        for c in range(2):
            for e in range(32):
                r = r_values(z, c, e) if r_values else (1.0, 1.0, 1.0, 1.0)
                rec = struct.pack("=4f", *r) + struct.pack("=16f", *([1.0] * 16))
                rec += struct.pack("=512H", *([value16] * 512))
                body += rec
    data = head + bytes(body)
    if truncate is not None:
        data = data[:truncate]
    path.write_bytes(data)
    return path


# ---------------------------------------------------------------------------
# Multiple-scattering distribution
# ---------------------------------------------------------------------------
def msnew_rows(nrows=512, bad_index=False):
    rows = []
    for r in range(nrows):
        u = np.linspace(0.0, 1.0, 32)
        f = 1.0 + 0.5 * np.cos(np.pi * u) + 0.01 * (r % 8)
        w = np.full(31, 0.5)
        idx = np.arange(1, 32)
        if bad_index and r == 7:
            idx[3] = 32
        rows.append((u, f, w, idx))
    return rows


def write_msnew(path: Path, nrows=512, bad_index=False) -> Path:
    out = []
    for u, f, w, idx in msnew_rows(nrows, bad_index):
        out.append(" ".join(repr(float(v)) for v in u))
        out.append(" ".join(repr(float(v)) for v in f))
        out.append(" ".join(repr(float(v)) for v in w))
        out.append(" ".join(str(int(v)) for v in idx))
    path.write_text("\n".join(out) + "\n")
    return path
