// _tessul._testing: single condensed-history steps and single elastic
// deflections of the charged-particle transport, sampled many times, for checks
// of the multiple-scattering physics against analog simulations.  The
// interaction data must already be set up (data_init_media).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <string>
#include <vector>

#include "data/data.h"
#include "testing.h"
#include "transport/transport.h"

namespace nb = nanobind;

namespace {
using OutArray = nb::ndarray<nb::numpy, double>;

// Moves the vector to the heap and hands its buffer to numpy without copying the numbers. The
// capsule is the array's owner, so the vector is deleted when Python drops the last reference to
// it. The shape must satisfy rows * cols == data.size(), which is not checked here.
OutArray ownedArray(std::vector<double>&& data, size_t rows, size_t cols) {
    auto* owned = new std::vector<double>(std::move(data));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
    const size_t shape[2] = {rows, cols};
    return OutArray(owned->data(), 2, shape, owner);
}

bool sized(const std::vector<double>& table, size_t n) {
    return table.size() >= n;
}
}  // namespace

// Turns bad arguments into a Python ValueError before a kernel indexes the global tables with
// them. The sizes come first, since a medium index means nothing until tables exist; with
// scattering false, the multiple-scattering and spin tables are not required.
void checkChargedMedium(int32_t medium, int32_t charge, bool scattering) {
    const ChargedTables& ct = gChargedTables;
    const SpinData& sp = gSpin;
    // A count of zero or less becomes 0, as a negative one cast to size_t would wrap to a huge
    // number. The nmed > 0 test below then reports the tables as not built.
    const size_t nmed = gMedia.nmed > 0 ? static_cast<size_t>(gMedia.nmed) : 0;
    const size_t etable = nmed * ETABLE_STRIDE;
    // Sizes are lower bounds, so larger tables pass. The range table needs two blocks of
    // RANGE_STRIDE per medium: 3 media need 6 blocks.
    bool built = nmed > 0 && sized(ct.eGridOffset, nmed) && sized(ct.eGridScale, nmed) &&
                 sized(ct.eStopPower, etable) && sized(ct.pStopPower, etable) &&
                 sized(ct.rangeTable, 2 * nmed * RANGE_STRIDE);
    if (scattering)
        built = built && sized(ct.moliereBc, nmed) && sized(ct.moliereChiCc, nmed) &&
                sized(sp.spinRejection, nmed * SPIN_MEDIUM_STRIDE) && sized(sp.eScreenCorr, etable) &&
                sized(sp.pScreenCorr, etable) && sized(sp.eMoment1Corr, etable) && sized(sp.pMoment1Corr, etable) &&
                sized(sp.eMoment2Corr, etable) && sized(sp.pMoment2Corr, etable) && sized(sp.bcMollerCorr, etable) &&
                !gMsc.mscU.empty();
    if (!built) throw nb::value_error("the charged-particle tables are not built (set up the interaction data first)");
    // Indices count from 0: with 2 media, 0 and 1 pass and 2 is refused.
    if (medium < 0 || medium >= gMedia.nmed)
        throw nb::value_error(("medium " + std::to_string(medium) + " is outside the " + std::to_string(nmed) +
                               " media whose tables are built")
                                  .c_str());
    if (charge != -1 && charge != 1)
        throw nb::value_error(("charge must be -1 or 1, got " + std::to_string(charge)).c_str());
}

namespace {
// The vector owns the one particle, while ts.stack.p is a raw pointer that each caller sets after
// construction. Resizing the vector or copying the fixture would leave that pointer on the wrong
// storage.
struct StepFixture {
    std::vector<Particle> stack = std::vector<Particle>(1);
    ThreadState ts = {};
};
}  // namespace

void bind_testing_transport_msc(nb::module_& m) {
    m.def(
        "transport_msc_steps",
        [](int32_t medium, int32_t charge, double rho, double dE, double t, double T, int64_t n, int32_t seed) {
            // A particle at the origin moving along +z takes n independent steps
            // (history h has stream h); rows: x y z u v w ustep.
            checkChargedMedium(medium, charge, true);
            StepFixture f;
            f.ts.stack.p = f.stack.data();
            f.ts.stack.np = 0;
            // The second seed is 1 here and 2 in transport_single_scatter, so both functions
            // called with the same seed still start from different seed pairs.
            const int32_t seeds[2] = {seed, 1};
            initRngState(f.ts.rng, seeds, false);
            std::vector<double> out(static_cast<size_t>(n) * 7);
            for (int64_t h = 0; h < n; ++h) {
                Particle& p = f.stack[0];
                // The same stack slot serves every history, so it is reset to keep changes made
                // during one step out of the next.
                p = Particle{};
                p.w = 1.0;
                // The particle carries total energy, kinetic T plus the rest energy RM, whereas
                // mscTransport takes T itself as an argument.
                p.energy = T + RM;
                p.charge = charge;
                setRngHistory(f.ts.rng, static_cast<uint64_t>(h));
                double pos[3], dir[3];
                const double ustep = mscTransport(f.ts, medium, charge, rho, dE, t, T, pos, dir);
                // Rows lie one after another, 7 values each: history 2 fills elements 14 to 20.
                double* r = out.data() + h * 7;
                r[0] = pos[0], r[1] = pos[1], r[2] = pos[2], r[3] = dir[0], r[4] = dir[1], r[5] = dir[2];
                r[6] = ustep;
            }
            return ownedArray(std::move(out), static_cast<size_t>(n), 7);
        },
        nb::arg("medium"), nb::arg("charge"), nb::arg("rho"), nb::arg("de"), nb::arg("t"), nb::arg("kinetic"),
        nb::arg("n"), nb::arg("seed") = 1,
        "n condensed-history steps (mscTransport) of path t and energy loss de from the origin along +z; rows "
        "x y z u v w ustep.");
    m.def(
        "transport_single_scatter",
        [](int32_t medium, int32_t charge, double T, int64_t n, int32_t seed) {
            checkChargedMedium(medium, charge, true);
            StepFixture f;
            f.ts.stack.p = f.stack.data();
            const int32_t seeds[2] = {seed, 2};
            initRngState(f.ts.rng, seeds, false);
            std::vector<double> out(static_cast<size_t>(n));
            for (int64_t h = 0; h < n; ++h) {
                setRngHistory(f.ts.rng, static_cast<uint64_t>(h));
                double c, s;
                singleScatterAngle(f.ts, medium, charge, T, c, s);
                // Only the cosine is returned; the sine is a required output of the call.
                out[h] = c;
            }
            return ownedArray(std::move(out), static_cast<size_t>(n), 1);
        },
        nb::arg("medium"), nb::arg("charge"), nb::arg("kinetic"), nb::arg("n"), nb::arg("seed") = 1,
        "cos(theta) of n single elastic deflections (singleScatterAngle) at kinetic energy T.");
}
