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
