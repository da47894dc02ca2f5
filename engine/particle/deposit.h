// The deposit interface between transport and scoring: the per-region score
// record of the running calculation and the two deposits a history makes.
// Transport and sources reach scoring only through this header; the fold,
// the dose conversion and the allocation of the record belong to the drivers
// (drivers/scoring.h).
#pragma once

#include <cstdint>
#include <vector>

#include "particle/particle.h"

// Per-region score arrays of one calculation (n regions plus region 0, outside).
// Which regions received energy is kept as a bitmap (one bit per region and a
// second level of one bit per 64-bit word), 1/8 byte per region: folds and
// column walks visit only the touched regions, in ascending order.
struct DoseScore {
    int32_t nRegions = 0;
    std::vector<double> batchEnergy;     // energy x weight of the current batch, MeV
    std::vector<double> energySum;       // sum over finished batches of the batch value
    std::vector<double> energySumSq;     // sum of the squared batch values
    std::vector<uint64_t> touchedBits;   // bit r % 64 of word r / 64: region r received energy
    std::vector<uint64_t> touchedWords;  // bit w % 64 of entry w / 64: word w of touchedBits is not 0
    std::vector<int32_t> touchedList;    // touched regions in ascending order, as of the latest fold
    int32_t touchedCount = 0;            // entries of touchedList in use
    bool listTouched = true;             // accumulateBatch rebuilds touchedList (sparse columns)
    bool concurrent = true;              // more than one thread scores: deposits need atomic updates
    // Kinetic energy x weight of the source particles that entered, MeV.  Every
    // history adds to it: on a cache line of its own, so that these writes do
    // not evict the array pointers above, which every deposit reads.
    alignas(64) double incidentEnergy = 0.0;
};
extern DoseScore gDoseScore;

constexpr int TOUCHED_WORD_SHIFT = 6;  // 64 regions per bitmap word
constexpr int TOUCHED_BIT_MASK = 63;

// Adds edep x weight of the top particle to the batch energy of its region and
// marks the region touched.  Lock-free; a team of one thread takes plain
// additions (the same sums: each deposit is one addition).
// A deposit can never be negative: builds with TSL_CHECK_DEPOSITS fail the
// run on one (a debugging aid for the transport; the compare is not made in
// release builds).
void reportNegativeDeposit(const Particle& p, double edep);

inline void scoreEnergy(ThreadState& ts, double edep) {
    DoseScore& s = gDoseScore;
    const Particle& p = ts.stack.p[ts.stack.np];
    const int32_t r = p.region;
    const double e = edep * p.weight;
#ifdef TSL_CHECK_DEPOSITS
    if (!(e >= 0.0)) reportNegativeDeposit(p, edep);
#endif
    double* target = &s.batchEnergy[r];
    const int32_t w = r >> TOUCHED_WORD_SHIFT;
    uint64_t* word = &s.touchedBits[w];
    const uint64_t bit = uint64_t{1} << (r & TOUCHED_BIT_MASK);
    const uint64_t wordBit = uint64_t{1} << (w & TOUCHED_BIT_MASK);
    if (!s.concurrent) {
        *target += e;
        if (*word & bit) return;
        *word |= bit;
        s.touchedWords[w >> TOUCHED_WORD_SHIFT] |= wordBit;
        return;
    }
#pragma omp atomic update
    *target += e;
    // The marks are read only by the calling thread after the parallel region.
    if (__atomic_load_n(word, __ATOMIC_RELAXED) & bit) return;
    __atomic_fetch_or(word, bit, __ATOMIC_RELAXED);
    __atomic_fetch_or(&s.touchedWords[w >> TOUCHED_WORD_SHIFT], wordBit, __ATOMIC_RELAXED);
}

// Asks the memory for region r's batch energy ahead of its deposits (a hint:
// it changes no result).
inline void prefetchScore(int32_t r) {
    __builtin_prefetch(&gDoseScore.batchEnergy[r], 1);
}

// Adds the kinetic energy x weight of a source particle that entered the phantom.
inline void scoreIncidentEnergy(double e) {
    if (!gDoseScore.concurrent) {
        gDoseScore.incidentEnergy += e;
        return;
    }
#pragma omp atomic update
    gDoseScore.incidentEnergy += e;
}
