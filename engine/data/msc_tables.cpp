// Multiple-scattering distribution tables and the per-medium quantities of
// the condensed-history step selection: discrete-to-continuous ratios, ranges
// and step limits.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "data.h"
#include "file_util.h"

namespace {

constexpr double MSC_Q_SCALE = 14.0;                    // q index per unit of q
constexpr double BC_EULER_FACTOR = 1.1669941375886457;  // exp(2 gamma_E - 1): b_c -> mean collision number per step
constexpr double SIGMA_RATIO_FLOOR = 1e-15;             // least sigma / S ratio maximum
constexpr double MAX_ENERGY_LOSS = 0.25;                // largest fractional energy loss of a step

}  // namespace

void readRutherfordMscat() {
    char path[MXPATH];
    dataFolderPath("Tessul:readRutherfordMscat", "msnew.data", path);
    DataFile file(std::fopen(path, "r"));
    if (!file) tslFail("Tessul:readRutherfordMscat", "Unable to open file: %s (%s)", path, std::strerror(errno));
    tslPrint("Path to multi-scattering data file : %s\n", path);
    MscData& d = gMsc;
    const size_t n = static_cast<size_t>(MSC_NROWS) * MSC_NSLOTS;
    d.mscU.assign(n, 0.0);
    d.mscFRatio.assign(n, 0.0);
    d.mscAliasWeight.assign(n, 0.0);
    d.mscAliasIndex.assign(n, 0);
    tslPrint("Reading multi-scattering data from file : %s\n", path);

    std::FILE* f = file.get();
    bool ok = true;
    for (int r = 0; r < MSC_NROWS && ok; ++r) {
        double* u = d.mscU.data() + r * MSC_NSLOTS;
        double* fr = d.mscFRatio.data() + r * MSC_NSLOTS;
        double* aw = d.mscAliasWeight.data() + r * MSC_NSLOTS;
        int32_t* ai = d.mscAliasIndex.data() + r * MSC_NSLOTS;
        for (int j = 0; j < MSC_NSLOTS && ok; ++j) ok = std::fscanf(f, "%lf ", &u[j]) == 1;
        for (int j = 0; j < MSC_NSLOTS && ok; ++j) ok = std::fscanf(f, "%lf ", &fr[j]) == 1;
        for (int j = 0; j < MSC_NSLOTS - 1 && ok; ++j) ok = std::fscanf(f, "%lf ", &aw[j]) == 1;
        for (int j = 0; j < MSC_NSLOTS - 1 && ok; ++j) {
            int index = 0;
            // Alias indices count from 1 and name one of the 31 cells.
            ok = std::fscanf(f, "%d ", &index) == 1 && index >= 1 && index <= MSC_NSLOTS - 1;
            ai[j] = index - 1;
        }
        if (!ok) break;
        // Relative change of the density across each cell.
        for (int j = 0; j < MSC_NSLOTS - 1; ++j) fr[j] = fr[j + 1] / fr[j] - 1.0;
        fr[MSC_NSLOTS - 1] = fr[MSC_NSLOTS - 2];
    }
    file.reset();
    if (!ok)
        tslFail("Tessul:readRutherfordMscat",
                "Could not read the multi-scattering data file %s: it ends early or holds a value that is not a "
                "number (or an alias index outside 1 to 31).",
                path);
    d.mscQScale = MSC_Q_SCALE;
    d.mscLambdaScale = 1.0 / ((std::log(MSC_LAMBDA_MAX) - std::log(1.0)) / (MSC_NLAMBDA - 1));
    std::fflush(stdout);
}

namespace {

// Ratios of discrete cross section to stopping power at the grid points: their
// largest value and whether they rise monotonically, per medium and charge.
void sigmaRatioBounds(ChargedTables& c, int nmed) {
    c.sigmaRatioMonotone.assign(2 * nmed, 1);
    c.eSigmaRatioMax.assign(nmed, SIGMA_RATIO_FLOOR);
    c.pSigmaRatioMax.assign(nmed, SIGMA_RATIO_FLOOR);
    for (int m = 0; m < nmed; ++m) {
        const int meke = gMedia.media[m].meke;
        double ePrev = -1.0, pPrev = -1.0;
        for (int g = 1; g <= meke; ++g) {
            const double lnT = (g - c.eGridOffset[m]) / c.eGridScale[m];
            const double eRatio = eTableAt(c.eDiscreteXsec, m, g - 1, lnT) / eTableAt(c.eStopPower, m, g - 1, lnT);
            const double pRatio = eTableAt(c.pDiscreteXsec, m, g - 1, lnT) / eTableAt(c.pStopPower, m, g - 1, lnT);
            if (eRatio < ePrev) c.sigmaRatioMonotone[m] = 0;
            if (pRatio < pPrev) c.sigmaRatioMonotone[nmed + m] = 0;
            c.eSigmaRatioMax[m] = std::max(c.eSigmaRatioMax[m], eRatio);
            c.pSigmaRatioMax[m] = std::max(c.pSigmaRatioMax[m], pRatio);
            ePrev = eRatio;
            pPrev = pRatio;
        }
    }
}

// CSDA ranges from the lowest grid energy, integrated bin by bin with the
// stopping power linear in ln T (midpoint rule with its second-order correction).
void csdaRanges(ChargedTables& c, int nmed) {
    c.eGridEnergy.assign(static_cast<size_t>(nmed) * RANGE_STRIDE, 0.0);
    c.rangeTable.assign(static_cast<size_t>(2 * nmed) * RANGE_STRIDE, 0.0);
    for (int m = 0; m < nmed; ++m) {
        const int meke = gMedia.media[m].meke;
        const double off = c.eGridOffset[m], scale = c.eGridScale[m];
        double* T = c.eGridEnergy.data() + m * RANGE_STRIDE;
        double* rangeE = c.rangeTable.data() + m * RANGE_STRIDE;
        double* rangeP = c.rangeTable.data() + (nmed + m) * RANGE_STRIDE;
        T[0] = std::exp((1.0 - off) / scale);
        for (int g = 2; g <= meke; ++g) {
            T[g - 1] = std::exp((g - off) / scale);
            const double dT = T[g - 1] - T[g - 2];
            const double tMid = 0.5 * (T[g - 1] + T[g - 2]);
            const double lnMid = std::log(tMid);
            const int k = static_cast<int>(scale * lnMid + off) - 1;
            const std::vector<double>* stop[2] = {&c.pStopPower, &c.eStopPower};
            double* range[2] = {rangeP, rangeE};
            for (int q = 0; q < 2; ++q) {
                const double S = eTableAt(*stop[q], m, k, lnMid);
                const double beta = eTableSlope(*stop[q], m, g - 2) / S;
                range[q][g - 1] =
                    range[q][g - 2] + (dT / S) * (1.0 + (dT / tMid) * (dT / tMid) * beta * (1.0 + 2.0 * beta) / 24.0);
            }
        }
    }
}

// Step limits: the path over which the kinetic energy falls by the fraction
// min(0.25, xi(T)), xi keeping the multiple-scattering step within the
// validity of the angular model.
void stepLimits(ChargedTables& c, int nmed) {
    for (int m = 0; m < nmed; ++m) {
        const int meke = gMedia.media[m].meke;
        const double off = c.eGridOffset[m], scale = c.eGridScale[m];
        const double bc = c.moliereBc[m], chi = c.moliereChiCc[m];
        const double* T = c.eGridEnergy.data() + m * RANGE_STRIDE;
        const double* rangeE = c.rangeTable.data() + m * RANGE_STRIDE;
        auto lossFraction = [&](double t, double S) {
            const double p2 = t * (t + TWO_RM);
            const double eta = chi / (4.0 * p2 * bc);
            const double xi = 0.5 * (p2 / (p2 + RM * RM)) * 2.0 * p2 * S / (t * chi) /
                              ((1.0 + eta) * std::log(1.0 + 1.0 / eta) - 1.0);
            return std::min(MAX_ENERGY_LOSS, xi);
        };
        std::vector<double> U(meke);
        const double S1 = eTableAt(c.eStopPower, m, 0, std::log(T[0]));
        U[0] = lossFraction(T[0], S1) * T[0] / S1;
        for (int g = 2; g <= meke; ++g) {
            const double lnT = std::log(T[g - 1]);
            const double Sg = eTableAt(c.eStopPower, m, g - 1, lnT);
            const double tLo = (1.0 - lossFraction(T[g - 1], Sg)) * T[g - 1];
            if (T[0] >= tLo) {
                U[g - 1] = rangeE[g - 1] + (T[0] - tLo) / S1;
            } else {
                const double lnLo = std::log(tLo);
                // T_lo lies between T_1 and T_g, so its bin is one of 0 .. g - 2;
                // held there (NaN included) so that tables of nonsense cannot
                // send the lookups below out of the grid.
                const double kPoint = lnLo * scale + off - 1.0;
                const int k = kPoint >= 0.0 ? static_cast<int>(std::min(kPoint, g - 2.0)) : 0;
                const double W = T[k + 1];
                const double x = (W - tLo) / W;
                const double lnStar = 0.5 * (std::log(W) + lnLo + 0.25 * x * x * (1.0 + x + 0.875 * x * x));
                const double sStar = eTableAt(c.eStopPower, m, k, lnStar);
                const double beta = eTableSlope(c.eStopPower, m, k) / sStar;
                const double ratio = (W - tLo) / (0.5 * (W + tLo));
                const double P = (W - tLo) / sStar * (1.0 + ratio * ratio * beta * (1.0 + 2.0 * beta) / 24.0);
                U[g - 1] = rangeE[g - 1] - rangeE[k + 1] + P;
            }
        }
        binsFromPoints(U.data(), meke, off, scale, c.maxStepLength.data() + m * ETABLE_STRIDE);
    }
}

}  // namespace

void initMscData() {
    readRutherfordMscat();

    const int nmed = gMedia.nmed;
    ChargedTables& c = gChargedTables;
    for (int m = 0; m < nmed; ++m) {
        c.moliereBc[m] *= BC_EULER_FACTOR;
        c.moliereChiCc[m] *= c.moliereChiCc[m];
    }

    initSpinData(nmed);
    sigmaRatioBounds(c, nmed);
    csdaRanges(c, nmed);
    stepLimits(c, nmed);
}
