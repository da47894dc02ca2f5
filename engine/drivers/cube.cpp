// Cube calculation driver (calc_cube): the histories of one radiation field
// through the voxel phantom, in batches, turned into dose per voxel.
#include <cstdint>

#include "drivers/drivers.h"
#include "drivers/history_loop.h"
#include "drivers/scoring.h"
#include "geometry/geometry.h"
#include "sources/sources.h"

// Plays one radiation field through the voxel phantom, without a collimator, and converts the
// folded batches to dose. Batch count and spectrum are checked before scoring is set up; after
// that each batch asks the hook, runs its histories and is folded by endOfBatch. A stop by the
// hook or by a stop request returns 0 before dose, uncertainty or totals are written, and
// DriverCleanup frees the scoring memory.
int tslCalcCube(const RunOptions& options, const RadiationField& field, const Spectrum& spectrum, double* dose,
                double* uncertainty, const BatchHook* hook, CubeTotals* totals) {
    const int32_t nBatches = options.n_batches;
    if (nBatches < 2)
        tslFail("Tessul:cube:tooFewBatches",
                "Number of batches is %d, at least 2 are needed for the uncertainty estimate.", nBatches);
    checkSpectrumEnergy(spectrum);
    DriverCleanup cleanup;

    RadiationFieldSource fieldSource{&field, &spectrum, options.charge};
    const Source source = asSource(fieldSource);

    const int32_t perBatch = historiesPerBatch(options.n_histories, nBatches);
    announceBatches(1, nBatches, perBatch);
    const int32_t nVoxels = gVoxelPhantom.nx * gVoxelPhantom.ny * gVoxelPhantom.nz;
    startScoring(nVoxels, false, cleanup);

    for (int32_t g = 0; g < nBatches; ++g) {
        // Asked before the work, so the first call reports 0 batches done; with 1000 histories per
        // batch, the call at g = 3 reports 3000. No call follows the last batch.
        if (hook && hook->fn &&
            hook->fn(static_cast<uint32_t>(g), static_cast<uint32_t>(nBatches),
                     static_cast<int64_t>(g) * static_cast<int64_t>(perBatch), hook->user) == 0)
            return 0;
        const uint64_t first = static_cast<uint64_t>(g) * static_cast<uint64_t>(perBatch);
        runHistories(first, perBatch, [&](ThreadState& ts, uint64_t h, int32_t i, HistoryCounts& c) {
            runSourceHistory(source, nullptr, ts, h, i, c);
        });
        if (!endOfBatch(1.0)) return 0;
    }

    if (totals) {
        totals->histories = nBatches * perBatch;
        totals->perBatch = perBatch;
        totals->depositedFraction = depositedFraction(gDoseScore.incidentEnergy);
    }
    // The folds used factor 1, so the number of histories per batch is passed on here as the
    // normalisation.
    computeDose(nBatches, static_cast<double>(perBatch), options.output_dose, dose, uncertainty);
    return 1;
}
