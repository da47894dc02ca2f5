// The five calculation functions and their run bodies.
//
// Each function checks its arguments and reads its options with the
// interpreter lock held, then (EngineCall) takes the call lock, installs the
// hooks and stores the input items, allocates its result vectors, runs its
// run body inside the failure guard without the interpreter lock, and turns
// the filled vectors into its result tuple.
#include <algorithm>
#include <cmath>

#include "binding.h"

namespace {

size_t voxel_count(const VoxelCubeArgs& cube) {
    return static_cast<size_t>(cube.nx) * static_cast<size_t>(cube.ny) * static_cast<size_t>(cube.nz);
}

// ---------------------------------------------------------------------------
// Run records: everything a run body needs, prepared by its function.
// ---------------------------------------------------------------------------

// The result vectors of a dose calculation and the progress state, as a run
// body sees them.
struct RunOutputs {
    ProgressState* progress;
    double* dose;
    double* uncertainty;
};

// Owns the zero-filled result vectors of a dose calculation until they become
// the result arrays.
struct DoseVectors {
    std::vector<double> dose;
    std::vector<double> uncertainty;

    DoseVectors(size_t n, EngineCall& call, RunOutputs& out) : dose(n), uncertainty(n) {
        out = RunOutputs{&call.progress, dose.data(), uncertainty.data()};
    }
};

// The options all forward-style calculations read first.
void read_forward_options(const nb::dict& options, RunOptions& out) {
    out.n_histories = read_int(options, "n_histories");
    out.n_batches = read_int(options, "n_batches");
    out.output_dose = read_bool(options, "output_dose");
    check_history_count(out.n_histories);
}

struct DijRun {
    RunOptions options;
    VoxelCubeArgs cube;
    SpectrumArgs spectrumArgs;
    BeamletSet beamlets;
    DijSink sink;
    Spectrum spectrum;
    int32_t delivered;  // columns delivered
};

struct CubeRun {
    RunOptions options;
    RadiationField field;
    VoxelCubeArgs cube;
    SpectrumArgs spectrumArgs;
    RunOutputs out;
    Spectrum spectrum;
    CubeTotals totals;
    int32_t completed;
};

struct ForwardRun {
    RunOptions options;
    VoxelCubeArgs cube;
    SpectrumArgs spectrumArgs;
    BeamletSet beamlets;
    const double* weights;
    int32_t charge;
    bool gaussianSource;
    double sourceWidth;
    CollimatorArgs collimator;
    RunOutputs out;
    Spectrum spectrum;
    RunTotals totals;
    int32_t completed;
    uint32_t nWeighted, nSampled;  // the beamlet source's counts after its set-up
    double weightSum, sampledWeightSum;
};

struct PhspRun {
    RunOptions options;
    VoxelCubeArgs cube;
    PhspArgs phsp;
    CollimatorArgs collimator;
    RunOutputs out;
    PhspFile file;
    RunTotals totals;
    int32_t completed;
};

struct RadialRun {
    RunOptions options;
    CylinderArgs cylinder;
    bool phspSource;
    PhspArgs phsp;
    PencilArgs pencil;
    SpectrumArgs spectrumArgs;
    CollimatorArgs collimator;
    RunOutputs out;
    PhspFile file;
    Spectrum spectrum;
    RunTotals totals;
    int32_t completed;
};

// ---------------------------------------------------------------------------
// Engine set-up pieces of the run bodies
// ---------------------------------------------------------------------------

// The BeamletSet over the call's arrays: row r of an N-row array is
// (d[r], d[N + r], d[2N + r]).
BeamletSet beamlet_set(const VecI32& iBeam, const Rows3& source, const Rows3& corner, const Rows3& side1,
                       const Rows3& side2) {
    const size_t nB = iBeam.shape(0), nS = source.shape(0);
    const double *s = source.data(), *c = corner.data(), *a = side1.data(), *b = side2.data();
    return BeamletSet{static_cast<int32_t>(nB),
                      iBeam.data(),
                      s,
                      s + nS,
                      s + 2 * nS,
                      c,
                      c + nB,
                      c + 2 * nB,
                      a,
                      a + nB,
                      a + 2 * nB,
                      b,
                      b + nB,
                      b + 2 * nB};
}

void setup_spectrum(Spectrum& spectrum, const SpectrumArgs& args) {
    if (args.form == 1) {
        buildSpectrum(spectrum, args.energy, args.fluence, args.count, args.eMin, static_cast<uint32_t>(args.mode));
    } else if (args.form == 2) {
        readSpectrumFile(spectrum, args.file);
    } else {
        spectrum.mono = 1;
        spectrum.monoEnergy = args.monoEnergy;
        spectrum.nTable = 0;
        spectrum.binLow.clear();
        spectrum.binWidth.clear();
        tslMessage(1, "%f monoenergetic source", args.monoEnergy);
    }
}

// The energies up to which the interaction data of every medium of the run
// reach: photons to the lowest upper photon energy, electrons and positrons
// to the lowest upper charged-particle energy (kinetic).
struct DataEnergyLimits {
    double photon, charged;
    const char *photonMedium, *chargedMedium;
};

DataEnergyLimits data_energy_limits() {
    DataEnergyLimits l{HUGE_VAL, HUGE_VAL, "", ""};
    for (int m = 0; m < gMedia.nmed; ++m) {
        const Medium& med = gMedia.media[m];
        if (med.gUpperEnergy < l.photon) {
            l.photon = med.gUpperEnergy;
            l.photonMedium = med.name;
        }
        if (med.eUpperEnergy - RM < l.charged) {
            l.charged = med.eUpperEnergy - RM;
            l.chargedMedium = med.name;
        }
    }
    return l;
}

// A source energy above the data's range would be transported on tables
// extrapolated beyond their last bin; most often it is an energy in keV typed
// for MeV.  Below the range nothing is needed: such particles are below the
// cut-offs and deposit their energy where they start.
void check_source_energy(const Spectrum& spectrum, int32_t charge) {
    checkSpectrumEnergy(spectrum);  // a NaN, infinite, zero or negative energy first, under its own name
    double top = spectrum.monoEnergy;
    if (!spectrum.mono) {
        top = 0.0;
        for (size_t i = 0; i < spectrum.binLow.size(); ++i)
            top = std::max(top, spectrum.binLow[i] + spectrum.binWidth[i]);
    }
    const DataEnergyLimits l = data_energy_limits();
    const double limit = charge == 0 ? l.photon : l.charged;
    if (top > limit * (1.0 + 1e-9))
        tslFail("Tessul:spectrum:energyOutOfRange",
                "The source's %s energy is %g MeV, above the %g MeV up to which the %s data of medium %s reach. "
                "Energies are in MeV.",
                spectrum.mono ? "monoenergetic" : "highest", top, limit,
                charge == 0 ? "photon" : "electron and positron (kinetic energy)",
                charge == 0 ? l.photonMedium : l.chargedMedium);
}

// Phase space particles above the data's range are transported on the tables'
// last bins extrapolated: counted and reported, not refused (a file of
// millions of particles is not spoilt by a few).
void warn_phsp_energies(const PhspFile& file, const std::string& path) {
    const DataEnergyLimits l = data_energy_limits();
    const uint64_t n = phspParticleCount(file);
    const size_t rl = static_cast<size_t>(file.header.recordLength);
    uint64_t above = 0;
    PhspRecord record{};
    for (uint64_t k = 0; k < n; ++k) {
        decodePhspRecord(file, file.records.data() + k * rl, record);
        const bool photon = record.type == 1, charged = record.type == 2 || record.type == 3;
        if ((photon && record.energy > l.photon) || (charged && record.energy > l.charged)) ++above;
    }
    if (above > 0)
        tslMessage(0,
                   "Warning: %llu of the %llu particles of phase space %s are above the energy range of the "
                   "interaction data (photons %g MeV, electrons and positrons %g MeV kinetic); they are transported "
                   "on the tables extrapolated beyond their last bins.",
                   static_cast<unsigned long long>(above), static_cast<unsigned long long>(n), path.c_str(), l.photon,
                   l.charged);
}

// The spectrum of a voxel run, checked against the data's energy range: the
// source's step between the interaction data and the region tables.
struct SpectrumStep {
    const SpectrumArgs* args;
    Spectrum* spectrum;
    int32_t charge;
};

void spectrum_step(void* user) {
    const SpectrumStep& s = *static_cast<const SpectrumStep*>(user);
    setup_spectrum(*s.spectrum, *s.args);
    check_source_energy(*s.spectrum, s.charge);
}

// The engine's set-up of a voxel run, with the spectrum when one is given.
void setup_voxel_run(const VoxelCubeArgs& cube, const SpectrumArgs* spectrumArgs, Spectrum* spectrum,
                     int32_t charge = 0) {
    const VoxelRunPhantom phantom{cube.nameCount, cube.names,   cube.nx,      cube.ny,       cube.nz,
                                  cube.xBounds,   cube.yBounds, cube.zBounds, cube.material, cube.density};
    SpectrumStep step{spectrumArgs, spectrum, charge};
    setUpVoxelRun(phantom, spectrumArgs != nullptr ? spectrum_step : nullptr, &step);
}

void setup_cylinder_run(const CylinderArgs& c) {
    setUpCylinderRun(CylinderRunPhantom{c.name, c.rings, c.slabs, c.ringBounds.data(), c.depthBounds.data(),
                                        c.cellMedia.data(), c.cellDensities.data()});
}

// The aperture mask over the call's copy of the transmission values.
ApertureMask aperture_mask(const CollimatorArgs& c) {
    return ApertureMask{c.z, c.x0, c.y0, c.dx, c.dy, c.nx, c.ny, c.transmission, c.outside};
}

Collimator mask_collimator(const ApertureMask& mask, const CollimatorArgs& c) {
    return Collimator{validateApertureMask, maskTransmission, &mask, c.roulette ? 1u : 0u};
}

PhspSource phsp_source(const PhspFile& file, const PhspArgs& args) {
    PhspSource s{&file, args.order == 1 ? 1u : 0u, args.first, {}, {}};
    for (int i = 0; i < 9; ++i) s.rotation[i] = args.rotation[i];
    for (int i = 0; i < 3; ++i) s.translation[i] = args.translation[i];
    return s;
}

Source make_source(SourceValidateFn validate, SourcePrepareFn prepare, SourceSampleFn sample, SourceReleaseFn release,
                   void* data) {
    return Source{validate, prepare, sample, release, data, 1.0, 1.0};
}

// Step 9 of the forward-style runs: the driver with the source, the optional
// collimator, the result arrays and the progress hook.
int run_source_driver(decltype(&tslCalcForward) driver, const RunOptions& options, Source& source,
                      const CollimatorArgs& collimatorArgs, const RunOutputs& out, RunTotals& totals) {
    const ApertureMask mask = aperture_mask(collimatorArgs);
    const Collimator collimator = mask_collimator(mask, collimatorArgs);
    const ProgressHook hook{progress_hook, out.progress};
    return driver(options, source, collimatorArgs.present ? &collimator : nullptr, out.dose, out.uncertainty, &hook,
                  &totals);
}

// A finished run whose dose is zero because nothing reached the phantom, or
// nothing that reached it met matter, says so; the totals show it as well
// (entered 0, deposited fraction 0).
void warn_if_nothing_reached(int32_t completed, const RunTotals& totals) {
    if (!completed) return;
    if (totals.entered == 0)
        tslMessage(1,
                   "Warning: no history reached the phantom (%d histories); the dose is zero everywhere. The "
                   "beamlets, the pencil beam or the phase space particles miss it.",
                   totals.histories);
    else if (!(totals.depositedFraction > 0))
        tslMessage(1,
                   "Warning: the %llu histories that reached the phantom deposited no energy; the dose is zero "
                   "everywhere. Is the phantom vacuum where they cross it?",
                   static_cast<unsigned long long>(totals.entered));
}

// ---------------------------------------------------------------------------
// Run bodies (no interpreter lock, inside the failure guard)
// ---------------------------------------------------------------------------
void run_dij(void* data) {
    DijRun& r = *static_cast<DijRun*>(data);
    setup_voxel_run(r.cube, &r.spectrumArgs, &r.spectrum, r.options.charge);
    r.delivered = tslCalcDij(r.options, r.beamlets, r.spectrum, r.sink);
    const DijColumns& columns = *static_cast<const DijColumns*>(r.sink.user);
    if (r.delivered > 0 && r.delivered == r.beamlets.nBeamlets && columns.values.empty())
        tslMessage(1,
                   "Warning: no beamlet deposited dose in the phantom; all %d columns are empty (the beamlets miss the "
                   "phantom, or it holds no voxel of 0.044 g/cm3 or more).",
                   r.delivered);
    freeSpectrum(r.spectrum);
    freeEngineTables();
}

void run_cube(void* data) {
    CubeRun& r = *static_cast<CubeRun*>(data);
    setup_voxel_run(r.cube, &r.spectrumArgs, &r.spectrum, r.options.charge);
    initRadiationField(r.field);
    const BatchHook hook{cube_batch_hook, r.out.progress};
    r.completed = tslCalcCube(r.options, r.field, r.spectrum, r.out.dose, r.out.uncertainty, &hook, &r.totals);
    if (r.completed && !(r.totals.depositedFraction > 0))
        tslMessage(1,
                   "Warning: no history deposited energy in the phantom (%d histories); the dose is zero everywhere. "
                   "Is the phantom vacuum where the beam crosses it?",
                   r.totals.histories);
    freeSpectrum(r.spectrum);
    freeEngineTables();
}

void run_forward(void* data) {
    ForwardRun& r = *static_cast<ForwardRun*>(data);
    setup_voxel_run(r.cube, &r.spectrumArgs, &r.spectrum, r.charge);
    BeamletSource beamletSource{
        &r.beamlets, &r.spectrum, r.charge, r.gaussianSource ? 1u : 0u, r.sourceWidth, r.weights, nullptr, 0,
        0,           0.0,         0.0};
    Source source = make_source(validateBeamletSource, prepareBeamletSource, sampleBeamletSource, releaseBeamletSource,
                                &beamletSource);
    r.completed = run_source_driver(tslCalcForward, r.options, source, r.collimator, r.out, r.totals);
    warn_if_nothing_reached(r.completed, r.totals);
    r.nWeighted = beamletSource.nWeighted;
    r.nSampled = beamletSource.nSampled;
    r.weightSum = beamletSource.weightSum;
    r.sampledWeightSum = beamletSource.sampledWeightSum;
    freeSpectrum(r.spectrum);
    freeEngineTables();
}

void run_forward_phsp(void* data) {
    PhspRun& r = *static_cast<PhspRun*>(data);
    readPhspFile(r.file, r.phsp.path.c_str());
    setup_voxel_run(r.cube, nullptr, nullptr);
    warn_phsp_energies(r.file, r.phsp.path);
    PhspSource phsp = phsp_source(r.file, r.phsp);
    Source source = make_source(validatePhspSource, preparePhspSource, samplePhspSource, nullptr, &phsp);
    r.completed = run_source_driver(tslCalcForward, r.options, source, r.collimator, r.out, r.totals);
    warn_if_nothing_reached(r.completed, r.totals);
    freeEngineTables();
}

void run_radial(void* data) {
    RadialRun& r = *static_cast<RadialRun*>(data);
    if (r.phspSource) readPhspFile(r.file, r.phsp.path.c_str());
    setup_cylinder_run(r.cylinder);
    PhspSource phsp = phsp_source(r.file, r.phsp);
    PencilSource pencil{
        r.pencil.kind == 1 ? 1u : 0u, &r.spectrum,        r.pencil.charge,          r.pencil.ssd,
        r.pencil.fieldRadius,         r.pencil.spotSigma, r.pencil.divergenceSigma, r.pencil.correlation};
    Source source = r.phspSource
                        ? make_source(validatePhspSource, preparePhspSource, samplePhspSource, nullptr, &phsp)
                        : make_source(validatePencilSource, preparePencilSource, samplePencilSource, nullptr, &pencil);
    if (r.phspSource) {
        warn_phsp_energies(r.file, r.phsp.path);
    } else {
        setup_spectrum(r.spectrum, r.spectrumArgs);
        check_source_energy(r.spectrum, r.pencil.charge);
    }
    r.completed = run_source_driver(tslCalcRadial, r.options, source, r.collimator, r.out, r.totals);
    warn_if_nothing_reached(r.completed, r.totals);
    if (!r.phspSource) freeSpectrum(r.spectrum);
    freeEngineTables();
}

// After the guard, failed or not: the phase space records are released.
void release_phsp_of_forward(void* data) {
    freePhspFile(static_cast<PhspRun*>(data)->file);
}
void release_phsp_of_radial(void* data) {
    freePhspFile(static_cast<RadialRun*>(data)->file);
}

nb::tuple forward_style_tuple(DoseVectors& result, const RunTotals& t, int32_t completed) {
    nb::object d = make_result_array(result.dose);
    nb::object u = make_result_array(result.uncertainty);
    return nb::make_tuple(d, u, completed != 0, t.histories, t.entered, t.stopped, t.depositedFraction);
}

// ---------------------------------------------------------------------------
// The calculation functions
// ---------------------------------------------------------------------------
nb::tuple calc_dij(CubeF64 density, MaterialCube materialArg, VecF64 xBounds, VecF64 yBounds, VecF64 zBounds,
                   std::vector<std::string> materials, VecI32 iBeam, Rows3 source, Rows3 corner, Rows3 side1,
                   Rows3 side2, nb::dict options, nb::dict inputItems, nb::dict spectrum, nb::object progress,
                   int32_t verbosity) {
    DijRun run{};
    check_material_cube(materialArg);
    check_voxel_cube(density, materialArg.cube, xBounds, yBounds, zBounds, materials, run.cube);
    SpectrumHold held;
    parse_spectrum(spectrum, run.spectrumArgs, held);
    check_beamlets(iBeam, source, corner, side1, side2);
    run.beamlets = beamlet_set(iBeam, source, corner, side1, side2);
    run.options.n_histories = read_int(options, "n_histories");
    run.options.n_batches = read_int(options, "n_batches");
    run.options.charge = read_int(options, "charge");
    run.options.rel_dose_threshold = read_float(options, "rel_dose_threshold");
    run.options.gaussian_source = read_bool(options, "gaussian_source") ? 1 : 0;
    run.options.source_width = read_float(options, "source_width");
    run.options.want_variance = read_bool(options, "want_variance");
    check_history_count(run.options.n_histories);
    check_charge(run.options.charge);

    EngineCall call(verbosity, inputItems, progress);
    DijColumns columns;
    columns.columnStarts.push_back(0);
    columns.wantVariance = run.options.want_variance;
    columns.progress = &call.progress;
    run.sink = DijSink{append_dij_column, dij_progress_hook, &columns};
    call.finish(call.run(run_dij, &run));

    nb::object values = make_result_array(columns.values);
    nb::object rows = make_result_array(columns.rows);
    nb::object starts = make_result_array(columns.columnStarts);
    nb::object variances = make_result_array(columns.variances);
    return nb::make_tuple(values, rows, starts, variances, run.delivered);
}

nb::tuple calc_cube(CubeF64 density, MaterialCube materialArg, VecF64 xBounds, VecF64 yBounds, VecF64 zBounds,
                    std::vector<std::string> materials, nb::dict options, nb::dict inputItems, nb::dict spectrum,
                    nb::object progress, int32_t verbosity) {
    CubeRun run{};
    check_material_cube(materialArg);
    check_voxel_cube(density, materialArg.cube, xBounds, yBounds, zBounds, materials, run.cube);
    SpectrumHold held;
    parse_spectrum(spectrum, run.spectrumArgs, held);
    // The radiation field: source-to-surface distance and extent; the rest is
    // completed by the engine.
    run.field.ssd = read_float(options, "ssd");
    run.field.xMin = read_float(options, "x_min");
    run.field.xMax = read_float(options, "x_max");
    run.field.yMin = read_float(options, "y_min");
    run.field.yMax = read_float(options, "y_max");
    run.options.n_histories = read_int(options, "n_histories");
    run.options.n_batches = read_int(options, "n_batches");
    run.options.charge = read_int(options, "charge");
    run.options.output_dose = read_bool(options, "output_dose");
    check_history_count(run.options.n_histories);
    check_charge(run.options.charge);
    check_field(run.field.xMin, run.field.xMax, run.field.yMin, run.field.yMax, xBounds, yBounds);

    EngineCall call(verbosity, inputItems, progress);
    DoseVectors result(voxel_count(run.cube), call, run.out);
    call.finish(call.run(run_cube, &run));
    if (!run.completed) {
        PyErr_SetString(PyExc_RuntimeError, "the calculation was stopped before any result was available");
        throw nb::python_error();
    }
    nb::object d = make_result_array(result.dose);
    nb::object u = make_result_array(result.uncertainty);
    return nb::make_tuple(d, u, run.totals.histories, run.totals.depositedFraction);
}

nb::tuple calc_forward(CubeF64 density, MaterialCube materialArg, VecF64 xBounds, VecF64 yBounds, VecF64 zBounds,
                       std::vector<std::string> materials, VecI32 iBeam, Rows3 source, Rows3 corner, Rows3 side1,
                       Rows3 side2, VecF64 weights, nb::dict options, nb::dict inputItems, nb::dict spectrum,
                       nb::object collimator, nb::object progress, int32_t verbosity) {
    ForwardRun run{};
    check_material_cube(materialArg);
    check_voxel_cube(density, materialArg.cube, xBounds, yBounds, zBounds, materials, run.cube);
    SpectrumHold held;
    parse_spectrum(spectrum, run.spectrumArgs, held);
    check_beamlets(iBeam, source, corner, side1, side2);
    check_weights(weights, iBeam.shape(0));
    run.beamlets = beamlet_set(iBeam, source, corner, side1, side2);
    run.weights = weights.data();
    read_forward_options(options, run.options);

    EngineCall call(verbosity, inputItems, progress);
    DoseVectors result(voxel_count(run.cube), call, run.out);
    parse_collimator(collimator, run.collimator);
    run.charge = read_int(options, "charge");
    check_charge(run.charge);
    run.gaussianSource = read_bool(options, "gaussian_source");
    run.sourceWidth = read_float(options, "source_width");
    call.finish(call.run(run_forward, &run));

    nb::object d = make_result_array(result.dose);
    nb::object u = make_result_array(result.uncertainty);
    const double fraction = run.weightSum > 0 ? run.sampledWeightSum / run.weightSum : 0.0;
    return nb::make_tuple(d, u, run.completed != 0, run.totals.histories, run.nSampled, run.nWeighted, fraction,
                          run.totals.depositedFraction, run.totals.stopped);
}

nb::tuple calc_forward_phsp(CubeF64 density, MaterialCube materialArg, VecF64 xBounds, VecF64 yBounds, VecF64 zBounds,
                            std::vector<std::string> materials, nb::dict phsp, nb::dict options, nb::dict inputItems,
                            nb::object collimator, nb::object progress, int32_t verbosity) {
    PhspRun run{};
    check_material_cube(materialArg);
    check_voxel_cube(density, materialArg.cube, xBounds, yBounds, zBounds, materials, run.cube);
    parse_phsp(phsp, run.phsp);
    read_forward_options(options, run.options);

    EngineCall call(verbosity, inputItems, progress);
    DoseVectors result(voxel_count(run.cube), call, run.out);
    parse_collimator(collimator, run.collimator);
    call.finish(call.run(run_forward_phsp, &run, release_phsp_of_forward));
    return forward_style_tuple(result, run.totals, run.completed);
}

nb::tuple calc_radial(VecF64 rBounds, VecF64 zBounds, std::string material, double density, nb::dict source,
                      nb::dict options, nb::dict inputItems, nb::object spectrum, nb::object collimator,
                      nb::object progress, int32_t verbosity) {
    RadialRun run{};
    check_cylinder(rBounds, zBounds, material, density, run.cylinder);
    SpectrumHold held;
    if (has_key(source, "path")) {
        run.phspSource = true;
        parse_phsp(source, run.phsp);
    } else {
        // The charge is checked by the pencil source's validation, which fails
        // with its own identifier (Tessul:pencil:badCharge) before any history.
        parse_pencil(source, options, run.pencil);
        if (spectrum.is_none())
            throw nb::value_error("a pencil or point source needs a spectrum to draw energies from");
        parse_spectrum(as_dict(spectrum, "spectrum"), run.spectrumArgs, held);
    }
    read_forward_options(options, run.options);

    EngineCall call(verbosity, inputItems, progress);
    DoseVectors result(run.cylinder.cellMedia.size(), call, run.out);
    parse_collimator(collimator, run.collimator);
    call.finish(call.run(run_radial, &run, release_phsp_of_radial));
    return forward_style_tuple(result, run.totals, run.completed);
}

}  // namespace

void bind_calculations(nb::module_& m) {
    m.def("calc_dij", &calc_dij, nb::arg("density"), nb::arg("material"), nb::arg("x_bounds"), nb::arg("y_bounds"),
          nb::arg("z_bounds"), nb::arg("materials"), nb::arg("i_beam"), nb::arg("source"), nb::arg("corner"),
          nb::arg("side1"), nb::arg("side2"), nb::arg("options"), nb::arg("input_items"), nb::arg("spectrum"),
          nb::arg("progress").none(), nb::arg("verbosity"),
          "Dose influence matrix for a set of beamlets, as raw CSC arrays.");
    m.def("calc_cube", &calc_cube, nb::arg("density"), nb::arg("material"), nb::arg("x_bounds"), nb::arg("y_bounds"),
          nb::arg("z_bounds"), nb::arg("materials"), nb::arg("options"), nb::arg("input_items"), nb::arg("spectrum"),
          nb::arg("progress").none(), nb::arg("verbosity"), "Dose in every voxel from one collimated beam.");
    m.def("calc_forward", &calc_forward, nb::arg("density"), nb::arg("material"), nb::arg("x_bounds"),
          nb::arg("y_bounds"), nb::arg("z_bounds"), nb::arg("materials"), nb::arg("i_beam"), nb::arg("source"),
          nb::arg("corner"), nb::arg("side1"), nb::arg("side2"), nb::arg("weights"), nb::arg("options"),
          nb::arg("input_items"), nb::arg("spectrum"), nb::arg("collimator").none(), nb::arg("progress").none(),
          nb::arg("verbosity"), "Dose in every voxel from a whole weighted set of beamlets.");
    m.def("calc_forward_phsp", &calc_forward_phsp, nb::arg("density"), nb::arg("material"), nb::arg("x_bounds"),
          nb::arg("y_bounds"), nb::arg("z_bounds"), nb::arg("materials"), nb::arg("phsp"), nb::arg("options"),
          nb::arg("input_items"), nb::arg("collimator").none(), nb::arg("progress").none(), nb::arg("verbosity"),
          "Dose in every voxel from the particles of an IAEA phase space file.");
    m.def("calc_radial", &calc_radial, nb::arg("r_bounds"), nb::arg("z_bounds"), nb::arg("material"),
          nb::arg("density"), nb::arg("source"), nb::arg("options"), nb::arg("input_items"), nb::arg("spectrum").none(),
          nb::arg("collimator").none(), nb::arg("progress").none(), nb::arg("verbosity"),
          "Dose in a cylinder, by radial ring and depth slab.");
}
