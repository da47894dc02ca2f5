// Condensed-history transport of electrons and positrons: continuous
// (restricted) energy loss, multiple elastic scattering away from boundaries,
// single scattering within a skin depth of them, and discrete events placed by
// the fictitious cross-section method in energy-loss space.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "particle/deposit.h"
#include "transport/charged_move.h"
#include "transport/tables.h"
#include "transport/transport.h"

namespace {
constexpr double MIN_SIGMA_RATIO = 1e-15;  // bound of sigma/S used when it is not positive
constexpr double PATH_EXHAUSTED = 1e-9;    // cm at the PEGS density: the path budget is used up
constexpr double LOSS_FLOOR = 0.99;        // a particle running out of range keeps 0.99 ae kinetic

// Second-order correction of a linear energy loss for the curvature of the
// stopping power (a = slope/S in ln T, phi = loss/T).
inline double lossCurvature(double phi, double a) {
    return 1.0 - 0.5 * phi * a * (1.0 - 0.333333 * phi * (a - 1.0 - 0.25 * phi * (2.0 - (4.0 - a) * a)));
}
}  // namespace

double rangeBetween(int32_t m, int32_t charge, int32_t i, double T1, double T2, double lnT1, double lnT2) {
    // Path from T1 down to T2 with the stopping power linear in ln T within bin i.
    const std::vector<double>& S = stopPowerTable(charge);
    const double f = 1.0 - T2 / T1;
    const double lmid = 0.5 * (lnT1 + lnT2 + 0.25 * f * f * (1.0 + f * (1.0 + 0.875 * f)));
    const double slope = eTableSlope(S, m, i);
    const double sMid = 1.0 / eTableAt(S, m, i, lmid);
    const double a = slope * sMid;
    return f * T1 * sMid * (1.0 + a * (1.0 + 2.0 * a) * f * f / (6.0 * (2.0 - f) * (2.0 - f)));
}

double energyLoss(int32_t m, int32_t charge, double rho, double t, double R, double T, double lnT, int32_t i) {
    const std::vector<double>& S = stopPowerTable(charge);
    const int q = (charge + 1) / 2;
    const double Ri = rangeEntry(q, m, i);
    if (t <= R - Ri / rho) {
        // The step ends inside bin i.
        const double s = eTableAt(S, m, i, lnT);
        const double dE = s * t * rho;
        return dE * lossCurvature(dE / T, eTableSlope(S, m, i) / s);
    }
    const double u = (R - t) * rho;  // range left at the end of the step, PEGS density
    if (u <= 0.0) return T - LOSS_FLOOR * gMedia.media[m].aeKinetic;
    int j = i;
    while (j > 0 && u < rangeEntry(q, m, j)) --j;
    const ChargedTables& ct = gChargedTables;
    const double lnTj = (j + 2 - ct.eGridOffset[m]) / ct.eGridScale[m];
    const double Tj = ct.eGridEnergy[m * RANGE_STRIDE + j + 1];
    const double s = eTableAt(S, m, j, lnTj);
    const double dEj = (rangeEntry(q, m, j + 1) - u) * s;
    return dEj * lossCurvature(dEj / Tj, eTableSlope(S, m, j) / s) + T - Tj;
}

namespace {

// The parts of the loop below are compiled into transportElectron as one
// loop: its state then stays in registers, as a single function's would.
#define STEP_INLINE inline __attribute__((always_inline))

// The condensed-history loop's state of the top electron or positron.
struct ChargedState {
    Particle* p;
    int charge;  // -1 electron, +1 positron
    int q;       // 0 electron, 1 positron: index of the range tables
    double E;    // total energy, MeV
    int m;       // medium of the particle's region, -1 vacuum
    double rho;  // density of the region relative to the medium's PEGS density
    double T;    // kinetic energy, MeV, and its logarithm and bin
    double lnT;
    int i;
    double N;           // mean free paths left to the next discrete event
    double sigma0;      // bound of sigma/S over the energies the particle passes
    double P;           // path left to the next event, cm at the PEGS density
    bool needPath;      // P is still to be computed from N
    double vacuumPath;  // with a field: path in vacuum since the particle last met matter, cm
};

// One step: its lengths, energy loss, end state and kind.
struct StepPlan {
    int mStart;          // medium where the step began
    double ustep;        // straight distance moved, cm
    double t;            // path length planned, cm
    double tv;           // path length taken, cm
    double dE;           // energy lost, MeV
    double R;            // range at the start, cm
    bool geomCheck;      // the step may reach a boundary: ask the geometry
    bool singleScatter;  // the step ends in one elastic scattering
    bool mscStep;        // a condensed-history step whose end state mscTransport gave
    int newRegion;       // region behind the boundary the step ends on, else the particle's
};

// End position and direction of a step.  Kept apart from StepPlan: the
// multiple-scattering routine writes them through pointers, and the plan's
// numbers stay in registers only while no address of the plan is handed out.
struct StepEnd {
    double pos[3];
    double dir[3];
};

// What the loop does after a part of a step.
enum class Next {
    Ended,     // the particle left the stack (absorbed, escaped or dropped)
    Restart,   // draw a new distance to the next discrete event (new medium, vacuum, zero step)
    Step,      // take the next step with the path left
    Discrete,  // the path to the next discrete event is used up
    Move,      // the step goes on into the matter of the region
};

// Moves the particle into region r (its medium follows) and absorbs it when its
// energy is at or below the cut-off there.  True when absorbed.
STEP_INLINE bool crossIntoRegion(ThreadState& ts, ChargedState& s, int32_t r) {
    if (r != s.p->region) {
        s.p->region = r;
        s.m = gRegions.regionMedium[r];
    }
    if (s.E > gRegions.ecut(s.m)) return false;
    absorbCharged(ts, s.E);
    return true;
}

// A new distance, in mean free paths, to the next discrete event, and the
// bound sigma0 of sigma/S used to place it (in energy-loss space).
STEP_INLINE void drawEventDistance(ThreadState& ts, ChargedState& s) {
    s.needPath = true;
    s.T = s.E - RM;
    if (s.m == -1) return;
    s.N = mfpToEvent(ts);
    s.lnT = std::log(s.T);
    s.i = chargedBin(s.m, s.lnT);
    s.sigma0 = eventBound(s.m, s.charge, s.i, s.lnT);
}

// Path (cm at the PEGS density) over which the particle loses N/sigma0.
STEP_INLINE double pathToEvent(const ChargedState& s) {
    const int m = s.m, i = s.i;
    const double Tf = s.T - s.N / s.sigma0;
    if (Tf <= gChargedTables.eGridEnergy[m * RANGE_STRIDE]) return NO_STEP_LIMIT;
    const double lnTf = std::log(Tf);
    const int lf = chargedBin(m, lnTf);
    if (lf == i) return rangeBetween(m, s.charge, i, s.T, Tf, s.lnT, lnTf);
    return rangeBetween(m, s.charge, i, s.T, binLowEnergy(m, i), s.lnT, binLowLog(m, i)) +
           rangeBetween(m, s.charge, lf, binLowEnergy(m, lf + 1), Tf, binLowLog(m, lf + 1), lnTf) +
           rangeEntry(s.q, m, i) - rangeEntry(s.q, m, lf + 1);
}

// Single-scattering mode (near a boundary): the step ends at the next elastic
// event when that comes before the planned path.  False when the distance
// cannot be sampled (the particle is dropped, unscored, with a warning).
STEP_INLINE bool planSingleScatterStep(ThreadState& ts, ChargedState& s, StepPlan& plan, double bc, double lambdaE,
                                       double S0, double d) {
    double xi = rngUniform(ts.rng);
    if (xi < MIN_EVENT_DRAW) xi = MIN_EVENT_DRAW;
    const double lam = -std::log(1.0 - xi);
    const double lamMax = 0.5 * bc * RM / (S0 * s.rho) * std::pow(s.T / RM + 1.0, 3);
    if (lam < 0.0 || lamMax <= 0.0) {
        tslPrint("Warning!, lambda = %f > lambda_max = %f\n", lam, lamMax);
        if (gUnscoredEnergyHook) gUnscoredEnergyHook((s.charge > 0 ? s.E + RM : s.E - RM) * s.p->weight);
        --ts.stack.np;
        return false;
    }
    const double dist = lam < lamMax ? lam * lambdaE * (1.0 - 0.5 * lam / lamMax) : 0.5 * lam * lambdaE;
    if (dist < plan.t) {
        plan.singleScatter = true;
        plan.t = dist;
    }
    plan.ustep = plan.t;
    plan.geomCheck = !(plan.ustep < d);
    return true;
}

// Chooses the step: the limits of the path to the next event, the step-size
// table and the range; range rejection; then a condensed-history step away
// from boundaries or a single-scattering step within a skin depth of them.
template <bool FIELD>
STEP_INLINE Next chooseStep(ThreadState& ts, ChargedState& s, StepPlan& plan, StepEnd& end, FieldMove& f) {
    const ChargedTables& ct = gChargedTables;
    Particle* p = s.p;
    plan = StepPlan{};
    plan.mStart = s.m;
    if (s.m == -1) {
        plan.ustep = plan.t = NO_STEP_LIMIT;
        if constexpr (FIELD) {  // the helix through vacuum, turn by turn
            f.rate = fieldTurnRate(s.charge, s.T);
            plan.ustep = plan.t = gMagneticField.maxTurn / std::fabs(f.rate);
        }
        plan.geomCheck = true;
        return Next::Move;
    }
    const int m = s.m, i = s.i, charge = s.charge;
    s.rho = gRegions.regionDensity[p->region];
    double tP;
    if (s.sigma0 <= 0.0) {
        s.sigma0 = MIN_SIGMA_RATIO;
        tP = NO_STEP_LIMIT;
        s.P = NO_STEP_LIMIT;
    } else {
        if (s.needPath) {
            s.P = pathToEvent(s);
            s.needPath = false;
        }
        tP = s.P / s.rho;
    }

    const double S0 = eTableAt(stopPowerTable(charge), m, i, s.lnT);
    plan.R =
        (rangeBetween(m, charge, i, s.T, binLowEnergy(m, i), s.lnT, binLowLog(m, i)) + rangeEntry(s.q, m, i)) / s.rho;
    const double tM = eTableAt(ct.maxStepLength, m, i, s.lnT) / s.rho;
    plan.t = std::min({tP, tM, plan.R});
    if constexpr (FIELD) plan.t = std::min(plan.t, fieldStepLimit(charge, s.T, p->u, p->v, p->w));

    const double d = distToNearest(ts);
    p->safety = d;
    if (gVrt.esave > s.E && d > plan.R) {  // range rejection: it cannot leave its region
        absorbCharged(ts, s.E);
        return Next::Ended;
    }

    // Elastic mean free path of the screened Rutherford cross section.
    double bc = s.rho * ct.moliereBc[m];
    const double chi = s.rho * ct.moliereChiCc[m];
    const double p2 = s.T * (s.T + TWO_RM);
    const double beta2 = p2 / (p2 + RM_SQ);
    const double eta = eTableAt(screenCorrTable(charge), m, i, s.lnT);
    const double cb = eTableAt(gSpin.bcMollerCorr, m, i, s.lnT);
    bc = bc / eta / (1.0 + 0.25 * eta * chi / bc / p2) * cb;
    const double lambdaE = beta2 / bc;
    const double skin = SKIN_DEPTH_MFP * lambdaE;
    plan.t = std::min(plan.t, std::max(d, skin));

    if (plan.t <= d && plan.t > skin) {
        plan.mscStep = true;
        plan.dE = energyLoss(m, charge, s.rho, plan.t, plan.R, s.T, s.lnT, i);
        plan.ustep = mscTransport(ts, m, charge, s.rho, plan.dE, plan.t, s.T, end.pos, end.dir);
        if constexpr (FIELD)  // turned at the step's mean energy; the chord stays within the safety d
            plan.ustep = bendScatteredStep(*p, fieldTurnRate(charge, s.T - 0.5 * plan.dE), plan.t, end.pos, end.dir);
        plan.tv = plan.t;
        return Next::Move;
    }
    if (!planSingleScatterStep(ts, s, plan, bc, lambdaE, S0, d)) return Next::Ended;
    if constexpr (FIELD)  // the loss is not known before the geometry: its linear estimate gives the mean energy
        f.rate = fieldTurnRate(charge, std::max(s.T - 0.5 * S0 * s.rho * plan.t, 0.5 * s.T));
    return Next::Move;
}

// The turn of a flight through vacuum in the field (its straight part along
// the chord is made by the caller); true when the particle has circled in the
// vacuum so long that it cannot meet matter, and is discarded as if it had left.
STEP_INLINE bool turnInVacuum(ThreadState& ts, ChargedState& s, const StepPlan& plan, const FieldMove& f) {
    s.vacuumPath += endFieldMove(*s.p, f, plan.ustep);
    if (s.vacuumPath * std::fabs(f.rate) < VACUUM_TURN_LIMIT) return false;
    s.p->region = 0;  // scored outside, with what leaves the phantom
    escapeCharged(ts, *s.p, s.E);
    return true;
}

// Moves through the geometry: the boundary the step may reach, escape from the
// phantom, and the steps that end at once (zero length) or cross vacuum.
template <bool FIELD>
STEP_INLINE Next moveThroughGeometry(ThreadState& ts, ChargedState& s, StepPlan& plan, FieldMove& f) {
    Particle* p = s.p;
    plan.newRegion = p->region;
    if constexpr (FIELD)  // the geometry follows the chord of the helix
        if (!plan.mscStep) plan.ustep = beginFieldMove(*p, f, plan.ustep);
    if (plan.geomCheck) {
        int left = 0;
        int32_t newRegion = plan.newRegion;
        double ustep = plan.ustep;
        distToBoundary(ts, left, newRegion, ustep);
        plan.newRegion = newRegion;
        plan.ustep = ustep;
        if (left > 0) {
            escapeCharged(ts, *p, s.E);
            return Next::Ended;
        }
    }
    if (plan.ustep < 0.0) {
        tslPrint("Warning!, negative ustep = %f\n", plan.ustep);
        plan.ustep = 0.0;
    }
    if (plan.ustep != 0.0 && s.m != -1) return Next::Move;
    if (plan.ustep != 0.0) {  // a flight through vacuum
        const double dir[3] = {p->u, p->v, p->w};
        double endPos[3];
        moveAlong(*p, dir, plan.ustep, endPos);
        p->x = endPos[0];
        p->y = endPos[1];
        p->z = endPos[2];
        p->safety -= plan.ustep;
        if constexpr (FIELD)
            if (turnInVacuum(ts, s, plan, f)) return Next::Ended;
    } else if constexpr (FIELD) {
        if (!plan.mscStep) endFieldMove(*p, f, 0.0);  // no move: the direction it started with
    }
    return crossIntoRegion(ts, s, plan.newRegion) ? Next::Ended : Next::Restart;
}

// Finishes a step in matter: energy loss and end state, the deposit (in the
// region where the step began), the move into the next region, and what the
// path left to the next discrete event allows.
template <bool FIELD>
STEP_INLINE Next finishStep(ThreadState& ts, ChargedState& s, StepPlan& plan, StepEnd& end, const FieldMove& f) {
    Particle* p = s.p;
    const int m = s.m;
    if constexpr (FIELD) s.vacuumPath = 0.0;
    if (plan.geomCheck) {
        if constexpr (FIELD) {  // the geometry was asked along the chord
            if (plan.ustep != f.chord) plan.singleScatter = false;
            plan.tv = plan.ustep * f.pathPerCm;
        } else {
            if (plan.ustep != plan.t) plan.singleScatter = false;
            plan.tv = plan.ustep;
        }
        plan.dE = energyLoss(m, s.charge, s.rho, plan.tv, plan.R, s.T, s.lnT, s.i);
    } else {
        plan.tv = plan.t;
        if (!plan.mscStep) plan.dE = energyLoss(m, s.charge, s.rho, plan.t, plan.R, s.T, s.lnT, s.i);
    }
    if (!plan.mscStep) {
        const double dir[3] = {p->u, p->v, p->w};
        moveAlong(*p, dir, plan.ustep, end.pos);
        if constexpr (FIELD) endFieldMove(*p, f, plan.ustep);
        if (plan.singleScatter) {
            double cosT, sinT;
            singleScatterAngle(ts, m, s.charge, std::max(s.T - plan.dE, gRegions.ecut(m) - RM), cosT, sinT);
            RotationScratch rs;
            rotateTop(ts, rs, cosT, sinT);
        }
        end.dir[0] = p->u;
        end.dir[1] = p->v;
        end.dir[2] = p->w;
    }

    scoreEnergy(ts, plan.dE);
    s.E -= plan.dE;
    p->x = end.pos[0];
    p->y = end.pos[1];
    p->z = end.pos[2];
    p->u = end.dir[0];
    p->v = end.dir[1];
    p->w = end.dir[2];
    p->energy = s.E;
    p->safety -= plan.ustep;
    if (crossIntoRegion(ts, s, plan.newRegion)) return Next::Ended;
    if (s.m != plan.mStart) return Next::Restart;  // the restart finds T and its bin in the new medium
    s.T = s.E - RM;
    s.lnT = std::log(s.T);
    s.i = chargedBin(s.m, s.lnT);
    s.N -= plan.dE * s.sigma0;
    s.P -= plan.tv * s.rho;
    if (s.P < PATH_EXHAUSTED) s.N = 0.0;
    return s.N >= MIN_MFP_TO_EVENT ? Next::Step : Next::Discrete;
}

// One step of the condensed-history loop.
template <bool FIELD>
STEP_INLINE Next takeStep(ThreadState& ts, ChargedState& s) {
    StepPlan plan;
    StepEnd end;
    FieldMove f;  // used only in a field
    if (chooseStep<FIELD>(ts, s, plan, end, f) == Next::Ended) return Next::Ended;
    const Next moved = moveThroughGeometry<FIELD>(ts, s, plan, f);
    if (moved != Next::Move) return moved;
    return finishStep<FIELD>(ts, s, plan, end, f);
}

#undef STEP_INLINE

// The loop of transportElectron, with or without the run's magnetic field.
template <bool FIELD>
void chargedLoop(ThreadState& ts) {
    ChargedState s{};
    s.p = &ts.stack.p[ts.stack.np];
    s.charge = s.p->charge;
    s.q = (s.charge + 1) / 2;
    s.E = s.p->energy;
    s.m = gRegions.regionMedium[s.p->region];
    s.rho = gRegions.regionDensity[s.p->region];
    s.P = NO_STEP_LIMIT;
    if (crossIntoRegion(ts, s, s.p->region)) return;

    for (;;) {
        drawEventDistance(ts, s);
        Next next = Next::Step;
        while (next == Next::Step) next = takeStep<FIELD>(ts, s);
        if (next == Next::Ended) return;
        if (next == Next::Discrete && chargedDiscreteEvent(ts, s.m, s.charge, s.i, s.lnT, s.E, s.sigma0)) return;
    }
}
}  // namespace

void transportElectron(ThreadState& ts) {
    if (gMagneticField.on)
        chargedLoop<true>(ts);
    else
        chargedLoop<false>(ts);
}

namespace {
void noHistoryRecord(ThreadState&) {}
bool standardCompton(ThreadState& ts, double, bool keepPhoton) {
    return comptonScatter(ts, keepPhoton);
}
double everyCopy(ThreadState&, double, double n) {
    return n;
}
void noRunTables() {}
}  // namespace

// The standard transport: this condensed-history loop, Klein-Nishina sampled
// for every Compton event, every photon split as asked, the Philox stream; it
// keeps no record of the history.
const TransportModel gStandardTransport = {"standard", noHistoryRecord,     transportElectron, standardCompton,
                                           everyCopy,  RNG_STREAM_STANDARD, noRunTables,       noRunTables};
