// Tabulated Klein-Nishina sampling for the fast transport (see
// compton_table.h).
#include "transport/fast/compton_table.h"

#include <cmath>

#include "data/data.h"
#include "geometry/geometry.h"
#include "transport/compton.h"

ComptonTable gComptonTable;

namespace {
constexpr int32_t FINE_POINTS = 4096;  // integration points of one row's cumulative distribution

// Klein-Nishina cross section per unit ln(eps) (eps times the cross section
// per unit eps), up to a factor that does not depend on eps.
double kleinNishinaPerLnEps(double eps, double k) {
    const double t = (1.0 - eps) / (eps * k);
    const double sin2 = t * (2.0 - t);
    return eps * (1.0 / eps + eps - sin2);
}

// One row: eps at the quantiles j / COMPTON_QUANTILES of the distribution of
// eps for photon energy k (units of the electron rest energy), from the
// cumulative integral on a fine grid in ln(eps) inverted by interpolation.
void buildRow(double k, double* row) {
    const double lnLow = -std::log(1.0 + 2.0 * k);
    const double h = -lnLow / (FINE_POINTS - 1);
    std::vector<double> cumul(FINE_POINTS, 0.0);
    double prev = kleinNishinaPerLnEps(std::exp(lnLow), k);
    for (int32_t i = 1; i < FINE_POINTS; ++i) {
        const double next = kleinNishinaPerLnEps(std::exp(lnLow + i * h), k);
        cumul[i] = cumul[i - 1] + 0.5 * h * (prev + next);
        prev = next;
    }
    const double total = cumul[FINE_POINTS - 1];
    row[0] = std::exp(lnLow);
    int32_t i = 0;
    for (int32_t j = 1; j < COMPTON_QUANTILES; ++j) {
        const double target = total * j / COMPTON_QUANTILES;
        while (cumul[i + 1] < target) ++i;
        const double frac = (target - cumul[i]) / (cumul[i + 1] - cumul[i]);
        row[j] = std::exp(lnLow + (i + frac) * h);
    }
    row[COMPTON_QUANTILES] = 1.0;
}
}  // namespace

void initComptonTable() {
    ComptonTable& t = gComptonTable;
    const int32_t rows = static_cast<int32_t>(std::lround(COMPTON_DECADES * COMPTON_ROWS_PER_DECADE)) + 1;
    t.lnLowK = std::log(COMPTON_LOW_ENERGY / RM);
    t.rowsPerLnK = COMPTON_ROWS_PER_DECADE / LN10;
    t.rows = rows;
    t.eps.assign(static_cast<size_t>(rows) * (COMPTON_QUANTILES + 1), 0.0);
    for (int32_t r = 0; r < rows; ++r)
        buildRow(std::exp(t.lnLowK + r / t.rowsPerLnK),
                 t.eps.data() + static_cast<size_t>(r) * (COMPTON_QUANTILES + 1));
    // The largest Compton electron energy, E 2k / (1 + 2k), equals the lowest
    // cut-off's kinetic energy Tc at E = (Tc + sqrt(Tc^2 + 2 Tc RM)) / 2.
    double tc = -1.0;
    for (int32_t m = 0; m < gMedia.nmed; ++m) {
        const double tm = gRegions.ecut(m) - RM;
        if (tc < 0.0 || tm < tc) tc = tm;
    }
    t.splitFloor = tc > 0.0 ? 0.5 * (tc + std::sqrt(tc * tc + 2.0 * tc * RM)) : 0.0;
}

void freeComptonTable() {
    ComptonTable& t = gComptonTable;
    t.rows = 0;
    t.splitFloor = 0.0;
    std::vector<double>().swap(t.eps);
}

bool comptonScatterTabulated(ThreadState& ts, double lnE, bool keepPhoton) {
    ComptonKinematics c;
    if (!comptonBegins(ts, c)) return false;
    sampleComptonTabulated(ts, lnE, c);
    comptonProducts(ts, c, keepPhoton);
    return true;
}
