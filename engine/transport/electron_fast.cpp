// Fast condensed-history transport of electrons and positrons in voxel and
// cylinder phantoms.
//
// Within one medium every cross section is proportional to the density, so a
// step is measured in mass path (cm at the medium's reference density) and
// walked through the cells, each cell taking density x length of it: faces
// between cells of the same medium do not end a step.  Each step loses a
// chosen energy (at most a fixed fraction of the kinetic energy, larger where
// the step cannot come near another medium or the phantom's surface, or the
// loss to the next discrete event, which is placed in energy-loss space as in
// the standard transport) and its mass path follows from the range table.  The
// deflection is a random hinge: a straight flight over a uniformly drawn
// fraction of the step, one deflection from the multiple-scattering
// distribution of the whole step, then the rest of the step in the new
// direction; this gives the right first moments of the position and direction
// for any step length.  The energy lost is deposited along the step in
// proportion to the mass path in each cell.  A face into another medium (or
// vacuum) ends the step there; the next step starts in the new medium.
#include "transport/electron_fast.h"

#include <algorithm>
#include <cmath>

#include "particle/deposit.h"
#include "transport/tables.h"

namespace {
constexpr double MIN_EVENT_DRAW = 1e-30;   // a zero draw taken into the logarithm is replaced by this
constexpr double MIN_MFP_TO_EVENT = 1e-5;  // fewest mean free paths to the next discrete event

// Range of kinetic energy T (ln T, bin i) down to the lowest grid energy, cm
// at the reference density.
inline double rangeOf(int m, int charge, int i, double T, double lnT) {
    return rangeBetween(m, charge, i, T, binLowEnergy(m, i), lnT, binLowLog(m, i)) + rangeEntry((charge + 1) / 2, m, i);
}

// Mass path over which the kinetic energy falls from T (ln T, bin i) to Tf.
double pathBetween(int m, int charge, int i, double T, double lnT, double Tf) {
    const double lnTf = std::log(Tf);
    const int lf = chargedBin(m, lnTf);
    if (lf == i) return rangeBetween(m, charge, i, T, Tf, lnT, lnTf);
    return rangeOf(m, charge, i, T, lnT) - rangeOf(m, charge, lf, Tf, lnTf);
}

// Moves the top particle straight on over mass path `mass` in medium m,
// scoring `rate` MeV per unit mass path in every cell it crosses.  `done`
// receives the mass path travelled.  Returns true when the whole of it was
// travelled; false when the particle reached a cell of another medium (or left
// the phantom): it then stands on that face and belongs to the new cell.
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
        const double used = std::min(ustep * rho, left);
        scoreEnergy(ts, rate * used);
        done += used;
        left -= used;
        p->region = newRegion;
        if (reg.regionMedium[newRegion] != m) return false;
        if (left <= 0.0) return true;
    }
}

// Discrete event of the top particle at ln T (bin i) in medium m, after the
// fictitious-event test against the bound sigma0.  Returns false when the
// event was fictitious (transport goes on with a new distance).
bool discreteEvent(ThreadState& ts, int m, int charge, int i, double lnT, double E, double sigma0) {
    const ChargedTables& ct = gChargedTables;
    ParticleStack& st = ts.stack;
    const double ratio = sigmaOverS(m, charge, i, lnT) / sigma0;
    if (rngUniform(ts.rng) >= ratio) return false;
    const double xi = rngUniform(ts.rng);
    if (charge < 0) {
        const double b = eTableAt(ct.eBremsRatio, m, i, lnT);
        if (xi <= b) {
            bremsstrahlung(ts);
        } else if (E <= gMedia.media[m].mollerThreshold) {
            if (b > 0.0) bremsstrahlung(ts);
        } else {
            mollerScatter(ts);
            rouletteElectrons(ts, st.np_before + 1);
        }
    } else {
        if (xi < eTableAt(ct.pBremsRatio, m, i, lnT)) {
            bremsstrahlung(ts);
        } else if (xi < eTableAt(ct.pBremsBhabhaRatio, m, i, lnT)) {
            bhabhaScatter(ts);
            rouletteElectrons(ts, st.np_before + 1);
        } else {
            annihilationInFlight(ts);
        }
    }
    return true;
}

// Flight through vacuum (or out of the phantom) to the next cell.  Returns
// false when the particle left the phantom (its energy is scored outside, in
// region 0, and it is taken off the stack).
bool crossVacuum(ThreadState& ts, Particle* p, double E) {
    double ustep = NO_STEP_LIMIT;
    int32_t left = 0, newRegion = p->region;
    distToBoundary(ts, left, newRegion, ustep);
    if (left > 0) {
        if (gChargedEscapeHook) gChargedEscapeHook(*p);
        scoreEnergy(ts, p->charge > 0 ? E + RM : E - RM);
        --ts.stack.np;
        return false;
    }
    if (ustep < 0.0) ustep = 0.0;
    p->x += ustep * p->u;
    p->y += ustep * p->v;
    p->z += ustep * p->w;
    p->region = newRegion;
    return true;
}

// Local deposit of a slow particle whose range (from kinetic energy T, ln T,
// bin i) cannot take it out of its cell.
// toFace is the distance to the nearest face of the cell.
bool staysInCell(ThreadState& ts, int m, int charge, int i, double T, double lnT, double E, double toFace) {
    if (!(T < FAST_LOCAL_DEPOSIT_ENERGY || gVrt.esave > E)) return false;
    const double rho = gRegions.regionDensity[ts.stack.p[ts.stack.np].region];
    return toFace * rho > rangeOf(m, charge, i, T, lnT);
}

// Room beyond the faces of `region` before another medium (0 without the table).
inline double roomOf(int32_t region) {
    const std::vector<uint8_t>& cells = gFastRoom.cells;
    return static_cast<size_t>(region) < cells.size() ? (cells[region] - 1) * gFastRoom.cellWidth : 0.0;
}

// Whether a long step of mass path s in medium m (the particle toFace from the
// nearest face of its cell) stays clear of any other medium and of the
// phantom's surface by at least its own length: near a change of medium only
// short steps are taken, so that the electrons that come back out through it
// do so as in the standard transport.
inline bool roomForLongStep(const Particle* p, int m, double s, double toFace) {
    const double reach = FAST_ROOM_MARGIN * s * gFastRoom.invMinDensity[m];
    return reach <= toFace + roomOf(p->region) && reach <= distToSurface(*p);
}

// A step: the energy lost and its mass path, and whether it ends at the next
// discrete event or at the cut-off.
struct FastStep {
    double dE, s;
    bool toEvent, stops;
};

// The step from kinetic energy T (ln T, bin i) in medium m losing at most
// `fraction` of T: shortened to the next discrete event (N mean free paths in
// energy-loss space at the bound sigma0), to the cut-off Tcut, and to the
// angular model's step-size table.
FastStep chooseStep(int m, int charge, int i, double T, double lnT, double Tcut, double N, double sigma0,
                    double fraction) {
    FastStep f{fraction * T, 0.0, false, false};
    if (sigma0 > 0.0 && N < f.dE * sigma0) {
        f.dE = N / sigma0;
        f.toEvent = true;
    }
    if (f.dE >= T - Tcut) {
        f.dE = T - Tcut;
        f.toEvent = false;
        f.stops = true;
    }
    f.s = pathBetween(m, charge, i, T, lnT, T - f.dE);
    const double sMax = eTableAt(gChargedTables.maxStepLength, m, i, lnT);
    if (f.s > sMax) {  // the step of the angular model's validity is shorter
        f.s = sMax;
        f.dE = energyLoss(m, charge, 1.0, f.s, rangeOf(m, charge, i, T, lnT), T, lnT, i);
        f.toEvent = false;
        f.stops = false;
    }
    return f;
}
}  // namespace

void fastStepDeflection(ThreadState& ts, int32_t m, int32_t charge, double T, double dE, double s, double& cosT,
                        double& sinT) {
    const int q = (charge + 1) / 2;
    // The whole step's scattering, at its mean energy with the energy-loss corrections.
    const MscStepParams prm = mscStepParams(m, q, T, dE, s);
    const double xi = 2.0 * prm.chi * (prm.L * (1.0 + prm.chi) - 1.0) * prm.lambda;

    MscStepState st{};
    st.needIndex = true;
    st.needSpin = true;
    mscAngle(ts, m, q, prm.lambda, prm.chi, xi, prm.lnE, prm.beta2, st, cosT, sinT);
}

void transportElectronFast(ThreadState& ts) {
    ParticleStack& st = ts.stack;
    const RegionTables& reg = gRegions;
    const ChargedTables& ct = gChargedTables;
    Particle* p = &st.p[st.np];
    const int charge = p->charge;
    double E = p->energy;
    int m = reg.regionMedium[p->region];
    p->safety = 0.0;  // the fast steps do not keep it
    if (E <= reg.ecut(m)) {
        absorbCharged(ts, E);
        return;
    }

    for (;;) {  // restart: a new medium, or a new distance to the next discrete event
        if (m == -1) {
            if (!crossVacuum(ts, p, E)) return;
            m = reg.regionMedium[p->region];
            if (E <= reg.ecut(m)) {
                absorbCharged(ts, E);
                return;
            }
            continue;
        }
        double T = E - RM;
        double lnT = std::log(T);
        int i = chargedBin(m, lnT);
        double r = rngUniform(ts.rng);
        if (r == 0.0) r = MIN_EVENT_DRAW;
        double N = std::max(-std::log(r), MIN_MFP_TO_EVENT);
        const bool monotone = ct.sigmaRatioMonotone[charge < 0 ? m : gMedia.nmed + m] != 0;
        const double sigma0 =
            monotone ? sigmaOverS(m, charge, i, lnT) : (charge < 0 ? ct.eSigmaRatioMax[m] : ct.pSigmaRatioMax[m]);
        const double Tcut = reg.ecut(m) - RM;

        bool event = false;
        for (;;) {  // steps in medium m
            const double toFace = distToNearest(ts);
            if (staysInCell(ts, m, charge, i, T, lnT, E, toFace)) {
                absorbCharged(ts, E);
                return;
            }
            // A long step where it cannot reach another medium, else a short one.
            FastStep fs = chooseStep(m, charge, i, T, lnT, Tcut, N, sigma0, FAST_LONG_LOSS_FRACTION);
            if (!roomForLongStep(p, m, fs.s, toFace))
                fs = chooseStep(m, charge, i, T, lnT, Tcut, N, sigma0, FAST_MAX_LOSS_FRACTION);
            const double dE = fs.dE, s = fs.s;
            const bool toEvent = fs.toEvent, stops = fs.stops;
            const double rate = s > 0.0 ? dE / s : 0.0;

            // Random hinge.
            const double hinge = rngUniform(ts.rng) * s;
            double done1 = 0.0, done2 = 0.0;
            bool whole = walkMassPath(ts, p, m, hinge, rate, done1);
            if (whole) {
                double cosT, sinT;
                fastStepDeflection(ts, m, charge, T, dE, s, cosT, sinT);
                RotationScratch rs;
                rotateTop(ts, rs, cosT, sinT);
                whole = walkMassPath(ts, p, m, s - hinge, rate, done2);
            }
            if (!whole) {  // stopped on a face into another medium
                E -= rate * (done1 + done2);
                p->energy = E;
                m = reg.regionMedium[p->region];
                if (E <= reg.ecut(m)) {
                    absorbCharged(ts, E);
                    return;
                }
                break;
            }
            E -= dE;
            p->energy = E;
            if (stops || E <= reg.ecut(m)) {
                absorbCharged(ts, E);
                return;
            }
            T = E - RM;
            lnT = std::log(T);
            i = chargedBin(m, lnT);
            if (toEvent) {
                event = true;
                break;
            }
            N -= dE * sigma0;
        }
        if (event && discreteEvent(ts, m, charge, i, lnT, E, sigma0)) return;
    }
}
