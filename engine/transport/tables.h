// Table look-ups of the transport with the bin index kept inside the table.
//
// Energies outside a medium's grid (a photon below the lowest photon energy of
// a medium evaluated for the majorant, a charged particle just below the
// lowest or at the top grid energy) would give bins outside the tables; they
// take the nearest end bin, whose straight line is continued.  Charged-particle
// bins stop at meke - 2: the last bin repeats that line, and range look-ups
// read the grid point above the bin, which must exist.
#pragma once

#include <cmath>

#include "data/data.h"
#include "geometry/geometry.h"

constexpr int TRANSPORT_MAX_EBIN_OFFSET = 2;  // highest charged bin used: meke - 2

inline int photonBin(int m, double lnE) {
    int k = gBin(m, lnE);
    if (k < 0) k = 0;
    if (k > MXGE - 1) k = MXGE - 1;
    return k;
}

inline int chargedBin(int m, double lnT) {
    int i = eBin(m, lnT);
    const int top = gMedia.media[m].meke - TRANSPORT_MAX_EBIN_OFFSET;
    if (i > top) i = top;
    if (i < 0) i = 0;
    return i;
}

// Stopping power, discrete cross section and screening correction of the
// particle's charge (charge < 0 electron).
inline const std::vector<double>& stopPowerTable(int charge) {
    return charge < 0 ? gChargedTables.eStopPower : gChargedTables.pStopPower;
}
inline const std::vector<double>& discreteXsecTable(int charge) {
    return charge < 0 ? gChargedTables.eDiscreteXsec : gChargedTables.pDiscreteXsec;
}
inline const std::vector<double>& screenCorrTable(int charge) {
    return charge < 0 ? gSpin.eScreenCorr : gSpin.pScreenCorr;
}

// Sigma/S of the particle's kind at ln T: discrete cross section per unit
// energy lost, which sets the energy-loss distance to the next discrete event.
inline double sigmaOverS(int m, int charge, int i, double lnT) {
    return eTableAt(discreteXsecTable(charge), m, i, lnT) / eTableAt(stopPowerTable(charge), m, i, lnT);
}

// Lower grid energy of bin i (T_(i+1)) and its logarithm.
inline double binLowEnergy(int m, int i) {
    return gChargedTables.eGridEnergy[m * RANGE_STRIDE + i];
}
inline double binLowLog(int m, int i) {
    return (i + 1 - gChargedTables.eGridOffset[m]) / gChargedTables.eGridScale[m];
}

// Multiple-scattering parameters of a condensed step that starts at kinetic
// energy T, loses dE and covers the path `path` (cm at the medium's reference
// density): the mid-step energy with its energy-loss corrections, the
// screening parameter chi and the mean number of elastic collisions lambda of
// the screened Rutherford cross section, both with the spin corrections, and
// the energy bin (k, lnE) at which the corrections were read.
struct MscStepParams {
    double tau;     // mid-step kinetic energy in units of RM
    double eps;     // energy loss over the mid-step energy
    double beta2;   // at the corrected mid-step energy
    double chi;     // screening parameter (spin corrected)
    double lambda;  // mean number of elastic collisions (spin corrected)
    double L;       // ln(1 + 1/chi)
    double lnE;     // ln of the corrected energy, held at the grid's start
    int k;          // its bin
};

inline MscStepParams mscStepParams(int m, int q, double T, double dE, double path) {
    const ChargedTables& ct = gChargedTables;
    MscStepParams r;
    const double Tm = T - 0.5 * dE;
    const double tau = Tm / RM;
    const double eps = dE / Tm;
    const double Estar =
        Tm * (1.0 - eps * eps * (6.0 + 10.0 * tau + 5.0 * tau * tau) / (24.0 * tau * tau + 72.0 * tau + 48.0));
    const double p2 = Estar * (Estar + TWO_RM);
    const double beta2 = p2 / (p2 + RM_SQ);
    double chi = ct.moliereChiCc[m] / (4.0 * p2 * ct.moliereBc[m]);
    const double tr = eps / ((tau + 1.0) * (tau + 2.0));
    double lambda = path * ct.moliereBc[m] / beta2 *
                    (1.0 - 0.166666 * (4.0 + tau * (6.0 + tau * (7.0 + tau * (4.0 + tau)))) * tr * tr);

    double lnE = std::log(Estar);
    int k = static_cast<int>(ct.eGridScale[m] * lnE + ct.eGridOffset[m]) - 1;
    if (k < 0) {
        k = 0;
        lnE = (1.0 - ct.eGridOffset[m]) / ct.eGridScale[m];
    }
    const int kTop = gMedia.media[m].meke - TRANSPORT_MAX_EBIN_OFFSET;
    if (k > kTop) k = kTop;

    const SpinData& sp = gSpin;
    const double eta = eTableAt(q == 0 ? sp.eScreenCorr : sp.pScreenCorr, m, k, lnE);
    const double cb = eTableAt(sp.bcMollerCorr, m, k, lnE);
    chi *= eta;
    lambda = lambda / (eta * (1.0 + chi)) * cb;
    r.tau = tau;
    r.eps = eps;
    r.beta2 = beta2;
    r.chi = chi;
    r.lambda = lambda;
    r.L = std::log(1.0 + 1.0 / chi);
    r.lnE = lnE;
    r.k = k;
    return r;
}
