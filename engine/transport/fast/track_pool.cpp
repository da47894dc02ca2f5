// History repetition for the fast transport: simulation of the pooled tracks
// and their replay (see track_pool.h).
#include "transport/fast/track_pool.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "transport/fast/electron_fast.h"
#include "transport/fast/fast_room.h"
#include "transport/fast/fast_steps.h"
#include "transport/tables.h"

TrackPoolTables gTrackPool;
#ifdef TESSUL_FAST_COUNTERS
uint64_t gFastCounters[FC_COUNTERS] = {};
#endif

namespace {
// The pool's streams: history indices far above any run's histories, one per
// medium and bin.
constexpr uint64_t TRACK_STREAM_BASE = uint64_t{1} << 62;
constexpr uint64_t TRACK_STREAM_MEDIUM_STRIDE = uint64_t{1} << 20;
constexpr uint64_t TRACK_STREAM_KIND_STRIDE = uint64_t{1} << 30;
// Largest loss per step of the tracks of each kind of pool: the fast loop's
// long steps (far from any change of medium) and its short ones.
constexpr double KIND_LOSS_FRACTION[TRACK_BOUNDED] = {FAST_LONG_LOSS_FRACTION, FAST_MAX_LOSS_FRACTION};

// The bounded pools' steps stay this far below the fast loop's bound in the
// medium's typical cells, so that the scaling of a track to an electron's
// range (a few per cent longer at the top of a bin) seldom takes a step past
// the bound of the cell it is replayed in.
constexpr double BOUNDED_STEP_MARGIN = 0.9;
constexpr int32_t SCRATCH_SLOTS = 8;  // a track's discrete event leaves at most two particles
constexpr double ON_SURFACE = 1e-9;   // cm: an electron this close to the phantom's surface stands on it

double binScale() {
    return TRACK_BINS_PER_DECADE / LN10;
}

// Simulation state of one track.
struct TrackRecorder {
    ThreadState& ts;  // scratch state: its own stream and a short stack
    TrackBin& out;
    int32_t m;
    double lossFraction;               // largest fraction of the kinetic energy lost in a step
    double cap;                        // longest step, mass path (NO_STEP_LIMIT: the physics' only)
    double u = 0.0, v = 0.0, w = 1.0;  // direction in the track's frame
    double x = 0.0, y = 0.0, z = 0.0;  // position in the track's frame, mass path
    double need = 0.0;                 // room the track needs so far (TrackBin::needPerRange)
    double maxStep = 0.0;              // its longest step so far
    double carried = 0.0;              // energy the pieces and products carry, before rounding to single precision
};

void addPiece(TrackRecorder& tr, double length, double rate, double kinetic) {
    tr.x += length * tr.u;
    tr.y += length * tr.v;
    tr.z += length * tr.w;
    TrackPiece pc{};
    pc.kinetic = static_cast<float>(kinetic);
    pc.u = static_cast<float>(tr.u);
    pc.v = static_cast<float>(tr.v);
    pc.w = static_cast<float>(tr.w);
    pc.length = static_cast<float>(length);
    pc.rate = static_cast<float>(rate);
    pc.firstEmit = static_cast<uint32_t>(tr.out.emits.size());
    tr.out.pieces.push_back(pc);
    tr.carried += rate * length;
}

// Adds energy deposited at the end of the latest piece.
void depositAtEnd(TrackRecorder& tr, double e) {
    TrackPiece& last = tr.out.pieces.back();
    last.endDeposit = static_cast<float>(last.endDeposit + e);
    tr.carried += e;
}

// Energy the pieces [first, end) of a bin carry away from the electron, with
// their products, before scaling: deposits along and at the end of each piece
// and the kinetic energy x weight of what leaves it.
double carriedEnergy(const TrackBin& bin, int32_t first, int32_t end) {
    double sum = 0.0;
    for (int32_t j = first; j < end; ++j) {
        const TrackPiece& pc = bin.pieces[j];
        sum += static_cast<double>(pc.rate) * static_cast<double>(pc.length) + pc.endDeposit;
        for (uint32_t e = pc.firstEmit, last = e + pc.emitCount; e < last; ++e)
            sum += bin.emits[e].energy * bin.emits[e].weight;
    }
    return sum;
}

// Total energy of an electron handed on part way along a replayed track, of
// kinetic energy T (scaled from the piece's own).  The electron's energy is
// what it has itself lost, not the track's energy less what its products
// carry: a product that met a roulette carries its energy times its weight,
// which only on average equals what the electron gave it, so that the
// difference could leave the electron with a negative energy (and a negative
// deposit where it stops).  Rounding of the single-precision pieces can take
// T a hair below zero at a piece's very end: it then has nothing left.
inline double handedOnEnergy(double T) {
    return std::max(T, 0.0) + RM;
}

// Hands a product of an event to the track: kept as a product to emit, or
// deposited at the event when below the cut-offs.
void keepProduct(TrackRecorder& tr, const Particle& q) {
    const RegionTables& reg = gRegions;
    if (q.charge == 0) {
        if (q.weight == 0.0) return;  // lost to the photon roulette
        if (q.energy <= reg.pcut(tr.m)) {
            depositAtEnd(tr, q.energy * q.weight);
            return;
        }
        tr.out.emits.push_back(TrackEmit{q.u, q.v, q.w, q.energy, q.weight, 0});
        tr.carried += q.energy * q.weight;
    } else {
        if (q.energy <= reg.ecut(tr.m)) {
            depositAtEnd(tr, (q.energy - RM) * q.weight);
            return;
        }
        tr.out.emits.push_back(TrackEmit{q.u, q.v, q.w, q.energy - RM, q.weight, q.charge});
        tr.carried += (q.energy - RM) * q.weight;
    }
    ++tr.out.pieces.back().emitCount;
}

// Steps of the track from total energy E until its next real discrete event
// is due (returns true) or it is absorbed (false); E is updated.
bool recordSteps(TrackRecorder& tr, double& E) {
    ThreadState& ts = tr.ts;
    const int m = tr.m;
    const double ecut = gRegions.ecut(m);
    double T = E - RM, lnT = std::log(T);
    int i = chargedBin(m, lnT);
    double N = mfpToEvent(ts);
    double sigma0 = eventBound(m, -1, i, lnT);
    for (;;) {
        const FastStep fs = chooseStep(m, -1, i, T, lnT, ecut - RM, N, sigma0, tr.lossFraction, tr.cap);
        tr.out.maxStep = std::max(tr.out.maxStep, fs.s);
        tr.maxStep = std::max(tr.maxStep, fs.s);
        tr.need = std::max(tr.need, std::sqrt(tr.x * tr.x + tr.y * tr.y + tr.z * tr.z) + FAST_ROOM_MARGIN * fs.s);
        const double rate = fs.s > 0.0 ? fs.dE / fs.s : 0.0;
        const double hinge = rngUniform(ts.rng) * fs.s;
        addPiece(tr, hinge, rate, T);
        double cosT, sinT, cosPhi, sinPhi;
        fastStepDeflection(ts, m, -1, T, fs.dE, fs.s, cosT, sinT);
        sampleAzimuth(ts, cosPhi, sinPhi);
        turnDirection(tr.u, tr.v, tr.w, cosT, sinT, cosPhi, sinPhi);
        addPiece(tr, fs.s - hinge, rate, T - rate * hinge);
        E -= fs.dE;
        if (fs.stops || E <= ecut) {
            depositAtEnd(tr, E - RM);
            return false;
        }
        T = E - RM;
        lnT = std::log(T);
        i = chargedBin(m, lnT);
        if (fs.toEvent) {
            if (rngUniform(ts.rng) < sigmaOverS(m, -1, i, lnT) / sigma0) return true;
            N = mfpToEvent(ts);  // fictitious: a new distance from a new bound
            sigma0 = eventBound(m, -1, i, lnT);
            continue;
        }
        N -= fs.dE * sigma0;
    }
}

// The real discrete event of the track at total energy E: the track goes on
// with the more energetic electron, every other product is kept.  Returns
// false when the track ends (the going-on electron is below the cut-off).
bool recordEvent(TrackRecorder& tr, double& E) {
    ThreadState& ts = tr.ts;
    ParticleStack& st = ts.stack;
    Particle& p = st.p[0];
    p = Particle{0.0, 0.0, 0.0, tr.u, tr.v, tr.w, E, 1.0, 0.0, -1, gTrackPool.sampleRegion[tr.m]};
    st.np = 0;
    st.np_before = 0;
    const double T = E - RM, lnT = std::log(T);
    sampleChargedEvent(ts, tr.m, -1, chargedBin(tr.m, lnT), lnT, E);
    int32_t go = -1;
    for (int32_t j = 0; j <= st.np; ++j)
        if (st.p[j].charge == -1 && (go < 0 || st.p[j].energy > st.p[go].energy)) go = j;
    for (int32_t j = 0; j <= st.np; ++j)
        if (j != go) keepProduct(tr, st.p[j]);
    const Particle& g = st.p[go];
    tr.u = g.u;
    tr.v = g.v;
    tr.w = g.w;
    E = g.energy;
    if (E > gRegions.ecut(tr.m)) return true;
    depositAtEnd(tr, E - RM);
    return false;
}

// Simulates the TRACKS_PER_BIN tracks of bin k of medium m in the pool of
// the given kind.  A bounded pool draws from the stream of its unbounded
// twin: where the bound does not act their tracks are the same.
void fillBin(const ThreadState& owner, int32_t kind, int32_t m, int32_t k, TrackBin& out) {
    std::array<Particle, SCRATCH_SLOTS> slots{};
    ThreadState ts{};
    ts.stack.p = slots.data();
    ts.stack.np = -1;
    ts.rng = owner.rng;
    const int32_t steps = kind % TRACK_BOUNDED;
    setRngHistory(ts.rng, TRACK_STREAM_BASE + TRACK_STREAM_KIND_STRIDE * static_cast<uint64_t>(steps) +
                              TRACK_STREAM_MEDIUM_STRIDE * static_cast<uint64_t>(m) + k);
    const TrackPoolTables& tp = gTrackPool;
    const double cap = kind >= TRACK_BOUNDED ? tp.boundedStep[m] : NO_STEP_LIMIT;
    const double tTop = gMedia.media[m].eUpperEnergy - RM;
    out = TrackBin{};  // a fill that failed part way (out of memory) left nothing to keep
    out.heads.reserve(TRACKS_PER_BIN);
    for (int32_t t = 0; t < TRACKS_PER_BIN; ++t) {
        const double lnT0 = std::min(tp.lnLow[m] + (k + rngUniform(ts.rng)) / binScale(), std::log(tTop));
        const double T0 = std::exp(lnT0);
        TrackRecorder tr{ts, out, m, KIND_LOSS_FRACTION[steps], cap};
        TrackHead h{static_cast<int32_t>(out.pieces.size()), 0, T0, rangeOf(m, -1, chargedBin(m, lnT0), T0, lnT0)};
        double E = T0 + RM;
        while (recordSteps(tr, E) && recordEvent(tr, E)) {
        }
        h.pieceCount = static_cast<int32_t>(out.pieces.size()) - h.firstPiece;
        out.needPerRange = std::max(out.needPerRange, tr.need / h.range0);
        out.maxStepPerRange = std::max(out.maxStepPerRange, tr.maxStep / h.range0);
        // The rounding of the stored pieces moves the energy they carry by
        // about 1e-7; t0 takes the same change, so that a replay deposits
        // and hands on exactly its electron's energy (a track whose photons
        // met the roulette carries T0 only on average, as before rounding).
        h.t0 = T0 + (carriedEnergy(out, h.firstPiece, h.firstPiece + h.pieceCount) - tr.carried);
        out.heads.push_back(h);
    }
}

// The tracks of bin k of medium m in the pool of the given kind, simulated
// on first use.
const TrackBin& trackBin(ThreadState& ts, int32_t kind, int32_t m, int32_t k) {
    TrackPoolTables& tp = gTrackPool;
    const size_t slot = (static_cast<size_t>(kind) * gMedia.nmed + m) * tp.binsPerMedium + k;
    if (!tp.ready[slot].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(tp.fillLock);
        if (!tp.ready[slot].load(std::memory_order_relaxed)) {
            fillBin(ts, kind, m, k, tp.bins[slot]);
            tp.ready[slot].store(1, std::memory_order_release);
        }
    }
    return tp.bins[slot];
}

// Puts a product of the replayed track into the stack just below the top
// particle (the replayed electron stays on top); returns the new top, or null
// when the stack is full (the history is then ended).  Electrons below e_rr
// meet the Russian roulette as the fast loop's Moller products do.
Particle* emitBelowTop(ThreadState& ts, const TrackEmit& e, const double dir[3], double f) {
    ParticleStack& st = ts.stack;
    Particle* top = &st.p[st.np];
    const double energy = e.charge == 0 ? f * e.energy : f * e.energy + RM;
    double weight = top->weight * e.weight;
    if (!survivesElectronRoulette(ts, e.charge, energy, weight)) return top;
    if (!stackHasRoom(ts, st.np + 1)) return nullptr;
    st.p[st.np + 1] = *top;
    Particle& q = st.p[st.np];
    q.u = dir[0];
    q.v = dir[1];
    q.w = dir[2];
    q.charge = e.charge;
    q.energy = energy;
    q.weight = weight;
    ++st.np;
    return &st.p[st.np];
}

// The pool an electron of range R (in bin k of medium m, toFace from the
// nearest face of its cell) replays from: the long-step tracks where they
// cannot come near another medium or the surface, as the fast loop would take
// long steps all the way; else, in the histories of photons, the short-step
// tracks, walked until they meet the change of medium and handed on there;
// else none (-1).  The long-step tracks are taken where the electron's range
// fits in the room; in photon histories also where every step of any track of
// the bin, scaled to the electron, has the room the fast loop asks of a long
// step (FAST_ROOM_MARGIN times its length beyond its start), which is often
// the closer bound, since a track wanders and ends well short of its range.
// Electrons of electron beams keep the fast loop near surfaces and
// interfaces: the beam's electrons come in at one energy and direction, and
// those that reach such a place with energies in one narrow band would repeat
// that band's few tracks, so that the dose would take their shape (a
// monoenergetic pencil beam's depth dose turned into a saw-tooth).  For the
// same reason only photon histories replay the pools of bounded steps (the
// electrons of a photon beam spread over all energies and directions): they
// replay those of every medium that has them, so that small cells, where the
// unbounded tracks' steps are too long, do not leave them to the loop (there
// the electrons of electron beams keep it).
//
// Failing both, a photon history's electron still replays a long-step track
// where the bin's longest step has that room (`watched`): at the start of
// each later step the replay looks again, with the same longest step, and
// where the room is missing it hands the electron on there, to be offered
// again (a short-step track, near the change of medium).  The look depends
// only on where the electron is, not on the track's steps to come, so
// ending the track there and going on with a fresh one is the same random
// walk; it is what the fast loop does step by step.
int32_t poolKind(ThreadState& ts, const Particle& p, int32_t m, int32_t k, double R, double toFace, bool& watched) {
    const double surface = distToSurface(p);
    const bool photons = fastPhotonHistory(ts);
    const double room = toFace + roomOf(p.region), invRho = invRoomDensity(p.region, m);
    watched = false;
    double reach = R * invRho;
    if (!photons) {
        if (reach <= room && reach <= surface) return TRACK_LONG;
        return -1;
    }
    const int32_t pools = gTrackPool.boundedStep[m] < NO_STEP_LIMIT ? TRACK_BOUNDED : 0;
    const TrackBin& longBin = trackBin(ts, pools + TRACK_LONG, m, k);
    reach *= std::min(1.0, longBin.needPerRange);
    if (reach <= room && reach <= surface) return pools + TRACK_LONG;
    const double step = FAST_ROOM_MARGIN * R * longBin.maxStepPerRange * invRho;
    watched = step <= room && step <= surface;
    if (watched) return pools + TRACK_LONG;
    return surface > ON_SURFACE ? pools + TRACK_SHORT : -1;
}

// The bin whose track `pick` an electron of range R (bin k of medium m, at p)
// replays from the pool `kind`, unless the track's steps, scaled to the
// electron, would be longer than the fast loop's bound in its cell: the loop
// then takes the electron (null).
const TrackBin* boundedBin(ThreadState& ts, const Particle& p, int32_t kind, int32_t m, int32_t k, int32_t pick,
                           double R) {
    const TrackBin& bin = trackBin(ts, kind, m, k);
    return bin.maxStep * R / bin.heads[pick].range0 <= fastStepCap(p) ? &bin : nullptr;
}

// Asks the memory for the first pieces of the track about to be replayed, so
// that their fetch overlaps the set-up of the frame (a random track of a pool
// of megabytes is rarely in the cache).
void prefetchPieces(const TrackBin& bin, const TrackHead& h) {
    constexpr int32_t LINE = 64, PREFETCH_LINES = 8;
    const char* first = reinterpret_cast<const char*>(bin.pieces.data() + h.firstPiece);
    const int32_t bytes = h.pieceCount * static_cast<int32_t>(sizeof(TrackPiece));
    for (int32_t o = 0; o < bytes && o < PREFETCH_LINES * LINE; o += LINE) __builtin_prefetch(first + o);
}

// The track frame turned to the electron's direction d about a random
// azimuth: world = a e1 + b e2 + c d for the track direction (a, b, c).
struct TrackFrame {
    double e1[3], e2[3], d[3];
    void toWorld(double a, double b, double c, double out[3]) const {
        for (int j = 0; j < 3; ++j) out[j] = a * e1[j] + b * e2[j] + c * d[j];
    }
};

// The frame's axes are the electron's direction turned by 90 degrees about
// the azimuth drawn and about that azimuth plus 90 degrees.
TrackFrame frameFor(ThreadState& ts, const Particle& p) {
    TrackFrame f{{}, {}, {p.u, p.v, p.w}};
    RotationScratch rs;
    setTurnAxis(rs, p.u, p.v, p.w);
    sampleAzimuth(ts, rs.cosPhi, rs.sinPhi);
    turnFromAxis(rs, 0.0, 1.0, f.e1[0], f.e1[1], f.e1[2]);
    const double c = rs.cosPhi;
    rs.cosPhi = -rs.sinPhi;
    rs.sinPhi = c;
    turnFromAxis(rs, 0.0, 1.0, f.e2[0], f.e2[1], f.e2[2]);
    return f;
}
// The longest step of the bounded pools of medium m (cut-off kinetic energy
// tLow): the fast loop's bound in all but the lightest 1 % of the medium's
// cells (noise voxels at the edge of its density range; in those the bounded
// tracks' steps leave the electron to the loop), less the margin.  A medium
// whose bound would not let a step lose 10 % of the energy at the cut-off
// (air in millimetre cells: every step would be of the least loss, hundreds
// per track) gets no bounded pools; its few electrons keep the loop.
double boundedStepOf(int32_t m, double tLow) {
    const double rho = gFastRoom.typicalDensity[m];
    if (!(gFastRoom.cellWidth > 0.0) || !(rho > 0.0)) return NO_STEP_LIMIT;
    const double step = BOUNDED_STEP_MARGIN * FAST_STEP_CELLS * gFastRoom.cellWidth * rho;
    const double lnLow = std::log(tLow), tUp = tLow / (1.0 - FAST_MAX_LOSS_FRACTION), lnUp = std::log(tUp);
    const double shortest =
        rangeOf(m, -1, chargedBin(m, lnUp), tUp, lnUp) - rangeOf(m, -1, chargedBin(m, lnLow), tLow, lnLow);
    return step >= shortest ? step : NO_STEP_LIMIT;
}
}  // namespace

void initTrackPool() {
    freeTrackPool();
    TrackPoolTables& tp = gTrackPool;
    const RegionTables& reg = gRegions;
    if (gFastRoom.cells.empty()) return;  // no phantom room table: nothing is replayed
    const int32_t nmed = gMedia.nmed;
    tp.lnLow.assign(nmed, 0.0);
    tp.binCount.assign(nmed, 0);
    tp.sampleRegion.assign(nmed, -1);
    tp.boundedStep.assign(nmed, NO_STEP_LIMIT);
    for (int32_t r = reg.nreg; r >= 1; --r)
        if (reg.regionMedium[r] >= 0) tp.sampleRegion[reg.regionMedium[r]] = r;
    for (int32_t m = 0; m < nmed; ++m) {
        const double tLow = reg.ecut(m) - RM, tTop = gMedia.media[m].eUpperEnergy - RM;
        if (tp.sampleRegion[m] < 0 || !(tLow > 0.0) || !(tTop > tLow)) continue;
        tp.lnLow[m] = std::log(tLow);
        tp.boundedStep[m] = boundedStepOf(m, tLow);
        tp.binCount[m] = static_cast<int32_t>(std::ceil((std::log(tTop) - tp.lnLow[m]) * binScale()));
        tp.binsPerMedium = std::max(tp.binsPerMedium, tp.binCount[m]);
    }
    const size_t slots = static_cast<size_t>(TRACK_KINDS) * nmed * tp.binsPerMedium;
    tp.bins.resize(slots);
    tp.ready = std::make_unique<std::atomic<uint8_t>[]>(slots);
    for (size_t s = 0; s < slots; ++s) tp.ready[s].store(0, std::memory_order_relaxed);
    tp.enabled = slots > 0;
}

void freeTrackPool() {
#ifdef TESSUL_FAST_COUNTERS
    static const char* const names[FC_COUNTERS] = {
        "offered",    "absorbed",         "refused (room)", "refused (step)", "replayed long", "replayed short",
        "handed off", "replayed watched", "watch ended",    "loop electrons", "loop steps",    "loop long steps"};
    for (int32_t c = 0; c < FC_COUNTERS; ++c) {
        if (gFastCounters[c] > 0) tslPrint("fast counter %-16s %llu\n", names[c], (unsigned long long)gFastCounters[c]);
        gFastCounters[c] = 0;
    }
#endif
    TrackPoolTables& tp = gTrackPool;
    tp.enabled = false;
    tp.binsPerMedium = 0;
    std::vector<double>().swap(tp.lnLow);
    std::vector<int32_t>().swap(tp.binCount);
    std::vector<int32_t>().swap(tp.sampleRegion);
    std::vector<double>().swap(tp.boundedStep);
    std::vector<TrackBin>().swap(tp.bins);
    tp.ready.reset();
}

ReplayResult replayTrack(ThreadState& ts, int32_t m, double T, double lnT, double R, double toFace) {
    const TrackPoolTables& tp = gTrackPool;
    ParticleStack& st = ts.stack;
    Particle* p = &st.p[st.np];
    if (!tp.enabled || p->charge != -1) return ReplayResult::notTaken;
    const int32_t k = static_cast<int32_t>((lnT - tp.lnLow[m]) * binScale());
    if (k < 0 || k >= tp.binCount[m]) return ReplayResult::notTaken;
    bool watched = false;
    const int32_t kind = poolKind(ts, *p, m, k, R, toFace, watched);
    if (kind < 0) {
        FAST_COUNT(FC_REFUSED_ROOM);
        return ReplayResult::notTaken;
    }

    const int32_t pick = std::min(static_cast<int32_t>(rngUniform(ts.rng) * TRACKS_PER_BIN), TRACKS_PER_BIN - 1);
    const TrackBin* chosen = boundedBin(ts, *p, kind, m, k, pick, R);
    if (chosen == nullptr) {
        FAST_COUNT(FC_REFUSED_STEP);
        return ReplayResult::notTaken;
    }
    const TrackBin& bin = *chosen;
    const TrackHead& h = bin.heads[pick];
    const double f = T / h.t0;      // energies
    const double g = R / h.range0;  // lengths
    FAST_COUNT(kind % TRACK_BOUNDED == TRACK_LONG ? (watched ? FC_REPLAY_WATCHED : FC_REPLAY_LONG) : FC_REPLAY_SHORT);
    const double watchStep = FAST_ROOM_MARGIN * bin.maxStep * g;  // a long step's room, mass path
    prefetchPieces(bin, h);
    const double fOverG = f / g;  // deposits per unit mass path
    const TrackFrame frame = frameFor(ts, *p);
    // Pieces that stay within `safety` of where the walk last looked (inside
    // the current cell) are moved by arithmetic and their energy is summed;
    // the rest are walked through the cells.
    const bool convex = cellsAreConvex();
    double safety = toFace, pending = 0.0;
    double invRho = 1.0 / gRegions.regionDensity[p->region];
    for (int32_t j = h.firstPiece; j < h.firstPiece + h.pieceCount; ++j) {
        const TrackPiece& pc = bin.pieces[j];
        double dir[3];
        frame.toWorld(pc.u, pc.v, pc.w, dir);
        p->u = dir[0];
        p->v = dir[1];
        p->w = dir[2];
        if (watched && ((j - h.firstPiece) & 1) == 0 && j > h.firstPiece &&
            !roomForMassPath(*p, m, watchStep, safety)) {
            if (pending > 0.0) scoreEnergy(ts, pending);
            p->energy = handedOnEnergy(f * pc.kinetic);
            FAST_COUNT(FC_WATCH_ENDED);
            return ReplayResult::handedOff;
        }
        const double mass = pc.length * g, rate = pc.rate * fOverG;
        const double dist = mass * invRho;
        const double to[3] = {p->x + dist * dir[0], p->y + dist * dir[1], p->z + dist * dir[2]};
        const bool near = dist < safety;
        // A piece within `safety`, or one that ends in its (convex) cell,
        // stays in the cell.
        if (near || (convex && locateRegion(to[0], to[1], to[2]) == p->region)) {
            p->x = to[0];
            p->y = to[1];
            p->z = to[2];
            safety = near ? safety - dist : distToNearest(ts);
            pending += rate * mass;
        } else {
            if (pending > 0.0) scoreEnergy(ts, pending);
            pending = 0.0;
            double done = 0.0;
            if (!walkMassPath(ts, p, m, mass, rate, done)) {
                p->energy = handedOnEnergy(f * pc.kinetic - rate * done);
                FAST_COUNT(FC_HANDED_OFF);
                return ReplayResult::handedOff;
            }
            safety = distToNearest(ts);
            invRho = 1.0 / gRegions.regionDensity[p->region];
        }
        pending += f * pc.endDeposit;
        for (uint32_t e = pc.firstEmit, last = e + pc.emitCount; e < last; ++e) {
            const TrackEmit& em = bin.emits[e];
            double edir[3];
            frame.toWorld(em.u, em.v, em.w, edir);
            p = emitBelowTop(ts, em, edir, f);
            if (p == nullptr) return ReplayResult::done;  // stack overflow: the history is ended
        }
    }
    if (pending > 0.0) scoreEnergy(ts, pending);
    --st.np;
    return ReplayResult::done;
}
