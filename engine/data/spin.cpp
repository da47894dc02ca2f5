// Spin and exact-cross-section corrections of the screened Rutherford
// multiple-scattering model, read from the binary spin data file.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "data.h"
#include "file_util.h"

namespace {

constexpr size_t SPIN_RECORD = 1104;                        // bytes per record
constexpr size_t SPIN_ELEMENT = 2 * SPIN_NE * SPIN_RECORD;  // 70656 bytes: 32 e- and 32 e+ records
constexpr double RM_KEV = 510.99894609999996;               // electron rest energy, keV (as stored in double)
constexpr double SCREEN_C = 121.3236767633352;    // Moliere screening: chi_a^2 = r3 Z^(2/3) / C^2 / (tau (tau + 2))
constexpr double SCREEN_C2 = 14719.434543374242;  // C^2
constexpr double SCREEN_TO_BC = 0.26112447;       // conversion of the screening value to b_c / chi_cc units
constexpr double BETA2_TOP = 0.999;               // beta^2 at and above which the top energy is fixed
constexpr double E_TOP_KEV = 50585.1;             // keV, the spin grid energy used for beta^2 >= 0.999
constexpr double SPLINE_TOP_MEV = 100000.0;       // MeV, least position of the spline's last knot (value 1)
constexpr double MOLLER_RATIO_MIN = 1e-6;         // sigma/S below which the Moller correction is 1

// Natural cubic spline through (x[i], y[i]), i = 0 .. n-1, x ascending.
struct NaturalSpline {
    std::vector<double> x, y, d2;

    NaturalSpline(const double* xs, const double* ys, int n) : x(xs, xs + n), y(ys, ys + n), d2(n, 0.0) {
        std::vector<double> c(n, 0.0), r(n, 0.0);
        // Tridiagonal system for the second derivatives, zero at both ends (Thomas algorithm).
        for (int i = 1; i < n - 1; ++i) {
            const double h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
            const double diag = 2.0 * (h0 + h1) - h0 * c[i - 1];
            c[i] = h1 / diag;
            r[i] = (6.0 * ((y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0) - h0 * r[i - 1]) / diag;
        }
        for (int i = n - 2; i >= 1; --i) d2[i] = r[i] - c[i] * d2[i + 1];
    }

    // Value at X; outside the knots the first or last cubic piece is continued.
    double operator()(double X) const {
        const int n = static_cast<int>(x.size());
        int i = static_cast<int>(std::upper_bound(x.begin(), x.end(), X) - x.begin()) - 1;
        i = std::clamp(i, 0, n - 2);
        const double h = x[i + 1] - x[i];
        const double a = (x[i + 1] - X) / h, b = (X - x[i]) / h;
        return a * y[i] + b * y[i + 1] + ((a * a * a - a) * d2[i] + (b * b * b - b) * d2[i + 1]) * h * h / 6.0;
    }
};

// Bytes of the file shown on the terminal: printable ASCII, anything else as
// '?' (a file of other bytes must not put binary junk on standard output).
void printableAscii(char* text) {
    for (char* c = text; *c != '\0'; ++c)
        if (*c < 0x20 || *c > 0x7E) *c = '?';
}

float readFloat(const unsigned char* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint16_t readU16(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

double spinGridInterpolate(const double* a, double T) {
    const SpinData& s = gSpin;
    if (T <= s.spinEMin) return a[0];
    // The cell positions below are held inside the table (and NaN counts as
    // the first cell): grid constants of a damaged file must not send the
    // interpolation outside it.
    if (T <= s.spinEMax) {
        double b = (std::log(T) - s.spinLogEMin) * s.spinLogEScale;
        if (!(b > 0.0)) b = 0.0;
        if (b > SPIN_NE - 1) b = SPIN_NE - 1;
        const int i = std::min(static_cast<int>(b), SPIN_NE - 2);
        const double f = b - i;
        return (1.0 - f) * a[i] + f * a[i + 1];
    }
    const double tau = T / RM;
    const double beta2 = tau * (tau + 2.0) / ((tau + 1.0) * (tau + 1.0));
    double b = (beta2 - s.spinBeta2Min) * s.spinBeta2Scale;
    if (!(b > 0.0)) b = 0.0;
    if (!(b < SPIN_NE)) return a[SPIN_NE - 1];
    const int i = static_cast<int>(b) + SPIN_NE / 2;
    if (i >= SPIN_NE - 1) return a[SPIN_NE - 1];  // at or above the top of the grid: hold the last point
    const double f = b - static_cast<int>(b);
    return (1.0 - f) * a[i] + f * a[i + 1];
}

namespace {

// Record 0 of the spin data file: version text, byte-order marker, grid limits.
struct SpinHeader {
    char version[33];
    char marker[5];
    float eMin, eMax;    // keV
    float b2Min, b2Max;  // beta^2
};

// Per-medium sums over the elements' records (weights B = pz Z (Z + 1)), at
// the 2 x 32 (charge, energy) grid points.
struct SpinSums {
    double sEta[2 * SPIN_NE], s1[2 * SPIN_NE], s2[2 * SPIN_NE];
    double sumZ, sumZZ;
};

// The whole file in memory.
std::vector<unsigned char> readSpinFile(const char* path) {
    DataFile file(std::fopen(path, "rb"));
    if (!file) tslFail("Tessul:initSpinData", "Unable to open file: %s (%s)", path, std::strerror(errno));
    tslPrint("Path to spin data file : %s\n", path);
    std::vector<unsigned char> bytes;
    bool readAll = std::fseek(file.get(), 0, SEEK_END) == 0;
    const long size = readAll ? std::ftell(file.get()) : -1;
    readAll = readAll && size >= 0 && std::fseek(file.get(), 0, SEEK_SET) == 0;
    if (readAll) {
        bytes.resize(static_cast<size_t>(size));
        readAll = std::fread(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    }
    file.reset();
    if (!readAll) tslFail("Tessul:initSpinData", "Could not read the spin data file %s to its end.", path);
    return bytes;
}

// Reads and checks record 0; the version text and the marker are shown as
// printable ASCII.
SpinHeader readSpinHeader(const char* path, const std::vector<unsigned char>& bytes) {
    const size_t nbytes = bytes.size();
    const unsigned char* data = bytes.data();
    SpinHeader h{};
    if (nbytes < 32) tslFail("Tessul:initSpinData", "Could not read the version header of %s", path);
    std::memcpy(h.version, data, 32);
    h.version[32] = '\0';
    printableAscii(h.version);
    tslPrint("\t%s\n", h.version);
    if (nbytes < 36) tslFail("Tessul:initSpinData", "Could not read the endianess marker of %s", path);
    std::memcpy(h.marker, data + 32, 4);
    h.marker[4] = '\0';
    printableAscii(h.marker);
    tslPrint("\tspin file endianess : %s\n", h.marker);
    if (std::memcmp(h.marker, "4321", 4) == 0)
        tslFail("Tessul:initSpinData",
                "The spin data file %s has the wrong byte order for this machine (marker '%s', expected '1234'). "
                "Regenerate it on a machine of this endianness.",
                path, h.marker);
    if (std::memcmp(h.marker, "1234", 4) != 0)
        tslFail("Tessul:initSpinData",
                "The file %s is not a spin data file: bytes 33 to 36 hold '%s' where the byte-order marker '1234' "
                "belongs.",
                path, h.marker);
    if (nbytes < 52) tslFail("Tessul:initSpinData", "Could not read the grid limits of %s", path);
    h.eMin = readFloat(data + 36);
    h.eMax = readFloat(data + 40);
    h.b2Min = readFloat(data + 44);
    h.b2Max = readFloat(data + 48);
    if (nbytes < SPIN_RECORD) tslFail("Tessul:initSpinData", "Could not read the first record of %s", path);
    // The two sub-grids must be grids: energies ascending above 0, beta^2 ascending within [0, 1).
    if (!(h.eMin > 0) || !(h.eMax > h.eMin) || !std::isfinite(h.eMax) || !(h.b2Min >= 0) || !(h.b2Max > h.b2Min) ||
        !(h.b2Max < 1))
        tslFail("Tessul:initSpinData",
                "The spin data file %s gives grid limits that form no grid: energies %g to %g keV, beta^2 %g to %g.",
                path, h.eMin, h.eMax, h.b2Min, h.b2Max);
    std::fflush(stdout);
    return h;
}

// Spin energy grid (keV): 16 points uniform in ln E up to e_max, then 15
// points uniform in beta^2 above it; and the interpolation constants.
void storeSpinGrid(const SpinHeader& h) {
    SpinData& s = gSpin;
    const float eMin = h.eMin, eMax = h.eMax, b2Min = h.b2Min, b2Max = h.b2Max;
    const float ratio = eMax / eMin;
    const double D = std::log(static_cast<double>(ratio)) / 15.0;
    s.spinEnergy[0] = eMin;
    for (int j = 1; j < 16; ++j) s.spinEnergy[j] = std::exp(std::log(static_cast<double>(eMin)) + j * D);
    s.spinEnergy[16] = eMax;
    const float dBeta2 = (b2Max - b2Min) / 15.0f;
    for (int k = 1; k < 16; ++k) {
        const double beta2 = b2Min + k * static_cast<double>(dBeta2);
        s.spinEnergy[16 + k] = beta2 < BETA2_TOP ? (1.0 / std::sqrt(1.0 - beta2) - 1.0) * RM_KEV : E_TOP_KEV;
    }
    const float eMinMeV = eMin / 1000.0f, eMaxMeV = eMax / 1000.0f;
    s.spinEMin = eMinMeV;
    s.spinEMax = eMaxMeV;
    s.spinBeta2Min = b2Min;
    s.spinBeta2Scale = 1.0 / static_cast<double>(dBeta2);
    s.spinLogEMin = std::log(static_cast<double>(eMinMeV));
    s.spinLogEScale = 15.0 / std::log(static_cast<double>(eMaxMeV) / static_cast<double>(eMinMeV));
    s.spinQScale = 30.0;
}

// Adds the records of medium m's elements into the sums and its (unnormalised)
// rejection function.
void sumElementRecords(const char* path, const std::vector<unsigned char>& bytes, int m, SpinSums& sums,
                       double* rejection) {
    const SpinData& s = gSpin;
    const Medium& med = gMedia.media[m];
    for (int el = 0; el < med.ne; ++el) {
        const double Z = med.elements[el].z, w = med.elements[el].pz;
        const int iZ = static_cast<int>(Z + 0.5);
        if (iZ < 1 || (iZ - 1) * SPIN_ELEMENT + SPIN_RECORD + SPIN_ELEMENT > bytes.size())
            tslFail("Tessul:initSpinData", "The spin data file %s holds no records for element Z = %d of medium %s.",
                    path, iZ, med.name);
        const double B = w * Z * (Z + 1.0);
        sums.sumZ += w * Z;
        sums.sumZZ += B;
        const double K = std::pow(Z, 2.0 / 3.0);
        const unsigned char* records = bytes.data() + (iZ - 1) * SPIN_ELEMENT + SPIN_RECORD;
        for (int c = 0; c < 2; ++c) {
            for (int e = 0; e < SPIN_NE; ++e) {
                const unsigned char* rec = records + (c * SPIN_NE + e) * SPIN_RECORD;
                const double r0 = readFloat(rec), r1 = readFloat(rec + 4), r2 = readFloat(rec + 8),
                             r3 = readFloat(rec + 12);
                const double tau = s.spinEnergy[e] / RM_KEV;
                const int i = c * SPIN_NE + e;
                sums.sEta[i] += B * std::log(r3 * K);
                // First transport cross section of the screened Rutherford law at this screening.
                const double eta = 0.25 * r3 * K / SCREEN_C2 / (tau * (tau + 2.0));
                sums.s1[i] += B * r0 * r2 * (std::log(1.0 + 1.0 / eta) - 1.0 / (1.0 + eta));
                sums.s2[i] += B * r1;
                double* row = rejection + spinRejectionIndex(0, c, e, 0, 0);
                for (int q = 0; q < SPIN_NQ; ++q) {
                    const double fq = readFloat(rec + 16 + 4 * q);
                    for (int u = 0; u < SPIN_NU; ++u) {
                        const double value = readU16(rec + 80 + 2 * (q * SPIN_NU + u));
                        row[q * SPIN_NU + u] += B * (value / 65535.0) * fq;
                    }
                }
            }
        }
    }
}

// Rows of the rejection function normalised to a maximum of 1 (a row of
// zeros, an element set without data, stays zero).
void normaliseRejection(double* rejection) {
    for (int row = 0; row < 2 * SPIN_NE * SPIN_NQ; ++row) {
        double* r = rejection + row * SPIN_NU;
        double big = 0.0;
        for (int u = 0; u < SPIN_NU; ++u) big = std::max(big, r[u]);
        if (big > 0.0)
            for (int u = 0; u < SPIN_NU; ++u) r[u] /= big;
    }
}

// Screening, first- and second-moment corrections at the spin energies, put
// on medium m's energy grid: the screening by the grid interpolation, the
// moments by natural cubic splines in ln T through the spin energies (E_16
// left out), tied to 1 at high energy.
void storeScreenAndMoments(int m, const SpinSums& sums, std::vector<double>& v) {
    SpinData& s = gSpin;
    const ChargedTables& ct = gChargedTables;
    const Medium& med = gMedia.media[m];
    const double bc = ct.moliereBc[m], chi = ct.moliereChiCc[m];
    double screen[2][SPIN_NE], mom1[2][SPIN_NE], mom2[2][SPIN_NE];
    for (int e = 0; e < SPIN_NE; ++e) {
        for (int c = 0; c < 2; ++c) {
            const int i = c * SPIN_NE + e;
            const double tau = s.spinEnergy[e] * 0.001 / RM;
            const double x = std::exp(sums.sEta[i] / sums.sumZZ) / (SCREEN_C * SCREEN_C);
            screen[c][e] = x * SCREEN_TO_BC * bc / chi;
            const double eta = x * 0.25 / (tau * (tau + 2.0));
            const double L = std::log(1.0 + 1.0 / eta);
            mom1[c][e] = sums.s1[i] / sums.sumZZ / (L - 1.0 / (1.0 + eta));
            mom2[c][e] =
                sums.s2[i] / sums.sumZZ / (((2.0 * eta + 1.0) * L - 2.0) * 3.0 * (1.0 + eta) / ((1.0 + eta) * L - 1.0));
        }
    }

    const int meke = med.meke;
    const double off = ct.eGridOffset[m], scale = ct.eGridScale[m];
    auto gridT = [&](int g) { return std::exp((g - off) / scale); };
    double* bins[2] = {s.eScreenCorr.data() + m * ETABLE_STRIDE, s.pScreenCorr.data() + m * ETABLE_STRIDE};
    for (int c = 0; c < 2; ++c) {
        for (int g = 1; g <= meke; ++g) v[g - 1] = spinGridInterpolate(screen[c], gridT(g));
        binsFromPoints(v.data(), meke, off, scale, bins[c]);
    }

    double knots[SPIN_NE];
    for (int j = 0; j < 16; ++j) knots[j] = std::log(s.spinEnergy[j] / 1000.0);
    for (int k = 1; k < 16; ++k) knots[15 + k] = std::log(s.spinEnergy[16 + k] / 1000.0);
    knots[SPIN_NE - 1] = std::log(std::max(med.eUpperEnergy, SPLINE_TOP_MEV));
    const double* series[4] = {mom1[0], mom1[1], mom2[0], mom2[1]};
    double* moment[4] = {s.eMoment1Corr.data() + m * ETABLE_STRIDE, s.pMoment1Corr.data() + m * ETABLE_STRIDE,
                         s.eMoment2Corr.data() + m * ETABLE_STRIDE, s.pMoment2Corr.data() + m * ETABLE_STRIDE};
    for (int k = 0; k < 4; ++k) {
        double values[SPIN_NE];
        for (int j = 0; j < 16; ++j) values[j] = series[k][j];
        for (int j = 1; j < 16; ++j) values[15 + j] = series[k][16 + j];
        values[SPIN_NE - 1] = 1.0;
        const NaturalSpline spline(knots, values, SPIN_NE);
        for (int g = 1; g <= meke; ++g) v[g - 1] = spline((g - off) / scale);
        binsFromPoints(v.data(), meke, off, scale, moment[k]);
    }
}

// Correction of b_c for electron-electron scattering: the part of the atomic
// electrons' elastic scattering already counted as Moller events above the
// production threshold is removed.
void storeMollerCorrection(int m, const SpinSums& sums, std::vector<double>& v) {
    SpinData& s = gSpin;
    const ChargedTables& ct = gChargedTables;
    const Medium& med = gMedia.media[m];
    const double bc = ct.moliereBc[m], chi = ct.moliereChiCc[m];
    const int meke = med.meke;
    const double off = ct.eGridOffset[m], scale = ct.eGridScale[m];
    const double Y = med.aeKinetic / RM;
    v[0] = 1.0;
    for (int g = 2; g <= meke; ++g) {
        const double T = std::exp((g - off) / scale), lnT = (g - off) / scale, tau = T / RM;
        const int bin = g - 1;
        double value = 1.0;
        if (tau > 2.0 * Y &&
            eTableAt(ct.eDiscreteXsec, m, bin, lnT) / eTableAt(ct.eStopPower, m, bin, lnT) > MOLLER_RATIO_MIN) {
            const double eta = eTableAt(s.eScreenCorr, m, bin, lnT) * 0.25 * chi / (bc * tau * (tau + 2.0));
            const double L = std::log(1.0 + 1.0 / eta);
            const double G = (1.0 + 2.0 * eta) * L - 2.0;
            const double d = tau - Y;
            const double tp1 = tau + 1.0, tp2 = tau + 2.0;
            const double H = std::log(2.0 * (d + 2.0) / (tau + 4.0)) * ((tp2 / tp1) * (tp2 / tp1) + 1.0) +
                             std::log(tau / (2.0 * Y)) -
                             std::log((tau + 4.0) * d / (tau * (d + 2.0))) *
                                 (2.0 * (2.0 * tau + 1.0) / (tp1 * tp1) + tau + 2.0) * tp2 / 4.0 +
                             (1.0 / d - 1.0 / (tp1 * tp1)) * (tau - 2.0 * Y) * tp2 / 2.0;
            const double r = G > H ? H / G : 1.0;
            value = 1.0 - r * sums.sumZ / sums.sumZZ;
        }
        v[g - 1] = value;
    }
    binsFromPoints(v.data(), meke, off, scale, s.bcMollerCorr.data() + m * ETABLE_STRIDE);
}

}  // namespace

void initSpinData(int32_t nmed) {
    char path[MXPATH];
    dataFolderPath("Tessul:initSpinData", "spinms.data", path);
    const std::vector<unsigned char> bytes = readSpinFile(path);
    storeSpinGrid(readSpinHeader(path, bytes));

    SpinData& s = gSpin;
    s.spinRejection.assign(static_cast<size_t>(nmed) * SPIN_MEDIUM_STRIDE, 0.0);
    for (auto* v : {&s.eScreenCorr, &s.pScreenCorr, &s.eMoment1Corr, &s.pMoment1Corr, &s.eMoment2Corr, &s.pMoment2Corr,
                    &s.bcMollerCorr})
        v->assign(static_cast<size_t>(nmed) * ETABLE_STRIDE, 0.0);

    std::vector<double> v(MXEKE);
    for (int m = 0; m < nmed; ++m) {
        SpinSums sums{};
        double* rejection = s.spinRejection.data() + static_cast<size_t>(m) * SPIN_MEDIUM_STRIDE;
        sumElementRecords(path, bytes, m, sums, rejection);
        normaliseRejection(rejection);
        storeScreenAndMoments(m, sums, v);
        storeMollerCorrection(m, sums, v);
    }
    std::fflush(stdout);
}
