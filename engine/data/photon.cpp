// Photon cross-section tables: mean free path and branching ratios on a grid
// uniform in ln E, from elemental photoelectric, Rayleigh, pair and triplet
// data plus the Klein-Nishina cross section.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "data.h"
#include "file_util.h"

namespace {

constexpr double PAIR_THRESHOLD = TWO_RM;             // MeV, pair production in the nuclear field
constexpr double TRIPLET_THRESHOLD = 2.0 * TWO_RM;    // MeV, pair production in the electron field
constexpr double AMU_BARN = 1.6605655;                // atomic mass unit (g) / 1e-24 cm^2 per barn, x 1e24
constexpr double KN_LOWK_SCALE = 0.3399423602666667;  // (8 pi r_e^2 / 3) * RM, barn MeV: Thomson limit times RM
constexpr double KN_SCALE = 0.1274783851;             // 2 pi r_e^2 RM, barn MeV
constexpr int NPROC = 4;                              // photo, Rayleigh, pair, triplet

enum Process { PHOTO = 0, RAYLEIGH = 1, PAIR = 2, TRIPLET = 3 };

struct XsecSet {
    int32_t counts[MXZ];
    std::vector<double> x[MXZ], y[MXZ];
};

// Photoelectric or Rayleigh cross section of one element at E (ln E = L), barn.
double interpolateDirect(const std::vector<double>& x, const std::vector<double>& y, double E, double L) {
    const size_t n = x.size();
    if (L < x[0] || L >= x[n - 1]) {
        tslPrint(" Energy %f is outside the available data range of %f to %f.\n", E, std::exp(x[0]),
                 std::exp(x[n - 1]));
        return 0.0;
    }
    const size_t k = static_cast<size_t>(std::upper_bound(x.begin(), x.end(), L) - x.begin()) - 1;
    const double t = (L - x[k]) / (x[k + 1] - x[k]);
    return std::exp((1.0 - t) * y[k] + t * y[k + 1]);
}

// Pair or triplet data rewritten for interpolation: the reduced cross section
// sigma / (1 - d/E)^3 is smooth up from the threshold d and held beyond the table.
struct ThresholdData {
    std::vector<double> x, y;  // n + 1 points
    double d;
};

ThresholdData reduceThreshold(const std::vector<double>& x, const std::vector<double>& y, double d) {
    const size_t n = x.size();
    ThresholdData r;
    r.d = d;
    r.x.resize(n + 1);
    r.y.resize(n + 1);
    r.x[0] = std::log(d);
    for (size_t k = 1; k <= n; ++k) {
        r.x[k] = x[k - 1];
        r.y[k] = y[k - 1] - 3.0 * std::log(1.0 - d / std::exp(x[k - 1]));
    }
    r.y[0] = r.y[1];
    return r;
}

double interpolateThreshold(const ThresholdData& r, double E, double L) {
    const size_t n = r.x.size() - 1;
    double sigma;
    if (L < r.x[0]) return 0.0;
    if (L >= r.x[n]) {
        sigma = std::exp(r.y[n]);
    } else {
        const size_t k = static_cast<size_t>(std::upper_bound(r.x.begin(), r.x.end(), L) - r.x.begin()) - 1;
        const double t = (L - r.x[k]) / (r.x[k + 1] - r.x[k]);
        sigma = std::exp((1.0 - t) * r.y[k] + t * r.y[k + 1]);
    }
    if (E > r.d) {
        const double f = 1.0 - r.d / E;
        sigma *= f * f * f;
    }
    return sigma;
}

// Klein-Nishina total cross section per electron, barn, at photon energy E (MeV).
double kleinNishina(double E) {
    const double k = E / RM;
    if (k < 0.01) return (1.0 - k * (2.0 - k * (5.2 - 13.3 * k))) * KN_LOWK_SCALE / RM;
    const double r = 1.0 + 2.0 * k;
    const double k2 = k * k;
    return (KN_SCALE / E) *
           (std::log(r) * (1.0 - 2.0 * (1.0 + k) / k2) + 2.0 / k + (r / k2 + 0.5) - (0.5 / r + r / k2) / r);
}

// Atomic number used to pick an element's data: z rounded to the nearest integer.
int elementZ(double z) {
    return static_cast<int>(z + 0.5);
}

}  // namespace

void readXsecData(const char* path, int32_t counts[MXZ], std::vector<double> logEnergy[MXZ],
                  std::vector<double> logXsec[MXZ]) {
    DataFile file(std::fopen(path, "r"));
    if (!file) tslFail("Tessul:readXsecData", "Unable to open file: %s (%s)", path, std::strerror(errno));
    tslPrint("Path to cross-section file : %s\n", path);
    tslPrint("Reading cross-section data file: %s\n", path);
    for (int z = 0; z < MXZ; ++z) {
        unsigned n = 0;
        bool ok = std::fscanf(file.get(), "%u\n", &n) == 1;
        // A count beyond any sensible table is a malformed file, not an allocation.
        ok = ok && n <= 1000000u;
        if (ok) {
            counts[z] = static_cast<int32_t>(n);
            logEnergy[z].resize(n);
            logXsec[z].resize(n);
            for (unsigned k = 0; k < n && ok; ++k)
                ok = std::fscanf(file.get(), "%lf %lf", &logEnergy[z][k], &logXsec[z][k]) == 2;
            // The interpolation searches the energies: they must be numbers in
            // ascending order (equal at absorption edges), and so must the
            // cross sections be numbers.
            for (unsigned k = 0; k < n && ok; ++k) {
                const double x = logEnergy[z][k], y = logXsec[z][k];
                if (!std::isfinite(x) || !std::isfinite(y) || (k > 0 && x < logEnergy[z][k - 1])) {
                    file.reset();
                    tslFail("Tessul:readXsecData",
                            "The data file %s holds, at point %u of Z = %d, a value that is not a finite number or "
                            "an energy below the one before it.",
                            path, k + 1, z + 1);
                }
            }
        }
        if (!ok) {
            file.reset();
            tslFail("Tessul:readXsecData",
                    "Could not read the data file %s: the table of Z = %d ends early, announces more than a million "
                    "points, or holds a value that does not read as a number.",
                    path, z + 1);
        }
    }
}

namespace {

const char* const XSEC_FILE_NAMES[NPROC] = {"xcom_photo.data", "xcom_rayleigh.data", "xcom_pair.data",
                                            "xcom_triplet.data"};

// The photon energy grid of one medium: point g (1 .. MXGE) at ln E = (g - offset) / scale.
struct PhotonGrid {
    double offset, scale;
    std::vector<double> lnE, energy;
};

void readXsecFiles(std::vector<XsecSet>& data) {
    for (int p = 0; p < NPROC; ++p) {
        char path[MXPATH];
        dataFolderPath("Tessul:initPhotonData", XSEC_FILE_NAMES[p], path);
        readXsecData(path, data[p].counts, data[p].x, data[p].y);
    }
}

// A medium needs a photon energy range and, for every element, data in all four files.
void checkMediumPhotonData(const Medium& med, const std::vector<XsecSet>& data) {
    if (!(med.gUpperEnergy > med.ap) || !(med.ap > 0.0))
        tslFail("Tessul:initPhotonData",
                "Medium %s has no usable photon energy grid: upper energy %g MeV is not above ap = %g MeV.", med.name,
                med.gUpperEnergy, med.ap);
    for (int e = 0; e < med.ne; ++e) {
        const int Z = elementZ(med.elements[e].z);
        if (Z < 1 || Z > MXZ)
            tslFail("Tessul:initPhotonData",
                    "Medium %s holds an element of Z = %g; photon data exist for Z = 1 to %d only.", med.name,
                    med.elements[e].z, MXZ);
        for (int p = 0; p < NPROC; ++p) {
            const int needed = p <= RAYLEIGH ? 2 : 1;
            if (data[p].counts[Z - 1] < needed)
                tslFail("Tessul:initPhotonData", "The %s file holds %d points for Z = %d; at least %d are needed.",
                        XSEC_FILE_NAMES[p], data[p].counts[Z - 1], Z, needed);
            if (p >= PAIR && std::exp(data[p].x[Z - 1][0]) <= (p == PAIR ? PAIR_THRESHOLD : TRIPLET_THRESHOLD))
                tslFail("Tessul:initPhotonData",
                        "The %s file starts at or below its threshold for Z = %d (first energy %g MeV).",
                        XSEC_FILE_NAMES[p], Z, std::exp(data[p].x[Z - 1][0]));
        }
    }
}

// Grid uniform in ln E: point 1 at ap, point 2000 at gUpperEnergy.
void photonGrid(const Medium& med, PhotonGrid& grid) {
    grid.scale = (MXGE - 1) / std::log(med.gUpperEnergy / med.ap);
    grid.offset = 1.0 - grid.scale * std::log(med.ap);
    for (int g = 1; g <= MXGE; ++g) {
        grid.lnE[g - 1] = (g - grid.offset) / grid.scale;
        grid.energy[g - 1] = std::exp(grid.lnE[g - 1]);
    }
}

// S[p * MXGE + g]: the medium's cross section of process p at grid point g,
// barn per molecule, summed over the elements by ascending z.
void sumProcessXsecs(const Medium& med, const std::vector<XsecSet>& data, const PhotonGrid& grid,
                     std::vector<double>& S) {
    std::vector<int> order(med.ne);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return med.elements[a].z < med.elements[b].z; });

    std::fill(S.begin(), S.end(), 0.0);
    for (int p = 0; p < NPROC; ++p) {
        double* Sp = S.data() + p * MXGE;
        for (int e : order) {
            const int Z = elementZ(med.elements[e].z);
            const double w = med.elements[e].pz;
            const std::vector<double>& x = data[p].x[Z - 1];
            const std::vector<double>& y = data[p].y[Z - 1];
            if (p <= RAYLEIGH) {
                for (int g = 0; g < MXGE; ++g) Sp[g] += w * interpolateDirect(x, y, grid.energy[g], grid.lnE[g]);
            } else {
                const ThresholdData r = reduceThreshold(x, y, p == PAIR ? PAIR_THRESHOLD : TRIPLET_THRESHOLD);
                for (int g = 0; g < MXGE; ++g) Sp[g] += w * interpolateThreshold(r, grid.energy[g], grid.lnE[g]);
            }
        }
    }
}

// The mean free path and the three branching ratios of medium m at the grid
// points, checked and stored as tables.
void storePhotonTables(int m, const Medium& med, const std::vector<double>& S, const PhotonGrid& grid) {
    double molWeight = 0.0, electrons = 0.0;
    for (int e = 0; e < med.ne; ++e) {
        molWeight += med.elements[e].pz * med.elements[e].wa;
        electrons += med.elements[e].pz * med.elements[e].z;
    }
    const double molecules = med.rho / (molWeight * AMU_BARN);  // molecules per cm^3 x 1e-24

    std::vector<double> mfp(MXGE), pairR(MXGE), pairComptonR(MXGE), nonRayleighR(MXGE);
    for (int g = 0; g < MXGE; ++g) {
        const double photo = S[PHOTO * MXGE + g], rayleigh = S[RAYLEIGH * MXGE + g];
        const double pair = S[PAIR * MXGE + g] + S[TRIPLET * MXGE + g];
        const double compton = kleinNishina(grid.energy[g]) * electrons;
        const double total = photo + compton + pair;
        mfp[g] = 1.0 / (total * molecules);
        pairR[g] = pair / total;
        pairComptonR[g] = (pair + compton) / total;
        nonRayleighR[g] = total / (total + rayleigh);
    }
    // Cross sections that overflow or vanish leave no usable free path: the
    // transport would take steps of zero or infinite length.
    for (int g = 0; g < MXGE; ++g)
        if (!(mfp[g] > 0) || !std::isfinite(mfp[g]) || !std::isfinite(pairR[g]) || !std::isfinite(pairComptonR[g]) ||
            !std::isfinite(nonRayleighR[g]))
            tslFail("Tessul:initPhotonData",
                    "Medium %s gets no usable photon cross section at %g MeV from the cross-section files "
                    "(mean free path %g cm).",
                    med.name, grid.energy[g], mfp[g]);
    PhotonTables& t = gPhotonTables;
    const double offset = grid.offset, scale = grid.scale;
    t.gGridScale[m] = scale;
    t.gGridOffset[m] = offset;
    binsFromPoints(mfp.data(), MXGE, offset, scale, t.gMeanFreePath.data() + m * GTABLE_STRIDE);
    binsFromPoints(pairR.data(), MXGE, offset, scale, t.gPairRatio.data() + m * GTABLE_STRIDE);
    binsFromPoints(pairComptonR.data(), MXGE, offset, scale, t.gPairComptonRatio.data() + m * GTABLE_STRIDE);
    binsFromPoints(nonRayleighR.data(), MXGE, offset, scale, t.gNonRayleighRatio.data() + m * GTABLE_STRIDE);
}

}  // namespace

void initPhotonData() {
    std::vector<XsecSet> data(NPROC);
    readXsecFiles(data);

    const int nmed = gMedia.nmed;
    PhotonTables& t = gPhotonTables;
    t.gGridOffset.assign(nmed, 0.0);
    t.gGridScale.assign(nmed, 0.0);
    for (auto* v : {&t.gMeanFreePath, &t.gPairRatio, &t.gPairComptonRatio, &t.gNonRayleighRatio})
        v->assign(static_cast<size_t>(nmed) * GTABLE_STRIDE, 0.0);

    std::vector<double> S(NPROC * MXGE);
    PhotonGrid grid{0.0, 0.0, std::vector<double>(MXGE), std::vector<double>(MXGE)};
    for (int m = 0; m < nmed; ++m) {
        const Medium& med = gMedia.media[m];
        checkMediumPhotonData(med, data);
        photonGrid(med, grid);
        sumProcessXsecs(med, data, grid, S);
        storePhotonTables(m, med, S, grid);
    }
    std::fflush(stdout);
}
