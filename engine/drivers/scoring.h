// Dose scoring: per-region energy of the running batch, the fold into batch
// sums, the conversion to dose with its batch uncertainty, and the per-thread
// states the history loops run with.
#pragma once

#include <cstdint>
#include <vector>

#include "context/context.h"
#include "transport/transport.h"

constexpr double MEV_PER_GRAM_TO_GY = 1.602e-10;   // J/kg per MeV/g
constexpr double MIN_SCORED_DENSITY = 0.044;       // g/cm^3; thinner voxels (air) report no dose
constexpr double NO_DOSE_UNCERTAINTY = 0.9999999;  // uncertainty reported where there is no dose

// Per-region score arrays of one calculation (n regions plus region 0, outside).
struct DoseScore {
    int32_t nRegions = 0;
    std::vector<double> batchEnergy;   // energy x weight of the current batch, MeV
    std::vector<double> energySum;     // sum over finished batches of the batch value
    std::vector<double> energySumSq;   // sum of the squared batch values
    std::vector<int32_t> touchedList;  // regions in the order they first received energy
    std::vector<uint8_t> touchedFlag;  // 1 when the region is in touchedList
    int32_t touchedCount = 0;
    int32_t touchedSorted = 1;    // 1 while touchedList is known to ascend
    double incidentEnergy = 0.0;  // kinetic energy x weight of the source particles that entered, MeV
    bool concurrent = true;       // more than one thread scores: deposits need atomic updates
};
extern DoseScore gDoseScore;

// The per-thread states of a calculation, indexed by OpenMP thread number, and
// the particle stacks they point to.
struct ThreadStateTable {
    std::vector<ThreadState> states;
    std::vector<std::vector<Particle>> stacks;
};
extern ThreadStateTable gThreadStates;

// The calling thread's state inside a parallel region of the history loops.
ThreadState& currentThreadState();

// Allocates and zeroes the score arrays for n regions (plus region 0).
// Fails with "Tessul:scoring:allocation" when memory runs short.
void initScoring(int32_t n);
// Sets up one ThreadState per thread of the team: generator keyed by the seeds
// (read beforehand on the calling thread by readRngSeeds), empty particle stack
// of MXSTACK entries.  Fails with "Tessul:transport:allocation" when a stack
// cannot be allocated.  Call after initScoring, before the first batch.
void initThreadStates(const int32_t seeds[2]);
void freeThreadStates();
void freeScoring();

// Adds edep x weight of the top particle to the batch energy of its region.
// Lock-free except the first time a region receives energy; a team of one
// thread takes plain additions (the same sums: each deposit is one addition).
inline void scoreEnergy(ThreadState& ts, double edep) {
    const Particle& p = ts.stack.p[ts.stack.np];
    const int32_t r = p.region;
    const double e = edep * p.weight;
    double* target = &gDoseScore.batchEnergy[r];
    if (!gDoseScore.concurrent) {
        *target += e;
        if (gDoseScore.touchedFlag[r]) return;
        gDoseScore.touchedList[gDoseScore.touchedCount++] = r;
        gDoseScore.touchedSorted = 0;
        gDoseScore.touchedFlag[r] = 1;
        return;
    }
#pragma omp atomic update
    *target += e;
    if (__atomic_load_n(&gDoseScore.touchedFlag[r], __ATOMIC_ACQUIRE)) return;
#pragma omp critical
    {
        if (!__atomic_load_n(&gDoseScore.touchedFlag[r], __ATOMIC_RELAXED)) {
            gDoseScore.touchedList[gDoseScore.touchedCount++] = r;
            gDoseScore.touchedSorted = 0;
            __atomic_store_n(&gDoseScore.touchedFlag[r], static_cast<uint8_t>(1), __ATOMIC_RELEASE);
        }
    }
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

// Folds the current batch into the running sums (batch value = batchEnergy x f)
// and clears it; walks only the touched regions.  Calling thread, between batches.
void accumulateBatch(double f);

// Mean over batches converted to dose (Gy when outputDose, else MeV per
// history via doseNorm) and its relative standard error, per voxel / per
// cylinder cell.  `uncertainty` may be null.
void computeDose(int32_t nBatches, double doseNorm, bool outputDose, double* dose, double* uncertainty);
void computeDoseCyl(int32_t nBatches, double doseNorm, bool outputDose, double* dose, double* uncertainty);

// Relative standard error of the batch mean from the sums of n batch values.
double batchUncertainty(double sum, double sumSq, int32_t nBatches);
