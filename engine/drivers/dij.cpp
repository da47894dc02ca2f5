// Dose influence matrix driver (calc_dij): every beamlet alone, in batches,
// its dose per particle in every voxel it reached, handed over as one sparse
// column (rows are voxels, columns are beamlets).
#include <cstdint>
#include <vector>

#include "drivers/drivers.h"
#include "drivers/history_loop.h"
#include "drivers/scoring.h"
#include "geometry/geometry.h"
#include "sources/sources.h"
#include "transport/transport.h"

namespace {

// Reused from column to column; capacity only grows.
struct ColumnBuffers {
    std::vector<int32_t> rows;
    std::vector<double> values;
    std::vector<double> variances;
};

// One batch of beamlet j: unweighted histories (weight 1).
void runBeamletBatch(const BeamletSource& source, int32_t j, int32_t t, int32_t nBatches, int32_t perBatch) {
    const uint64_t first = (static_cast<uint64_t>(j) * static_cast<uint64_t>(nBatches) + static_cast<uint64_t>(t)) *
                           static_cast<uint64_t>(perBatch);
    runHistories(first, perBatch, [&](ThreadState& ts, uint64_t, int32_t, HistoryCounts&) {
        SourceParticle particle;
        sampleBeamlet(source, j, 1.0, particle, ts);
        if (!enterPhantom(ts, particle)) return;
        scoreIncidentEnergy(particle.energy * particle.weight);
        transportStack(ts);
    });
}

// Turns the batch sums of every touched voxel into its mean dose per particle
// (Gy) and the variance of that mean (Gy^2), in place, at the density every
// dose conversion reads (0 is the medium's own density).
void convertColumn(int32_t nBatches) {
    DoseScore& s = gDoseScore;
    const VoxelPhantom& ph = gVoxelPhantom;
    const int32_t nx = ph.nx;
    const int32_t ny = ph.ny;
    const double* xb = ph.xb;
    const double* yb = ph.yb;
    const double* zb = ph.zb;
    const double n = static_cast<double>(nBatches);
    const int32_t count = s.touchedCount;
#pragma omp parallel for schedule(static)
    for (int32_t k = 0; k < count; ++k) {
        const int32_t r = s.touchedList[k];
        if (r == 0) continue;
        const int32_t index = r - 1;
        const int32_t ix = index % nx;
        const int32_t iy = (index / nx) % ny;
        const int32_t iz = index / (nx * ny);
        const double rho = cellMassDensity(index);
        const double c =
            MEV_PER_GRAM_TO_GY / ((xb[ix + 1] - xb[ix]) * (yb[iy + 1] - yb[iy]) * (zb[iz + 1] - zb[iz]) * rho);
        double mean = c * s.energySum[r] / n;
        double variance = 0.0;
        if (mean != 0.0) {
            variance = (c * c * s.energySumSq[r] / n - mean * mean) / (n - 1.0);
            // A voxel with the same value in every batch can round below 0.
            if (variance < 0.0) variance = 0.0;
        } else {
            mean = 0.0;
        }
        if (rho < MIN_SCORED_DENSITY) {
            mean = 0.0;
            variance = 0.0;
        }
        s.energySum[r] = mean;
        s.energySumSq[r] = variance;
    }
}

// Delivers the kept entries of beamlet j, ascending in voxel order.
void deliverColumn(uint32_t j, double relThreshold, bool wantVariance, ColumnBuffers& buf, const DijSink& sink) {
    const DoseScore& s = gDoseScore;
    double maxDose = 0.0;
    for (int32_t k = 0; k < s.touchedCount; ++k) {
        const int32_t r = s.touchedList[k];
        if (r != 0 && s.energySum[r] > maxDose) maxDose = s.energySum[r];
    }
    const double threshold = maxDose * relThreshold;
    const size_t need = static_cast<size_t>(s.touchedCount);
    if (buf.rows.size() < need) {
        buf.rows.resize(need);
        buf.values.resize(need);
        buf.variances.resize(need);
    }
    uint32_t kept = 0;
    for (int32_t k = 0; k < s.touchedCount; ++k) {
        const int32_t r = s.touchedList[k];
        if (r == 0 || !(s.energySum[r] > threshold)) continue;
        buf.rows[kept] = r - 1;
        buf.values[kept] = s.energySum[r];
        buf.variances[kept] = s.energySumSq[r];
        ++kept;
    }
    sink.column(j, kept, buf.rows.data(), buf.values.data(), wantVariance ? buf.variances.data() : nullptr, sink.user);
}

}  // namespace

int tslCalcDij(const RunOptions& options, const BeamletSet& beamlets, const Spectrum& spectrum, const DijSink& sink) {
    if (options.gaussian_source != 0 && options.gaussian_source != 1)
        tslFail("Tessul:dij:invalidSourceGeometry", "Source geometry %d is not defined.", options.gaussian_source);
    const int32_t nBeamlets = beamlets.nBeamlets;
    if (nBeamlets < 1) tslFail("Tessul:dij:noBeamlets", "There are no beamlets to calculate.");
    const int32_t nBatches = options.n_batches;
    if (nBatches < 2)
        tslFail("Tessul:dij:tooFewBatches",
                "Number of batches is %d, at least 2 are needed for the uncertainty estimate.", nBatches);

    // The unweighted beamlet source: every history carries weight 1.
    const BeamletSource source =
        makeBeamletSource(beamlets, spectrum, options.charge, static_cast<uint32_t>(options.gaussian_source),
                          options.source_width, nullptr);
    checkSpectrumEnergy(spectrum);
    checkBeamletGeometry(source, "Tessul:dij:invalidSourceGeometry");
    DriverCleanup cleanup;

    const int32_t perBatch = historiesPerBatch(options.n_histories, nBatches);
    announceBatches(2, nBatches, perBatch);
    tslMessage(3, "Using a relative dose cut-off of %f", options.rel_dose_threshold);
    startScoring(gVoxelPhantom.nx * gVoxelPhantom.ny * gVoxelPhantom.nz, true, cleanup);

    ColumnBuffers buffers;
    const double batches = static_cast<double>(nBatches);
    const double columns = static_cast<double>(nBeamlets);
    for (int32_t j = 0; j < nBeamlets; ++j) {
        for (int32_t t = 0; t < nBatches; ++t) {
            runBeamletBatch(source, j, t, nBatches, perBatch);
            if (!endOfBatch(1.0 / static_cast<double>(perBatch))) {
                clearTouched();
                return j;
            }
            if (sink.progress &&
                sink.progress((static_cast<double>(t + 1) / batches + static_cast<double>(j)) / columns, sink.user) ==
                    0) {
                clearTouched();
                return j;
            }
        }
        convertColumn(nBatches);
        deliverColumn(static_cast<uint32_t>(j), options.rel_dose_threshold, options.want_variance, buffers, sink);
        clearTouched();
        if (sink.progress && sink.progress(static_cast<double>(j + 1) / columns, sink.user) == 0) return j + 1;
    }
    return nBeamlets;
}
