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
#include "transport/compton_table.h"
#include "transport/tables.h"
#include "transport/track_pool.h"

namespace {
constexpr double MIN_EVENT_DRAW = 1e-30;   // a zero draw taken into the logarithm is replaced by this
constexpr double MIN_MFP_TO_EVENT = 1e-5;  // fewest mean free paths to the next discrete event
}  // namespace

double rangeOf(int m, int charge, int i, double T, double lnT) {
    return rangeBetween(m, charge, i, T, binLowEnergy(m, i), lnT, binLowLog(m, i)) + rangeEntry((charge + 1) / 2, m, i);
}

namespace {
// Mass path over which the kinetic energy falls from T (ln T, bin i) to Tf.
double pathBetween(int m, int charge, int i, double T, double lnT, double Tf) {
    const double lnTf = std::log(Tf);
    const int lf = chargedBin(m, lnTf);
    if (lf == i) return rangeBetween(m, charge, i, T, Tf, lnT, lnTf);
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
        const double used = std::min(ustep * rho, left);
        scoreEnergy(ts, rate * used);
        done += used;
        left -= used;
        p->region = newRegion;
        if (reg.regionMedium[newRegion] != m) return false;
        if (left <= 0.0) return true;
    }
}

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

namespace {
// Discrete event of the top particle at ln T (bin i) in medium m, after the
// fictitious-event test against the bound sigma0.  Returns false when the
// event was fictitious (transport goes on with a new distance).
bool discreteEvent(ThreadState& ts, int m, int charge, int i, double lnT, double E, double sigma0) {
    const double ratio = sigmaOverS(m, charge, i, lnT) / sigma0;
    if (rngUniform(ts.rng) >= ratio) return false;
    if (sampleChargedEvent(ts, m, charge, i, lnT, E)) rouletteElectrons(ts, ts.stack.np_before + 1);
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

// Whether the top particle (kinetic energy T, total E) is slow enough to be
// deposited where it stands if its range R does not reach the nearest face of
// its cell (toFace away).
inline bool slowForLocalDeposit(double T, double E) {
    return T < FAST_LOCAL_DEPOSIT_ENERGY || gVrt.esave > E;
}
inline bool rangeInCell(const ThreadState& ts, double R, double toFace) {
    return toFace * gRegions.regionDensity[ts.stack.p[ts.stack.np].region] > R;
}

// Local deposit of a slow particle whose range (from kinetic energy T, ln T,
// bin i) cannot take it out of its cell.
// toFace is the distance to the nearest face of the cell.
bool staysInCell(ThreadState& ts, int m, int charge, int i, double T, double lnT, double E, double toFace) {
    return slowForLocalDeposit(T, E) && rangeInCell(ts, rangeOf(m, charge, i, T, lnT), toFace);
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

// An electron of total energy E in medium m: absorbed where it stands when it
// cannot leave its cell, else offered to the track pool.  toFace receives the
// distance to the nearest face of its cell.
ReplayResult offerToPool(ThreadState& ts, int m, double E, double& toFace) {
    const double T = E - RM, lnT = std::log(T);
    const int i = chargedBin(m, lnT);
    toFace = distToNearest(ts);
    // The range decides both the local deposit and the replay's scaling.
    const double R = rangeOf(m, -1, i, T, lnT);
    if (slowForLocalDeposit(T, E) && rangeInCell(ts, R, toFace)) {
        absorbCharged(ts, E);
        return ReplayResult::done;
    }
    return replayTrack(ts, m, T, lnT, R, toFace);
}
}  // namespace

FastStep chooseStep(int m, int charge, int i, double T, double lnT, double Tcut, double N, double sigma0,
                    double fraction, double cap) {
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
    double sMax = eTableAt(gChargedTables.maxStepLength, m, i, lnT);
    if (cap < sMax && cap < f.s)  // the resolution's bound, but never below the least loss
        sMax = std::max(cap, pathBetween(m, charge, i, T, lnT, T * (1.0 - FAST_MIN_LOSS_FRACTION)));
    if (f.s > sMax) {  // the angular model's step, or the resolution's, is shorter
        f.s = sMax;
        f.dE = energyLoss(m, charge, 1.0, f.s, rangeOf(m, charge, i, T, lnT), T, lnT, i);
        f.toEvent = false;
        f.stops = false;
    }
    return f;
}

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
    Particle* p = &st.p[st.np];
    const int charge = p->charge;
    double E = p->energy;
    int m = reg.regionMedium[p->region];
    p->safety = 0.0;  // the fast steps do not keep it
    if (E <= reg.ecut(m)) {
        absorbCharged(ts, E);
        return;
    }
    // An electron the pool did not take has been found able to leave its cell:
    // its first step reuses that look (knownFace, -1 when there is none).
    double knownFace = -1.0;
    if (charge < 0 && gTrackPool.enabled && m >= 0) {
        double toFace = 0.0;
        switch (offerToPool(ts, m, E, toFace)) {
            case ReplayResult::done:
                return;
            case ReplayResult::handedOff:
                p = &st.p[st.np];  // the replay may have put products below it
                E = p->energy;
                m = reg.regionMedium[p->region];
                if (m >= 0 && E <= reg.ecut(m)) {
                    absorbCharged(ts, E);
                    return;
                }
                break;
            case ReplayResult::notTaken:
                knownFace = toFace;
                break;
        }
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
        double N = mfpToEvent(ts);
        const double sigma0 = eventBound(m, charge, i, lnT);
        const double Tcut = reg.ecut(m) - RM;

        bool event = false;
        for (;;) {  // steps in medium m
            const bool known = knownFace >= 0.0;
            const double toFace = known ? knownFace : distToNearest(ts);
            knownFace = -1.0;
            if (!known && staysInCell(ts, m, charge, i, T, lnT, E, toFace)) {
                absorbCharged(ts, E);
                return;
            }
            // A long step where it cannot reach another medium, else a short one.
            const double cap = fastStepCap(*p);
            FastStep fs = chooseStep(m, charge, i, T, lnT, Tcut, N, sigma0, FAST_LONG_LOSS_FRACTION, cap);
            if (!roomForLongStep(p, m, fs.s, toFace))
                fs = chooseStep(m, charge, i, T, lnT, Tcut, N, sigma0, FAST_MAX_LOSS_FRACTION, cap);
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

namespace {
void fastCompton(ThreadState& ts, double lnE, bool keepPhoton) {
    comptonScatterTabulated(ts, lnE, keepPhoton, true);
}

// A history's source photon is split n ways and every later photon
// (scattered, bremsstrahlung, annihilation) half as many: their dose is spread
// thinly over the phantom, and halving their copies saves about 12 % of the
// time for 6 % more variance (7 % more efficiency on a 6 MV-like field).
// Photons that cannot give a Compton electron above the lowest cut-off are not
// split.
double fastPhotonCopies(ThreadState& ts, double E, double n) {
    const bool source = ts.photonHistory && !ts.sourceSplit;
    ts.sourceSplit = true;
    if (E <= gComptonTable.splitFloor) return 1.0;
    return source ? n : std::ceil(0.5 * n);
}

// Run tables of the fast mode: the room around each cell, then the track
// pool, which reads it, and the Klein-Nishina table.
void prepareFastTransport() {
    tslPrint("Fast transport mode\n");
    initFastRoom();
    initTrackPool();
    initComptonTable();
}
void releaseFastTransport() {
    freeComptonTable();
    freeTrackPool();
    freeFastRoom();
}
}  // namespace

// The fast transport: this loop with its room table and track pool, the
// tabulated Klein-Nishina sampler absorbing slow recoil electrons at once,
// fewer copies of secondary photons, the xoshiro stream.
const TransportModel gFastTransport = {"fast",          transportElectronFast, fastCompton,         fastPhotonCopies,
                                       RNG_STREAM_FAST, prepareFastTransport,  releaseFastTransport};
