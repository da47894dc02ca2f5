// Forward calculation driver (calc_forward, calc_forward_phsp) and the batch
// loop it shares with the radial driver; also the small pieces every driver uses.
#include <cstdint>
#include <cstdio>

#include "drivers/drivers.h"
#include "drivers/scoring.h"
#include "geometry/geometry.h"
#include "sources/sources.h"
#include "transport/electron_fast.h"
#include "transport/transport.h"

// Runs forward calculations on the voxel phantom and holds the batch machinery behind them.
// tslCalcForward only passes the phantom's voxel count to runSourceCalculation, which checks and
// prepares the source, sets up scoring and loops over batches. Within a batch, OpenMP threads
// share out the histories; each history is sampled, collimated, entered into the phantom and
// followed by transportStack until its particle stack is empty. Between batches the calling thread
// raises recorded failures, folds the scores in gDoseScore and asks the progress hook.
int32_t historiesPerBatch(int32_t nHistories, int32_t nBatches) {
    const int32_t perBatch = nHistories / nBatches;
    return perBatch == 0 ? 1 : perBatch;
}

void announceBatches(int32_t level, int32_t nBatches, int32_t perBatch) {
    // Reports the histories that will really run: a request for 1005 in 10 batches is announced as
    // 1000.
    tslMessage(level, "Total number of particle histories: %d", nBatches * perBatch);
    tslMessage(level, "Number of statistical batches: %d", nBatches);
    tslMessage(level, "Histories per batch: %d", perBatch);
}

double depositedFraction(double incident) {
    // The negated test also catches a value that is not a number, so the division below has a
    // positive divisor whenever it is reached.
    if (!(incident > 0.0)) return 0.0;
    double scored = 0.0;
    for (int32_t r = 1; r <= gDoseScore.nRegions; ++r) scored += gDoseScore.energySum[r];
    return scored / incident;
}

void transportStack(ThreadState& ts) {
    // np is the index of the top entry, so 0 still means one particle waiting and the stack is
    // empty only below 0. The top is looked at afresh on each pass, because a transport call can
    // change what lies there.
    while (ts.stack.np >= 0) {
        // Any nonzero charge, of either sign, takes an electron routine, and transportMode chooses
        // which one; neutral particles always go to transportPhoton.
        if (ts.stack.p[ts.stack.np].charge != 0)
            gVrt.transportMode == TRANSPORT_FAST ? transportElectronFast(ts) : transportElectron(ts);
        else
            transportPhoton(ts);
    }
}

DriverCleanup::~DriverCleanup() {
    // The flag is false when a driver leaves before startScoring has set it, for instance on a
    // failure in prepare; then only the source is released.
    if (scoring) {
        freeScoring();
        freeThreadStates();
    }
    if (source && source->release) source->release(*source);
}

void startScoring(int32_t nRegions, bool listTouched, DriverCleanup& cleanup) {
    int32_t seeds[2];
    readRngSeeds(seeds);
    tslClearDeferred();
    // Raised ahead of initScoring, so memory obtained before a failure in either set-up call is
    // still released.
    cleanup.scoring = true;
    initScoring(nRegions);
    gDoseScore.listTouched = listTouched;
    initThreadStates(seeds);
}

namespace {

// Counts of one batch, combined over the threads.
struct BatchCounts {
    // A history whose source gave no particle, or whose particle missed the phantom, is in neither
    // count.
    uint64_t entered;
    uint64_t stopped;
};

// One batch of source-driven histories: sample, collimate, enter, transport.
BatchCounts runSourceBatch(Source& source, const Collimator* collimator, int32_t batch, int32_t perBatch) {
    uint64_t entered = 0;
    uint64_t stopped = 0;
    const bool collimate = collimator != nullptr && collimator->transmission != nullptr;
#pragma omp parallel reduction(+ : entered, stopped)
    {
        // Everything declared inside the parallel region belongs to one thread. The lambda below
        // captures that thread's private entered and stopped, which the reduction adds up at the
        // end of the region, so the increments need no lock.
        ThreadState& ts = currentThreadState();
        SourceParticle particle;
#pragma omp for schedule(dynamic, 1)
        for (int32_t i = 0; i < perBatch; ++i) {
            // An OpenMP loop can not be left with break, so once the run is aborted the remaining
            // iterations are skipped one by one.
            if (tslRunAborted()) continue;
            // An exception must not escape an OpenMP region, so the history runs under this guard
            // and runBatches raises a recorded failure afterwards. A return inside the lambda ends
            // this history only, not the batch.
            tslGuardHistory([&] {
                const uint64_t h =
                    static_cast<uint64_t>(batch) * static_cast<uint64_t>(perBatch) + static_cast<uint64_t>(i);
                // Ties the random numbers to the history number instead of the thread, since
                // dynamic scheduling hands out histories in no fixed order. Batch 3 with 500 per
                // batch and i = 7 is history 1507.
                setRngHistory(ts.rng, h);
                if (!source.sample(source, h, i, particle, ts)) return;
                if (collimate) {
                    const double t = collimator->transmission(*collimator, particle);
                    if (!(t > 0.0)) {  // also a transmission that is not a number
                        ++stopped;
                        return;
                    }
                    if (t < 1.0) {
                        if (collimator->roulette) {
                            // Survives with probability t and keeps its full weight: at t = 0.25 a
                            // draw of 0.1 passes and a draw of 0.25 or more stops the particle.
                            if (!(t > rngUniform(ts.rng))) {
                                ++stopped;
                                return;
                            }
                        } else {
                            particle.weight *= t;
                        }
                    }
                }
                if (!enterPhantom(ts, particle)) return;
                // Comes after the entry test and after any weight reduction, so the incident
                // energy covers just what really went into the phantom.
                scoreIncidentEnergy(particle.energy * particle.weight);
                ++entered;
                transportStack(ts);
            });
        }
    }
    return BatchCounts{entered, stopped};
}

// Messages and totals of a finished forward or radial run.  `what` names the
// phantom in the messages ("phantom" or "cylinder").
void reportRun(const char* what, int32_t nBatches, int32_t perBatch, uint64_t entered, uint64_t stopped,
               double scoreScale, RunTotals* totals) {
    const int32_t histories = nBatches * perBatch;
    if (stopped > 0)
        tslMessage(2, "%llu of %d histories were stopped by the collimator.", static_cast<unsigned long long>(stopped),
                   histories);
    // A run in which nothing entered is reported but does not fail; its deposited fraction comes
    // out as 0.
    if (entered == 0) {
        tslMessage(0, "Not one history put a particle in the %s. Check where the source sits relative to it%s.", what,
                   stopped > 0 ? ", and whether the collimator is open at all" : "");
    } else if (entered < static_cast<uint64_t>(histories)) {
        tslMessage(2, "%llu of %d histories put a particle in the %s.", static_cast<unsigned long long>(entered),
                   histories, what);
    }
    if (totals) {
        totals->histories = histories;
        totals->perBatch = static_cast<uint32_t>(perBatch);
        totals->entered = entered;
        totals->stopped = stopped;
        totals->depositedFraction = depositedFraction(gDoseScore.incidentEnergy * scoreScale);
    }
}

}  // namespace

int runBatches(Source& source, const Collimator* collimator, int32_t nBatches, int32_t perBatch,
               const ProgressHook* hook, uint64_t& entered, uint64_t& stopped) {
    entered = 0;
    stopped = 0;
    for (int32_t b = 0; b < nBatches; ++b) {
        const BatchCounts counts = runSourceBatch(source, collimator, b, perBatch);
        // Has to come before the fold: a batch with a failed history then leaves by the failure
        // and never reaches the sums.
        tslRaiseDeferred();
        accumulateBatch(source.scoreScale);
        entered += counts.entered;
        stopped += counts.stopped;
        if (hook && hook->fn) {
            // Counts the batch just folded: the first of 10 reports 0.1 and the last reports 1.
            const double fraction = static_cast<double>(b + 1) / static_cast<double>(nBatches);
            if (hook->fn(fraction, hook->user) == 0) return 1;
        }
    }
    return 0;
}

int runSourceCalculation(const char* area, const char* what, int32_t rings, int32_t slabs, int32_t nRegions,
                         const RunOptions& options, Source& source, const Collimator* collimator, double* dose,
                         double* uncertainty, const ProgressHook* hook, RunTotals* totals) {
    const bool cylinder = rings > 0;
    char identifier[64];
    const int32_t nBatches = options.n_batches;
    if (nBatches < 2) {
        snprintf(identifier, sizeof identifier, "Tessul:%s:tooFewBatches", area);
        tslFail(identifier, "Number of batches is %d, at least 2 are needed for the uncertainty estimate.", nBatches);
    }
    if (source.sample == nullptr) {
        snprintf(identifier, sizeof identifier, "Tessul:%s:noSource", area);
        tslFail(identifier, "The source has no way of making a particle.");
    }
    if (source.validate) source.validate(source);
    if (collimator && collimator->validate) collimator->validate(*collimator);

    // Declared after the validations and before prepare, so that a failure while preparing still
    // calls the source's release operation.
    DriverCleanup cleanup;
    cleanup.source = &source;
    const int32_t perBatch = historiesPerBatch(options.n_histories, nBatches);
    source.scoreScale = 1.0;
    source.doseNorm = 1.0;
    if (source.prepare) source.prepare(source, perBatch);

    announceBatches(2, nBatches, perBatch);
    if (cylinder) tslMessage(2, "Scoring %d rings by %d depth slabs", rings, slabs);

    startScoring(nRegions, false, cleanup);
    uint64_t entered = 0;
    uint64_t stopped = 0;
    // On a stop the caller's arrays and totals have not been touched yet, and cleanup frees the
    // scoring memory on return.
    if (runBatches(source, collimator, nBatches, perBatch, hook, entered, stopped)) return 0;

    // Sums the folded energies for the totals, so it runs before the dose conversion.
    reportRun(what, nBatches, perBatch, entered, stopped, source.scoreScale, totals);
    if (cylinder)
        computeDoseCyl(nBatches, source.doseNorm, options.output_dose, dose, uncertainty);
    else
        computeDose(nBatches, source.doseNorm, options.output_dose, dose, uncertainty);
    return 1;
}

// Passing 0 rings selects the voxel grid in runSourceCalculation, and the "forward" area ends up
// in its failure identifiers, such as Tessul:forward:noSource.
int tslCalcForward(const RunOptions& options, Source& source, const Collimator* collimator, double* dose,
                   double* uncertainty, const ProgressHook* hook, RunTotals* totals) {
    return runSourceCalculation("forward", "phantom", 0, 0, gVoxelPhantom.nx * gVoxelPhantom.ny * gVoxelPhantom.nz,
                                options, source, collimator, dose, uncertainty, hook, totals);
}
