// History repetition for the fast transport: electron tracks simulated once
// per medium in an unbounded medium at its reference density, kept in a pool,
// and replayed for the electrons of a run wherever the whole track stays in
// one medium.
//
// Within one medium every interaction coefficient is proportional to the
// density, so a track recorded in mass path (cm at the reference density)
// is a valid track at any density of that medium: the replay walks each
// straight piece through the cells as the fast loop does, each cell taking
// density x length.  A long-step track is replayed where it cannot come near
// another medium (of another room class, fast_room.h) or the phantom's
// surface: where the electron's range, at the lowest density around it, fits
// in the room, or (photon histories) where every step of the bin's tracks has
// the room the fast loop asks of a long step, or where the first has and the
// replay looks again at every step.  Elsewhere photon histories replay
// short-step tracks.  A replayed track that meets a change of medium hands
// the electron on there; in photon histories it is offered to the pool again
// in the new medium, else the fast loop takes it on.
//
// The pool is binned in ln T: the tracks of a bin start at energies drawn
// uniformly in ln T across the bin, and an electron of kinetic energy T in
// the bin replays one of them chosen at random, turned to its direction about
// a random azimuth, with every energy scaled by T / T0 (which conserves the
// energy exactly) and every length by R(T) / R(T0) (the ranges).  The bins
// are narrow (about 3.7 % in energy), so the scaling changes a track by
// little, and up and down alike.
//
// A bin is simulated when an electron first needs it, from a random-number
// stream of its own keyed by the run's seeds, the medium and the bin: its
// tracks are the same whichever thread builds it, and a run is reproducible
// whatever the thread count.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/transport.h"

// Two pools of tracks: long steps (the fast loop's steps far from any change
// of medium) and short steps (its steps near one); each in two versions, one
// with steps bounded only by the physics (for the electrons of electron
// beams) and one with steps also bounded as the fast loop bounds them in the
// phantom's narrowest cells (for the electrons of photon beams).
constexpr int32_t TRACK_KINDS = 4;
constexpr int32_t TRACK_LONG = 0;
constexpr int32_t TRACK_SHORT = 1;
constexpr int32_t TRACK_BOUNDED = 2;           // added to the kind: the pools with bounded steps
constexpr int32_t TRACK_BINS_PER_DECADE = 64;  // bins of the pool per decade of kinetic energy
constexpr int32_t TRACKS_PER_BIN = 32;         // tracks simulated per bin

// A straight piece of a track, in the track's frame (the electron starts at
// the origin moving along +z).
// Single precision and 32 bytes: the pool of a calculation is read at random
// and half the size keeps much more of it in the cache.  A track's starting
// energy (TrackHead::t0) takes the change the rounding made to the energy its
// pieces and products carry, so the replays still conserve energy exactly.
struct TrackPiece {
    float u, v, w;            // direction
    float length;             // mass path, cm at the reference density
    float rate;               // MeV deposited per unit mass path along it
    float endDeposit;         // MeV deposited at its end (products below the cut-offs, the absorption)
    uint32_t firstEmit : 28;  // first product leaving its end, in TrackBin::emits
    uint32_t emitCount : 4;   // products leaving its end (an event leaves at most two)
    float kinetic;            // the electron's kinetic energy at its start, MeV (fills the piece to half a cache line)
};

// A product of a discrete event that the track hands on to the stack.
struct TrackEmit {
    double u, v, w;  // direction in the track's frame
    double energy;   // kinetic energy, MeV
    double weight;   // statistical weight relative to the track's (photon splitting)
    int32_t charge;
};

struct TrackHead {
    int32_t firstPiece, pieceCount;
    double t0;      // starting kinetic energy, MeV, plus the change the rounding of its pieces made
    double range0;  // its range, cm at the reference density
};

// The tracks of one medium and energy bin.
struct TrackBin {
    std::vector<TrackHead> heads;
    std::vector<TrackPiece> pieces;
    std::vector<TrackEmit> emits;
    double maxStep = 0.0;  // longest step (mass path) of its tracks
    // Largest, over its tracks, of the room a track needs (the most, over its
    // steps, of the distance from the track's start to the step's start plus
    // FAST_ROOM_MARGIN times the step; mass path) over the track's range.
    double needPerRange = 0.0;
    double maxStepPerRange = 0.0;  // largest, over its tracks, of the longest step over the track's range
};

// Run table of the fast mode, set up on the calling thread with the room
// table and released with it; bins are filled during the run on first use.
struct TrackPoolTables {
    bool enabled = false;               // a phantom with a room table: replays possible
    int32_t binsPerMedium = 0;          // slots per medium
    std::vector<double> lnLow;          // per medium: ln of the lowest kinetic energy of bin 0 (the cut-off)
    std::vector<int32_t> binCount;      // per medium: bins up to the top of its charged-particle data
    std::vector<int32_t> sampleRegion;  // per medium: a region of that medium (the samplers read its medium)
    std::vector<double> boundedStep;    // per medium: longest step of the bounded pools, mass path
    std::vector<TrackBin> bins;         // kind, medium m, bin k at (kind * nmed + m) * binsPerMedium + k
    std::unique_ptr<std::atomic<uint8_t>[]> ready;  // bin filled (release on fill, acquire on use)
    std::mutex fillLock;                            // taken only to fill a bin
};
extern TrackPoolTables gTrackPool;

void initTrackPool();
void freeTrackPool();

// Counters of where the fast transport's electrons go, for diagnosis: compiled
// in only with -DTESSUL_FAST_COUNTERS (one thread; printed when the pool is
// released), and nothing at all otherwise.
enum FastCounter {
    FC_OFFERED,
    FC_ABSORBED,
    FC_REFUSED_ROOM,
    FC_REFUSED_STEP,
    FC_REPLAY_LONG,
    FC_REPLAY_SHORT,
    FC_HANDED_OFF,
    FC_REPLAY_WATCHED,
    FC_WATCH_ENDED,
    FC_LOOP_ELECTRONS,
    FC_LOOP_STEPS,
    FC_LOOP_LONG,
    FC_COUNTERS
};
#ifdef TESSUL_FAST_COUNTERS
extern uint64_t gFastCounters[FC_COUNTERS];
#define FAST_COUNT(c) (++gFastCounters[c])
#else
#define FAST_COUNT(c) ((void)0)
#endif

// What became of an electron offered to the pool.
enum class ReplayResult {
    notTaken,   // it cannot be replayed here: transport it as usual
    done,       // replayed to its end and taken off the stack
    handedOff,  // it reached another medium: it stands on that face, with its energy, to be transported on
};

// Replays a pooled track for the top particle (an electron of kinetic energy
// T, ln T and range R in medium m), toFace from the nearest face of its cell.
ReplayResult replayTrack(ThreadState& ts, int32_t m, double T, double lnT, double R, double toFace);
