// The binding layer of _tessul: argument kinds and records, the call path into
// the engine (hooks, failure guard, progress, item storage, the process-wide
// call lock) and the result arrays.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessul_engine.h"

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Argument kinds.  All arrays are CPU arrays that the call only reads; the
// binding library converts other dtypes and memory orders into a copy.
// ---------------------------------------------------------------------------
using CubeF64 = nb::ndarray<const double, nb::shape<-1, -1, -1>, nb::f_contig, nb::device::cpu>;
using CubeI32 = nb::ndarray<const int32_t, nb::shape<-1, -1, -1>, nb::f_contig, nb::device::cpu>;
using VecF64 = nb::ndarray<const double, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using VecI32 = nb::ndarray<const int32_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
// N rows of (x, y, z), column-major: all x values, then all y, then all z.
using Rows3 = nb::ndarray<const double, nb::shape<-1, 3>, nb::f_contig, nb::device::cpu>;
// Two-dimensional grid of values, column-major (cell (i, j) at i + j*nx).
using GridF64 = nb::ndarray<const double, nb::ndim<2>, nb::f_contig, nb::device::cpu>;

// The material cube: 3-D int32, column-major.  Integer and boolean arrays
// convert by value; a float array only when every value is a whole number in
// int32 (1.7 names no medium): otherwise the conversion still succeeds but
// records its refusal, which check_material_cube raises as ValueError.  Other
// dtypes and shapes do not convert (TypeError).
struct MaterialCube {
    CubeI32 cube;
    nb::object hold;      // the converted copy the cube points into
    std::string refusal;  // why the values name no media; empty when they do
};
bool convert_material_cube(nb::handle source, MaterialCube& out) noexcept;

namespace nanobind::detail {
template <>
struct type_caster<MaterialCube> {
    NB_TYPE_CASTER(MaterialCube, make_caster<CubeI32>::Name)
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept { return convert_material_cube(src, value); }
};
}  // namespace nanobind::detail

// ---------------------------------------------------------------------------
// Reading dictionaries: a missing key raises KeyError with the key; a value
// that does not convert raises the binding library's conversion error.
// ---------------------------------------------------------------------------
nb::object dict_item(const nb::dict& d, const char* key);
bool has_key(const nb::dict& d, const char* key);
int32_t read_int(const nb::dict& d, const char* key);   // 32-bit int or __index__; no floats
double read_float(const nb::dict& d, const char* key);  // float or anything convertible
bool read_bool(const nb::dict& d, const char* key);     // exactly True or False
std::string read_str(const nb::dict& d, const char* key);
uint64_t read_u64(const nb::dict& d, const char* key);
// A value that is not of the kind asked for raises RuntimeError naming the key
// (or `name`), the kind expected and the value given.
nb::dict as_dict(const nb::handle& value, const char* name);

// ---------------------------------------------------------------------------
// Run options that make no run at all (ValueError naming the option)
// ---------------------------------------------------------------------------
void check_history_count(int32_t nHistories);  // at least 1
void check_charge(int32_t charge);             // -1, 0 or 1
// calc_cube's field: x_min < x_max, y_min < y_max, and some of it on the front face.
void check_field(double xMin, double xMax, double yMin, double yMax, const VecF64& xBounds, const VecF64& yBounds);

// ---------------------------------------------------------------------------
// Phantom arguments
// ---------------------------------------------------------------------------
// Highest mass density accepted, g/cm3: above the densest element (osmium, 22.59).
constexpr double MAX_DENSITY = 25.0;

struct VoxelCubeArgs {
    const double* density;
    const int32_t* material;
    const double* xBounds;
    const double* yBounds;
    const double* zBounds;
    int32_t nx, ny, nz;
    char names[MAX_MEDIA][MXMEDNAME];
    int32_t nameCount;
};

struct CylinderArgs {
    std::vector<double> ringBounds;
    std::vector<double> depthBounds;
    std::vector<int32_t> cellMedia;
    std::vector<double> cellDensities;
    char name[MXMEDNAME];
    int32_t rings;
    int32_t slabs;
};

// Raises ValueError with the material cube's refusal, if it has one.
void check_material_cube(const MaterialCube& material);

// Both raise ValueError with fixed texts; nothing is copied for the cube.
void check_voxel_cube(const CubeF64& density, const CubeI32& material, const VecF64& xBounds, const VecF64& yBounds,
                      const VecF64& zBounds, const std::vector<std::string>& materials, VoxelCubeArgs& out);
void check_cylinder(const VecF64& rBounds, const VecF64& zBounds, const std::string& material, double density,
                    CylinderArgs& out);

// ---------------------------------------------------------------------------
// Spectrum and source arguments
// ---------------------------------------------------------------------------
// What a parsed spectrum points into: the (possibly converted) arrays and the
// path text, kept alive until the call returns.
struct SpectrumHold {
    VecF64 energy;
    VecF64 fluence;
    std::string file;
};

void parse_spectrum(const nb::dict& spectrum, SpectrumArgs& out, SpectrumHold& hold);

// Beamlet geometry: row counts and i_beam range (ValueError); weights count.
void check_beamlets(const VecI32& iBeam, const Rows3& source, const Rows3& corner, const Rows3& side1,
                    const Rows3& side2);
void check_weights(const VecF64& weights, size_t nBeamlets);

void parse_phsp(const nb::dict& phsp, PhspArgs& out);

struct PencilArgs {
    int32_t kind;
    double ssd;
    double fieldRadius;
    double spotSigma;
    double divergenceSigma;
    double correlation;
    int32_t charge;
};
void parse_pencil(const nb::dict& source, const nb::dict& options, PencilArgs& out);

struct CollimatorArgs {
    double z;
    double x0, y0;
    double dx, dy;
    int32_t nx, ny;
    const double* transmission;  // points into values
    double outside;
    std::vector<double> values;
    bool roulette;
    bool present;
};
void parse_collimator(const nb::handle& collimator, CollimatorArgs& out);

// ---------------------------------------------------------------------------
// Call path
// ---------------------------------------------------------------------------

// One per call: the progress callable (null when None) and whether a signal
// handler or the callable raised.  The exception is kept here, not left in the
// thread state, until the call raises it.
// A Python exception taken out of the thread state (owned references).
struct PendingError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exception;
#else
    PyObject* type;
    PyObject* value;
    PyObject* trace;
#endif
};
void take_pending_error(PendingError& e);     // moves the thread's current exception into e
void restore_pending_error(PendingError& e);  // sets it again as the current exception; e is left empty
void clear_pending_error(PendingError& e);

struct ProgressState {
    PyObject* callable;
    bool interrupted;
    PendingError error;
};

// A run body: sets the engine up into the run's scope, which releases what
// was built when the guard is left.
using RunBody = void (*)(void* data, RunScope& run);
// Runs body(data, run) on the calling thread inside one RunScope; returns
// false when the engine failed inside it.  The scope releases the run's
// spectrum, phase space and live engine tables on every way out.
bool run_guarded(RunBody body, void* data);
// The failure handler installed for every run: records the failure and unwinds
// to run_guarded.  It returns only when reached inside a parallel region, where
// no exception may pass; tslFail then records the failure for the calling
// thread and ends the history, and the driver raises it after the region.
// Outside run_guarded (engine pieces called by the private test functions) it
// throws std::runtime_error("identifier: text"), a RuntimeError in Python.
void raise_engine_failure(const char* identifier, const char* text, void* user);
// The message sink installed for every run: writes to sys.stdout.
void write_engine_message(int32_t level, const char* text, void* user);
// The plain writer of the module: the process's standard output and error, or
// the Python callable set by route_engine_text (any thread).
void write_plain_text(int32_t stream, const char* text, void* user);
// Defines _tessul.route_engine_text.
void bind_text_route(nb::module_& m);
// Nonzero to go on, 0 to stop.  Calling thread only.
int report_progress(ProgressState* state, double fraction);
// The interrupt poll installed for every run (user: the call's ProgressState):
// takes the interpreter lock and runs the pending signal handlers; when one
// raised (Ctrl-C), keeps its exception, marks the state interrupted and asks
// for a stop.  Called by the history loops between histories.
int poll_interrupt(void* user);
// Installs the module's failure handler when the module is loaded.
void install_module_hooks();
// Fills the item table from a dict (key and value as their Python str).
void store_input_items(const nb::dict& items);
// Raises RuntimeError "identifier: text" of the last engine failure.
[[noreturn]] void raise_last_failure();

// Steps 5 to 16 of every calculation.  The constructor takes the process-wide
// call lock (waiting without the interpreter lock), installs the hooks, sets
// the verbosity and stores the items; run() releases the interpreter lock
// around the guarded body; finish() raises what the run left.
class EngineCall {
  public:
    EngineCall(int32_t verbosity, const nb::dict& inputItems, const nb::handle& progress);
    ~EngineCall();
    EngineCall(const EngineCall&) = delete;
    EngineCall& operator=(const EngineCall&) = delete;

    // Runs body(data) inside the guard without the interpreter lock; returns
    // what run_guarded returned.
    bool run(RunBody body, void* data);
    // Raises an engine failure, else a pending interruption.
    void finish(bool ok);

    ProgressState progress;

  private:
    std::unique_lock<std::mutex> lock_;
};

// Hook functions the drivers receive.
int progress_hook(double fraction, void* user);  // user: ProgressState
int cube_batch_hook(uint32_t done, uint32_t batches, int64_t historiesDone, void* user);

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------
struct DijColumns {
    std::vector<double> values;
    std::vector<int32_t> rows;
    std::vector<int64_t> columnStarts;
    std::vector<double> variances;
    bool wantVariance;
    ProgressState* progress;
};

void append_dij_column(uint32_t column, uint32_t count, const int32_t* rows, const double* values,
                       const double* variances, void* user);
int dij_progress_hook(double fraction, void* user);  // user: DijColumns

// Moves the vector into a capsule-owned heap object and returns the NumPy
// array over it; the vector passed in is left empty.
template <typename T>
nb::object make_result_array(std::vector<T>& v) {
    std::unique_ptr<std::vector<T>> owned(new std::vector<T>(std::move(v)));
    v = std::vector<T>();
    nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    std::vector<T>* held = owned.release();  // the capsule frees it from now on
    size_t shape[1] = {held->size()};
    nb::ndarray<nb::numpy, T, nb::ndim<1>> array(held->data(), 1, shape, owner);
    return nb::cast(array, nb::rv_policy::reference);
}

// Registration of the five calculation functions.
void bind_calculations(nb::module_& m);
