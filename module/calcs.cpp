// The five calculation functions and their run bodies.
//
// Each function checks its arguments and reads its options with the
// interpreter lock held, then (EngineCall) takes the call lock, installs the
// hooks and stores the input items, allocates its result vectors, runs its
// run body inside the failure guard without the interpreter lock, and turns
// the filled vectors into its result tuple.
#include "binding.h"

namespace {

// A step of the engine that this build does not have yet.
[[noreturn]] void engine_step_missing(const char* name) {
    tslFail("Tessul:notBuilt", "%s is not built yet", name);
}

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
}

struct DijRun {
    RunOptions options;
    VoxelCubeArgs cube;
    SpectrumArgs spectrum;
    const VecI32* iBeam;
    const Rows3 *source, *corner, *side1, *side2;
    DijColumns* columns;
    int32_t delivered;  // columns delivered
};

struct CubeRun {
    RunOptions options;
    double ssd, xMin, xMax, yMin, yMax;  // the radiation field
    VoxelCubeArgs cube;
    SpectrumArgs spectrum;
    RunOutputs out;
    int32_t completed;
    int32_t histories;
    double depositedFraction;
};

// Totals of the forward and radial runs, as their tuples report them.
struct RunCounts {
    int32_t completed;
    int32_t histories;
    uint64_t entered;
    uint64_t stopped;
    double depositedFraction;
};

struct ForwardRun {
    RunOptions options;
    VoxelCubeArgs cube;
    SpectrumArgs spectrum;
    const VecI32* iBeam;
    const Rows3 *source, *corner, *side1, *side2;
    const double* weights;
    int32_t charge;
    bool gaussianSource;
    double sourceWidth;
    CollimatorArgs collimator;
    RunOutputs out;
    RunCounts counts;
    uint32_t nWeighted, nSampled;
    double weightSum, sampledWeightSum;
};

struct PhspRun {
    RunOptions options;
    VoxelCubeArgs cube;
    PhspArgs phsp;
    CollimatorArgs collimator;
    RunOutputs out;
    RunCounts counts;
};

struct RadialRun {
    RunOptions options;
    CylinderArgs cylinder;
    bool phspSource;
    PhspArgs phsp;
    PencilArgs pencil;
    SpectrumArgs spectrum;
    CollimatorArgs collimator;
    RunOutputs out;
    RunCounts counts;
};

// ---------------------------------------------------------------------------
// Run bodies (no interpreter lock, inside the failure guard)
// ---------------------------------------------------------------------------
void run_dij(void*) { engine_step_missing("initVoxelGeometry"); }
void run_cube(void*) { engine_step_missing("initVoxelGeometry"); }
void run_forward(void*) { engine_step_missing("initVoxelGeometry"); }
void run_forward_phsp(void*) { engine_step_missing("readPhspFile"); }
void run_radial(void*) { engine_step_missing("tslGeomCylInit"); }

// After the guard: the phase space records go whether or not the run failed.
void release_phsp(void*) {}

nb::tuple forward_style_tuple(DoseVectors& result, const RunCounts& c) {
    nb::object d = make_result_array(result.dose);
    nb::object u = make_result_array(result.uncertainty);
    return nb::make_tuple(d, u, c.completed != 0, c.histories, c.entered, c.stopped, c.depositedFraction);
}

// ---------------------------------------------------------------------------
// The calculation functions
// ---------------------------------------------------------------------------
nb::tuple calc_dij(CubeF64 density, CubeI32 material, VecF64 xBounds, VecF64 yBounds, VecF64 zBounds,
                   std::vector<std::string> materials, VecI32 iBeam, Rows3 source, Rows3 corner, Rows3 side1,
                   Rows3 side2, nb::dict options, nb::dict inputItems, nb::dict spectrum, nb::object progress,
                   int32_t verbosity) {
    DijRun run{};
    check_voxel_cube(density, material, xBounds, yBounds, zBounds, materials, run.cube);
    SpectrumHold held;
    parse_spectrum(spectrum, run.spectrum, held);
    check_beamlets(iBeam, source, corner, side1, side2);
    run.iBeam = &iBeam;
    run.source = &source;
    run.corner = &corner;
    run.side1 = &side1;
    run.side2 = &side2;
    run.options.n_histories = read_int(options, "n_histories");
    run.options.n_batches = read_int(options, "n_batches");
    run.options.charge = read_int(options, "charge");
    run.options.rel_dose_threshold = read_float(options, "rel_dose_threshold");
    run.options.gaussian_source = read_bool(options, "gaussian_source") ? 1 : 0;
    run.options.source_width = read_float(options, "source_width");
    run.options.want_variance = read_bool(options, "want_variance");

    EngineCall call(verbosity, inputItems, progress);
    DijColumns columns;
    columns.columnStarts.push_back(0);
    columns.wantVariance = run.options.want_variance;
    columns.progress = &call.progress;
    run.columns = &columns;
    call.finish(call.run(run_dij, &run));

    nb::object values = make_result_array(columns.values);
    nb::object rows = make_result_array(columns.rows);
    nb::object starts = make_result_array(columns.columnStarts);
    nb::object variances = make_result_array(columns.variances);
    return nb::make_tuple(values, rows, starts, variances, run.delivered);
}

nb::tuple calc_cube(CubeF64 density, CubeI32 material, VecF64 xBounds, VecF64 yBounds, VecF64 zBounds,
                    std::vector<std::string> materials, nb::dict options, nb::dict inputItems, nb::dict spectrum,
                    nb::object progress, int32_t verbosity) {
    CubeRun run{};
    check_voxel_cube(density, material, xBounds, yBounds, zBounds, materials, run.cube);
    SpectrumHold held;
    parse_spectrum(spectrum, run.spectrum, held);
    run.ssd = read_float(options, "ssd");
    run.xMin = read_float(options, "x_min");
    run.xMax = read_float(options, "x_max");
    run.yMin = read_float(options, "y_min");
    run.yMax = read_float(options, "y_max");
    run.options.n_histories = read_int(options, "n_histories");
    run.options.n_batches = read_int(options, "n_batches");
    run.options.charge = read_int(options, "charge");
    run.options.output_dose = read_bool(options, "output_dose");

    EngineCall call(verbosity, inputItems, progress);
    DoseVectors result(voxel_count(run.cube), call, run.out);
    call.finish(call.run(run_cube, &run));
    if (!run.completed) {
        PyErr_SetString(PyExc_RuntimeError, "the calculation was stopped before any result was available");
        throw nb::python_error();
    }
    nb::object d = make_result_array(result.dose);
    nb::object u = make_result_array(result.uncertainty);
    return nb::make_tuple(d, u, run.histories, run.depositedFraction);
}

nb::tuple calc_forward(CubeF64 density, CubeI32 material, VecF64 xBounds, VecF64 yBounds, VecF64 zBounds,
                       std::vector<std::string> materials, VecI32 iBeam, Rows3 source, Rows3 corner, Rows3 side1,
                       Rows3 side2, VecF64 weights, nb::dict options, nb::dict inputItems, nb::dict spectrum,
                       nb::object collimator, nb::object progress, int32_t verbosity) {
    ForwardRun run{};
    check_voxel_cube(density, material, xBounds, yBounds, zBounds, materials, run.cube);
    SpectrumHold held;
    parse_spectrum(spectrum, run.spectrum, held);
    check_beamlets(iBeam, source, corner, side1, side2);
    check_weights(weights, iBeam.shape(0));
    run.iBeam = &iBeam;
    run.source = &source;
    run.corner = &corner;
    run.side1 = &side1;
    run.side2 = &side2;
    run.weights = weights.data();
    read_forward_options(options, run.options);

    EngineCall call(verbosity, inputItems, progress);
    DoseVectors result(voxel_count(run.cube), call, run.out);
    parse_collimator(collimator, run.collimator);
    run.charge = read_int(options, "charge");
    run.gaussianSource = read_bool(options, "gaussian_source");
    run.sourceWidth = read_float(options, "source_width");
    call.finish(call.run(run_forward, &run));

    nb::object d = make_result_array(result.dose);
    nb::object u = make_result_array(result.uncertainty);
    const double fraction = run.weightSum > 0 ? run.sampledWeightSum / run.weightSum : 0.0;
    return nb::make_tuple(d, u, run.counts.completed != 0, run.counts.histories, run.nSampled, run.nWeighted,
                          fraction, run.counts.depositedFraction, run.counts.stopped);
}

nb::tuple calc_forward_phsp(CubeF64 density, CubeI32 material, VecF64 xBounds, VecF64 yBounds, VecF64 zBounds,
                            std::vector<std::string> materials, nb::dict phsp, nb::dict options, nb::dict inputItems,
                            nb::object collimator, nb::object progress, int32_t verbosity) {
    PhspRun run{};
    check_voxel_cube(density, material, xBounds, yBounds, zBounds, materials, run.cube);
    parse_phsp(phsp, run.phsp);
    read_forward_options(options, run.options);

    EngineCall call(verbosity, inputItems, progress);
    DoseVectors result(voxel_count(run.cube), call, run.out);
    parse_collimator(collimator, run.collimator);
    call.finish(call.run(run_forward_phsp, &run, release_phsp));
    return forward_style_tuple(result, run.counts);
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
        parse_pencil(source, options, run.pencil);
        if (spectrum.is_none()) throw nb::value_error("a pencil or point source needs a spectrum to draw energies from");
        parse_spectrum(nb::cast<nb::dict>(spectrum), run.spectrum, held);
    }
    read_forward_options(options, run.options);

    EngineCall call(verbosity, inputItems, progress);
    DoseVectors result(run.cylinder.cellMedia.size(), call, run.out);
    parse_collimator(collimator, run.collimator);
    call.finish(call.run(run_radial, &run, release_phsp));
    return forward_style_tuple(result, run.counts);
}

}  // namespace

void bind_calculations(nb::module_& m) {
    m.def("calc_dij", &calc_dij, nb::arg("density"), nb::arg("material"), nb::arg("x_bounds"), nb::arg("y_bounds"),
          nb::arg("z_bounds"), nb::arg("materials"), nb::arg("i_beam"), nb::arg("source"), nb::arg("corner"),
          nb::arg("side1"), nb::arg("side2"), nb::arg("options"), nb::arg("input_items"), nb::arg("spectrum"),
          nb::arg("progress").none(), nb::arg("verbosity"),
          "Dose influence matrix for a set of beamlets, as raw CSC arrays.");
    m.def("calc_cube", &calc_cube, nb::arg("density"), nb::arg("material"), nb::arg("x_bounds"),
          nb::arg("y_bounds"), nb::arg("z_bounds"), nb::arg("materials"), nb::arg("options"),
          nb::arg("input_items"), nb::arg("spectrum"), nb::arg("progress").none(), nb::arg("verbosity"),
          "Dose in every voxel from one collimated beam.");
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
          nb::arg("density"), nb::arg("source"), nb::arg("options"), nb::arg("input_items"),
          nb::arg("spectrum").none(), nb::arg("collimator").none(), nb::arg("progress").none(),
          nb::arg("verbosity"), "Dose in a cylinder, by radial ring and depth slab.");
}
