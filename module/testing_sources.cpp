// _tessul._testing: the sources, spectra, phase space reader and collimator,
// for the test suite.  Every function installs a sink that collects the
// engine's messages and a failure handler that raises RuntimeError, and puts
// the previous hooks and phantom back when it returns.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "drivers/scoring.h"
#include "tessul_engine.h"
#include "testing.h"

namespace nb = nanobind;

namespace {

using Messages = std::vector<std::pair<int32_t, std::string>>;
using Row3 = std::tuple<double, double, double>;
// (upper edges, counts, e_min, mode) of a histogram spectrum
using Bins = std::tuple<std::vector<double>, std::vector<double>, double, uint32_t>;

// No translator is registered for it: as a std::runtime_error it becomes a Python RuntimeError
// through nanobind's default translation.
struct SourceFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws through the engine call; the Scope of the test function then restores the global state
// while the stack unwinds.
void raisingHandler(const char* identifier, const char* text, void*) {
    throw SourceFailure(std::string(identifier) + ": " + text);
}
// `user` is the message list of the active Scope, set in its constructor, so this sink must not
// stay installed after that Scope has ended.
void collectingSink(int32_t level, const char* text, void* user) {
    static_cast<Messages*>(user)->emplace_back(level, text);
}

// Hooks, phantom records and incident energy as they were, restored on exit.
struct Scope {
    // The installed hooks hold this vector's address, so a Scope has to stay where it was built: a
    // copy or a move would leave them pointing at the old object.
    Messages messages;
    HostHooks savedHooks;
    PhantomSelection savedSelection;
    VoxelPhantom savedVoxel;
    CylinderPhantom savedCylinder;
    double savedIncident;
    // The global phantom records point into these vectors, which therefore have to live as long as
    // the records are installed.
    std::vector<double> xb, yb, zb, rb;  // the phantom bounds this scope installs
    Scope()
        : savedHooks(gHostHooks),
          savedSelection(gPhantom),
          savedVoxel(gVoxelPhantom),
          savedCylinder(gCylinderPhantom),
          savedIncident(gDoseScore.incidentEnergy) {
        // The globals were saved in the initialiser list, before this assignment replaces them.
        // The plain hook and its user pointer are carried over, while the two null members are
        // switched off for the scope.
        gHostHooks = {collectingSink, raisingHandler,   &messages,           nullptr,
                      nullptr,        savedHooks.plain, savedHooks.plainUser};
        // A failure recorded by an earlier run would otherwise be reported by deferredText as one
        // of this scope.
        tslClearDeferred();
    }
    // Runs before the members are destroyed, so the phantom records stop pointing at `xb`, `yb`,
    // `zb` and `rb` while those still exist. It also runs when a test function leaves by an
    // exception.
    ~Scope() {
        gHostHooks = savedHooks;
        gPhantom = savedSelection;
        gVoxelPhantom = savedVoxel;
        gCylinderPhantom = savedCylinder;
        gDoseScore.incidentEnergy = savedIncident;
        tslClearDeferred();
    }
    // The data pointers are taken after the moves, from the vectors that stay in the scope. Bounds
    // {0, 1} make one cell. Calling this again replaces the vectors and the record together.
    void voxel(std::vector<double> x, std::vector<double> y, std::vector<double> z) {
        xb = std::move(x);
        yb = std::move(y);
        zb = std::move(z);
        // A fresh record, so members not set below do not keep values of the phantom that was
        // installed before.
        gVoxelPhantom = VoxelPhantom{};
        gVoxelPhantom.nx = static_cast<int32_t>(xb.size()) - 1;
        gVoxelPhantom.ny = static_cast<int32_t>(yb.size()) - 1;
        gVoxelPhantom.nz = static_cast<int32_t>(zb.size()) - 1;
        gVoxelPhantom.xb = xb.data();
        gVoxelPhantom.yb = yb.data();
        gVoxelPhantom.zb = zb.data();
        // Selected last, when the record already holds its counts and bounds.
        selectPhantom(PHANTOM_VOXEL, 0, nullptr, nullptr);
    }
    // Same scheme as `voxel`, with rings and slabs: bounds {0, 1, 2} give two rings. The voxel
    // record is left as it is.
    void cylinder(std::vector<double> r, std::vector<double> z) {
        rb = std::move(r);
        zb = std::move(z);
        gCylinderPhantom = CylinderPhantom{};
        gCylinderPhantom.nr = static_cast<int32_t>(rb.size()) - 1;
        gCylinderPhantom.nz = static_cast<int32_t>(zb.size()) - 1;
        gCylinderPhantom.rb = rb.data();
        gCylinderPhantom.zb = zb.data();
        selectPhantom(PHANTOM_CYLINDER, 0, nullptr, nullptr);
    }
    // Leaves the voxel kind selected but with an empty record, which lets a test see how a source
    // behaves without phantom bounds.
    void noPhantom() {
        gVoxelPhantom = VoxelPhantom{};
        gCylinderPhantom = CylinderPhantom{};
        selectPhantom(PHANTOM_VOXEL, 0, nullptr, nullptr);
    }
};

// Attaches no particle stack; a test that pushes particles has to supply one, as
// src_radiation_field does.
ThreadState makeThread(std::pair<int32_t, int32_t> seeds) {
    ThreadState ts{};
    const int32_t s[2] = {seeds.first, seeds.second};
    initRngState(ts.rng, s, false);
    return ts;
}

// Monoenergetic at `energy`, or the histogram `bins` when given.
void makeSpectrum(Spectrum& s, double energy, const std::optional<Bins>& bins) {
    // With `bins` given, `energy` is ignored.
    if (bins) {
        const auto& [E, counts, eMin, mode] = *bins;
        // buildSpectrum gets two bare pointers and one length, taken from the edges, so a shorter
        // `counts` would be read past its end.
        if (E.size() != counts.size()) throw std::invalid_argument("edges and counts differ in length");
        buildSpectrum(s, E.data(), counts.data(), static_cast<int32_t>(E.size()), eMin, mode);
    } else {
        s.mono = 1;
        s.monoEnergy = energy;
        s.nTable = 0;
    }
}

// Row h of each column belongs to history h. Histories for which the sampler reported nothing made
// are kept as rows too, so `made` has to be consulted before the other columns are used.
struct ParticleColumns {
    std::vector<int32_t> made, charge;
    std::vector<double> energy, x, y, z, u, v, w, weight;
    void add(int made_, const SourceParticle& p) {
        made.push_back(made_);
        charge.push_back(p.charge);
        energy.push_back(p.energy);
        x.push_back(p.x);
        y.push_back(p.y);
        z.push_back(p.z);
        u.push_back(p.u);
        v.push_back(p.v);
        w.push_back(p.w);
        weight.push_back(p.weight);
    }
    nb::dict dict() const {
        nb::dict d;
        d["made"] = made;
        d["charge"] = charge;
        d["energy"] = energy;
        d["x"] = x;
        d["y"] = y;
        d["z"] = z;
        d["u"] = u;
        d["v"] = v;
        d["w"] = w;
        d["weight"] = weight;
        return d;
    }
};

// Samples histories h = 0 ... n - 1, history h being number h mod perBatch of its batch.
ParticleColumns sampleHistories(const Source& source, int64_t n, int32_t perBatch, std::pair<int32_t, int32_t> seeds) {
    // One thread state serves the whole loop, and the generator is set to each history's own
    // stream before sampling. The result of history h therefore does not depend on how many
    // numbers the earlier ones drew, nor on n.
    ThreadState ts = makeThread(seeds);
    ParticleColumns out;
    for (int64_t h = 0; h < n; ++h) {
        setRngHistory(ts.rng, static_cast<uint64_t>(h));
        // Cleared for each history, so members the sampler does not write read as zero and not as
        // those of the previous particle.
        SourceParticle p{};
        // With perBatch 4, history 6 is number 2 of its batch. perBatch must not be 0, as it is
        // the divisor.
        const int made = source.sample(source, static_cast<uint64_t>(h), static_cast<int32_t>(h % perBatch), p, ts);
        out.add(made, p);
    }
    return out;
}

// A beamlet set over column-major copies of the given rows.
struct BeamletArrays {
    std::vector<int32_t> iBeam;
    std::vector<double> source, corner, side1, side2;
    // Holds pointers into the vectors above, so it is usable while this object lives and stays in
    // place; a copied object would carry pointers into the original.
    BeamletSet set{};
    // Turns rows into three consecutive columns: (1, 2, 3), (4, 5, 6) become 1, 4, 2, 5, 3, 6.
    // Entry k of row r is at k * n + r.
    static std::vector<double> columns(const std::vector<Row3>& rows) {
        const size_t n = rows.size();
        std::vector<double> c(3 * n);
        for (size_t r = 0; r < n; ++r) {
            c[r] = std::get<0>(rows[r]);
            c[n + r] = std::get<1>(rows[r]);
            c[2 * n + r] = std::get<2>(rows[r]);
        }
        return c;
    }
    BeamletArrays(std::vector<int32_t> ib, const std::vector<Row3>& src, const std::vector<Row3>& c,
                  const std::vector<Row3>& a, const std::vector<Row3>& b)
        : iBeam(std::move(ib)), source(columns(src)), corner(columns(c)), side1(columns(a)), side2(columns(b)) {
        // Two different column lengths: sources come one row per beam, corners and sides one row
        // per beamlet. With 2 beams and 5 beamlets `sourceY` starts at element 2 but `cornerY` at
        // element 5. Mixing the two would read a neighbouring column. The local `nb` hides the
        // namespace alias here.
        const size_t nb = iBeam.size(), ns = src.size();
        set.nBeamlets = static_cast<int32_t>(nb);
        set.iBeam = iBeam.data();
        set.sourceX = source.data();
        set.sourceY = source.data() + ns;
        set.sourceZ = source.data() + 2 * ns;
        set.cornerX = corner.data();
        set.cornerY = corner.data() + nb;
        set.cornerZ = corner.data() + 2 * nb;
        set.side1X = side1.data();
        set.side1Y = side1.data() + nb;
        set.side1Z = side1.data() + 2 * nb;
        set.side2X = side2.data();
        set.side2Y = side2.data() + nb;
        set.side2Z = side2.data() + 2 * nb;
    }
};

// The lists are converted to Python objects at this point, so the spectrum and the scope may go
// afterwards, and a message arriving later is not included.
nb::dict spectrumDict(const Spectrum& s, const Messages& messages) {
    nb::dict d;
    d["bin_low"] = s.binLow;
    d["bin_width"] = s.binWidth;
    d["n_table"] = s.nTable;
    d["messages"] = messages;
    return d;
}

nb::dict headerDict(const PhspHeader& h) {
    nb::dict d;
    d["file_type"] = h.fileType;
    d["byte_order"] = h.byteOrder;
    d["record_length"] = h.recordLength;
    d["checksum"] = h.checksum;
    d["particles"] = h.particles;
    d["orig_histories"] = h.origHistories;
    d["photons"] = h.photons;
    d["electrons"] = h.electrons;
    d["positrons"] = h.positrons;
    d["neutrons"] = h.neutrons;
    d["protons"] = h.protons;
    // "stored" and "constant" use the same order, x, y, z, u, v, w, weight, so entry k of one
    // belongs to entry k of the other.
    d["stored"] =
        std::vector<int32_t>{h.storedX, h.storedY, h.storedZ, h.storedU, h.storedV, h.storedW, h.storedWeight};
    d["constant"] = std::vector<double>{h.constX, h.constY, h.constZ, h.constU, h.constV, h.constW, h.constWeight};
    // Copies just the leading entries the header declares, not the whole fixed array.
    d["extra_float_types"] = std::vector<int32_t>(h.extraFloatTypes, h.extraFloatTypes + h.nExtraFloats);
    d["extra_long_types"] = std::vector<int32_t>(h.extraLongTypes, h.extraLongTypes + h.nExtraLongs);
    return d;
}

// Returns the recorded failure as text and does not raise it, so a test can look at the particles
// as well. Empty when the run was not aborted. It must be called before the Scope ends, since its
// destructor clears the record.
std::string deferredText() {
    if (!tslRunAborted()) return {};
    return std::string(gDeferredFailure.identifier) + ": " + gDeferredFailure.text;
}

}  // namespace

namespace {

// The generator and the spectrum.
void bindSpectrumTests(nb::module_& m) {
    m.def(
        "src_rng_draws",
        [](std::pair<int32_t, int32_t> seeds, uint64_t h, int32_t n) {
            // No Scope is needed: the draws touch this local thread state alone. A new state per
            // call makes the result depend on the seeds, h and n alone.
            ThreadState ts = makeThread(seeds);
            setRngHistory(ts.rng, h);
            std::vector<double> r(n);
            for (auto& x : r) x = rngUniform(ts.rng);
            return r;
        },
        nb::arg("seeds"), nb::arg("h"), nb::arg("n"), "The first n draws of history h's stream.");

    m.def(
        "src_spectrum_table",
        [](std::vector<double> E, std::vector<double> counts, double eMin, uint32_t mode) {
            Scope scope;
            Spectrum s{};
            // The energy 0 is a filler, since the bins decide.
            makeSpectrum(s, 0, Bins{E, counts, eMin, mode});
            return spectrumDict(s, scope.messages);
        },
        nb::arg("edges"), nb::arg("counts"), nb::arg("e_min"), nb::arg("mode"),
        "buildSpectrum: the 1000-entry table and the messages.");

    m.def(
        "src_read_spectrum",
        [](const std::string& path) {
            // A file that cannot be read ends in the raising handler, and the Scope puts the hooks
            // back on the way out.
            Scope scope;
            Spectrum s{};
            readSpectrumFile(s, path.c_str());
            return spectrumDict(s, scope.messages);
        },
        nb::arg("path"), "readSpectrumFile: the table and the messages.");

    m.def(
        "src_sample_spectrum",
        [](double energy, std::optional<Bins> bins, int64_t n, std::pair<int32_t, int32_t> seeds) {
            Scope scope;
            Spectrum s{};
            makeSpectrum(s, energy, bins);
            ThreadState ts = makeThread(seeds);
            std::vector<double> e(n);
            for (int64_t h = 0; h < n; ++h) {
                // One stream per history, as in sampleHistories, so e[h] is the same for a longer
                // run.
                setRngHistory(ts.rng, static_cast<uint64_t>(h));
                e[h] = sampleSpectrum(s, ts);
            }
            // Freed after the last sample and before the size is read, so the second returned
            // value shows whether the table was emptied. The energies are already in `e`.
            freeSpectrum(s);
            return std::make_pair(e, s.binLow.size());
        },
        nb::arg("energy"), nb::arg("bins").none(), nb::arg("n"), nb::arg("seeds") = std::make_pair(1, 2),
        "Energies of histories 0 ... n-1, and the table size after freeSpectrum.");
}

// The beamlet source.
void bindBeamletTests(nb::module_& m) {
    m.def(
        "src_beamlets",
        [](std::vector<int32_t> iBeam, std::vector<Row3> src, std::vector<Row3> corner, std::vector<Row3> side1,
           std::vector<Row3> side2, std::optional<std::vector<double>> weights, int32_t perBatch, int64_t n,
           std::optional<int32_t> beamlet, double energy, std::optional<Bins> bins, int32_t charge, uint32_t geometry,
           double width, std::pair<int32_t, int32_t> seeds, bool noBeamlets) {
            Scope scope;
            // Owns the column copies `arrays.set` points to, and must outlive the source below,
            // which refers to that set.
            BeamletArrays arrays(std::move(iBeam), src, corner, side1, side2);
            Spectrum spectrum{};
            makeSpectrum(spectrum, energy, bins);
            BeamletSource bs{};
            // A null set lets a test reach the validation of a source without beamlets.
            bs.beamlets = noBeamlets ? nullptr : &arrays.set;
            bs.spectrum = &spectrum;
            bs.charge = charge;
            bs.geometry = geometry;
            bs.width = width;
            bs.weights = weights ? weights->data() : nullptr;
            // Both scale factors start at 1 and are read back at the end, so a difference from 1
            // shows what the source's own functions set.
            Source source{
                validateBeamletSource, prepareBeamletSource, sampleBeamletSource, releaseBeamletSource, &bs, 1.0, 1.0};
            nb::dict d;
            ParticleColumns cols;
            // Two separate routes. This one calls the sampler directly, without validate, prepare
            // or release, so the keys "n_hist", "cum_hist", "wt_per_hist" and "released" are
            // absent from its result.
            if (beamlet) {
                // calc_dij's use: one beamlet, weight 1, no distribution.
                ThreadState ts = makeThread(seeds);
                for (int64_t h = 0; h < n; ++h) {
                    setRngHistory(ts.rng, static_cast<uint64_t>(h));
                    SourceParticle p{};
                    cols.add(sampleBeamlet(bs, *beamlet, 1.0, p, ts), p);
                }
            } else {
                // The order matters: prepare builds the distribution that the next lines read and
                // the sampler works with, and release ends it.
                source.validate(source);
                source.prepare(source, perBatch);
                // A reference into the prepared source: its three arrays are copied into the dict
                // now, because it must not be used after release.
                const HistoryDistribution& dist = *bs.distribution;
                d["n_hist"] = dist.nHist;
                d["cum_hist"] = dist.cumHist;
                d["wt_per_hist"] = dist.wtPerHist;
                cols = sampleHistories(source, n, perBatch, seeds);
                source.release(source);
                // True when release has dropped the distribution.
                d["released"] = !bs.distribution;
            }
            d["particles"] = cols.dict();
            d["n_weighted"] = bs.nWeighted;
            d["n_sampled"] = bs.nSampled;
            d["weight_sum"] = bs.weightSum;
            d["sampled_weight_sum"] = bs.sampledWeightSum;
            d["score_scale"] = source.scoreScale;
            d["dose_norm"] = source.doseNorm;
            d["messages"] = scope.messages;
            return d;
        },
        nb::arg("i_beam"), nb::arg("source"), nb::arg("corner"), nb::arg("side1"), nb::arg("side2"),
        nb::arg("weights").none(), nb::arg("per_batch") = 1, nb::arg("n") = 0, nb::arg("beamlet").none() = nb::none(),
        nb::arg("energy") = 1.0, nb::arg("bins").none() = nb::none(), nb::arg("charge") = 0, nb::arg("geometry") = 0,
        nb::arg("width") = 0.0, nb::arg("seeds") = std::make_pair(1, 2), nb::arg("no_beamlets") = false,
        "Beamlet source: validate, prepare, sample histories 0 ... n-1 and release; or, with `beamlet`, "
        "sampleBeamlet of that beamlet with weight 1.");
}

// The pencil source and the aperture mask.
void bindPencilMaskTests(nb::module_& m) {
    m.def(
        "src_pencil",
        [](uint32_t kind, int32_t charge, double ssd, double fieldRadius, double spotSigma, double divergenceSigma,
           double correlation, std::vector<double> rb, std::vector<double> zb, int64_t n, int32_t perBatch,
           double energy, std::optional<Bins> bins, bool noSpectrum, std::pair<int32_t, int32_t> seeds) {
            Scope scope;
            // Empty ring bounds choose a voxel phantom of one unit cell across with the depth
            // bounds `zb`. The default `rb` is not empty, so a cylinder is used unless the caller
            // passes an empty list.
            if (rb.empty())
                scope.voxel({0, 1}, {0, 1}, zb);
            else
                scope.cylinder(std::move(rb), std::move(zb));
            Spectrum spectrum{};
            makeSpectrum(spectrum, energy, bins);
            PencilSource ps{
                kind,       noSpectrum ? nullptr : &spectrum, charge, ssd, fieldRadius, spotSigma, divergenceSigma,
                correlation};
            // There is no release function for this source, so nothing may call `release` on it
            // without testing for null.
            Source source{validatePencilSource, preparePencilSource, samplePencilSource, nullptr, &ps, 1.0, 1.0};
            // Validation comes first: a rejected source raises here and is neither prepared nor
            // sampled.
            source.validate(source);
            source.prepare(source, perBatch);
            nb::dict d;
            d["particles"] = sampleHistories(source, n, perBatch, seeds).dict();
            d["score_scale"] = source.scoreScale;
            d["dose_norm"] = source.doseNorm;
            d["messages"] = scope.messages;
            return d;
        },
        nb::arg("kind"), nb::arg("charge") = 0, nb::arg("ssd") = 100.0, nb::arg("field_radius") = 0.0,
        nb::arg("spot_sigma") = 0.0, nb::arg("divergence_sigma") = 0.0, nb::arg("correlation") = 0.0,
        nb::arg("rb") = std::vector<double>{0, 1, 2}, nb::arg("zb") = std::vector<double>{0, 1}, nb::arg("n") = 0,
        nb::arg("per_batch") = 1, nb::arg("energy") = 1.0, nb::arg("bins").none() = nb::none(),
        nb::arg("no_spectrum") = false, nb::arg("seeds") = std::make_pair(1, 2),
        "Pencil or point source on a cylinder of ring bounds rb (a voxel phantom when rb is empty).");

    m.def(
        "src_mask",
        [](double z, double x0, double y0, double dx, double dy, int32_t nx, int32_t ny,
           std::optional<std::vector<double>> transmission, double outside, bool validate,
           std::vector<std::tuple<double, double, double, double, double, double>> particles) {
            Scope scope;
            // Without a transmission list the mask gets a null table. The list itself is a
            // parameter and so lives for the whole call.
            ApertureMask mask{z, x0, y0, dx, dy, nx, ny, transmission ? transmission->data() : nullptr, outside};
            Collimator c{validateApertureMask, maskTransmission, &mask, 0};
            // Can be switched off, so that the transmission function is exercised on a mask
            // without the check.
            if (validate) c.validate(c);
            std::vector<double> t;
            for (const auto& [x, y, pz, u, v, w] : particles) {
                // Uncharged, with energy and weight 1; what varies between the entries is position
                // and direction. The results come back in the order of the input.
                SourceParticle p{0, 1.0, x, y, pz, u, v, w, 1.0};
                t.push_back(c.transmission(c, p));
            }
            return t;
        },
        nb::arg("z"), nb::arg("x0"), nb::arg("y0"), nb::arg("dx"), nb::arg("dy"), nb::arg("nx"), nb::arg("ny"),
        nb::arg("transmission").none(), nb::arg("outside"), nb::arg("validate") = true,
        nb::arg("particles") = std::vector<std::tuple<double, double, double, double, double, double>>{},
        "Aperture mask: validation, then the transmission for each (x, y, z, u, v, w).");
}

// The phase space reader and source.
void bindPhspTests(nb::module_& m) {
    m.def(
        "src_read_phsp",
        [](const std::string& path, bool headerOnly) {
            Scope scope;
            nb::dict d;
            // Returns before any record is read, so the result has the header and the messages but
            // no "records" or counts.
            if (headerOnly) {
                PhspHeader h{};
                readPhspHeader(h, path.c_str());
                d["header"] = headerDict(h);
                d["messages"] = scope.messages;
                return d;
            }
            PhspFile file{};
            readPhspFile(file, path.c_str());
            d["header"] = headerDict(file.header);
            d["particles"] = file.particles;
            d["new_histories"] = file.newHistories;
            // Taken from the function and not from the `particles` member, which is returned
            // beside it, so a test can compare the two.
            d["count"] = phspParticleCount(file);
            std::vector<int32_t> type, newHistory;
            std::vector<double> energy, x, y, z, u, v, w, weight;
            std::vector<std::vector<uint32_t>> extraFloats;
            std::vector<std::vector<int32_t>> extraLongs;
            // Widened to 64 bits, so the byte offset k * rl does not overflow for a large file.
            // With records of 20 bytes, record 3 starts at byte 60.
            const uint64_t rl = static_cast<uint64_t>(file.header.recordLength);
            for (uint64_t k = 0; k < phspParticleCount(file); ++k) {
                PhspRecord r{};
                decodePhspRecord(file, file.records.data() + k * rl, r);
                type.push_back(r.type);
                newHistory.push_back(r.newHistory);
                energy.push_back(r.energy);
                x.push_back(r.x);
                y.push_back(r.y);
                z.push_back(r.z);
                u.push_back(r.u);
                v.push_back(r.v);
                w.push_back(r.w);
                weight.push_back(r.weight);
                // The record has fixed arrays for the extras; the header's counts say how many
                // leading entries are meaningful.
                extraFloats.emplace_back(r.extraFloats, r.extraFloats + file.header.nExtraFloats);
                extraLongs.emplace_back(r.extraLongs, r.extraLongs + file.header.nExtraLongs);
            }
            nb::dict rec;
            rec["type"] = type;
            rec["new_history"] = newHistory;
            rec["energy"] = energy;
            rec["x"] = x;
            rec["y"] = y;
            rec["z"] = z;
            rec["u"] = u;
            rec["v"] = v;
            rec["w"] = w;
            rec["weight"] = weight;
            rec["extra_floats"] = extraFloats;
            rec["extra_longs"] = extraLongs;
            d["records"] = rec;
            // Freed once the records have been decoded into separate vectors; the count read next
            // shows what the file reports when it is empty.
            freePhspFile(file);
            d["count_after_free"] = phspParticleCount(file);
            d["messages"] = scope.messages;
            return d;
        },
        nb::arg("path"), nb::arg("header_only") = false,
        "readPhspFile (or readPhspHeader alone): header, counts, every decoded record and the messages.");

    m.def(
        "src_phsp_source",
        [](std::optional<std::string> path, uint32_t order, uint64_t first, std::vector<double> rotation,
           std::vector<double> translation, int32_t perBatch, int64_t n, std::string phantom,
           std::optional<uint64_t> claimParticles, std::pair<int32_t, int32_t> seeds) {
            Scope scope;
            // Checked here because the loops below copy exactly 9 and 3 values by index.
            if (rotation.size() != 9 || translation.size() != 3)
                throw std::invalid_argument("rotation needs 9 values and translation 3");
            // A name other than "voxel" or "cylinder" means no phantom, and is not an error.
            if (phantom == "voxel")
                scope.voxel({-10, 10}, {-10, 10}, {0, 10});
            else if (phantom == "cylinder")
                scope.cylinder({0, 10}, {0, 10});
            else
                scope.noPhantom();
            PhspFile file{};
            // Without a path nothing is read, and the source below gets a null file pointer.
            if (path) readPhspFile(file, path->c_str());
            // A file whose count claims more records than it holds, to reach the
            // guard of the record access.
            if (claimParticles) file.particles = *claimParticles;
            PhspSource ps{path ? &file : nullptr, order, first, {}, {}};
            for (int k = 0; k < 9; ++k) ps.rotation[k] = rotation[k];
            for (int k = 0; k < 3; ++k) ps.translation[k] = translation[k];
            Source source{validatePhspSource, preparePhspSource, samplePhspSource, nullptr, &ps, 1.0, 1.0};
            // Drops what the reader reported, so the returned messages come from validate, prepare
            // and sampling.
            scope.messages.clear();
            // Skipped for a claimed count, so that the false number gets as far as the sampling
            // and its guard.
            if (!claimParticles) source.validate(source);
            source.prepare(source, perBatch);
            nb::dict d;
            d["particles"] = sampleHistories(source, n, perBatch, seeds).dict();
            // Has to follow the sampling, which is where such a failure would be recorded.
            d["deferred"] = deferredText();
            d["score_scale"] = source.scoreScale;
            d["dose_norm"] = source.doseNorm;
            d["messages"] = scope.messages;
            return d;
        },
        nb::arg("path").none(), nb::arg("order") = 0, nb::arg("first") = 0,
        nb::arg("rotation") = std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1},
        nb::arg("translation") = std::vector<double>{0, 0, 0}, nb::arg("per_batch") = 1, nb::arg("n") = 0,
        nb::arg("phantom") = "voxel", nb::arg("claim_particles").none() = nb::none(),
        nb::arg("seeds") = std::make_pair(1, 2),
        "Phase space source over the file at path: validate (messages of the reading dropped), prepare, sample "
        "histories 0 ... n-1.");
}

// The radiation field of calc_cube.
void bindFieldTests(nb::module_& m) {
    m.def(
        "src_radiation_field",
        [](std::vector<double> xb, std::vector<double> yb, std::vector<double> zb, double ssd, double xMin, double xMax,
           double yMin, double yMax, int64_t n, int32_t charge, double energy, std::pair<int32_t, int32_t> seeds) {
            Scope scope;
            // The grid is installed before initRadiationField, whose results include cell index
            // ranges.
            scope.voxel(std::move(xb), std::move(yb), std::move(zb));
            RadiationField field{};
            field.ssd = ssd;
            field.xMin = xMin;
            field.xMax = xMax;
            field.yMin = yMin;
            field.yMax = yMax;
            initRadiationField(field);
            Spectrum spectrum{};
            makeSpectrum(spectrum, energy, std::nullopt);
            // Starts the sum at zero for this call; the Scope gives the earlier value back at the
            // end.
            gDoseScore.incidentEnergy = 0;
            ThreadState ts = makeThread(seeds);
            // One slot is enough, because the stack is emptied before each history and each
            // history enters one particle.
            std::vector<Particle> stack(1);
            ts.stack.p = stack.data();
            std::vector<double> x, y, z, u, v, w, e, weight, safety;
            std::vector<int32_t> region, np, q, draws;
            for (int64_t h = 0; h < n; ++h) {
                setRngHistory(ts.rng, static_cast<uint64_t>(h));
                ts.stack.np = -1;
                // As the cube driver runs it: the field's particle enters the phantom on its front face.
                SourceParticle s;
                sampleRadiationField(field, spectrum, charge, s, ts);
                // Counts energy times weight of the particles that reach the phantom. Two
                // histories of energy 6 and weight 0.5, one of them missing, add up to 3.
                if (enterPhantom(ts, s)) gDoseScore.incidentEnergy += s.energy * s.weight;
                // Slot 0 is read after a miss too, and then it does not describe this history.
                // Such rows are recognised by "np", which stays -1 when nothing was pushed.
                const Particle& p = stack[0];
                x.push_back(p.x);
                y.push_back(p.y);
                z.push_back(p.z);
                u.push_back(p.u);
                v.push_back(p.v);
                w.push_back(p.w);
                e.push_back(p.energy);
                weight.push_back(p.weight);
                safety.push_back(p.safety);
                region.push_back(p.region);
                q.push_back(p.charge);
                np.push_back(ts.stack.np);
                // Read after both calls, so the number covers the sampling of the field and the
                // entry into the phantom.
                draws.push_back(static_cast<int32_t>(rngDrawsUsed(ts.rng)));
            }
            nb::dict d;
            d["field"] = std::make_tuple(field.xMin, field.xMax, field.yMin, field.yMax, field.xWidth, field.yWidth,
                                         field.iMin, field.iMax, field.jMin, field.jMax);
            nb::dict p;
            p["x"] = x;
            p["y"] = y;
            p["z"] = z;
            p["u"] = u;
            p["v"] = v;
            p["w"] = w;
            p["energy"] = e;
            p["weight"] = weight;
            p["safety"] = safety;
            p["region"] = region;
            p["charge"] = q;
            p["np"] = np;
            p["draws"] = draws;
            d["particles"] = p;
            d["incident_energy"] = gDoseScore.incidentEnergy;
            d["messages"] = scope.messages;
            return d;
        },
        nb::arg("xb"), nb::arg("yb"), nb::arg("zb"), nb::arg("ssd"), nb::arg("x_min"), nb::arg("x_max"),
        nb::arg("y_min"), nb::arg("y_max"), nb::arg("n") = 0, nb::arg("charge") = 0, nb::arg("energy") = 1.0,
        nb::arg("seeds") = std::make_pair(1, 2),
        "initRadiationField on a voxel grid, then sampleRadiationField and enterPhantom for histories 0 ... n-1.");
}

}  // namespace

// Adds the functions to the module and nothing else; each of them builds its own Scope when it
// needs one, so the order of these calls does not matter.
void bind_testing_sources(nb::module_& m) {
    bindSpectrumTests(m);
    bindBeamletTests(m);
    bindPencilMaskTests(m);
    bindPhspTests(m);
    bindFieldTests(m);
}
