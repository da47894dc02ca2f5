// _tessul._testing: histories started uniformly per unit mass and
// isotropically throughout the installed voxel phantom, the source of the Fano
// cavity test of the charged-particle transport.  Under that source the dose is
// the same everywhere charged-particle equilibrium holds, whatever the
// densities and whatever a magnetic field does to the tracks, so a cavity of
// low density between walls of the same medium must score the walls' dose.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "drivers/history_loop.h"
#include "drivers/scoring.h"
#include "tessul_engine.h"
#include "testing.h"

namespace nb = nanobind;

namespace {

// Cumulative mass (relative density x volume) of regions 1..n of the voxel
// phantom, counting only the regions histories start in (all when `starts` is empty).
std::vector<double> cumulativeMass(const std::vector<int32_t>& starts) {
    const VoxelPhantom& g = gVoxelPhantom;
    std::vector<char> in(static_cast<size_t>(gRegions.nreg) + 1, starts.empty() ? 1 : 0);
    for (const int32_t r : starts) {
        if (r < 1 || r > gRegions.nreg) throw nb::value_error("start_regions: a region number outside 1..n");
        in[static_cast<size_t>(r)] = 1;
    }
    std::vector<double> cum(static_cast<size_t>(gRegions.nreg) + 1, 0.0);
    for (int32_t r = 1; r <= gRegions.nreg; ++r) {
        const int32_t c = r - 1, ix = c % g.nx, iy = (c / g.nx) % g.ny, iz = c / (g.nx * g.ny);
        const double vol = (g.xb[ix + 1] - g.xb[ix]) * (g.yb[iy + 1] - g.yb[iy]) * (g.zb[iz + 1] - g.zb[iz]);
        cum[r] = cum[r - 1] + (in[static_cast<size_t>(r)] ? vol * gRegions.regionDensity[r] : 0.0);
    }
    return cum;
}

// History i of n: a region drawn by mass, a point uniform in it, an isotropic
// direction.  The mass is drawn from the i-th of n equal slices of the
// cumulative mass (stratified), so each region starts its share of the n
// histories to within one: a small cavity then scores no noise from the
// number of electrons that happen to start in it, only from what they do.
void uniformHistory(ThreadState& ts, const std::vector<double>& cum, int32_t i, int32_t n, int32_t charge,
                    double kinetic) {
    const VoxelPhantom& g = gVoxelPhantom;
    const double target = (static_cast<double>(i) + rngUniform(ts.rng)) / n * cum.back();
    const int32_t r = static_cast<int32_t>(std::upper_bound(cum.begin() + 1, cum.end(), target) - cum.begin());
    const int32_t c = std::min(r, gRegions.nreg) - 1, ix = c % g.nx, iy = (c / g.nx) % g.ny, iz = c / (g.nx * g.ny);
    SourceParticle s{charge, kinetic, 0, 0, 0, 0, 0, 0, 1.0};
    s.x = g.xb[ix] + rngUniform(ts.rng) * (g.xb[ix + 1] - g.xb[ix]);
    s.y = g.yb[iy] + rngUniform(ts.rng) * (g.yb[iy + 1] - g.yb[iy]);
    s.z = g.zb[iz] + rngUniform(ts.rng) * (g.zb[iz + 1] - g.zb[iz]);
    s.w = 2.0 * rngUniform(ts.rng) - 1.0;
    const double phi = 2.0 * M_PI * rngUniform(ts.rng), sinT = std::sqrt(std::max(0.0, 1.0 - s.w * s.w));
    s.u = sinT * std::cos(phi);
    s.v = sinT * std::sin(phi);
    pushEntered(ts, s, s.x, s.y, s.z, c + 1);
    transportStack(ts);
}

}  // namespace

void bind_testing_field(nb::module_& m) {
    m.def(
        "transport_run_uniform",
        [](const std::vector<std::pair<std::string, std::string>>& items, int32_t charge, double kinetic,
           int32_t nHistories, int32_t nThreads, const std::vector<int32_t>& startRegions) {
            checkTestThreads(nThreads);
            clearInputItems();
            for (const auto& [k, v] : items) setInputItem(k.c_str(), v.c_str());
            // Whatever happens below, the run's tables go (safe on those never built):
            // the scoring and thread states first, then the engine tables.
            RunScope run;
            struct Release {
                ~Release() {
                    freeScoring();
                    freeThreadStates();
                }
            } release;
            if (gPhantom.kind != PHANTOM_VOXEL) throw nb::value_error("install a voxel phantom first");
            int32_t seeds[2];
            readRngSeeds(seeds);
            omp_set_num_threads(nThreads);
            setUpRunTables(RunSourceArgs{}, run);
            const std::vector<double> cum = cumulativeMass(startRegions);
            initScoring(gRegions.nreg);
            initThreadStates(seeds);
            tslClearDeferred();
            tslClearStop();
            {
                nb::gil_scoped_release unlocked;
                runHistories(0, nHistories, [&](ThreadState& ts, uint64_t, int32_t i, HistoryCounts&) {
                    uniformHistory(ts, cum, i, nHistories, charge, kinetic);
                });
            }
            tslRaiseDeferred();
            std::vector<double> energy = gDoseScore.batchEnergy;
            return energy;
        },
        nb::arg("items"), nb::arg("charge"), nb::arg("kinetic"), nb::arg("n_histories"), nb::arg("n_threads") = 1,
        nb::arg("start_regions") = std::vector<int32_t>{},
        "Runs n histories of electrons (charge -1) or positrons (+1) of one kinetic energy started uniformly per "
        "unit mass (stratified: history i in the i-th of n equal slices of the mass) and isotropically in the voxel "
        "phantom installed by geom_init_voxel (one medium), or in its regions start_regions (1..n) only, with the "
        "data and field the items name; returns the energy scored per region (0..n).  The engine tables are released "
        "afterwards.");
}
