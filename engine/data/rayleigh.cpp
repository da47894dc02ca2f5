// Rayleigh scattering tables: the medium's squared atomic form factor as a
// piecewise power law in the momentum transfer x = sin(theta/2)/lambda, its
// cumulative integral over x^2, equal-probability bins, and the largest
// cumulative probability reachable at each photon energy.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "data.h"
#include "file_util.h"

namespace {

constexpr double XMAX_PER_RM =
    41.215088;  // RM / hc, 1/Angstrom (hc = 0.0123984 MeV Angstrom): x at theta = pi is (E/RM) times it
constexpr double X0_FLOOR = 1e-6;            // a first grid point below this is replaced ...
constexpr double X0_REPLACEMENT = 1e-4;      // ... by this (1/Angstrom), so that ln x stays finite
constexpr double PMAX_MARGIN = 1.005;        // headroom of the normalised maximum probability
constexpr int NINTERVALS = RAY_NPOINTS - 1;  // 99 power-law intervals

// Integral of f^2 d(x^2) from A to X under the power law f = f_lo (x/x_lo)^b.
double powerLawIntegral(double A, double X, double b, double flo, double xlo) {
    return (std::pow(X, 2.0 * b) * X * X - A * A * std::pow(A, 2.0 * b)) * flo * flo /
           ((b + 1.0) * std::pow(xlo, 2.0 * b));
}

}  // namespace

void readFfData(double grid[RAY_NPOINTS], double formFactor[MXZ][RAY_NPOINTS]) {
    char path[MXITEMTEXT];
    if (!readItemPath("pgs4form file", path))
        tslFail("Tessul:readFfData", "Can not find 'pgs4form file' key on input file.");
    DataFile file(std::fopen(path, "r"));
    if (!file) tslFail("Tessul:readFfData", "Unable to open file: %s", path);
    std::printf("Path to pgs4form file : %s\n", path);
    bool ok = true;
    for (int j = 0; j < RAY_NPOINTS && ok; ++j) ok = std::fscanf(file.get(), "%lf", &grid[j]) == 1;
    for (int z = 0; z < MXZ && ok; ++z)
        for (int j = 0; j < RAY_NPOINTS && ok; ++j) ok = std::fscanf(file.get(), "%lf", &formFactor[z][j]) == 1;
    file.reset();
    if (!ok) tslFail("Tessul:readFfData", "Could not read atomic form factors file %s", path);
}

void initRayleighData() {
    static double grid[RAY_NPOINTS];
    static double formFactor[MXZ][RAY_NPOINTS];
    readFfData(grid, formFactor);

    const int nmed = gMedia.nmed;
    PhotonTables& t = gPhotonTables;
    for (auto* v : {&t.rayXGrid, &t.rayCumul, &t.rayExponent, &t.raySlope})
        v->assign(static_cast<size_t>(nmed) * RAY_NPOINTS, 0.0);
    t.rayBinStart.assign(static_cast<size_t>(nmed) * RAY_NPOINTS, 0);
    t.rayPmax.assign(static_cast<size_t>(nmed) * GTABLE_STRIDE, 0.0);

    std::vector<double> pmax(MXGE);
    for (int m = 0; m < nmed; ++m) {
        const Medium& med = gMedia.media[m];
        double* x = t.rayXGrid.data() + m * RAY_NPOINTS;
        double* F = t.rayCumul.data() + m * RAY_NPOINTS;
        int32_t* binStart = t.rayBinStart.data() + m * RAY_NPOINTS;
        double f[RAY_NPOINTS], b[RAY_NPOINTS] = {};

        // 1. Medium form factor: f^2 = sum of pz phi_Z^2 (independent-atom approximation).
        for (int e = 0; e < med.ne; ++e) {
            const int Z = static_cast<int>(med.elements[e].z);
            if (Z < 1 || Z > MXZ)
                tslFail("Tessul:initRayleighData",
                        "Medium %s holds an element of Z = %g; form factors exist for Z = 1 to %d only.", med.name,
                        med.elements[e].z, MXZ);
        }
        for (int j = 0; j < RAY_NPOINTS; ++j) {
            double sum = 0.0;
            for (int e = 0; e < med.ne; ++e) {
                const double phi = formFactor[static_cast<int>(med.elements[e].z) - 1][j];
                sum += med.elements[e].pz * phi * phi;
            }
            f[j] = std::sqrt(sum);
            x[j] = grid[j];
        }
        if (x[0] < X0_FLOOR) x[0] = X0_REPLACEMENT;

        // 2. Keep every f positive: a value whose lower 32 bits are all zero
        //    (0 among them) gets its lowest bit set.
        for (double& fj : f) {
            uint64_t bits;
            std::memcpy(&bits, &fj, sizeof bits);
            if ((bits & 0xFFFFFFFFull) == 0) {
                bits |= 1u;
                std::memcpy(&fj, &bits, sizeof bits);
            }
        }

        // 3. Power-law exponents and the cumulative integral.
        F[0] = 0.0;
        for (int j = 0; j < NINTERVALS; ++j) {
            b[j] = std::log(f[j + 1] / f[j]) / std::log(x[j + 1] / x[j]);
            F[j + 1] = F[j] + powerLawIntegral(x[j], x[j + 1], b[j], f[j], x[j]);
        }

        // 4. Cumulative value at the largest momentum transfer of each grid energy.
        const double offset = t.gGridOffset[m], scale = t.gGridScale[m];
        const double U = std::exp((1.0 - offset) / scale);
        const double V = std::exp((MXGE - offset) / scale);
        int kTop = 1;
        for (int g = 1; g <= MXGE; ++g) {
            const double E = U * std::exp((g - 1) * std::log(V / U) / (MXGE - 1));
            const double xmax = E * XMAX_PER_RM / RM;
            int k = 1;
            while (k <= NINTERVALS && !(x[k - 1] <= xmax && xmax < x[k])) ++k;
            double P;
            if (k <= NINTERVALS)
                P = F[k - 1] + powerLawIntegral(x[k - 1], xmax, b[k - 1], f[k - 1], x[k - 1]);
            else if (xmax < x[0])
                P = 0.0;  // below the grid: nothing reachable
            else
                P = F[NINTERVALS];  // beyond the last grid point: F held at its last value
            pmax[g - 1] = P;
            if (g == MXGE) kTop = std::min(k, NINTERVALS);
        }

        // 5. Normalise to the probability reachable at the top of the grid.
        const double w = pmax[MXGE - 1];
        for (double& P : pmax) P = std::min(1.0, PMAX_MARGIN * P / w);
        const double fScale = 1.0 / std::sqrt(w);
        for (double& fj : f) fj *= fScale;
        for (int j = 0; j < RAY_NPOINTS; ++j) F[j] *= 1.0 / w;
        double* slope = t.raySlope.data() + m * RAY_NPOINTS;
        for (int j = 0; j < NINTERVALS; ++j) slope[j] = (b[j] + 1.0) / ((x[j] * f[j]) * (x[j] * f[j]));

        // 6. Equal-probability bins: the interval where each cumulative j/99 is reached.
        binStart[0] = 1;
        binStart[NINTERVALS] = kTop;
        int interval = 1;
        double A = x[0];
        for (int target = 1; target < NINTERVALS; ++target) {
            double a = 1.0 / NINTERVALS;
            for (;;) {
                const int lo = interval - 1;
                const double piece = powerLawIntegral(A, x[interval], b[lo], f[lo], x[lo]);
                if (piece > a || interval == NINTERVALS) break;
                a -= piece;
                A = x[interval];
                ++interval;
            }
            const int lo = interval - 1;
            const double p = 2.0 * b[lo] + 2.0;
            A = std::pow((b[lo] + 1.0) * a * std::pow(x[lo], 2.0 * b[lo]) / (f[lo] * f[lo]) + std::pow(A, p), 1.0 / p);
            binStart[target] = interval;
        }

        // 7. Exponents of the inverse power law.
        double* expo = t.rayExponent.data() + m * RAY_NPOINTS;
        for (int j = 0; j < NINTERVALS; ++j) expo[j] = 0.5 / (b[j] + 1.0);

        // 8. The photon table of the maximum probability.
        binsFromPoints(pmax.data(), MXGE, offset, scale, t.rayPmax.data() + m * GTABLE_STRIDE);
    }
    std::fflush(stdout);
}
