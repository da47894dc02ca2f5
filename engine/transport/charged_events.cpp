// Discrete events of electrons and positrons, shared by the standard and the
// fast condensed-history loops: the distance to the next event in energy-loss
// space, the bound of sigma/S it is placed with, the fictitious-event test and
// the choice of the real event.
#include <algorithm>
#include <cmath>

#include "transport/tables.h"
#include "transport/transport.h"

bool sampleChargedEvent(ThreadState& ts, int m, int charge, int i, double lnT, double E) {
    const ChargedTables& ct = gChargedTables;
    const double xi = rngUniform(ts.rng);
    if (charge < 0) {
        const double b = eTableAt(ct.eBremsRatio, m, i, lnT);
        if (xi <= b) {
            bremsstrahlung(ts);
        } else if (E <= gMedia.media[m].mollerThreshold) {
            if (b > 0.0) bremsstrahlung(ts);
        } else {
            mollerScatter(ts);
            return true;
        }
    } else {
        if (xi < eTableAt(ct.pBremsRatio, m, i, lnT)) {
            bremsstrahlung(ts);
        } else if (xi < eTableAt(ct.pBremsBhabhaRatio, m, i, lnT)) {
            bhabhaScatter(ts);
            return true;
        } else {
            annihilationInFlight(ts);
        }
    }
    return false;
}

double eventBound(int m, int charge, int i, double lnT) {
    const ChargedTables& ct = gChargedTables;
    const bool monotone = ct.sigmaRatioMonotone[charge < 0 ? m : gMedia.nmed + m] != 0;
    return monotone ? sigmaOverS(m, charge, i, lnT) : (charge < 0 ? ct.eSigmaRatioMax[m] : ct.pSigmaRatioMax[m]);
}

double mfpToEvent(ThreadState& ts) {
    double r = rngUniform(ts.rng);
    if (r == 0.0) r = MIN_EVENT_DRAW;
    return std::max(-std::log(r), MIN_MFP_TO_EVENT);
}

bool chargedDiscreteEvent(ThreadState& ts, int m, int charge, int i, double lnT, double E, double sigma0) {
    const double ratio = sigmaOverS(m, charge, i, lnT) / sigma0;
    if (rngUniform(ts.rng) >= ratio) return false;
    if (sampleChargedEvent(ts, m, charge, i, lnT, E)) rouletteElectrons(ts, ts.stack.np_before + 1);
    return true;
}
