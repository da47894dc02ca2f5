// Tabulated Klein-Nishina sampling for the fast transport: per photon energy
// (rows evenly spaced in ln k, k = E / RM) the fraction eps = E'/E kept by the
// scattered photon at equally spaced quantiles of its distribution.  A draw
// is one random number, interpolated linearly between quantiles and between
// rows, instead of the rejection loop of the standard sampler (about two
// trials of three draws and a division at the energies of a 6 MV beam).
// Linear interpolation between quantiles makes the density uniform within
// each of the 128 quantile bins; the cross section varies little across one
// (under 5 % for a 50 MeV photon at the backscatter end, far less elsewhere),
// so the mean energy given to the electron is kept to about 1e-5.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "transport/transport.h"

constexpr int32_t COMPTON_QUANTILES = 128;        // quantile bins per row
constexpr double COMPTON_ROWS_PER_DECADE = 32.0;  // rows per decade of photon energy
constexpr double COMPTON_LOW_ENERGY = 1e-3;       // MeV, energy of the first row
constexpr double COMPTON_DECADES = 5.0;           // rows up to 100 MeV

// Run table of the fast mode, built with the fast mode's other run tables.
struct ComptonTable {
    int32_t rows = 0;         // 0 when not built (the standard sampler is used)
    double lnLowK = 0.0;      // ln k of row 0
    double rowsPerLnK = 0.0;  // rows per unit ln k
    std::vector<double> eps;  // row r, quantile j at r * (COMPTON_QUANTILES + 1) + j; j = 0 is 1/(1+2k), the last 1
    // Photons at or below this energy (MeV) are not split: none of their
    // Compton electrons can be above the lowest electron cut-off of the run's
    // media, so each copy would only deposit its electron where it was made,
    // and ten such deposits cost ten interactions for little less variance.
    double splitFloor = 0.0;
};
extern ComptonTable gComptonTable;

void initComptonTable();
void freeComptonTable();

// eps of a Compton scattering of a photon with ln(E / RM) = lnK from the
// table; false (and no draw) when the energy is outside it.
inline bool sampleComptonTable(ThreadState& ts, double lnK, double& eps) {
    const ComptonTable& t = gComptonTable;
    const double x = (lnK - t.lnLowK) * t.rowsPerLnK;
    if (!(x >= 0.0) || x >= t.rows - 1) return false;
    const int32_t r = static_cast<int32_t>(x);
    const double wr = x - r;
    const double q = rngUniform(ts.rng) * COMPTON_QUANTILES;
    const int32_t j = q < COMPTON_QUANTILES ? static_cast<int32_t>(q) : COMPTON_QUANTILES - 1;
    const double wq = q - j;
    const double* a = t.eps.data() + static_cast<size_t>(r) * (COMPTON_QUANTILES + 1) + j;
    const double* b = a + COMPTON_QUANTILES + 1;
    const double lo = a[0] + wr * (b[0] - a[0]);
    const double hi = a[1] + wr * (b[1] - a[1]);
    eps = lo + wq * (hi - lo);
    return true;
}

constexpr double LN_RM = -0.671387751207174;  // ln(RM / MeV)

// eps, t and s2 of a Compton event opened by comptonBegins (lnE = ln(c.E / MeV)),
// from the table where it covers the energy, else by the Klein-Nishina rejection.
inline void sampleComptonTabulated(ThreadState& ts, double lnE, ComptonKinematics& c) {
    double eps;
    if (!sampleComptonTable(ts, lnE - LN_RM, eps)) {
        sampleKleinNishina(ts, c);
        return;
    }
    const double k = c.E / RM;
    c.eps = std::min(std::max(eps, 1.0 / (1.0 + 2.0 * k)), 1.0);
    c.t = (1.0 - c.eps) / (c.eps * k);
    c.s2 = std::max(0.0, c.t * (2.0 - c.t));
}
// comptonScatter with eps from the table: false when a stack overflow stopped
// the history.
bool comptonScatterTabulated(ThreadState& ts, double lnE, bool keepPhoton = true);
