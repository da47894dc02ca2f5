// The pieces every driver shares: batch sizes and announcements, the scoring
// set-up and its release, the history of a source, and the batch loop and
// reports of the source-driven calculations (forward, phase space, radial).
#include <cstdint>
#include <cstdio>

#include "drivers/drivers.h"
#include "drivers/history_loop.h"
#include "drivers/scoring.h"
#include "geometry/geometry.h"
#include "sources/sources.h"
#include "transport/transport.h"

// Takes a source-driven calculation from its checks to the final dose, and supplies the steps the
// other drivers reuse. runSourceCalculation validates and prepares the source, sets up scoring and
// calls runBatches, which plays the histories of each batch through runSourceHistory and closes
// the batch with endOfBatch. Scores collect in the shared gDoseScore, so startScoring has to come
// before the first history and the totals are read ahead of the dose conversion. A DriverCleanup
// object on the driver's stack releases the set-up on every way out.
int32_t historiesPerBatch(int32_t nHistories, int32_t nBatches) {
    // Integer division: 1005 histories in 10 batches give 100 each, so 1000 are run, while 5 in 10
    // batches give 0, raised to 1, so 10 are run.
    const int32_t perBatch = nHistories / nBatches;
    return perBatch == 0 ? 1 : perBatch;
}

void announceBatches(int32_t level, int32_t nBatches, int32_t perBatch) {
    tslMessage(level, "Total number of particle histories: %d", nBatches * perBatch);
    tslMessage(level, "Number of statistical batches: %d", nBatches);
    tslMessage(level, "Histories per batch: %d", perBatch);
}

double depositedFraction(double incident) {
    // Written as a negation so that an incident energy that is not a number also gives 0. The sum
    // below starts at region 1 because voxel regions are numbered from 1.
    if (!(incident > 0.0)) return 0.0;
    double scored = 0.0;
    for (int32_t r = 1; r <= gDoseScore.nRegions; ++r) scored += gDoseScore.energySum[r];
    return scored / incident;
}

DriverCleanup::~DriverCleanup() {
    if (scoring) {
        freeScoring();
        freeThreadStates();
    }
    if (source && source->release) source->release(*source);
}

void startScoring(int32_t nRegions, bool listTouched, DriverCleanup& cleanup) {
    int32_t seeds[2];
    readRngSeeds(seeds);
    // Clears what an earlier run may have left behind; otherwise the first endOfBatch would raise
    // an old failure or obey an old stop request.
    tslClearDeferred();
    tslClearStop();
    // Set before the allocations, so that a failure halfway through them still gets to the release
    // calls in the destructor.
    cleanup.scoring = true;
    initScoring(nRegions);
    gDoseScore.listTouched = listTouched;
    initThreadStates(seeds);
}

bool endOfBatch(double scoreScale) {
    // A recorded failure goes first: it leaves through tslRaiseDeferred even if a stop was
    // requested too, and in both cases the incomplete batch is never folded.
    tslRaiseDeferred();
    if (tslStopRequested()) return false;
    accumulateBatch(scoreScale);
    return true;
}

void runSourceHistory(const Source& source, const Collimator* collimator, ThreadState& ts, uint64_t h, int32_t i,
                      HistoryCounts& counts) {
    SourceParticle particle;
    // A history without a particle ends here and counts as neither entered nor stopped, so the two
    // counts need not add up to the number of histories.
    if (!source.sample(source, h, i, particle, ts)) return;
    if (collimator != nullptr && collimator->transmission != nullptr) {
        const double t = collimator->transmission(*collimator, particle);
        if (!(t > 0.0)) {  // also a transmission that is not a number
            ++counts.stopped;
            return;
        }
        if (t < 1.0) {
            // Two ways to apply a partial transmission with the same average. For t = 0.3,
            // roulette lets about 3 in 10 particles through at full weight; otherwise each one
            // goes on with its weight times 0.3. A random number is drawn only for roulette.
            if (collimator->roulette) {
                if (!(t > rngUniform(ts.rng))) {
                    ++counts.stopped;
                    return;
                }
            } else {
                particle.weight *= t;
            }
        }
    }
    if (!enterPhantom(ts, particle)) return;
    // Uses the weight left after the collimator: 6 MeV at weight 0.3 adds 1.8 MeV. Particles that
    // miss the phantom add nothing.
    scoreIncidentEnergy(particle.energy * particle.weight);
    ++counts.entered;
    transportStack(ts);
}

namespace {

// Messages and totals of a finished forward or radial run.  `what` names the
// phantom in the messages ("phantom" or "cylinder").
void reportRun(const char* what, int32_t nBatches, int32_t perBatch, const HistoryCounts& counts, double scoreScale,
               RunTotals* totals) {
    const int32_t histories = nBatches * perBatch;
    const uint64_t entered = counts.entered;
    const uint64_t stopped = counts.stopped;
    if (stopped > 0)
        tslMessage(2, "%llu of %d histories were stopped by the collimator.", static_cast<unsigned long long>(stopped),
                   histories);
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
        // The folds scaled the energy sums by scoreScale, so the incident energy takes the same
        // factor and the scale cancels in the ratio.
        totals->depositedFraction = depositedFraction(gDoseScore.incidentEnergy * scoreScale);
    }
}

}  // namespace

int runBatches(Source& source, const Collimator* collimator, int32_t nBatches, int32_t perBatch,
               const ProgressHook* hook, uint64_t& entered, uint64_t& stopped) {
    entered = 0;
    stopped = 0;
    for (int32_t b = 0; b < nBatches; ++b) {
        // Numbers histories across the whole run: with 1000 per batch, batch 2 starts at 2000. The
        // casts come before the product so that it is formed in 64 bits.
        const uint64_t first = static_cast<uint64_t>(b) * static_cast<uint64_t>(perBatch);
        const HistoryCounts counts =
            runHistories(first, perBatch, [&](ThreadState& ts, uint64_t h, int32_t i, HistoryCounts& c) {
                runSourceHistory(source, collimator, ts, h, i, c);
            });
        if (!endOfBatch(source.scoreScale)) return 1;
        entered += counts.entered;
        stopped += counts.stopped;
        if (hook && hook->fn) {
            const double fraction = static_cast<double>(b + 1) / static_cast<double>(nBatches);
            // The batch is already folded and counted here. A 0 counts as a stop even after the
            // last batch, and the caller then writes no dose.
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
    // Both validations run before cleanup knows the source, so a source rejected here does not
    // have its release operation called.
    if (source.validate) source.validate(source);
    if (collimator && collimator->validate) collimator->validate(*collimator);

    DriverCleanup cleanup;
    cleanup.source = &source;
    const int32_t perBatch = historiesPerBatch(options.n_histories, nBatches);
    // Defaults that prepare may replace, so they must be set before it runs; a source without a
    // prepare operation keeps both at 1.
    source.scoreScale = 1.0;
    source.doseNorm = 1.0;
    if (source.prepare) source.prepare(source, perBatch);

    announceBatches(2, nBatches, perBatch);
    if (cylinder) tslMessage(2, "Scoring %d rings by %d depth slabs", rings, slabs);

    startScoring(nRegions, false, cleanup);
    HistoryCounts counts;
    if (runBatches(source, collimator, nBatches, perBatch, hook, counts.entered, counts.stopped)) return 0;

    reportRun(what, nBatches, perBatch, counts, source.scoreScale, totals);
    if (cylinder)
        computeDoseCyl(nBatches, source.doseNorm, options.output_dose, dose, uncertainty);
    else
        computeDose(nBatches, source.doseNorm, options.output_dose, dose, uncertainty);
    return 1;
}
