"""Medium descriptions: compositions, densities, mean excitation energies, density-effect parameters.

Default media: NIST/ICRU compositions (mass fractions) and densities. Mean excitation energies and
the Sternheimer density-effect parameters (C-bar, x0, x1, a, m, delta0) are those published by
Sternheimer, Berger and Seltzer (Atomic Data and Nuclear Data Tables 30 (1984) 261) and adopted in
ICRU Report 37. Media without published parameters get them from the general Sternheimer-Peierls
prescription (see `stopping.sternheimer_peierls`).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

from .elements import atomic_number, atomic_weight

MIN_I_VALUE = 10.0  # eV; hydrogen gas, the lowest of all, has 19.2 eV


@dataclass(frozen=True)
class Sternheimer:
    """Density-effect parameters: delta(X) with X = log10(beta gamma)."""

    cbar: float
    x0: float
    x1: float
    a: float
    m: float
    delta0: float = 0.0


@dataclass(frozen=True)
class MediumSpec:
    """A medium to generate data for.

    composition: element symbol -> mass fraction (or atoms per molecule when by_atoms is True).
    i_value: mean excitation energy in eV (None: Bragg additivity of elemental values).
    sternheimer: density-effect parameters (None: Sternheimer-Peierls from I, density, gas).
    """

    name: str
    density: float
    composition: tuple[tuple[str, float], ...]
    by_atoms: bool = False
    i_value: float | None = None
    sternheimer: Sternheimer | None = None
    gas: bool = False

    def __post_init__(self) -> None:
        # The lowest mean excitation energy of any material is that of hydrogen gas, 19.2 eV; a
        # value far below it is a slip (for example a fraction meant for another element) and
        # would give stopping powers that are wrong without any sign of it.
        if self.i_value is not None and not (math.isfinite(self.i_value) and self.i_value >= MIN_I_VALUE):
            raise ValueError(
                f"medium {self.name}: a mean excitation energy of {self.i_value:g} eV is not plausible "
                f"(at least {MIN_I_VALUE:g} eV)"
            )
        if not (math.isfinite(self.density) and self.density > 0):
            raise ValueError(f"medium {self.name}: the density {self.density:g} g/cm^3 has to be positive")

    def elements(self) -> list[tuple[int, float, float]]:
        """(Z, atoms per molecule, atomic weight), in the order given. Mass fractions are turned into
        atoms per unit molecular weight (so the molecular weight is 1)."""
        out = []
        total = sum(f for _, f in self.composition) if not self.by_atoms else 1.0
        for sym, f in self.composition:
            z = atomic_number(sym)
            wa = atomic_weight(z)
            pz = f if self.by_atoms else f / total / wa
            out.append((z, pz, wa))
        return out


def _spec(
    name: str, density: float, comp: str, i_value: float, st: Sternheimer | None, gas: bool = False
) -> MediumSpec:
    pairs = tuple((s.split(":")[0], float(s.split(":")[1])) for s in comp.split())
    return MediumSpec(name, density, pairs, False, i_value, st, gas)


# Compositions: mass fractions of the NIST material composition data (ICRU 44 / ICRP body tissues).
DEFAULT_MEDIUM_SPECS: tuple[MediumSpec, ...] = (
    _spec("WATER", 1.0, "H:0.111894 O:0.888106", 75.0, Sternheimer(3.5017, 0.2400, 2.8004, 0.09116, 3.4773)),
    _spec(
        "AIR",
        1.20479e-3,
        "C:0.000124 N:0.755268 O:0.231781 Ar:0.012827",
        85.7,
        Sternheimer(10.5961, 1.7418, 4.2759, 0.10914, 3.3994),
        gas=True,
    ),
    _spec(
        "LUNG",
        1.05,
        "H:0.101278 C:0.102310 N:0.028650 O:0.757072 Na:0.001840 Mg:0.000730 P:0.000800 S:0.002250 "
        "Cl:0.002660 K:0.001940 Ca:0.000090 Fe:0.000370 Zn:0.000010",
        75.3,
        Sternheimer(3.4708, 0.2261, 2.8001, 0.08588, 3.5353),
    ),
    _spec(
        "ADIPOSE",
        0.92,
        "H:0.119477 C:0.637240 N:0.007970 O:0.232333 Na:0.000500 Mg:0.000020 P:0.000160 S:0.000730 "
        "Cl:0.001190 K:0.000320 Ca:0.000020 Fe:0.000020 Zn:0.000020",
        63.2,
        Sternheimer(3.2367, 0.1827, 2.6530, 0.10278, 3.4817),
    ),
    _spec(
        "MUSCLE",
        1.04,
        "H:0.100637 C:0.107830 N:0.027680 O:0.754773 Na:0.000750 Mg:0.000190 P:0.001800 S:0.002410 "
        "Cl:0.000790 K:0.003020 Ca:0.000030 Fe:0.000040 Zn:0.000050",
        75.3,
        Sternheimer(3.4809, 0.2282, 2.7999, 0.08636, 3.5330),
    ),
    _spec(
        "SOFT_TISSUE",
        1.0,
        "H:0.104472 C:0.232190 N:0.024880 O:0.630238 Na:0.001130 Mg:0.000130 P:0.001330 S:0.001990 "
        "Cl:0.001340 K:0.001990 Ca:0.000230 Fe:0.000050 Zn:0.000030",
        72.3,
        Sternheimer(3.4354, 0.2211, 2.7799, 0.08926, 3.5110),
    ),
    _spec(
        "CORTICAL_BONE",
        1.85,
        "H:0.047234 C:0.144330 N:0.041990 O:0.446096 Mg:0.002200 P:0.104970 S:0.003150 Ca:0.209930 Zn:0.000100",
        106.4,
        Sternheimer(3.6488, 0.1161, 3.0919, 0.06198, 3.5919),
    ),
    _spec(
        "PMMA",
        1.19,
        "H:0.080541 C:0.599846 O:0.319613",
        74.0,
        Sternheimer(3.3297, 0.1824, 2.6681, 0.11433, 3.3836),
    ),
    _spec("ALUMINUM", 2.699, "Al:1.0", 166.0, Sternheimer(4.2395, 0.1708, 3.0127, 0.08024, 3.6345, 0.12)),
    _spec("TITANIUM", 4.54, "Ti:1.0", 233.0, Sternheimer(4.4450, 0.0957, 3.0386, 0.15643, 3.0302, 0.12)),
)

DEFAULT_MEDIUM_NAMES: tuple[str, ...] = tuple(m.name for m in DEFAULT_MEDIUM_SPECS)


def default_medium(name: str) -> MediumSpec:
    for m in DEFAULT_MEDIUM_SPECS:
        if m.name == name:
            return m
    raise KeyError(name)


# Mean excitation energies of the elements (eV, ICRU 37), for Bragg additivity in custom media.
ELEMENT_I_VALUES = (
    19.2, 41.8, 40.0, 63.7, 76.0, 78.0, 82.0, 95.0, 115.0, 137.0,
    149.0, 156.0, 166.0, 173.0, 173.0, 180.0, 174.0, 188.0, 190.0, 191.0,
    216.0, 233.0, 245.0, 257.0, 272.0, 286.0, 297.0, 311.0, 322.0, 330.0,
    334.0, 350.0, 347.0, 348.0, 343.0, 352.0, 363.0, 366.0, 379.0, 393.0,
    417.0, 424.0, 428.0, 441.0, 449.0, 470.0, 470.0, 469.0, 488.0, 488.0,
)  # fmt: skip
