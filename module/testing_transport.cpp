// _tessul._testing: the particle stack operations, the interaction samplers and
// the scoring of the transport, for the test suite.  A private ThreadState and
// small explicit medium constants let each routine run without data files.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "drivers/scoring.h"
#include "tessul_engine.h"
#include "testing.h"
#include "transport/fast/compton_table.h"
#include "transport/tables.h"

namespace nb = nanobind;

namespace {

constexpr int PARTICLE_FIELDS = 11;  // x y z u v w energy weight safety charge region

using DoubleArray = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ParticleArray = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using OutArray = nb::ndarray<nb::numpy, double>;

// The thread state holds only a pointer to its particles, so the vector here owns the MXSTACK
// slots that the pointer refers to.
struct TransportFixture {
    std::vector<Particle> stack = std::vector<Particle>(MXSTACK);
    ThreadState ts = {};
    int32_t seeds[2] = {0, 0};
};
// Built on first use and shared by all the tests in the process, so the seeds, the generator state
// and old stack slots carry over from one call to the next. The pointer is set again on each call,
// which ties the state to the vector before a routine can use it.
TransportFixture& fixture() {
    static TransportFixture f;
    f.ts.stack.p = f.stack.data();
    return f;
}

// The column order must match particleToRow, or a particle would not survive the round trip.
// Charge and region arrive as doubles and are cut towards zero, so -1.0 becomes -1 and 2.9 becomes
// 2.
Particle rowToParticle(const double* r) {
    Particle p{};
    p.x = r[0];
    p.y = r[1];
    p.z = r[2];
    p.u = r[3];
    p.v = r[4];
    p.w = r[5];
    p.energy = r[6];
    p.weight = r[7];
    p.safety = r[8];
    p.charge = static_cast<int32_t>(r[9]);
    p.region = static_cast<int32_t>(r[10]);
    return p;
}
// Inverse of rowToParticle. It writes exactly PARTICLE_FIELDS doubles at r, so the caller must
// have room for a full row there.
void particleToRow(const Particle& p, double* r) {
    const double v[PARTICLE_FIELDS] = {p.x,
                                       p.y,
                                       p.z,
                                       p.u,
                                       p.v,
                                       p.w,
                                       p.energy,
                                       p.weight,
                                       p.safety,
                                       static_cast<double>(p.charge),
                                       static_cast<double>(p.region)};
    std::memcpy(r, v, sizeof v);
}

// Moves the data into a heap vector that the capsule deletes once the last array using it is gone,
// so Python reads the values without a copy. The product of the shape must equal the number of
// values; nothing checks it here.
OutArray makeArray(std::vector<double>&& data, std::vector<size_t> shape) {
    auto* owned = new std::vector<double>(std::move(data));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
    return OutArray(owned->data(), shape.size(), shape.data(), owner);
}

using Routine = void (*)(ThreadState&, int32_t);
// Gives every routine one signature, so the bindings can call any of them through a plain function
// pointer; this works because the lambdas capture nothing. The integer reaches only pairProduction
// and the two roulette routines, and the others ignore it. An unknown name throws.
Routine routineByName(const std::string& name) {
    if (name == "compton") return [](ThreadState& ts, int32_t) { comptonScatter(ts); };
    if (name == "compton_recoil") return [](ThreadState& ts, int32_t) { comptonScatter(ts, false); };
    if (name == "compton_table")
        return [](ThreadState& ts, int32_t) {
            // The table is built on the first call only, while it still has no rows. The sampler
            // also takes the logarithm of the energy of the particle on top of the stack, which
            // must therefore be positive.
            if (gComptonTable.rows == 0) initComptonTable();
            comptonScatterTabulated(ts, std::log(ts.stack.p[ts.stack.np].energy));
        };
    if (name == "photo") return [](ThreadState& ts, int32_t) { photoAbsorption(ts); };
    if (name == "pair") return [](ThreadState& ts, int32_t m) { pairProduction(ts, m); };
    if (name == "brems") return [](ThreadState& ts, int32_t) { bremsstrahlung(ts); };
    if (name == "moller") return [](ThreadState& ts, int32_t) { mollerScatter(ts); };
    if (name == "bhabha") return [](ThreadState& ts, int32_t) { bhabhaScatter(ts); };
    if (name == "annihilation_flight") return [](ThreadState& ts, int32_t) { annihilationInFlight(ts); };
    if (name == "annihilation_rest") return [](ThreadState& ts, int32_t) { annihilationAtRest(ts); };
    if (name == "roulette_electrons") return [](ThreadState& ts, int32_t first) { rouletteElectrons(ts, first); };
    if (name == "roulette_photons") return [](ThreadState& ts, int32_t first) { roulettePhotons(ts, first); };
    if (name == "photon_loop") return [](ThreadState& ts, int32_t) { transportPhoton(ts); };
    if (name == "electron_loop") return [](ThreadState& ts, int32_t) { transportElectron(ts); };
    throw std::invalid_argument("unknown transport routine: " + name);
}

// np is the index of the top particle, not a count, hence the + 1. With np = 1 the result has 22
// values and the second particle starts at 11; with np = -1 the stack is empty and so is the
// result.
std::vector<double> stackRows(const ParticleStack& st) {
    std::vector<double> out(static_cast<size_t>(st.np + 1) * PARTICLE_FIELDS);
    for (int32_t i = 0; i <= st.np; ++i) particleToRow(st.p[i], out.data() + i * PARTICLE_FIELDS);
    return out;
}

}  // namespace

void bind_testing_transport_beam(nb::module_& m);
void bind_testing_transport_msc(nb::module_& m);

namespace {

// The test fixture: generator, variance reduction, media, regions, and single transport runs.
void bindTransportSetupTests(nb::module_& m) {
    m.def(
        "transport_seed",
        [](int32_t a, int32_t b) {
            TransportFixture& f = fixture();
            f.seeds[0] = a;
            f.seeds[1] = b;
            initRngState(f.ts.rng, f.seeds, false);
        },
        nb::arg("a"), nb::arg("b"), "Keys the test thread's generator with the two seeds.");

    m.def(
        "transport_set_vrt",
        [](int32_t nsplit, double esave, double eRR, double fRR) { gVrt = VrtSettings{nsplit, esave, eRR, fRR}; },
        nb::arg("nsplit") = 1, nb::arg("esave") = 0.0, nb::arg("e_rr") = 0.0, nb::arg("f_rr") = 0.0,
        "Sets the variance-reduction settings directly.");

    m.def(
        "transport_set_media",
        [](const DoubleArray& ap, const DoubleArray& ae, const DoubleArray& rho, const DoubleArray& screen,
           const DoubleArray& pairA, const DoubleArray& pairB, const DoubleArray& delcm, const DoubleArray& zb) {
            const int32_t nmed = static_cast<int32_t>(ap.shape(0));
            // The number of media comes from the length of ap, and screen must hold six
            // coefficients for each set of each medium: with eight sets, two media need 2 * 8 * 6
            // = 96 values. The other arrays are read at 0 to nmed - 1.
            if (nmed < 1 || nmed > MAX_MEDIA || screen.shape(0) != static_cast<size_t>(nmed * NSCREENSETS * 6))
                throw std::invalid_argument("bad medium constants");
            gMedia.nmed = nmed;
            BremsPairData& bp = gBremsPair;
            std::vector<double>* coef[6] = {&bp.screenCoef1, &bp.screenCoef2, &bp.screenCoef3,
                                            &bp.screenCoef4, &bp.screenCoef5, &bp.screenCoef6};
            for (auto* c : coef) c->assign(nmed * NSCREENSETS, 0.0);
            // Turns the interleaved input, six values per set, into six separate arrays indexed by
            // medium * NSCREENSETS + set. With eight sets, i = 9 is set 1 of medium 1, and its
            // third coefficient goes from screen(56) to screenCoef3[9].
            for (int32_t i = 0; i < nmed * NSCREENSETS; ++i)
                for (int j = 0; j < 6; ++j) (*coef[j])[i] = screen(i * 6 + j);
            bp.pairHighEnergyA.assign(pairA.data(), pairA.data() + nmed);
            bp.pairHighEnergyB.assign(pairB.data(), pairB.data() + nmed);
            bp.delcm.assign(delcm.data(), delcm.data() + nmed);
            bp.bremsAngleParam.assign(zb.data(), zb.data() + nmed);
            for (int32_t k = 0; k < nmed; ++k) {
                Medium& md = gMedia.media[k];
                md.ap = ap(k);
                md.ae = ae(k);
                md.rho = rho(k);
                md.aeKinetic = ae(k) - RM;
                // A total energy, while aeKinetic is kinetic. The two electrons after a Moller
                // collision cannot be told apart and the slower one gets at most half, so the
                // incoming one needs twice aeKinetic. With RM near 0.511 and ae = 0.521, aeKinetic
                // is 0.010 and the threshold 0.531.
                md.mollerThreshold = 2.0 * md.aeKinetic + RM;
                // delcm is kept both here and in gBremsPair, so the two copies must be set from
                // the same input.
                md.delcm = delcm(k);
            }
        },
        nb::arg("ap"), nb::arg("ae"), nb::arg("rho"), nb::arg("screen"), nb::arg("pair_a"), nb::arg("pair_b"),
        nb::arg("delcm"), nb::arg("zb"),
        "Installs per-medium constants of the interactions: thresholds, PEGS density, the eight screening sets "
        "(nmed*8*6 values, c1..c6 per set), the high-energy pair constants, delcm and the angular parameter.");

    m.def(
        "transport_set_regions",
        [](std::vector<int32_t> medium, std::vector<double> density, std::vector<double> ecut,
           std::vector<double> pcut) {
            RegionTables& r = gRegions;
            // Entry 0 is the outside and is not counted: four entries give nreg = 3. The size has
            // to be read before the vector is moved away on the next line.
            r.nreg = static_cast<int32_t>(medium.size()) - 1;
            r.regionMedium = std::move(medium);
            r.regionDensity = std::move(density);
            // The cut-off slots are shifted by one against the media: slot 0 has zero cut-offs and
            // medium k uses slot k + 1, so ecut[0] lands in ecutSlot[1].
            r.ecutSlot[0] = r.pcutSlot[0] = 0.0;
            // The length of ecut drives the loop and pcut is read at the same positions, so it
            // needs at least as many entries. Values past MAX_MEDIA are ignored.
            for (size_t k = 0; k < ecut.size() && k < MAX_MEDIA; ++k) {
                r.ecutSlot[k + 1] = ecut[k];
                r.pcutSlot[k + 1] = pcut[k];
            }
        },
        nb::arg("medium"), nb::arg("density"), nb::arg("ecut"), nb::arg("pcut"),
        "Installs region tables (entry 0 is outside) and per-medium cut-offs directly.");

    m.def(
        "transport_run",
        [](const std::string& name, const ParticleArray& particles, int32_t arg, uint64_t history) {
            // At least one row is required because the routines work on the top particle, and the
            // upper limit is the size of the fixture's stack.
            if (particles.shape(0) < 1 || particles.shape(0) > static_cast<size_t>(MXSTACK) ||
                particles.shape(1) != PARTICLE_FIELDS)
                throw nb::value_error("the particles must be 1 to MXSTACK rows of 11 fields");
            TransportFixture& f = fixture();
            // The name is resolved before the stack is filled, so an unknown one leaves the
            // particles of the previous call in place.
            const Routine routine = routineByName(name);
            ParticleStack& st = f.ts.stack;
            st.np = static_cast<int32_t>(particles.shape(0)) - 1;
            // Preset to -1, so the caller can tell a routine that never set np_before from one
            // that did.
            st.np_before = -1;
            // Row order is stack order: the last row becomes the top particle, the one an
            // interaction acts on.
            for (int32_t i = 0; i <= st.np; ++i) st.p[i] = rowToParticle(particles.data() + i * PARTICLE_FIELDS);
            setRngHistory(f.ts.rng, history);
            routine(f.ts, arg);
            // A routine may discard every particle. np is then -1, the count is 0 and the returned
            // array has shape (0, 11).
            const int32_t count = st.np + 1;
            return std::make_tuple(makeArray(stackRows(st), {static_cast<size_t>(count), PARTICLE_FIELDS}),
                                   st.np_before);
        },
        nb::arg("name"), nb::arg("particles"), nb::arg("arg") = 0, nb::arg("history") = 0,
        "Puts the rows (x y z u v w energy weight safety charge region) on the test stack, points the generator "
        "at the history and runs one routine; returns the stack rows afterwards and np_before.");
}

// Deep stacks, interaction samplers and rotations.
void bindTransportSamplingTests(nb::module_& m) {
    m.def(
        "transport_run_deep",
        [](const std::string& name, const ParticleArray& particle, int32_t np) {
            if (np < 0 || np >= MXSTACK || particle.shape(0) < 1 || particle.shape(1) != PARTICLE_FIELDS)
                throw nb::value_error("np must be 0 to MXSTACK - 1, and the particle a row of 11 fields");
            TransportFixture& f = fixture();
            const Routine routine = routineByName(name);
            ParticleStack& st = f.ts.stack;
            st.np = np;
            // Only slot np is written. The slots below it keep whatever earlier calls left there,
            // so this binding suits routines that work at the top of the stack. With np = MXSTACK
            // - 1 the particle sits in the last slot and there is no room above it.
            st.p[np] = rowToParticle(particle.data());
            setRngHistory(f.ts.rng, 0);
            // Drops a failure left by an earlier call, which would otherwise be reported as the
            // result of this routine.
            tslClearDeferred();
            routine(f.ts, 0);
            std::string id, text;
            // The identifier and text are copied into strings before the record is cleared below.
            // Both stay empty when the routine did not fail.
            if (tslRunAborted()) {
                id = gDeferredFailure.identifier;
                text = gDeferredFailure.text;
            }
            // Cleared again so that a failure provoked on purpose does not make later loops see an
            // aborted run and skip their work.
            tslClearDeferred();
            return std::make_tuple(st.np, id, text);
        },
        nb::arg("name"), nb::arg("particle"), nb::arg("np"),
        "Runs one routine with the particle in slot np of the test stack; returns the new np and the failure "
        "recorded for the calling thread (identifier, text), if any.");

    m.def(
        "transport_sample",
        [](const std::string& name, const ParticleArray& particle, int32_t n, int32_t arg) {
            if (particle.shape(0) < 1 || particle.shape(1) != PARTICLE_FIELDS || n < 0)
                throw nb::value_error("the particle must be a row of 11 fields, and n zero or positive");
            TransportFixture& f = fixture();
            const Routine routine = routineByName(name);
            const Particle start = rowToParticle(particle.data());
            ParticleStack& st = f.ts.stack;
            // Two rows are reserved per repeat and start as zeros. A slot the routine left empty
            // therefore reads as a row of zeros, and the count tells it from a real particle.
            std::vector<double> out(static_cast<size_t>(n) * 2 * PARTICLE_FIELDS, 0.0);
            std::vector<double> count(n);
            for (int32_t h = 0; h < n; ++h) {
                // The routine changes the stack in place, so both the index and the start particle
                // are put back before each repeat.
                st.np = 0;
                st.p[0] = start;
                setRngHistory(f.ts.rng, static_cast<uint64_t>(h));
                routine(f.ts, arg);
                // The full number of particles is stored even when it exceeds the two rows kept.
                // Row i of repeat h is row 2h + i overall: h = 3, i = 1 gives row 7, which starts
                // at value 77.
                count[h] = st.np + 1;
                for (int32_t i = 0; i <= st.np && i < 2; ++i)
                    particleToRow(st.p[i], out.data() + (static_cast<size_t>(h) * 2 + i) * PARTICLE_FIELDS);
            }
            return std::make_tuple(makeArray(std::move(out), {static_cast<size_t>(n), 2, PARTICLE_FIELDS}),
                                   makeArray(std::move(count), {static_cast<size_t>(n)}));
        },
        nb::arg("name"), nb::arg("particle"), nb::arg("n"), nb::arg("arg") = 0,
        "Runs one interaction n times on the same particle (history h = 0 .. n-1); returns the first two stack "
        "slots afterwards, shape (n, 2, 11), and the number of particles on the stack.");

    m.def(
        "transport_rotate",
        [](double u, double v, double w, double cosT, double sinT, double cos2, double sin2, uint64_t history) {
            TransportFixture& f = fixture();
            ParticleStack& st = f.ts.stack;
            st.np = 0;
            st.p[0] = Particle{};
            st.p[0].u = u;
            st.p[0].v = v;
            st.p[0].w = w;
            setRngHistory(f.ts.rng, history);
            // The scratch connects the two calls: the same object goes to rotateTop and then to
            // rotateSecond, so their order must stay. np is raised to 1 in between so that the
            // second rotation works with slot 1 on top.
            RotationScratch rs;
            rotateTop(f.ts, rs, cosT, sinT);
            st.np = 1;
            rotateSecond(f.ts, rs, cos2, sin2);
            return std::make_tuple(std::make_tuple(st.p[0].u, st.p[0].v, st.p[0].w),
                                   std::make_tuple(st.p[1].u, st.p[1].v, st.p[1].w));
        },
        nb::arg("u"), nb::arg("v"), nb::arg("w"), nb::arg("cos_t"), nb::arg("sin_t"), nb::arg("cos2"), nb::arg("sin2"),
        nb::arg("history") = 0,
        "rotateTop of a particle with direction (u, v, w), then rotateSecond; returns both directions.");
}

// Scoring, dose conversion, energy loss and stopping powers.
void bindScoringTests(nb::module_& m) {
    m.def(
        "scoring_run",
        [](int32_t nRegions, const std::vector<std::vector<std::tuple<int32_t, double, double>>>& batches,
           int32_t nThreads) {
            // Each batch: deposits (region, energy, weight) scored from nThreads threads.
            checkTestThreads(nThreads);
            // All input is checked before anything is allocated, so these exceptions need no
            // clean-up. Region 0, the outside, is a valid target, which makes n_regions + 1
            // regions in all.
            if (nRegions < 0) throw nb::value_error("n_regions must be zero or positive");
            for (const auto& deposits : batches)
                for (const auto& d : deposits)
                    if (std::get<0>(d) < 0 || std::get<0>(d) > nRegions)
                        throw nb::value_error(("deposit region " + std::to_string(std::get<0>(d)) +
                                               " is outside 0 to n_regions = " + std::to_string(nRegions))
                                                  .c_str());
            initScoring(nRegions);
            const int32_t seeds[2] = {1, 2};
            // The setting outlasts this call: later parallel regions started from this thread use
            // the same number until it is changed again.
            omp_set_num_threads(nThreads);
            initThreadStates(seeds);
            for (const auto& deposits : batches) {
                const int64_t nd = static_cast<int64_t>(deposits.size());
                tslClearDeferred();
#pragma omp parallel for schedule(dynamic, 1)
                for (int64_t k = 0; k < nd; ++k) {
                    // An OpenMP loop cannot be left with a break, so after a failure the remaining
                    // iterations run through without doing anything.
                    if (tslRunAborted()) continue;
                    tslGuardHistory([&] {
                        ThreadState& ts = currentThreadState();
                        Particle& p = ts.stack.p[0];
                        // Each thread works on slot 0 of its own stack. scoreEnergy gets no region
                        // or weight as an argument, so both are placed in the top particle first;
                        // a deposit (3, 0.5, 2.0) sets region 3 and weight 2 and passes 0.5 as the
                        // energy.
                        ts.stack.np = 0;
                        p.region = std::get<0>(deposits[k]);
                        p.weight = std::get<2>(deposits[k]);
                        scoreEnergy(ts, std::get<1>(deposits[k]));
                    });
                }
                // Checked after the loop has joined its threads. The states and score arrays are
                // released before raising, because an exception thrown there would skip any later
                // clean-up.
                if (tslRunAborted()) {
                    freeThreadStates();
                    freeScoring();
                    tslRaiseDeferred();
                }
                // Runs once per batch, on the calling thread, when all deposits of the batch are
                // in. The squared sums depend on this grouping, so the same deposits split into
                // other batches can give other uncertainties.
                accumulateBatch(1.0);
            }
            const DoseScore& s = gDoseScore;
            // Copies, because the score arrays themselves must stay in place for
            // scoring_compute_dose.
            std::vector<double> sums(s.energySum.begin(), s.energySum.end());
            std::vector<double> sq(s.energySumSq.begin(), s.energySumSq.end());
            // Only the first touchedCount entries of the list are in use.
            std::vector<int32_t> touched(s.touchedList.begin(), s.touchedList.begin() + s.touchedCount);
            // Just the thread states go here. The score arrays live on until scoring_compute_dose
            // or scoring_free releases them.
            freeThreadStates();
            return std::make_tuple(sums, sq, touched);
        },
        nb::arg("n_regions"), nb::arg("batches"), nb::arg("n_threads") = 1,
        "Scores the deposits of each batch in parallel and folds them; returns the sums, the squared sums "
        "(both for regions 0..n) and the touched regions.  The score arrays stay for compute_dose.");

    m.def(
        "scoring_compute_dose",
        [](int32_t nBatches, double doseNorm, bool outputDose, bool cylinder) {
            // Dose and uncertainty have one entry per region without the outside, one fewer than
            // the sums from scoring_run. The scores are freed afterwards, so another conversion
            // needs a new scoring_run.
            const int32_t n = gDoseScore.nRegions;
            std::vector<double> dose(n), unc(n);
            if (cylinder)
                computeDoseCyl(nBatches, doseNorm, outputDose, dose.data(), unc.data());
            else
                computeDose(nBatches, doseNorm, outputDose, dose.data(), unc.data());
            freeScoring();
            return std::make_tuple(dose, unc);
        },
        nb::arg("n_batches"), nb::arg("dose_norm"), nb::arg("output_dose"), nb::arg("cylinder") = false,
        "Converts the score arrays left by scoring_run into dose and uncertainty over the installed phantom, "
        "then releases them.");

    m.def(
        "transport_energy_loss",
        [](int32_t med, int32_t charge, double rho, double t, double T) {
            checkChargedMedium(med, charge, false);
            // As the charged-particle loop forms them at the start of a step.
            const double lnT = std::log(T);
            const int32_t i = chargedBin(med, lnT);
            // Maps the charge to the table index: -1 for electrons gives 0, +1 for positrons gives
            // 1.
            const int q = (charge + 1) / 2;
            // The range is the part from the lower edge of the energy bin up to T plus the
            // tabulated range for that bin. Dividing by the relative density turns it into a path
            // in the actual material: rho = 2 halves it. The same rho goes to energyLoss, so t and
            // R are on the same scale.
            const double R = (rangeBetween(med, charge, i, T, binLowEnergy(med, i), lnT, binLowLog(med, i)) +
                              rangeEntry(q, med, i)) /
                             rho;
            return std::make_tuple(energyLoss(med, charge, rho, t, R, T, lnT, i), R);
        },
        nb::arg("medium"), nb::arg("charge"), nb::arg("rho"), nb::arg("t"), nb::arg("kinetic"),
        "Energy lost over path t (cm at relative density rho) and the range R, from the interaction data "
        "tables already built.");
    m.def(
        "transport_stopping_power",
        [](int32_t med, int32_t charge, double T) {
            checkChargedMedium(med, charge, false);
            // The tables are binned and interpolated in the logarithm of the kinetic energy, so T
            // must be positive.
            const double lnT = std::log(T);
            return eTableAt(stopPowerTable(charge), med, chargedBin(med, lnT), lnT);
        },
        nb::arg("medium"), nb::arg("charge"), nb::arg("kinetic"),
        "Restricted stopping power (MeV/cm at the PEGS density) as the transport interpolates it.");

    // For a test that ends after scoring_run without converting the scores to dose.
    m.def("scoring_free", &freeScoring, "Releases the score arrays left by scoring_run.");

    m.def("batch_uncertainty", &batchUncertainty, nb::arg("sum"), nb::arg("sum_sq"), nb::arg("n_batches"));
}

}  // namespace

void bind_testing_transport(nb::module_& m) {
    bind_testing_transport_beam(m);
    bind_testing_transport_msc(m);
    bindTransportSetupTests(m);
    bindTransportSamplingTests(m);
    bindScoringTests(m);
}

namespace {
// Filled by addUnscored from all threads and set to zero at the start of each beam run.
double gUnscoredTotal = 0.0;
// A flat list with eight values per particle. With several threads the order of the particles
// depends on timing, so tests should not rely on it.
std::vector<double> gEscapes;  // x y z u v w kinetic charge of charged particles leaving
// The insert may reallocate the vector, so the whole call sits in the critical section. The
// particle carries its total energy, and the rest energy RM is taken off to store the kinetic one.
void addEscape(const Particle& p) {
#pragma omp critical(transport_test_escapes)
    gEscapes.insert(gEscapes.end(), {p.x, p.y, p.z, p.u, p.v, p.w, p.energy - RM, static_cast<double>(p.charge)});
}
// A single addition to one double, for which an atomic update is enough and cheaper than a
// critical section.
void addUnscored(double e) {
#pragma omp atomic update
    gUnscoredTotal += e;
}
// No exception may leave a parallel region: there the handler returns, and
// tslFail records the failure and ends the history (tslGuardHistory).
void throwFailure(const char* identifier, const char* text, void*) {
    if (omp_get_level() > 0) return;
    throw std::runtime_error(std::string(identifier) + ": " + text);
}
}  // namespace

// Whole histories of a pencil beam on the installed voxel phantom with the data
// named by the items: the transport loops as the drivers run them.
void bind_testing_transport_beam(nb::module_& m) {
    m.def(
        "transport_run_beam",
        [](const std::vector<std::pair<std::string, std::string>>& items, int32_t charge, double kinetic,
           std::tuple<double, double, double> position, std::tuple<double, double, double> direction,
           int64_t nHistories, int32_t nThreads, bool captureEscapes) {
            checkTestThreads(nThreads);
            // The hooks are global to the process. The copy is put back on both ways out, so the
            // throwing handler does not stay installed after this test.
            const HostHooks saved = gHostHooks;
            std::vector<double> escapes;
            gEscapes.clear();
            // Installed before the set-up starts, so that a failure there becomes an exception and
            // reaches the catch block below.
            gHostHooks.handler = throwFailure;
            std::vector<double> energy;
            double unscored = 0.0;
            // Declared outside the try block, so the tables still exist while the catch block
            // frees the scores and states. They go when the function returns or the exception
            // leaves it.
            RunScope run;  // the engine tables, released on the way out
            try {
                // The items are global too; without this, settings of an earlier run would mix
                // with the new ones.
                clearInputItems();
                for (const auto& [k, v] : items) setInputItem(k.c_str(), v.c_str());
                setUpRunTables(RunSourceArgs{}, run);
                initScoring(gRegions.nreg);
                int32_t seeds[2];
                readRngSeeds(seeds);
                omp_set_num_threads(nThreads);
                initThreadStates(seeds);
                tslClearDeferred();
                gUnscoredTotal = 0.0;
                gUnscoredEnergyHook = addUnscored;
                // Without the request the hook stays unset, and the returned escape array has
                // shape (0, 8).
                if (captureEscapes) gChargedEscapeHook = addEscape;
                const SourceParticle s{charge,
                                       kinetic,
                                       std::get<0>(position),
                                       std::get<1>(position),
                                       std::get<2>(position),
                                       std::get<0>(direction),
                                       std::get<1>(direction),
                                       std::get<2>(direction),
                                       1.0};
                {
                    // Lets other Python threads run during the transport. Nothing in this scope
                    // may touch a Python object; the lock is taken back at its end, before errors
                    // are raised and arrays are made.
                    nb::gil_scoped_release release;
#pragma omp parallel for schedule(dynamic, 1)
                    for (int64_t h = 0; h < nHistories; ++h) {
                        if (tslRunAborted()) continue;
                        ThreadState& ts = currentThreadState();
                        // As in the drivers: a failure inside a history ends only that
                        // history (no exception may leave the parallel region).
                        tslGuardHistory([&] {
                            // The generator is set from the history number and not from the
                            // thread, so the random numbers of a history do not depend on which
                            // thread picks it up.
                            setRngHistory(ts.rng, static_cast<uint64_t>(h));
                            // The return leaves only the lambda: a particle that does not enter
                            // the phantom ends its own history and the loop goes on.
                            if (!enterPhantom(ts, s)) return;
                            transportStack(ts);
                        });
                    }
                }
                gUnscoredEnergyHook = nullptr;
                gChargedEscapeHook = nullptr;
                // Takes the list without copying it and leaves the global one empty for the next
                // run.
                escapes.swap(gEscapes);
                // Called after the parallel region, where throwFailure is free to throw. A failure
                // recorded in a history thus surfaces here and goes through the catch block.
                tslRaiseDeferred();
                // Copied before freeScoring. No batch is folded in this function, so batchEnergy
                // still holds the energy of all the histories as one batch.
                energy = gDoseScore.batchEnergy;
                unscored = gUnscoredTotal;
            } catch (...) {
                // Catches everything, so each failure after the hooks were changed undoes the same
                // global state before the original exception is passed on. Anything new that the
                // try block installs must be undone here and on the normal path below.
                gUnscoredEnergyHook = nullptr;
                gChargedEscapeHook = nullptr;
                freeScoring();
                freeThreadStates();
                gHostHooks = saved;
                throw;
            }
            freeScoring();
            freeThreadStates();
            gHostHooks = saved;
            // The sizes are taken before the vectors are moved into makeArray, because a
            // moved-from vector no longer has them. Sixteen escape values give ne = 2 rows.
            const size_t n = energy.size();
            const size_t ne = escapes.size() / 8;
            return std::make_tuple(makeArray(std::move(energy), {n}), unscored, makeArray(std::move(escapes), {ne, 8}));
        },
        nb::arg("items"), nb::arg("charge"), nb::arg("kinetic"), nb::arg("position"), nb::arg("direction"),
        nb::arg("n_histories"), nb::arg("n_threads") = 1, nb::arg("capture_escapes") = false,
        "Runs n histories of a pencil beam (kinetic energy, start point, direction) on the phantom installed by "
        "geom_init_voxel with the data the items name; returns the energy scored per region (0..n) and the "
        "energy that left unscored and, when asked, the charged particles that left the phantom (x y z u v w kinetic "
        "charge).  The engine tables are released afterwards.");
}
