"""Physical constants used by the data generator (CODATA 2018 unless noted)."""

RM = 0.5109989461  # electron rest energy, MeV (value used throughout the engine)
ALPHA = 7.2973525693e-3  # fine-structure constant
R_E = 2.8179403262e-13  # classical electron radius, cm
N_A = 6.02214076e23  # Avogadro constant, 1/mol
HBARC = 197.3269804e-13  # reduced Planck constant times c, MeV cm
BOHR = 0.529177210903e-8  # Bohr radius, cm
BARN = 1.0e-24  # cm^2
ALPHA_RE2_BARN = ALPHA * R_E * R_E / BARN  # alpha r_e^2 in barn
TWO_PI_RE2_MC2_NA = 2.0 * 3.141592653589793 * R_E * R_E * RM * N_A  # 2 pi r_e^2 m c^2 N_A, MeV cm^2/mol
ZETA3 = 1.2020569031595942  # Riemann zeta(3)
PAIR_THRESHOLD = 2.0 * RM  # nuclear-field pair production threshold, MeV
TRIPLET_THRESHOLD = 4.0 * RM  # electron-field (triplet) production threshold, MeV
