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
#include "transport/fast/electron_fast.h"

#include <algorithm>
#include <cmath>

#include "particle/deposit.h"
#include "transport/compton.h"
#include "transport/fast/compton_table.h"
#include "transport/fast/fast_room.h"
#include "transport/fast/fast_steps.h"
#include "transport/fast/track_pool.h"
#include "transport/tables.h"

namespace {
// Flight through vacuum (or out of the phantom) to the next cell.  Returns
// false when the particle left the phantom (its energy is scored outside, in
// region 0, and it is taken off the stack).
bool crossVacuum(ThreadState& ts, Particle* p, double E) {
    double ustep = NO_STEP_LIMIT;
    int32_t left = 0, newRegion = p->region;
    distToBoundary(ts, left, newRegion, ustep);
    if (left > 0) {
        escapeCharged(ts, *p, E);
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
// nearest face of its cell) stays clear of any other medium (of another room
// class: fast_room.h) and of the phantom's surface by at least its own length,
// at the lowest density it can meet there: near a change of medium only
// short steps are taken, so that the electrons that come back out through it
// do so as in the standard transport.
inline bool roomForLongStep(const Particle* p, int m, double s, double toFace) {
    return roomForMassPath(*p, m, FAST_ROOM_MARGIN * s, toFace);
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
    FAST_COUNT(FC_OFFERED);
    if (slowForLocalDeposit(T, E) && rangeInCell(ts, R, toFace)) {
        FAST_COUNT(FC_ABSORBED);
        absorbCharged(ts, E);
        return ReplayResult::done;
    }
    return replayTrack(ts, m, T, lnT, R, toFace);
}

// Offers the top electron (total energy E in medium m) to the pool.  Returns
// true when it is done with; else it is left to the loop, p, E and m updated,
// with knownFace the distance to the nearest face of its cell where that was
// looked up (else -1).  In photon histories an electron handed on at a change
// of medium is offered again in the new medium, so that a noise voxel of a CT
// ends a replayed track but not the replays; the electrons of electron beams
// keep the loop from there, since they may replay the long-step tracks only
// (see poolKind).  The offers are bounded so that an electron held on a face
// by rounding cannot loop.
bool replayedToEnd(ThreadState& ts, Particle*& p, double& E, int& m, double& knownFace) {
    constexpr int32_t MAX_OFFERS = 64;
    const RegionTables& reg = gRegions;
    for (int32_t offers = 0;; ++offers) {
        double toFace = 0.0;
        switch (offerToPool(ts, m, E, toFace)) {
            case ReplayResult::done:
                return true;
            case ReplayResult::handedOff:
                p = &ts.stack.p[ts.stack.np];  // the replay may have put products below it
                E = p->energy;
                m = reg.regionMedium[p->region];
                if (m >= 0 && E <= reg.ecut(m)) {
                    absorbCharged(ts, E);
                    return true;
                }
                if (m < 0 || !fastPhotonHistory(ts) || offers + 1 >= MAX_OFFERS) return false;
                break;
            case ReplayResult::notTaken:
                knownFace = toFace;
                return false;
        }
    }
}
}  // namespace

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
    if (charge < 0 && gTrackPool.enabled && m >= 0 && replayedToEnd(ts, p, E, m, knownFace)) return;

    FAST_COUNT(FC_LOOP_ELECTRONS);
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
            FAST_COUNT(FC_LOOP_STEPS);
            if (!roomForLongStep(p, m, fs.s, toFace))
                fs = chooseStep(m, charge, i, T, lnT, Tcut, N, sigma0, FAST_MAX_LOSS_FRACTION, cap);
            else
                FAST_COUNT(FC_LOOP_LONG);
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
        if (event && chargedDiscreteEvent(ts, m, charge, i, lnT, E, sigma0)) return;
    }
}

namespace {
// A history remembers whether it began with a photon (the track pool's
// short-step tracks serve only those) and whether that photon was split.
void beginFastHistory(ThreadState& ts) {
    ts.model.flags = ts.stack.np >= 0 && ts.stack.p[0].charge == 0 ? FAST_PHOTON_HISTORY : 0u;
}

// A recoil electron at or below the cut-off of the photon's medium is absorbed
// at once in the photon's cell, as the transport would absorb it on its first
// look, without the draws and arithmetic of a direction it would never use.
// Without keepPhoton nothing is left of the event (the photon's slot is given
// back); else the scattered photon is on top.
void absorbSlowRecoil(ThreadState& ts, const ComptonKinematics& c, double eTotal, bool keepPhoton) {
    ParticleStack& st = ts.stack;
    if (!keepPhoton) {
        Particle& e = st.p[st.np];
        e.energy = eTotal;
        e.charge = -1;
        absorbCharged(ts, eTotal);
        return;
    }
    st.p[st.np].energy = c.eps * c.E;
    RotationScratch rs;
    rotateTop(ts, rs, 1.0 - c.t, std::sqrt(c.s2));
    scoreEnergy(ts, eTotal - RM);  // the photon's cell and weight are the electron's
}

// The tabulated Klein-Nishina sampler; slow recoil electrons absorbed at once.
bool fastCompton(ThreadState& ts, double lnE, bool keepPhoton) {
    ComptonKinematics c;
    if (!comptonBegins(ts, c)) return false;
    sampleComptonTabulated(ts, lnE, c);
    const double eTotal = c.E - c.eps * c.E + RM;
    const RegionTables& reg = gRegions;
    if (eTotal <= reg.ecut(reg.regionMedium[ts.stack.p[ts.stack.np].region]))
        absorbSlowRecoil(ts, c, eTotal, keepPhoton);
    else
        comptonProducts(ts, c, keepPhoton);
    return true;
}

// A history's source photon is split n ways and every later photon
// (scattered, bremsstrahlung, annihilation) half as many: their dose is spread
// thinly over the phantom, and halving their copies saves about 12 % of the
// time for 6 % more variance (7 % more efficiency on a 6 MV-like field).
// Photons that cannot give a Compton electron above the lowest cut-off are not
// split.
double fastPhotonCopies(ThreadState& ts, double E, double n) {
    const bool source = (ts.model.flags & (FAST_PHOTON_HISTORY | FAST_SOURCE_SPLIT)) == FAST_PHOTON_HISTORY;
    ts.model.flags |= FAST_SOURCE_SPLIT;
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
// fewer copies of secondary photons (which needs its record of the history),
// the xoshiro stream.
const TransportModel gFastTransport = {"fast",           beginFastHistory, transportElectronFast, fastCompton,
                                       fastPhotonCopies, RNG_STREAM_FAST,  prepareFastTransport,  releaseFastTransport};
