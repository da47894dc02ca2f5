// The five calculation functions and their run bodies.
//
// Each function checks its arguments and reads its options with the
// interpreter lock held, then (EngineCall) takes the call lock, installs the
// hooks and stores the input items, allocates its result vectors, runs its
// run body inside the failure guard without the interpreter lock, and turns
// the filled vectors into its result tuple.
#include "binding.h"

namespace {

// Each factor is widened to size_t before multiplying, so the product is formed in size_t: 2000 x
// 2000 x 1000 voxels gives 4,000,000,000, more than a 32-bit signed integer holds. The result
// sizes the dose vectors of the voxel calculations.
size_t voxel_count(const VoxelCubeArgs& cube) {
    return static_cast<size_t>(cube.nx) * static_cast<size_t>(cube.ny) * static_cast<size_t>(cube.nz);
}

// ---------------------------------------------------------------------------
// Run records: everything a run body needs, prepared by its function.
// ---------------------------------------------------------------------------

// The result vectors of a dose calculation and the progress state, as a run
// body sees them.
struct RunOutputs {
    // Points into the EngineCall on the calling function's stack. The run bodies hand it to the
    // progress hooks as their user pointer, so the call must outlive the run.
    ProgressState* progress;
    // Borrowed from a DoseVectors. It stays valid only while that object lives and its vectors are
    // not resized.
    double* dose;
    double* uncertainty;
};

// Owns the zero-filled result vectors of a dose calculation until they become
// the result arrays.
struct DoseVectors {
    std::vector<double> dose;
    std::vector<double> uncertainty;

    // Takes the EngineCall by reference, so it can only be built once the call holds its lock.
    // Filling out here ties the raw pointers to this very object: a copy would own other buffers
    // while out still pointed at the first ones.
    DoseVectors(size_t n, EngineCall& call, RunOutputs& out) : dose(n), uncertainty(n) {
        out = RunOutputs{&call.progress, dose.data(), uncertainty.data()};
    }
};

// The options all forward-style calculations read first.
void read_forward_options(const nb::dict& options, RunOptions& out) {
    // Reads with the interpreter lock held and raises before an EngineCall exists, so a bad option
    // fails without waiting for another calculation. The charge is not among these options;
    // calculations that need one read it themselves.
    out.n_histories = read_int(options, "n_histories");
    out.n_batches = read_int(options, "n_batches");
    out.output_dose = read_bool(options, "output_dose");
    check_history_count(out.n_histories);
}

// Lives on calc_dij's stack and reaches run_dij as a void pointer. The beamlets, cube and sink
// hold pointers to data owned elsewhere in calc_dij, so that data must last until the run returns.
struct DijRun {
    RunOptions options;
    VoxelCubeArgs cube;
    SpectrumArgs spectrumArgs;
    BeamletSet beamlets;
    // Its user pointer is the DijColumns local to calc_dij. The callbacks fill it during the run,
    // and run_dij casts it back to look at the collected values.
    DijSink sink;
    int32_t delivered;  // columns delivered
};

struct CubeRun {
    RunOptions options;
    RadiationField field;
    VoxelCubeArgs cube;
    SpectrumArgs spectrumArgs;
    RunOutputs out;
    CubeTotals totals;
    // Zero means the run was stopped before it had any result, which calc_cube turns into an
    // exception.
    int32_t completed;
};

// Besides the inputs, this record carries the beamlet source's counts and sums back out, because
// the source itself is local to run_forward and is gone when the result tuple is built.
struct ForwardRun {
    RunOptions options;
    VoxelCubeArgs cube;
    SpectrumArgs spectrumArgs;
    BeamletSet beamlets;
    // Borrowed from the weights array argument, one value per beamlet as checked against the
    // length of i_beam.
    const double* weights;
    // The charge for this calculation is kept here and not in options.charge, which
    // read_forward_options does not set.
    int32_t charge;
    bool gaussianSource;
    double sourceWidth;
    CollimatorArgs collimator;
    RunOutputs out;
    RunTotals totals;
    int32_t completed;
    uint32_t nWeighted, nSampled;  // the beamlet source's counts after its set-up
    // calc_forward returns sampledWeightSum / weightSum as the fraction of the weight that was
    // sampled.
    double weightSum, sampledWeightSum;
};

struct PhspRun {
    RunOptions options;
    VoxelCubeArgs cube;
    PhspArgs phsp;
    CollimatorArgs collimator;
    RunOutputs out;
    RunTotals totals;
    int32_t completed;
};

// Serves two kinds of source. phspSource says which members were filled: phsp when true, pencil
// and spectrumArgs when false.
struct RadialRun {
    RunOptions options;
    CylinderArgs cylinder;
    bool phspSource;
    PhspArgs phsp;
    PencilArgs pencil;
    SpectrumArgs spectrumArgs;
    CollimatorArgs collimator;
    RunOutputs out;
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
    // The source points have their own row count, separate from the beamlet count, so their stride
    // is nS while corner and both sides use nB. With nS = 2 the source data is x0 x1 y0 y1 z0 z1,
    // and y starts at s + 2, z at s + 4. The shapes must have passed check_beamlets, since nothing
    // here tests them.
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

// The engine's view of the call's phantom (its arrays used in place).
VoxelRunPhantom voxel_phantom(const VoxelCubeArgs& cube) {
    return VoxelRunPhantom{cube.nameCount, cube.names,   cube.nx,      cube.ny,       cube.nz,
                           cube.xBounds,   cube.yBounds, cube.zBounds, cube.material, cube.density};
}

// Holds bare pointers into the containers of c, so c must be the run record's own member and stay
// unchanged until the run ends; a temporary would leave them dangling.
CylinderRunPhantom cylinder_phantom(const CylinderArgs& c) {
    return CylinderRunPhantom{c.name,
                              c.rings,
                              c.slabs,
                              c.ringBounds.data(),
                              c.depthBounds.data(),
                              c.cellMedia.data(),
                              c.cellDensities.data()};
}

// The aperture mask over the call's copy of the transmission values.
ApertureMask aperture_mask(const CollimatorArgs& c) {
    return ApertureMask{c.z, c.x0, c.y0, c.dx, c.dy, c.nx, c.ny, c.transmission, c.outside};
}

// Step 9 of the forward-style runs: the driver with the source, the optional
// collimator, the result arrays and the progress hook.
int run_source_driver(decltype(&tslCalcForward) driver, const RunOptions& options, Source& source,
                      const CollimatorArgs& collimatorArgs, const RunOutputs& out, RunTotals& totals) {
    // The mask, collimator and hook are locals whose addresses stay valid for the whole driver
    // call. The collimator is built even when none was given; collimatorArgs.present decides
    // whether the driver gets its address or null.
    const ApertureMask mask = aperture_mask(collimatorArgs);
    const Collimator collimator = maskCollimator(mask, collimatorArgs.roulette);
    const ProgressHook hook{progress_hook, out.progress};
    return driver(options, source, collimatorArgs.present ? &collimator : nullptr, out.dose, out.uncertainty, &hook,
                  &totals);
}

// A finished run whose dose is zero because nothing reached the phantom, or
// nothing that reached it met matter, says so; the totals show it as well
// (entered 0, deposited fraction 0).
void warn_if_nothing_reached(int32_t completed, const RunTotals& totals) {
    // A run stopped before any result has zero totals for that reason alone, so the warnings below
    // would mislead.
    if (!completed) return;
    // The order matters: with no history entering, the deposited fraction is zero too, and testing
    // it first would blame a vacuum phantom for a beam that missed.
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
void run_dij(void* data, RunScope& run) {
    // The cast is unchecked: run_dij must be paired with a DijRun in EngineCall::run, and each
    // other body likewise with its own record.
    DijRun& r = *static_cast<DijRun*>(data);
    // Set-up comes first because the calculation takes run.spectrum, which belongs to the RunScope
    // and is released with it when the guard is left.
    setUpVoxelRun(voxel_phantom(r.cube), RunSourceArgs{&r.spectrumArgs, r.options.charge}, run);
    r.delivered = tslCalcDij(r.options, r.beamlets, run.spectrum, r.sink);
    const DijColumns& columns = *static_cast<const DijColumns*>(r.sink.user);
    // Warns only when every requested column arrived and none holds a value. A run stopped after 3
    // of 5 beamlets stays silent, since the remaining two might have had dose, and so does a run
    // without beamlets.
    if (r.delivered > 0 && r.delivered == r.beamlets.nBeamlets && columns.values.empty())
        tslMessage(1,
                   "Warning: no beamlet deposited dose in the phantom; all %d columns are empty (the beamlets miss the "
                   "phantom, or it holds no voxel of 0.044 g/cm3 or more).",
                   r.delivered);
}

void run_cube(void* data, RunScope& run) {
    CubeRun& r = *static_cast<CubeRun*>(data);
    // The field goes in by address, so what the set-up completes in r.field is there when
    // tslCalcCube reads it on the next lines. The set-up must therefore stay ahead of the
    // calculation.
    setUpVoxelRun(voxel_phantom(r.cube), RunSourceArgs{&r.spectrumArgs, r.options.charge, nullptr, &r.field}, run);
    // This driver reports batch counts, not a fraction, so it needs its own hook; that one
    // divides, and 3 of 10 batches reaches the Python callable as 0.3.
    const BatchHook hook{cube_batch_hook, r.out.progress};
    r.completed = tslCalcCube(r.options, r.field, run.spectrum, r.out.dose, r.out.uncertainty, &hook, &r.totals);
    // The negated comparison also catches a NaN fraction, which a test for <= 0 would let pass.
    if (r.completed && !(r.totals.depositedFraction > 0))
        tslMessage(1,
                   "Warning: no history deposited energy in the phantom (%d histories); the dose is zero everywhere. "
                   "Is the phantom vacuum where the beam crosses it?",
                   r.totals.histories);
}

void run_forward(void* data, RunScope& run) {
    ForwardRun& r = *static_cast<ForwardRun*>(data);
    // Passes r.charge; options.charge is not filled for this calculation, and using it here would
    // describe the wrong particle to the set-up.
    setUpVoxelRun(voxel_phantom(r.cube), RunSourceArgs{&r.spectrumArgs, r.charge}, run);
    BeamletSource beamlets =
        makeBeamletSource(r.beamlets, run.spectrum, r.charge, r.gaussianSource ? 1u : 0u, r.sourceWidth, r.weights);
    Source source = asSource(beamlets);
    r.completed = run_source_driver(tslCalcForward, r.options, source, r.collimator, r.out, r.totals);
    warn_if_nothing_reached(r.completed, r.totals);
    // Copied after the driver returns, as the beamlet source dies with this function. If the
    // driver fails, these lines are skipped, but finish then raises before calc_forward reads the
    // fields.
    r.nWeighted = beamlets.nWeighted;
    r.nSampled = beamlets.nSampled;
    r.weightSum = beamlets.weightSum;
    r.sampledWeightSum = beamlets.sampledWeightSum;
}

void run_forward_phsp(void* data, RunScope& run) {
    PhspRun& r = *static_cast<PhspRun*>(data);
    // No spectrum and a charge of 0 are passed, because the particles come from the phase space
    // described by the third argument.
    setUpVoxelRun(voxel_phantom(r.cube), RunSourceArgs{nullptr, 0, &r.phsp}, run);
    // Needs run.phsp as the set-up left it, so it cannot move above the set-up.
    PhspSource phsp = makePhspSource(run.phsp, r.phsp);
    Source source = asSource(phsp);
    r.completed = run_source_driver(tslCalcForward, r.options, source, r.collimator, r.out, r.totals);
    warn_if_nothing_reached(r.completed, r.totals);
}

void run_radial(void* data, RunScope& run) {
    RadialRun& r = *static_cast<RadialRun*>(data);
    // Only the source in use is described to the set-up: a phase space without a spectrum, or a
    // spectrum with the pencil's charge.
    const RunSourceArgs described =
        r.phspSource ? RunSourceArgs{nullptr, 0, &r.phsp} : RunSourceArgs{&r.spectrumArgs, r.pencil.charge};
    setUpCylinderRun(cylinder_phantom(r.cylinder), described, run);
    // Both source objects are built in either case, and both stay in scope until the driver
    // returns. Only the one chosen by phspSource is wrapped as the Source that the driver samples.
    PhspSource phsp = makePhspSource(run.phsp, r.phsp);
    // Positional initialisation: the values must follow the member order of PencilSource. A kind
    // of 1 becomes 1 and any other value becomes 0. The spectrum is passed by address and belongs
    // to run, which outlives the driver call.
    PencilSource pencil{
        r.pencil.kind == 1 ? 1u : 0u, &run.spectrum,      r.pencil.charge,          r.pencil.ssd,
        r.pencil.fieldRadius,         r.pencil.spotSigma, r.pencil.divergenceSigma, r.pencil.correlation};
    Source source = r.phspSource ? asSource(phsp) : asSource(pencil);
    r.completed = run_source_driver(tslCalcRadial, r.options, source, r.collimator, r.out, r.totals);
    warn_if_nothing_reached(r.completed, r.totals);
}

// Shared by calc_forward_phsp and calc_radial. It creates Python objects, so it must run with the
// interpreter lock held, after finish. A run without a result is reported through the completed
// flag and is not raised as an error. The callers depend on the order of the tuple.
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
    // Value-initialised, so counts and pointers that a later step does not fill read as zero or
    // null. It is declared ahead of the EngineCall and so outlives it.
    DijRun run{};
    check_material_cube(materialArg);
    check_voxel_cube(density, materialArg.cube, xBounds, yBounds, zBounds, materials, run.cube);
    // Declared at function scope so that whatever parse_spectrum places in it lasts until the run
    // is over.
    SpectrumHold held;
    parse_spectrum(spectrum, run.spectrumArgs, held);
    // Must precede beamlet_set, which does pointer arithmetic on the shapes without checking them.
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

    // Built after every check, because the constructor may wait a long time for another
    // calculation. It gives up the interpreter lock while waiting and holds it again on return.
    EngineCall call(verbosity, inputItems, progress);
    DijColumns columns;
    // Compressed columns need a leading zero: column j occupies the entries from starts[j] up to
    // starts[j + 1]. Columns with 2, 0 and 3 values give 0, 2, 2, 5. A run that delivers nothing
    // still returns this single zero.
    columns.columnStarts.push_back(0);
    // Must agree with the option given to the engine, since the callback sees only this object.
    columns.wantVariance = run.options.want_variance;
    columns.progress = &call.progress;
    run.sink = DijSink{append_dij_column, dij_progress_hook, &columns};
    // finish raises on an engine failure or on an exception kept from a progress call or Ctrl-C,
    // so no arrays are made then. A run stopped without an exception passes through, and delivered
    // tells how many columns are present.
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
    // Needs the extents read above and compares them with the phantom's x and y bounds, before the
    // call lock is requested.
    check_field(run.field.xMin, run.field.xMax, run.field.yMin, run.field.yMax, xBounds, yBounds);

    EngineCall call(verbosity, inputItems, progress);
    DoseVectors result(voxel_count(run.cube), call, run.out);
    call.finish(call.run(run_cube, &run));
    // finish has already raised real failures and kept exceptions, so this is the plain stop, as
    // when the progress callable answers False before any result. This function's tuple has no
    // completed flag, so the case has to be an exception.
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
    // The engine gets the weights as a bare pointer without a length, so their number has to match
    // the beamlets here.
    check_weights(weights, iBeam.shape(0));
    run.beamlets = beamlet_set(iBeam, source, corner, side1, side2);
    run.weights = weights.data();
    read_forward_options(options, run.options);

    EngineCall call(verbosity, inputItems, progress);
    DoseVectors result(voxel_count(run.cube), call, run.out);
    // Still runs with the interpreter lock held, as the constructor took it back. An error raised
    // here or in the option reads below unwinds through the EngineCall, which clears its poll hook
    // and releases the call lock.
    parse_collimator(collimator, run.collimator);
    run.charge = read_int(options, "charge");
    check_charge(run.charge);
    run.gaussianSource = read_bool(options, "gaussian_source");
    run.sourceWidth = read_float(options, "source_width");
    call.finish(call.run(run_forward, &run));

    nb::object d = make_result_array(result.dose);
    nb::object u = make_result_array(result.uncertainty);
    // The guard avoids 0 / 0 when every weight is zero: the fraction is then 0.0 and not NaN.
    // Weights summing to 10 of which 7.5 were sampled give 0.75.
    const double fraction = run.weightSum > 0 ? run.sampledWeightSum / run.weightSum : 0.0;
    // The order differs from forward_style_tuple: the sampled count comes before the weighted
    // count, and stopped is last. Python callers unpack by position.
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
    call.finish(call.run(run_forward_phsp, &run));
    return forward_style_tuple(result, run.totals, run.completed);
}

nb::tuple calc_radial(VecF64 rBounds, VecF64 zBounds, std::string material, double density, nb::dict source,
                      nb::dict options, nb::dict inputItems, nb::object spectrum, nb::object collimator,
                      nb::object progress, int32_t verbosity) {
    RadialRun run{};
    check_cylinder(rBounds, zBounds, material, density, run.cylinder);
    SpectrumHold held;
    // The presence of the "path" key alone selects a phase space source. A spectrum passed along
    // with it is not looked at.
    if (has_key(source, "path")) {
        run.phspSource = true;
        parse_phsp(source, run.phsp);
    } else {
        // The charge is checked by the pencil source's validation, which fails
        // with its own identifier (Tessul:pencil:badCharge) before any history.
        parse_pencil(source, options, run.pencil);
        // The binding accepts None for the spectrum because a phase space source has no use for
        // one, so the pencil case must reject it here.
        if (spectrum.is_none())
            throw nb::value_error("a pencil or point source needs a spectrum to draw energies from");
        parse_spectrum(as_dict(spectrum, "spectrum"), run.spectrumArgs, held);
    }
    read_forward_options(options, run.options);

    EngineCall call(verbosity, inputItems, progress);
    // Sized from the cylinder's cell list instead of voxel_count, so the dose has one value for
    // each entry of cellMedia.
    DoseVectors result(run.cylinder.cellMedia.size(), call, run.out);
    parse_collimator(collimator, run.collimator);
    call.finish(call.run(run_radial, &run));
    return forward_style_tuple(result, run.totals, run.completed);
}

}  // namespace

// The nb::arg names are matched to the C++ parameters by position, so a parameter added or moved
// in a function must be changed here at the same place. Arguments without .none() refuse None
// before the function is entered.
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
    // Takes no spectrum and no charge option, as the phase space supplies the particles.
    m.def("calc_forward_phsp", &calc_forward_phsp, nb::arg("density"), nb::arg("material"), nb::arg("x_bounds"),
          nb::arg("y_bounds"), nb::arg("z_bounds"), nb::arg("materials"), nb::arg("phsp"), nb::arg("options"),
          nb::arg("input_items"), nb::arg("collimator").none(), nb::arg("progress").none(), nb::arg("verbosity"),
          "Dose in every voxel from the particles of an IAEA phase space file.");
    // The spectrum may be None here, unlike in the other bindings that take one; calc_radial
    // decides from the source whether that is allowed.
    m.def("calc_radial", &calc_radial, nb::arg("r_bounds"), nb::arg("z_bounds"), nb::arg("material"),
          nb::arg("density"), nb::arg("source"), nb::arg("options"), nb::arg("input_items"), nb::arg("spectrum").none(),
          nb::arg("collimator").none(), nb::arg("progress").none(), nb::arg("verbosity"),
          "Dose in a cylinder, by radial ring and depth slab.");
}
