// Calculation drivers: the batch loops of calc_cube, calc_dij, calc_forward /
// calc_forward_phsp and calc_radial, the hooks they call between batches, and
// the totals they report.  Scoring itself (score arrays, deposit, fold, final
// dose) lives in drivers/scoring.h.
#pragma once

#include <cstdint>

#include "context/context.h"

// Records of the sources (sources/sources.h) and transport (transport/transport.h).
struct Source;
struct Collimator;
struct Spectrum;
struct RadiationField;
struct BeamletSet;
struct ThreadState;

// ---------------------------------------------------------------------------
// Host hooks called by the drivers on the calling thread, between batches
// ---------------------------------------------------------------------------

// calc_cube: asked before every batch; returns 0 to stop the run.
using BatchHookFn = int (*)(uint32_t batchesDone, uint32_t nBatches, int64_t historiesDone, void* user);
struct BatchHook {
    BatchHookFn fn;  // may be null: the hook is ignored
    void* user;
};

// calc_forward, calc_forward_phsp, calc_radial (after every batch) and calc_dij
// (after every batch and every column): fraction of the run done; 0 to stop.
using ProgressHookFn = int (*)(double fraction, void* user);
struct ProgressHook {
    ProgressHookFn fn;  // may be null: the hook is ignored
    void* user;
};

// Receiver of the dose influence matrix, one column per beamlet.  The three
// arrays are only valid during the call; variances is null unless the run
// asked for them.
using DijColumnFn = void (*)(uint32_t beamlet, uint32_t count, const int32_t* rows, const double* values,
                             const double* variances, void* user);
struct DijSink {
    DijColumnFn column;       // must be present
    ProgressHookFn progress;  // may be null
    void* user;               // handed back to both functions
};

// ---------------------------------------------------------------------------
// Totals a finished run reports
// ---------------------------------------------------------------------------
struct CubeTotals {
    int32_t histories;         // nBatches x perBatch
    int32_t perBatch;          // histories per batch
    double depositedFraction;  // energy scored in the phantom / energy of the primaries
};

struct RunTotals {
    int32_t histories;         // nBatches x perBatch
    uint32_t perBatch;         // histories per batch
    uint64_t entered;          // histories whose particle entered the phantom
    uint64_t stopped;          // histories whose particle the collimator stopped
    double depositedFraction;  // energy scored in the phantom / energy that entered it (0 if none)
};

// ---------------------------------------------------------------------------
// Drivers.  Each runs on the calling thread (parallel regions inside), fails
// through tslFail, and leaves the caller's arrays untouched when stopped.
// ---------------------------------------------------------------------------

// calc_cube: 1 when all batches ran and dose/uncertainty/totals are written,
// 0 when the hook stopped the run.  uncertainty, hook and totals may be null.
int tslCalcCube(const RunOptions& options, const RadiationField& field, const Spectrum& spectrum, double* dose,
                double* uncertainty, const BatchHook* hook, CubeTotals* totals);

// calc_dij: the number of beamlets whose columns were delivered.
int tslCalcDij(const RunOptions& options, const BeamletSet& beamlets, const Spectrum& spectrum, const DijSink& sink);

// calc_forward and calc_forward_phsp on the voxel phantom: 1 when finished and
// written, 0 when the hook stopped it.  collimator, uncertainty, hook and
// totals may be null.
int tslCalcForward(const RunOptions& options, Source& source, const Collimator* collimator, double* dose,
                   double* uncertainty, const ProgressHook* hook, RunTotals* totals);

// calc_radial on the cylinder phantom; arguments as tslCalcForward, arrays of
// rings x slabs values with the ring index running fastest.
int tslCalcRadial(const RunOptions& options, Source& source, const Collimator* collimator, double* dose,
                  double* uncertainty, const ProgressHook* hook, RunTotals* totals);

// The batch loop shared by the forward and radial drivers: nonzero when the
// hook stopped the run; entered and stopped are written in either case.
int runBatches(Source& source, const Collimator* collimator, int32_t nBatches, int32_t perBatch,
               const ProgressHook* hook, uint64_t& entered, uint64_t& stopped);

// ---------------------------------------------------------------------------
// Pieces the drivers share (common.cpp; the history loop is in history_loop.h)
// ---------------------------------------------------------------------------

// Histories per batch: n_histories / nBatches, at least 1; the remainder is dropped.
int32_t historiesPerBatch(int32_t nHistories, int32_t nBatches);

// Writes the three lines every driver opens with, at the given message level.
void announceBatches(int32_t level, int32_t nBatches, int32_t perBatch);

// Energy scored in regions 1..n over `incident` (0 when nothing entered).
double depositedFraction(double incident);

// After the history loop of a batch, on the calling thread: raises a failure
// recorded by a worker; false when the host asked for a stop (the batch is
// then not folded), else folds it with the factor scoreScale and returns true.
bool endOfBatch(double scoreScale);

// Releases what a driver set up on every way out of it (finished, stopped by
// the host, or unwound by a failure): the score arrays and per-thread states
// once they exist, and the source's own preparations.
struct DriverCleanup {
    bool scoring = false;      // initScoring and initThreadStates have run
    Source* source = nullptr;  // released through its release operation, if any
    DriverCleanup() = default;
    DriverCleanup(const DriverCleanup&) = delete;
    DriverCleanup& operator=(const DriverCleanup&) = delete;
    ~DriverCleanup();
};

// Allocates the score arrays for n regions and the per-thread states keyed by
// the "rng seeds" item (read here, on the calling thread), and marks them for
// release by `cleanup`.  listTouched: the folds keep the ascending list of the
// touched regions (calc_dij's sparse columns; the dense drivers go without).
void startScoring(int32_t nRegions, bool listTouched, DriverCleanup& cleanup);

// Everything the forward and radial drivers do once their phantom checks have
// passed: batch count and source checks (failures "Tessul:<area>:..."),
// validate, prepare, the batch loop, the reports naming the phantom `what`,
// and the final dose on the voxel grid or, when `rings` > 0, on the cylinder
// of rings x slabs cells.  Returns 1 when finished and written, 0 when stopped.
int runSourceCalculation(const char* area, const char* what, int32_t rings, int32_t slabs, int32_t nRegions,
                         const RunOptions& options, Source& source, const Collimator* collimator, double* dose,
                         double* uncertainty, const ProgressHook* hook, RunTotals* totals);
