// Particle transport: stack operations, the photon and charged-particle
// transport loops and their interactions.  The particle records and the
// per-thread state are in particle/particle.h.
#pragma once

#include "data/data.h"
#include "particle/deposit.h"
#include "particle/particle.h"

// ---------------------------------------------------------------------------
// Stack operations
// ---------------------------------------------------------------------------
constexpr double ROTATION_AXIS_TOL = 1e-20;  // u^2 + v^2 below which a direction counts as along z

// Direction of the top particle before rotateTop turned it, and the azimuth it
// drew; rotateSecond reuses both for the second product of an interaction.
struct RotationScratch {
    double u, v, w;         // direction before the turn
    double cosPhi, sinPhi;  // azimuth drawn by rotateTop
    // Of the direction before the turn: sqrt(u^2 + v^2) (0 along z) and u, v
    // divided by it, kept for the second product's turn.
    double sp, uOverSp, vOverSp;
};

// Checks that slot newNp exists.  On overflow the run is stopped cleanly: the
// failure "Tessul:transport:stackOverflow" is recorded for the calling thread
// to raise, the stack is emptied (np = -1, so the history ends) and false is
// returned; callers then return at once.
bool stackHasRoom(ThreadState& ts, int32_t newNp);

// Uniform azimuth by rejection from the unit half-disc: a = 2 r1 - 1, b = r2,
// cos phi = (a^2 - b^2)/s, sin phi = 2ab/s with s = a^2 + b^2 <= 1.
void sampleAzimuth(ThreadState& ts, double& cosPhi, double& sinPhi);

// Gives `to` the position, region, weight and safety of `from` (products of an
// interaction share the interaction point).
inline void copyPositionData(Particle& to, const Particle& from) {
    to.x = from.x;
    to.y = from.y;
    to.z = from.z;
    to.region = from.region;
    to.weight = from.weight;
    to.safety = from.safety;
}

// Turns direction (u, v, w) by polar angle (cosT, sinT) about azimuth (cosPhi, sinPhi).
void turnDirection(double& u, double& v, double& w, double cosT, double sinT, double cosPhi, double sinPhi);
// The two halves of turnDirection, for several turns of one direction: rs
// takes the direction (u, v, w) and its axis quantities; turnFromAxis writes
// that direction turned by (cosT, sinT) about the azimuth held in rs.
void setTurnAxis(RotationScratch& rs, double u, double v, double w);
void turnFromAxis(const RotationScratch& rs, double cosT, double sinT, double& u, double& v, double& w);

// Turns the top particle's direction by (cosT, sinT) about a random azimuth,
// keeping the old direction and the azimuth in `rs`.
void rotateTop(ThreadState& ts, RotationScratch& rs, double cosT, double sinT);
// Gives slot np the position data of slot np - 1 and the old direction of `rs`
// turned by (cosT, sinT) about the same azimuth (negative sinT: azimuth + pi).
void rotateSecond(ThreadState& ts, const RotationScratch& rs, double cosT, double sinT);

// Follows the history on the thread's stack until the stack is empty: charged
// particles through the run's transport model, photons through the photon loop.
void transportStack(ThreadState& ts);

// ---------------------------------------------------------------------------
// Transport model: the operations in which the standard and the fast transport
// differ, chosen once per run by the input item "transport mode".  Each model
// is defined beside its charged-particle loop; the loops call through the
// run's model and never ask which one it is.
// ---------------------------------------------------------------------------
struct TransportModel {
    const char* name;  // the "transport mode" word that selects it
    // Sets the model's record of the history (ts.model) from its source
    // particle, in slot 0 of the stack, before the history is followed.
    void (*beginHistory)(ThreadState& ts);
    // The charged particle on top, up to its next discrete event, absorption or escape.
    void (*chargedStep)(ThreadState& ts);
    // Compton scattering of the photon on top (lnE = ln(E / MeV)); without
    // keepPhoton only the recoil electron is made, in the photon's slot.
    // False when a stack overflow stopped the history.  Its products are in
    // slots np_before ... np, a range the model may leave empty.
    bool (*compton)(ThreadState& ts, double lnE, bool keepPhoton);
    // Copies of a photon of energy E when photon splitting asks for n > 1.
    double (*photonCopies)(ThreadState& ts, double E, double n);
    RngStream rngStream;  // the random-number stream of its histories
    void (*prepare)();    // builds its run tables (calling thread, after the region tables)
    void (*release)();    // releases them (part of freeEngineTables)
};
extern const TransportModel gStandardTransport;  // electron.cpp
extern const TransportModel gFastTransport;      // electron_fast.cpp
// The model of the running calculation; the standard one outside runs.
extern const TransportModel* gTransportModel;

// The model a "transport mode" word names (absent: the standard one); fails
// with "Tessul:input:badTransportMode" for any other word.
const TransportModel& transportModelNamed(const char* word);

// Russian roulette of electrons below e_rr in slots first..np (survival 1/f_rr).
void rouletteElectrons(ThreadState& ts, int32_t first);
// Russian roulette of photons in slots first..np (survival 1/nsplit); a killed
// photon keeps its slot with weight and energy 0.
void roulettePhotons(ThreadState& ts, int32_t first);

// Test hook: when set, called with energy x weight of every particle that leaves
// the calculation without being scored (photon copies flying out of the phantom,
// photons dropped where nothing attenuates, charged particles dropped by the
// lambda warning).  Null in calculations.
using UnscoredEnergyHook = void (*)(double energyWeight);
extern UnscoredEnergyHook gUnscoredEnergyHook;
// Test hook: when set, called with every electron or positron that is
// discarded outside the phantom (its state as it left).  Null in calculations.
using ChargedEscapeHook = void (*)(const Particle& p);
extern ChargedEscapeHook gChargedEscapeHook;

// ---------------------------------------------------------------------------
// Photon transport and interactions
// ---------------------------------------------------------------------------
constexpr double RAYLEIGH_XMAX_PER_MEV = 80.65506856998;  // largest sin(theta/2)/lambda (1/angstrom) per MeV
constexpr double RAYLEIGH_COS_FACTOR = 0.000307444456;    // 2 / 80.65506856998^2

// Delta-tracking photon loop with stratified splitting; works on the top photon
// and every photon that surfaces on top, returns when the stack is empty or a
// charged particle is on top.
void transportPhoton(ThreadState& ts);
// Rayleigh scattering angle from the medium's squared form factor times the
// Thomson factor (1 + cos^2)/2, at photon energy E with photon-table bin k.
double sampleRayleighCos(ThreadState& ts, int32_t m, double E, double lnE, int32_t k);
// Pair (and triplet) production on the top photon in medium m: electron and
// positron.  False when a stack overflow stopped the history.
bool pairProduction(ThreadState& ts, int32_t m);

// One Compton event of the photon on top: its energy E (MeV), the fraction
// eps = E'/E the scattered photon keeps, t = 1 - cos(theta), s2 = sin^2(theta).
struct ComptonKinematics {
    double E, eps, t, s2;
};
// Opens a Compton event of the top photon: np_before becomes its slot and c.E
// its energy.  False when the stack has no room for the two products (a stack
// overflow then stops the history).
inline bool comptonBegins(ThreadState& ts, ComptonKinematics& c) {
    ParticleStack& st = ts.stack;
    if (!stackHasRoom(ts, st.np + 1)) return false;
    st.np_before = st.np;
    c.E = st.p[st.np].energy;
    return true;
}
// eps, t and s2 of the Klein-Nishina distribution at c.E, by rejection.
void sampleKleinNishina(ThreadState& ts, ComptonKinematics& c);
// The products of the event: the scattered photon on top and the recoil
// electron above it.  Without keepPhoton (a split copy whose photon would be
// dropped) only the electron is made, in the photon's slot, with the same
// draws and the same direction.  Inline, in transport/compton.h.
inline void comptonProducts(ThreadState& ts, const ComptonKinematics& c, bool keepPhoton);
// Compton scattering of the top photon off a free electron (Klein-Nishina):
// the three steps above.  False when a stack overflow stopped the history.
bool comptonScatter(ThreadState& ts, bool keepPhoton = true);
// Photoelectric absorption: the top photon becomes an electron with its energy
// (Sauter angular distribution).
void photoAbsorption(ThreadState& ts);

// ---------------------------------------------------------------------------
// Charged-particle transport, multiple scattering and interactions
// ---------------------------------------------------------------------------
constexpr double SKIN_DEPTH_MFP = 3.0;     // skin depth in elastic mean free paths
constexpr double MIN_EVENT_DRAW = 1e-30;   // a zero draw taken into the logarithm is replaced by this
constexpr double MIN_MFP_TO_EVENT = 1e-5;  // fewest mean free paths to the next discrete event
constexpr double NO_STEP_LIMIT = 1e9;      // cm, a step length standing for no limit

// Condensed-history loop of the top electron or positron; returns after every
// discrete event, absorption or escape.
void transportElectron(ThreadState& ts);
// Path length (cm at the PEGS density) over which the kinetic energy falls from
// T1 to T2, both in bin i of medium m's stopping-power table.
double rangeBetween(int32_t m, int32_t charge, int32_t i, double T1, double T2, double lnT1, double lnT2);
// Energy lost over a path t (cm at relative density rho) by a particle of
// kinetic energy T (ln T, bin i) whose range is R.
double energyLoss(int32_t m, int32_t charge, double rho, double t, double R, double T, double lnT, int32_t i);

// Table indices chosen once per condensed-history step and shared by its two halves.
struct MscStepState {
    bool needIndex;  // the row of the tabulated distribution is still to be chosen
    int32_t iLambda, iQ;
    double omega2;
    bool needSpin;  // the spin indices are still to be chosen
    int32_t ie, jq;
};

// One condensed-history step of path t, energy loss dE, starting kinetic energy
// T: end position and direction of the top particle (which is not changed);
// returns the straight distance from start to end.
double mscTransport(ThreadState& ts, int32_t m, int32_t charge, double rho, double dE, double t, double T,
                    double endPos[3], double endDir[3]);
// Multiple-scattering deflection of one half-step: lambda mean number of
// elastic collisions, chi screening parameter, xi first-moment parameter.
void mscAngle(ThreadState& ts, int32_t m, int32_t q, double lambda, double chi, double xi, double lnE, double beta2,
              MscStepState& st, double& cosT, double& sinT);
// Acceptance probability of a deflection (spin and exact cross-section correction).
double spinFactor(ThreadState& ts, int32_t m, int32_t q, double lnE, double beta2, double xi, double cosT, bool single,
                  MscStepState& st);
// Deflection of one screened-Rutherford elastic scattering at kinetic energy Ts.
void singleScatterAngle(ThreadState& ts, int32_t m, int32_t charge, double Ts, double& cosT, double& sinT);

// Discrete events of the top electron or positron.
void bremsstrahlung(ThreadState& ts);
void mollerScatter(ThreadState& ts);
void bhabhaScatter(ThreadState& ts);
void annihilationInFlight(ThreadState& ts);
void annihilationAtRest(ThreadState& ts);

// Mean free paths (in energy-loss space) to the next discrete event: -ln r.
double mfpToEvent(ThreadState& ts);
// The bound of sigma/S used to place discrete events from ln T (bin i) on.
double eventBound(int m, int charge, int i, double lnT);
// Samples the discrete event (real, after the fictitious-event test) of the
// top particle of total energy E at ln T (bin i) in medium m: its products are
// in slots np_before and np_before + 1.  Returns true for a Moller or Bhabha
// event (whose new electron the caller may submit to the Russian roulette).
bool sampleChargedEvent(ThreadState& ts, int m, int charge, int i, double lnT, double E);

// The discrete event at the end of the path to it, of the top particle of
// total energy E at ln T (bin i) in medium m: first the fictitious-event test
// against the bound sigma0 (false when the event is fictitious), then the real
// event, whose new Moller or Bhabha electron meets the Russian roulette.
bool chargedDiscreteEvent(ThreadState& ts, int m, int charge, int i, double lnT, double E, double sigma0);

// An electron or positron of total energy E that leaves the phantom: its
// kinetic energy (a positron's with both annihilation quanta) is scored
// outside, in region 0, and it is taken off the stack.
inline void escapeCharged(ThreadState& ts, const Particle& p, double E) {
    if (gChargedEscapeHook) gChargedEscapeHook(p);
    scoreEnergy(ts, p.charge > 0 ? E + RM : E - RM);
    --ts.stack.np;
}

// The electron Russian roulette of one particle (charge, total energy):
// false when it is killed; a survivor's weight is multiplied by f_rr.  Only
// electrons below e_rr play, and only while the roulette is on.
inline bool survivesElectronRoulette(ThreadState& ts, int32_t charge, double energy, double& weight) {
    if (charge != -1 || !(gVrt.e_rr > 0.0 && gVrt.f_rr > 1.0) || !(energy < gVrt.e_rr)) return true;
    if (rngUniform(ts.rng) * gVrt.f_rr > 1.0) return false;
    weight *= gVrt.f_rr;
    return true;
}

// Absorption of the top electron or positron of total energy E: the kinetic
// energy is scored where the particle is; a positron then annihilates at rest.
inline void absorbCharged(ThreadState& ts, double E) {
    scoreEnergy(ts, E - RM);
    if (ts.stack.p[ts.stack.np].charge == 1)
        annihilationAtRest(ts);
    else
        --ts.stack.np;
}
