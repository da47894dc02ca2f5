// Dose scoring: score arrays, batch fold, conversion to dose with batch
// statistics, and the per-thread states of the history loops.
#include "drivers/scoring.h"

#include <omp.h>

#include <cmath>
#include <new>

#include "data/data.h"
#include "geometry/geometry.h"
#include "transport/transport.h"

// Each state's stack.p points into the vector of the same index in stacks, so the two are sized
// and freed together and a stack must not be resized while its state is in use.
ThreadStateTable gThreadStates;

namespace {
// Dose and uncertainty of one cell (region r = index + 1) of volume `volume` cm^3.
void convertCell(int32_t index, double volume, int32_t nBatches, double doseNorm, bool outputDose, double* dose,
                 double* uncertainty) {
    const int32_t r = index + 1;
    double d = 0.0, unc = NO_DOSE_UNCERTAINTY;
    const int32_t m = gRegions.regionMedium[r];
    if (m != -1) {
        const double rho = cellMassDensity(index);
        const double mean = gDoseScore.energySum[r] / nBatches;
        // A zero mean is excluded because batchUncertainty divides by it. Cells rejected here,
        // like vacuum, keep dose 0 and NO_DOSE_UNCERTAINTY.
        if (rho >= MIN_SCORED_DENSITY && mean != 0.0) {
            unc = batchUncertainty(gDoseScore.energySum[r], gDoseScore.energySumSq[r], nBatches);
            // Energy over mass: a mean of 2 MeV in 0.5 cm^3 at 1 g/cm^3 is 4 MeV/g before the Gy
            // factor and doseNorm. The other form leaves out volume and density.
            d = outputDose ? mean * MEV_PER_GRAM_TO_GY / (volume * rho * doseNorm) : mean / doseNorm;
        }
    }
    dose[index] = d;
    if (uncertainty != nullptr) uncertainty[index] = unc;
}
}  // namespace

ThreadState& currentThreadState() {
    return gThreadStates.states[omp_get_thread_num()];
}

void initScoring(int32_t n) {
    DoseScore& s = gDoseScore;
    try {
        // One slot more than n, since scores are indexed by region and region 0 is the outside.
        // With 64 marks to a word, n = 1000 gives 1001 slots, 16 words of touchedBits and one word
        // of touchedWords.
        const size_t size = static_cast<size_t>(n) + 1;
        const size_t words = (size >> TOUCHED_WORD_SHIFT) + 1;
        s.batchEnergy.assign(size, 0.0);
        s.energySum.assign(size, 0.0);
        s.energySumSq.assign(size, 0.0);
        s.touchedBits.assign(words, 0);
        s.touchedWords.assign((words >> TOUCHED_WORD_SHIFT) + 1, 0);
        s.touchedList.clear();
    } catch (const std::bad_alloc&) {
        freeScoring();
        tslFail("Tessul:scoring:allocation", "Could not allocate the scoring arrays for %d voxels.", n);
    }
    s.nRegions = n;
    s.touchedCount = 0;
    s.listTouched = true;
    s.incidentEnergy = 0.0;
    // Assumes several threads until initThreadStates stores the real answer; running the two in
    // the other order would overwrite that answer.
    s.concurrent = true;
}

void initThreadStates(const int32_t seeds[2]) {
    ThreadStateTable& t = gThreadStates;
    const int nThreads = omp_get_max_threads();
    try {
        // Both outer vectors get their full length before the parallel region, so each thread
        // writes only its own elements and no element moves.
        t.states.assign(nThreads, ThreadState{});
        t.stacks.assign(nThreads, std::vector<Particle>());
    } catch (const std::bad_alloc&) {
        freeThreadStates();
        tslFail("Tessul:transport:allocation", "Could not allocate the particle stack.");
    }
    tslClearDeferred();
    gDoseScore.concurrent = nThreads > 1;
    const RngStream stream = gTransportModel->rngStream;
#pragma omp parallel num_threads(nThreads)
    {
        // Each thread allocates (and so first touches) its own stack.
        const int id = omp_get_thread_num();
        ThreadState& ts = t.states[id];
        initRngState(ts.rng, seeds, id == 0, stream);
        ts.stack.np = 0;
        ts.stack.np_before = 0;
        // An exception may not leave an OpenMP parallel region, so each thread catches its own and
        // records it; the calling thread raises it after the region has ended.
        try {
            t.stacks[id].assign(MXSTACK, Particle{});
            ts.stack.p = t.stacks[id].data();
        } catch (const std::bad_alloc&) {
            ts.stack.p = nullptr;
            tslDeferFailure("Tessul:transport:allocation", "Could not allocate the particle stack.");
        }
    }
    if (tslRunAborted()) {
        freeThreadStates();
        tslRaiseDeferred();
    }
}

void freeThreadStates() {
    ThreadStateTable& t = gThreadStates;
    // Swapping with an empty temporary gives the memory back, where clear() would keep the
    // capacity.
    std::vector<ThreadState>().swap(t.states);
    std::vector<std::vector<Particle>>().swap(t.stacks);
}

void freeScoring() {
    DoseScore& s = gDoseScore;
    std::vector<double>().swap(s.batchEnergy);
    std::vector<double>().swap(s.energySum);
    std::vector<double>().swap(s.energySumSq);
    std::vector<uint64_t>().swap(s.touchedBits);
    std::vector<uint64_t>().swap(s.touchedWords);
    std::vector<int32_t>().swap(s.touchedList);
    s.nRegions = 0;
    s.touchedCount = 0;
    s.listTouched = true;
    s.incidentEnergy = 0.0;
    s.concurrent = true;
}

namespace {
// Calls visit(r) for every touched region r in ascending order.
template <typename Visit>
void forEachTouched(const DoseScore& s, Visit visit) {
    // Two-level bitmap: a set bit in touchedWords names a word of touchedBits, whose set bits name
    // regions. x &= x - 1 drops the lowest set bit, which gives the ascending order. For example,
    // entry 0 with bit 2 set leads to word 2, and bit 5 there is region 2 * 64 + 5 = 133.
    const int32_t nEntries = static_cast<int32_t>(s.touchedWords.size());
    for (int32_t a = 0; a < nEntries; ++a) {
        for (uint64_t words = s.touchedWords[a]; words != 0; words &= words - 1) {
            const int32_t w = (a << TOUCHED_WORD_SHIFT) + __builtin_ctzll(words);
            for (uint64_t bits = s.touchedBits[w]; bits != 0; bits &= bits - 1)
                visit((w << TOUCHED_WORD_SHIFT) + __builtin_ctzll(bits));
        }
    }
}
}  // namespace

void accumulateBatch(double f) {
    DoseScore& s = gDoseScore;
    // The list is rebuilt on every call. The marks stay set until clearTouched, so it covers all
    // regions marked since then, and a region without energy in this batch just adds 0 to its
    // sums.
    s.touchedCount = 0;
    try {
        forEachTouched(s, [&s, f](int32_t r) {
            const double v = s.batchEnergy[r] * f;
            s.energySum[r] += v;
            s.energySumSq[r] += v * v;
            s.batchEnergy[r] = 0.0;
            if (s.listTouched) {
                // Entries from earlier calls are overwritten and the vector grows only when they
                // run out. It can therefore be longer than the list: only the first touchedCount
                // entries are valid.
                if (static_cast<size_t>(s.touchedCount) == s.touchedList.size())
                    s.touchedList.push_back(r);
                else
                    s.touchedList[s.touchedCount] = r;
                ++s.touchedCount;
            }
        });
    } catch (const std::bad_alloc&) {
        tslFail("Tessul:scoring:allocation", "Could not allocate the list of the %d voxels that received energy.",
                s.touchedCount);
    }
}

void clearTouched() {
    DoseScore& s = gDoseScore;
    // The sums are zeroed while the marks still tell where they are. batchEnergy is not touched
    // here; accumulateBatch has to have folded and cleared it before.
    forEachTouched(s, [&s](int32_t r) {
        s.energySum[r] = 0.0;
        s.energySumSq[r] = 0.0;
    });
    for (uint64_t& w : s.touchedWords) {
        if (w == 0) continue;
        const int32_t a = static_cast<int32_t>(&w - s.touchedWords.data());
        // The set bits of w name the nonzero words of touchedBits, so w itself may be cleared only
        // after this walk.
        for (uint64_t words = w; words != 0; words &= words - 1)
            s.touchedBits[(a << TOUCHED_WORD_SHIFT) + __builtin_ctzll(words)] = 0;
        w = 0;
    }
    s.touchedCount = 0;
}

double batchUncertainty(double sum, double sumSq, int32_t nBatches) {
    const double mean = sum / nBatches;
    // Variance of the mean, so nBatches must be at least 2. Batch values 1 and 3 give sum 4 and
    // sumSq 10: mean 2, variance (5 - 4) / 1 = 1, result 1 / 2 = 0.5.
    const double var = (sumSq / nBatches - mean * mean) / (nBatches - 1);
    // Equal batch values can round to a slightly negative variance: exactly 0.
    return var > 0.0 ? std::sqrt(var) / mean : 0.0;
}

void computeDose(int32_t nBatches, double doseNorm, bool outputDose, double* dose, double* uncertainty) {
    const VoxelPhantom& ph = gVoxelPhantom;
    const int32_t nx = ph.nx, ny = ph.ny, nz = ph.nz;
#pragma omp parallel for schedule(static, 1)
    // Each cell belongs to exactly one iz, so the threads write separate elements of dose and
    // uncertainty and need no lock.
    for (int32_t iz = 0; iz < nz; ++iz) {
        const double dz = ph.zb[iz + 1] - ph.zb[iz];
        for (int32_t iy = 0; iy < ny; ++iy) {
            const double dy = ph.yb[iy + 1] - ph.yb[iy];
            for (int32_t ix = 0; ix < nx; ++ix) {
                const double dx = ph.xb[ix + 1] - ph.xb[ix];
                convertCell(ix + iy * nx + iz * nx * ny, dx * dy * dz, nBatches, doseNorm, outputDose, dose,
                            uncertainty);
            }
        }
    }
}

void computeDoseCyl(int32_t nBatches, double doseNorm, bool outputDose, double* dose, double* uncertainty) {
    const CylinderPhantom& cy = gCylinderPhantom;
    const int32_t nr = cy.nr, nz = cy.nz;
#pragma omp parallel for schedule(static, 1)
    // Here i is the slab and k the ring, the reverse of the naming in the geometry code; the index
    // k + i * nr still runs fastest over the rings.
    for (int32_t i = 0; i < nz; ++i) {
        const double dz = cy.zb[i + 1] - cy.zb[i];
        for (int32_t k = 0; k < nr; ++k) {
            // Area of the ring between its two radii: boundaries at 1 and 2 cm give PI * (4 - 1),
            // about 9.42 cm^2. The innermost ring is a full disc because rb[0] is 0.
            const double area = PI * (cy.rb[k + 1] * cy.rb[k + 1] - cy.rb[k] * cy.rb[k]);
            convertCell(k + i * nr, area * dz, nBatches, doseNorm, outputDose, dose, uncertainty);
        }
    }
}
