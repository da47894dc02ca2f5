// The steps of the fast charged-particle transport (fast_steps.h).
#include "transport/fast/fast_steps.h"

#include <algorithm>
#include <cmath>

#include "particle/deposit.h"
#include "transport/fast/fast_room.h"
#include "transport/tables.h"

// Turns energy loss into mass path and back for condensed electron and positron steps. chooseStep
// settles dE and s together, and both then go to fastStepDeflection, which samples one angle for
// the whole step. walkMassPath carries a particle along a straight stretch, cell by cell. The
// medium, region and room tables are only read here, so they must be filled first.
double rangeOf(int m, int charge, int i, double T, double lnT) {
    return rangeBetween(m, charge, i, T, binLowEnergy(m, i), lnT, binLowLog(m, i)) + rangeEntry((charge + 1) / 2, m, i);
}

namespace {
// Mass path over which the kinetic energy falls from T (ln T, bin i) to Tf.
double pathBetween(int m, int charge, int i, double T, double lnT, double Tf) {
    const double lnTf = std::log(Tf);
    const int lf = chargedBin(m, lnTf);
    if (lf == i) return rangeBetween(m, charge, i, T, Tf, lnT, lnTf);
    // Across bins the path is the difference of two full ranges, each taken with its own bin's
    // data.
    return rangeOf(m, charge, i, T, lnT) - rangeOf(m, charge, lf, Tf, lnTf);
}
}  // namespace

bool walkMassPath(ThreadState& ts, Particle* p, int m, double mass, double rate, double& done) {
    const RegionTables& reg = gRegions;
    double left = mass;
    done = 0.0;
    for (;;) {
        const double rho = reg.regionDensity[p->region];
        double ustep = left / rho;
        int32_t newRegion = p->region;
        int32_t outside = 0;
        distToBoundary(ts, outside, newRegion, ustep);
        if (ustep < 0.0) ustep = 0.0;
        p->x += ustep * p->u;
        p->y += ustep * p->v;
        p->z += ustep * p->w;
        if (newRegion == p->region) {
            scoreEnergy(ts, rate * left);
            done += left;
            return true;
        }
        // The min keeps rounding in ustep * rho from scoring more path than is left.
        const double used = std::min(ustep * rho, left);
        scoreEnergy(ts, rate * used);
        done += used;
        left -= used;
        p->region = newRegion;
        // Tested before `left`, so a path ending exactly on another medium's face still returns
        // false, with `done` equal to `mass`.
        if (reg.regionMedium[newRegion] != m) return false;
        if (left <= 0.0) return true;
    }
}

FastStep chooseStep(int m, int charge, int i, double T, double lnT, double Tcut, double N, double sigma0,
                    double fraction, double cap) {
    FastStep f{fraction * T, 0.0, false, false};
    // With T = 1, fraction 0.25, sigma0 = 2 and N = 0.3, 0.3 < 0.5 cuts dE from 0.25 to 0.15.
    if (sigma0 > 0.0 && N < f.dE * sigma0) {
        f.dE = N / sigma0;
        f.toEvent = true;
    }
    // The cut-off overrides an event due at or beyond it.
    if (f.dE >= T - Tcut) {
        f.dE = T - Tcut;
        f.toEvent = false;
        f.stops = true;
    }
    f.s = pathBetween(m, charge, i, T, lnT, T - f.dE);
    double sMax = eTableAt(gChargedTables.maxStepLength, m, i, lnT);
    if (cap < sMax && cap < f.s)  // the resolution's bound, but never below the least loss
        sMax = std::max(cap, pathBetween(m, charge, i, T, lnT, T * (1.0 - FAST_MIN_LOSS_FRACTION)));
    if (f.s > sMax) {  // the angular model's step, or the resolution's, is shorter
        f.s = sMax;
        // The shorter path no longer reaches the event or cut-off, so dE is recomputed and both
        // flags cleared; recordSteps then reduces N by dE * sigma0.
        f.dE = energyLoss(m, charge, 1.0, f.s, rangeOf(m, charge, i, T, lnT), T, lnT, i);
        f.toEvent = false;
        f.stops = false;
    }
    return f;
}

void fastStepDeflection(ThreadState& ts, int32_t m, int32_t charge, double T, double dE, double s, double& cosT,
                        double& sinT) {
    // Table index: 0 for charge -1, 1 for +1.
    const int q = (charge + 1) / 2;
    // The whole step's scattering, at its mean energy with the energy-loss corrections.
    const MscStepParams prm = mscStepParams(m, q, T, dE, s);
    const double xi = 2.0 * prm.chi * (prm.L * (1.0 + prm.chi) - 1.0) * prm.lambda;

    MscStepState st{};
    st.needIndex = true;
    st.needSpin = true;
    mscAngle(ts, m, q, prm.lambda, prm.chi, xi, prm.lnE, prm.beta2, st, cosT, sinT);
}

double fastStepCap(const Particle& p) {
    const double w = gFastRoom.cellWidth;
    return w > 0.0 ? FAST_STEP_CELLS * w * gRegions.regionDensity[p.region] : NO_STEP_LIMIT;
}
