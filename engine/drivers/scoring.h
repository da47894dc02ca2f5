// Dose scoring: the fold of a batch into the batch sums, the conversion to
// dose with its batch uncertainty, and the per-thread states the history loops
// run with.  The score record and the deposit itself are in particle/deposit.h,
// where transport reaches them.
#pragma once

#include <cstdint>
#include <vector>

#include "context/context.h"
#include "particle/deposit.h"

constexpr double MIN_SCORED_DENSITY = 0.044;       // g/cm^3; thinner voxels (air) report no dose
constexpr double NO_DOSE_UNCERTAINTY = 0.9999999;  // uncertainty reported where there is no dose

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

// Folds the current batch into the running sums (batch value = batchEnergy x f)
// and clears it; walks only the touched regions, and lists them in touchedList
// when listTouched is set.  Calling thread, between batches.  Fails with
// "Tessul:scoring:allocation" when the list cannot grow.
void accumulateBatch(double f);
// Zeroes the sums of every touched region and forgets the marks (the next
// column of calc_dij starts empty).  Calling thread.
void clearTouched();

// Mean over batches converted to dose (Gy when outputDose, else MeV per
// history via doseNorm) and its relative standard error, per voxel / per
// cylinder cell.  `uncertainty` may be null.
void computeDose(int32_t nBatches, double doseNorm, bool outputDose, double* dose, double* uncertainty);
void computeDoseCyl(int32_t nBatches, double doseNorm, bool outputDose, double* dose, double* uncertainty);

// Relative standard error of the batch mean from the sums of n batch values.
double batchUncertainty(double sum, double sumSq, int32_t nBatches);
