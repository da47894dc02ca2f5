"""Element data the generator needs without xraylib: symbols and standard atomic weights.

Atomic weights are the IUPAC standard values (conventional values for elements given as intervals),
g/mol, Z = 1..50.
"""

SYMBOLS = (
    "H", "He", "Li", "Be", "B", "C", "N", "O", "F", "Ne",
    "Na", "Mg", "Al", "Si", "P", "S", "Cl", "Ar", "K", "Ca",
    "Sc", "Ti", "V", "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn",
    "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y", "Zr",
    "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn",
)  # fmt: skip

ATOMIC_WEIGHTS = (
    1.008, 4.002602, 6.94, 9.0121831, 10.81, 12.011, 14.007, 15.999, 18.998403163, 20.1797,
    22.98976928, 24.305, 26.9815385, 28.085, 30.973761998, 32.06, 35.45, 39.948, 39.0983, 40.078,
    44.955908, 47.867, 50.9415, 51.9961, 54.938044, 55.845, 58.933194, 58.6934, 63.546, 65.38,
    69.723, 72.63, 74.921595, 78.971, 79.904, 83.798, 85.4678, 87.62, 88.90584, 91.224,
    92.90637, 95.95, 98.0, 101.07, 102.9055, 106.42, 107.8682, 112.414, 114.818, 118.71,
)  # fmt: skip

MAX_Z = 50


def atomic_number(symbol: str) -> int:
    """Atomic number of an element symbol (case-insensitive), Z = 1..50."""
    s = symbol.strip().capitalize()
    try:
        return SYMBOLS.index(s) + 1
    except ValueError:
        raise ValueError(f"element {symbol!r} is not one of Z = 1..{MAX_Z}") from None


def atomic_weight(z: int) -> float:
    """Standard atomic weight of element z, g/mol."""
    return ATOMIC_WEIGHTS[z - 1]
