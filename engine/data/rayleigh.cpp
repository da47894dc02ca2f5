// Rayleigh scattering tables: the medium's squared atomic form factor as a
// piecewise power law in the momentum transfer x = sin(theta/2)/lambda, its
// cumulative integral over x^2, equal-probability bins, and the largest
// cumulative probability reachable at each photon energy.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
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
    if (!file) tslFail("Tessul:readFfData", "Unable to open file: %s (%s)", path, std::strerror(errno));
    tslPrint("Path to pgs4form file : %s\n", path);
    bool ok = true;
    for (int j = 0; j < RAY_NPOINTS && ok; ++j) ok = std::fscanf(file.get(), "%lf", &grid[j]) == 1;
    for (int z = 0; z < MXZ && ok; ++z)
        for (int j = 0; j < RAY_NPOINTS && ok; ++j) ok = std::fscanf(file.get(), "%lf", &formFactor[z][j]) == 1;
    file.reset();
    if (!ok)
        tslFail("Tessul:readFfData",
                "Could not read atomic form factors file %s: it ends before its %d grid points and %d x %d values, or "
                "holds a value that is not a number.",
                path, RAY_NPOINTS, MXZ, RAY_NPOINTS);
}

namespace {

// The form factor file's contents (too large for the stack).
struct FormFactorFile {
    double grid[RAY_NPOINTS];
    double formFactor[MXZ][RAY_NPOINTS];
};

// One medium's power-law description of f(x) on the file's grid.
struct MediumFormFactor {
    double x[RAY_NPOINTS];  // grid, 1/Angstrom
    double f[RAY_NPOINTS];  // form factor
    double b[RAY_NPOINTS];  // exponent on interval j (NINTERVALS used)
    double F[RAY_NPOINTS];  // cumulative integral of f^2 d(x^2)
};

void checkRayleighElements(const Medium& med) {
    for (int e = 0; e < med.ne; ++e) {
        const int Z = static_cast<int>(med.elements[e].z);
        if (Z < 1 || Z > MXZ)
            tslFail("Tessul:initRayleighData",
                    "Medium %s holds an element of Z = %g; form factors exist for Z = 1 to %d only.", med.name,
                    med.elements[e].z, MXZ);
    }
}

// Steps 1 to 3: the medium's form factor (f^2 = sum of pz phi_Z^2, the
// independent-atom approximation), kept positive, its power-law exponents and
// the cumulative integral.
void mediumFormFactor(const Medium& med, const FormFactorFile& file, MediumFormFactor& mf) {
    double* x = mf.x;
    double* f = mf.f;
    for (int j = 0; j < RAY_NPOINTS; ++j) {
        double sum = 0.0;
        for (int e = 0; e < med.ne; ++e) {
            const double phi = file.formFactor[static_cast<int>(med.elements[e].z) - 1][j];
            sum += med.elements[e].pz * phi * phi;
        }
        f[j] = std::sqrt(sum);
        x[j] = file.grid[j];
    }
    if (x[0] < X0_FLOOR) x[0] = X0_REPLACEMENT;

    // A value whose lower 32 bits are all zero (0 among them) gets its lowest bit set.
    for (double& fj : mf.f) {
        uint64_t bits;
        std::memcpy(&bits, &fj, sizeof bits);
        if ((bits & 0xFFFFFFFFull) == 0) {
            bits |= 1u;
            std::memcpy(&fj, &bits, sizeof bits);
        }
    }

    mf.F[0] = 0.0;
    for (int j = 0; j < NINTERVALS; ++j) {
        mf.b[j] = std::log(f[j + 1] / f[j]) / std::log(x[j + 1] / x[j]);
        mf.F[j + 1] = mf.F[j] + powerLawIntegral(x[j], x[j + 1], mf.b[j], f[j], x[j]);
    }
}

// Step 4: the cumulative value at the largest momentum transfer of each photon
// grid energy of medium m; returns the interval of the top energy.
int reachableProbability(int m, const MediumFormFactor& mf, std::vector<double>& pmax) {
    const PhotonTables& t = gPhotonTables;
    const double *x = mf.x, *f = mf.f, *b = mf.b, *F = mf.F;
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
    return kTop;
}

// Step 6: equal-probability bins, the interval where each cumulative j/99 is reached.
void equalProbabilityBins(const MediumFormFactor& mf, int kTop, int32_t* binStart) {
    const double *x = mf.x, *f = mf.f, *b = mf.b;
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
}

// Steps 5 to 8 for medium m: normalised to the probability reachable at the
// top of the grid, then stored with the bins, the exponents of the inverse
// power law and the photon table of the maximum probability.
void storeRayleighTables(int m, MediumFormFactor& mf, std::vector<double>& pmax, int kTop) {
    PhotonTables& t = gPhotonTables;
    const double w = pmax[MXGE - 1];
    for (double& P : pmax) P = std::min(1.0, PMAX_MARGIN * P / w);
    const double fScale = 1.0 / std::sqrt(w);
    for (double& fj : mf.f) fj *= fScale;
    for (int j = 0; j < RAY_NPOINTS; ++j) mf.F[j] *= 1.0 / w;
    std::memcpy(t.rayXGrid.data() + m * RAY_NPOINTS, mf.x, sizeof mf.x);
    std::memcpy(t.rayCumul.data() + m * RAY_NPOINTS, mf.F, sizeof mf.F);
    double* slope = t.raySlope.data() + m * RAY_NPOINTS;
    for (int j = 0; j < NINTERVALS; ++j) slope[j] = (mf.b[j] + 1.0) / ((mf.x[j] * mf.f[j]) * (mf.x[j] * mf.f[j]));

    equalProbabilityBins(mf, kTop, t.rayBinStart.data() + m * RAY_NPOINTS);

    double* expo = t.rayExponent.data() + m * RAY_NPOINTS;
    for (int j = 0; j < NINTERVALS; ++j) expo[j] = 0.5 / (mf.b[j] + 1.0);
    binsFromPoints(pmax.data(), MXGE, t.gGridOffset[m], t.gGridScale[m], t.rayPmax.data() + m * GTABLE_STRIDE);
}

}  // namespace

void initRayleighData() {
    const auto file = std::make_unique<FormFactorFile>();
    readFfData(file->grid, file->formFactor);

    const int nmed = gMedia.nmed;
    PhotonTables& t = gPhotonTables;
    for (auto* v : {&t.rayXGrid, &t.rayCumul, &t.rayExponent, &t.raySlope})
        v->assign(static_cast<size_t>(nmed) * RAY_NPOINTS, 0.0);
    t.rayBinStart.assign(static_cast<size_t>(nmed) * RAY_NPOINTS, 0);
    t.rayPmax.assign(static_cast<size_t>(nmed) * GTABLE_STRIDE, 0.0);

    std::vector<double> pmax(MXGE);
    auto mf = std::make_unique<MediumFormFactor>();
    for (int m = 0; m < nmed; ++m) {
        const Medium& med = gMedia.media[m];
        checkRayleighElements(med);
        *mf = MediumFormFactor{};
        mediumFormFactor(med, *file, *mf);
        const int kTop = reachableProbability(m, *mf, pmax);
        storeRayleighTables(m, *mf, pmax, kTop);
    }
    std::fflush(stdout);
}
