// Argument checks of the calculation functions: the voxel cube and the
// cylinder, the spectrum dict, beamlets, phase space and pencil sources, and
// the aperture-mask collimator.  Shapes and counts are looked at here, and
// the few values that make no run at all (a history count, a particle charge,
// a field, a density no matter can have); values that are not numbers are the
// engine's to refuse.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "binding.h"

// ---------------------------------------------------------------------------
// Dictionary items
// ---------------------------------------------------------------------------
nb::object dict_item(const nb::dict& d, const char* key) {
    // PyObject_GetItem raises KeyError(key) for a missing key, and honours a
    // dict subclass's own lookup.
    PyObject* value = PyObject_GetItem(d.ptr(), nb::str(key).ptr());
    // The failed lookup has already set the Python error; python_error takes it over and carries
    // it to the caller unchanged, so a missing key reaches Python as its own KeyError.
    if (value == nullptr) throw nb::python_error();
    // PyObject_GetItem hands back a new reference, so it is taken over without counting it again;
    // borrowing it here would leak one reference per lookup.
    return nb::steal(value);
}

namespace {
// The Python type name of a value, for conversion failure texts.
std::string python_type_name(const nb::handle& value) {
    // tp_name belongs to the type object, so the text is copied into the returned string.
    return Py_TYPE(value.ptr())->tp_name;
}

// The repr of a value, cut to a readable length (the repr of a large array
// or of an object whose repr fails says nothing more useful).
std::string short_repr(const nb::handle& value) {
    PyObject* text = PyObject_Repr(value.ptr());
    if (text == nullptr) {
        // The failed repr left an error set. It is dropped because the caller is about to report a
        // different failure, and two errors must not be pending together.
        PyErr_Clear();
        return "<" + python_type_name(value) + ">";
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so it has to be copied before the reference to text is
    // given up below. The pointer is null when the text has no UTF-8 form, such as a lone
    // surrogate; the type name is used then.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    std::string out =
        utf8 != nullptr ? std::string(utf8, static_cast<size_t>(size)) : "<" + python_type_name(value) + ">";
    if (utf8 == nullptr) PyErr_Clear();
    Py_DECREF(text);
    // A text of 60 bytes passes whole; one of 61 is cut to 57 bytes plus three dots, which is 60
    // again.
    if (out.size() > 60) out = out.substr(0, 57) + "...";
    return out;
}

// A value of the wrong kind: RuntimeError naming the key, what it must be and
// what it was (the binding library's own text names nothing).
[[noreturn]] void raise_conversion_error(const char* key, const char* expected, const nb::handle& value) {
    // Example: a charge of 1.5 gives "'charge' must be an int from ... (no float, no str), got 1.5
    // (float)".
    const std::string text = "'" + std::string(key) + "' must be " + expected + ", got " + short_repr(value) + " (" +
                             python_type_name(value) + ")";
    throw std::runtime_error(text);
}
}  // namespace

// A missing key leaves through dict_item as KeyError before any conversion is tried. An int
// outside 32 bits fails the conversion and is not wrapped around.
int32_t read_int(const nb::dict& d, const char* key) {
    nb::object value = dict_item(d, key);
    int32_t out = 0;
    // try_cast reports failure by returning false instead of throwing, which leaves room for a
    // text that names the key.
    if (!nb::try_cast(value, out))
        raise_conversion_error(key, "an int from -2147483648 to 2147483647 (no float, no str)", value);
    return out;
}
// An int such as 5 arrives as 5.0. NaN and infinities convert like other floats, so a caller that
// cannot take them has to test for them.
double read_float(const nb::dict& d, const char* key) {
    nb::object value = dict_item(d, key);
    double out = 0.0;
    if (!nb::try_cast(value, out)) raise_conversion_error(key, "a number (int or float)", value);
    return out;
}
std::string read_str(const nb::dict& d, const char* key) {
    nb::object value = dict_item(d, key);
    std::string out;
    if (!nb::try_cast(value, out)) raise_conversion_error(key, "a str", value);
    return out;
}
// Has its own reader because counts may exceed 32 bits. A negative int fails the conversion and
// does not turn into a huge count.
uint64_t read_u64(const nb::dict& d, const char* key) {
    nb::object value = dict_item(d, key);
    uint64_t out = 0;
    if (!nb::try_cast(value, out)) raise_conversion_error(key, "an int from 0 to 2**64 - 1", value);
    return out;
}

// Compares identity with the two bool singletons, not truth, so 1, 0, "yes" and a NumPy bool are
// all refused.
bool read_bool(const nb::dict& d, const char* key) {
    nb::object value = dict_item(d, key);
    if (value.is(Py_True)) return true;
    if (value.is(Py_False)) return false;
    raise_conversion_error(key, "True or False", value);
}

namespace {
// Any other conversion of a dict item, failing with a text that names the key.
template <typename T>
T cast_item(const nb::dict& d, const char* key, const char* expected) {
    // This reference ends with the function, so T must keep what it needs itself: an ndarray holds
    // its own reference to the array, converted or not, and a vector holds copies of the numbers.
    nb::object value = dict_item(d, key);
    T out;
    if (!nb::try_cast(value, out)) raise_conversion_error(key, expected, value);
    return out;
}
}  // namespace

// The result refers to the same dict object and is no copy; the name is used only in the failure
// text.
nb::dict as_dict(const nb::handle& value, const char* name) {
    nb::dict out;
    if (!nb::try_cast(value, out)) raise_conversion_error(name, "a dict", value);
    return out;
}

namespace {
[[noreturn]] void raise_value_error(const std::string& text) {
    throw nb::value_error(text.c_str());
}
}  // namespace

// Asks for membership without fetching the value, so a dict subclass that creates missing items on
// lookup, such as defaultdict, is not changed by the question. A negative answer means the test
// itself raised.
bool has_key(const nb::dict& d, const char* key) {
    int found = PySequence_Contains(d.ptr(), nb::str(key).ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

namespace {
std::string number_text(double x) {
    // %g writes six significant digits, so 7850 stays "7850" and 1234567 becomes "1.23457e+06";
    // even the longest such text fits well within 32 bytes.
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
}

void report_density(const double* density, size_t start, size_t end, size_t nx, size_t ny);

// Densities above the densest element (osmium, 22.59 g/cm3) describe no
// matter: most often a density in kg/m3 typed for g/cm3, or a relative
// electron density scaled wrongly.  They would also shrink every step of the
// transport by the same factor (a voxel of 1e6 g/cm3 made a run 170 times
// slower).  NaN, infinite and negative values are left to the geometry's own
// check, which names them.
void check_densities(const double* density, size_t n, size_t nx, size_t ny) {
    // Blocks are tested without a branch per voxel (the compiler vectorises
    // the test); only a block that holds a bad value is searched.
    constexpr size_t BLOCK = 4096;
    // The last block may be short: 10000 voxels give blocks starting at 0, 4096 and 8192, the last
    // one ending at 10000. An empty cube runs no block.
    for (size_t start = 0; start < n; start += BLOCK) {
        const size_t end = std::min(n, start + BLOCK);
        bool bad = false;
        // The single & and | are deliberate, since && would bring back a branch per voxel. NaN
        // fails both comparisons and +infinity fails the second, so neither marks the block.
        for (size_t k = start; k < end; ++k) bad |= (density[k] > MAX_DENSITY) & (density[k] < HUGE_VAL);
        // Blocks go in storage order and the first bad one throws, so the voxel named is the first
        // bad one of the whole cube.
        if (bad) report_density(density, start, end, nx, ny);
    }
}

void report_density(const double* density, size_t start, size_t end, size_t nx, size_t ny) {
    for (size_t k = start; k < end; ++k) {
        const double rho = density[k];
        // This is the block test turned round and must stay in step with it: a marked block then
        // surely holds a voxel that reaches the raise below, and a NaN or infinity ahead of it is
        // passed over.
        if (!std::isfinite(rho) || rho <= MAX_DENSITY) continue;
        // Undoes the column-major index k = ix + nx * (iy + ny * iz), counted from 0. With nx = 4
        // and ny = 3, k = 17 gives ix = 1, iy = 4 % 3 = 1 and iz = 17 / 12 = 1.
        const size_t ix = k % nx, iy = (k / nx) % ny, iz = k / (nx * ny);
        raise_value_error("density of voxel (" + std::to_string(ix) + ", " + std::to_string(iy) + ", " +
                          std::to_string(iz) + ") is " + number_text(rho) +
                          " g/cm3; densities are in g/cm3 and must be at most " + number_text(MAX_DENSITY) +
                          " (0 means the medium's own density)");
    }
}
}  // namespace

// ---------------------------------------------------------------------------
// Run options
// ---------------------------------------------------------------------------
void check_history_count(int32_t nHistories) {
    if (nHistories < 1) raise_value_error("n_histories must be at least 1, got " + std::to_string(nHistories));
}

void check_charge(int32_t charge) {
    if (charge < -1 || charge > 1)
        raise_value_error("charge must be -1 (electrons), 0 (photons) or 1 (positrons), got " + std::to_string(charge));
}

void check_field(double xMin, double xMax, double yMin, double yMax, const VecF64& xBounds, const VecF64& yBounds) {
    // NaN limits and a bad ssd are refused by the engine with their own identifiers.
    if (std::isnan(xMin) || std::isnan(xMax) || std::isnan(yMin) || std::isnan(yMax)) return;
    // Equal limits are refused too, because a field without width has no area to start particles
    // from.
    if (!(xMin < xMax) || !(yMin < yMax))
        raise_value_error("the field needs x_min < x_max and y_min < y_max, got x " + number_text(xMin) + " to " +
                          number_text(xMax) + " cm, y " + number_text(yMin) + " to " + number_text(yMax) + " cm");
    // These count boundaries, not voxels. With fewer than two there is no face to compare with,
    // and the test must come before the reads of the last entry, where an index of 0 - 1 would
    // wrap.
    const size_t nx = xBounds.shape(0), ny = yBounds.shape(0);
    if (nx < 2 || ny < 2) return;
    const double x0 = xBounds.data()[0], x1 = xBounds.data()[nx - 1];
    const double y0 = yBounds.data()[0], y1 = yBounds.data()[ny - 1];
    // Only the outer boundaries count, taken as ascending. A field that merely touches an edge is
    // outside: on a face from 0 to 10 cm, a field from 10 to 12 is refused while one from 9 to 12
    // passes.
    if (xMax <= x0 || xMin >= x1 || yMax <= y0 || yMin >= y1)
        raise_value_error("the field x " + number_text(xMin) + " to " + number_text(xMax) + " cm, y " +
                          number_text(yMin) + " to " + number_text(yMax) +
                          " cm lies outside the phantom's front face (x " + number_text(x0) + " to " + number_text(x1) +
                          " cm, y " + number_text(y0) + " to " + number_text(y1) + " cm)");
}

// ---------------------------------------------------------------------------
// Phantoms
// ---------------------------------------------------------------------------
namespace {
// Why the values of a numeric array name no media, or "" (Python errors propagate).
std::string material_value_refusal(const nb::object& np, const nb::object& array, const std::string& kind) {
    // Booleans can only be 0 or 1 and need no look. An empty array has to leave here, since
    // NumPy's min and max raise on it.
    if (kind == "b" || nb::cast<size_t>(array.attr("size")) == 0) return "";
    // The NumPy scalar is made a Python float first, so one cast serves integer and float arrays
    // alike.
    const double low = nb::cast<double>(nb::float_(np.attr("min")(array)));
    const double high = nb::cast<double>(nb::float_(np.attr("max")(array)));
    // Integer kinds are whole by nature. For floats each value must equal its truncation: 2.0
    // passes and 1.7 fails. NaN never equals itself, so it counts as not whole; infinity equals
    // its truncation and is stopped by the range test below.
    const bool whole =
        kind != "f" || PyObject_IsTrue(np.attr("all")(np.attr("equal")(np.attr("trunc")(array), array)).ptr()) == 1;
    // The range only ensures that the conversion to int32 keeps every value. Whether a number
    // belongs to one of the given materials is not judged here.
    if (whole && low >= INT32_MIN && high <= INT32_MAX) return "";
    return "the material cube must hold whole medium numbers (0 vacuum, 1 ... the number of materials); it holds " +
           (whole ? "values from " + number_text(low) + " to " + number_text(high)
                  : std::string("values that are not whole numbers"));
}
}  // namespace

// Runs inside the noexcept type caster, where an escaping exception would end the process, so
// every failure becomes false. A cube with bad values returns true with a refusal set, because the
// caster can only answer yes or no and could not pass the reason on.
bool convert_material_cube(nb::handle source, MaterialCube& out) noexcept {
    try {
        nb::object np = nb::module_::import_("numpy");
        nb::object array = np.attr("asarray")(source);
        const std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
        // Leaves out complex, string, object and date arrays, among others.
        if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return false;
        if (nb::cast<int>(array.attr("ndim")) != 3) return false;
        out.refusal = material_value_refusal(np, array, kind);
        // Zeros of the same shape are converted in place of values that might not fit int32. They
        // carry no meaning: the refusal must be raised before the cube is used.
        if (!out.refusal.empty()) array = np.attr("zeros")(array.attr("shape"));
        // An array that is already column-major int32 comes back without a copy, so hold may share
        // memory with the caller's array.
        out.hold = np.attr("asfortranarray")(array, nb::arg("dtype") = "int32");
        // Conversion is switched off so that the cube views the memory of hold itself and no
        // further copy is made.
        return nb::try_cast(out.hold, out.cube, false);
    } catch (nb::python_error& e) {
        // Puts the error back in the thread state and clears it there, so no Python error is
        // pending when false is returned.
        e.restore();
        PyErr_Clear();
        return false;
    } catch (...) {
        return false;
    }
}

// Has to run before the cube's numbers are used, since a refused cube holds only zeros.
void check_material_cube(const MaterialCube& material) {
    if (!material.refusal.empty()) raise_value_error(material.refusal);
}

void check_voxel_cube(const CubeF64& density, const CubeI32& material, const VecF64& xBounds, const VecF64& yBounds,
                      const VecF64& zBounds, const std::vector<std::string>& materials, VoxelCubeArgs& out) {
    // Clears the counts, pointers and name table at once; the record holds only plain data, so
    // this is allowed. The pointers are filled in after the last check and stay null when one
    // raises.
    std::memset(&out, 0, sizeof out);
    // MAX_MEDIA is the number of rows in the name table, so this limit also keeps the copy loop
    // inside it.
    if (materials.empty() || materials.size() > static_cast<size_t>(MAX_MEDIA))
        raise_value_error("between 1 and " + std::to_string(MAX_MEDIA) + " materials are needed, got " +
                          std::to_string(materials.size()));
    for (size_t i = 0; i < materials.size(); ++i) {
        const std::string& name = materials[i];
        // The terminating null needs a byte as well, so the longest name accepted has MXMEDNAME -
        // 1 bytes.
        if (name.size() >= static_cast<size_t>(MXMEDNAME))
            raise_value_error("material name '" + name + "' is too long");
        std::memcpy(out.names[i], name.c_str(), name.size() + 1);
    }
    out.nameCount = static_cast<int32_t>(materials.size());

    const size_t nx = density.shape(0), ny = density.shape(1), nz = density.shape(2);
    if (material.shape(0) != nx || material.shape(1) != ny || material.shape(2) != nz)
        raise_value_error("density and material cubes must have the same shape");
    // Boundaries enclose the voxels: 3 voxels along an axis need 4 entries.
    if (xBounds.shape(0) != nx + 1 || yBounds.shape(0) != ny + 1 || zBounds.shape(0) != nz + 1)
        raise_value_error("each bounds vector must have one more entry than the cube has voxels along that axis");

    // The shapes are settled first because the search turns a flat index into voxel numbers with
    // nx and ny.
    check_densities(density.data(), nx * ny * nz, nx, ny);

    // The record borrows the arrays' memory, so the arrays must outlive every use of it.
    out.density = density.data();
    out.material = material.data();
    out.xBounds = xBounds.data();
    out.yBounds = yBounds.data();
    out.zBounds = zBounds.data();
    out.nx = static_cast<int32_t>(nx);
    out.ny = static_cast<int32_t>(ny);
    out.nz = static_cast<int32_t>(nz);
}

void check_cylinder(const VecF64& rBounds, const VecF64& zBounds, const std::string& material, double density,
                    CylinderArgs& out) {
    // NaN and infinity pass this test, as they do for the voxel cube.
    if (std::isfinite(density) && density > MAX_DENSITY)
        raise_value_error("the cylinder's density is " + number_text(density) + " g/cm3; densities are in g/cm3 and " +
                          "must be at most " + number_text(MAX_DENSITY) + " (0 means the medium's own density)");
    if (material.empty() || material.size() >= static_cast<size_t>(MXMEDNAME))
        raise_value_error("the material name must be between 1 and " + std::to_string(MXMEDNAME - 1) + " characters");
    if (rBounds.shape(0) < 2 || zBounds.shape(0) < 2)
        raise_value_error(
            "the cylinder needs at least one ring and one depth slab, i.e. two boundaries along each axis");
    // Unlike the voxel cube, the boundaries are copied, so the record does not depend on the input
    // arrays after the return.
    out.ringBounds.assign(rBounds.data(), rBounds.data() + rBounds.shape(0));
    out.depthBounds.assign(zBounds.data(), zBounds.data() + zBounds.shape(0));
    out.rings = static_cast<int32_t>(rBounds.shape(0) - 1);
    out.slabs = static_cast<int32_t>(zBounds.shape(0) - 1);
    // Widened before multiplying so that the product is not formed in 32 bits. Example: 4 ring and
    // 6 depth boundaries make 3 rings and 5 slabs, hence 15 cells.
    const size_t cells = static_cast<size_t>(out.rings) * static_cast<size_t>(out.slabs);
    // The cylinder is uniform: each cell gets medium 1, the single material named below, and the
    // same density.
    out.cellMedia.assign(cells, 1);
    out.cellDensities.assign(cells, density);
    // Only the name is cleared by bytes; doing that to the whole record would destroy its vectors.
    std::memset(out.name, 0, sizeof out.name);
    std::memcpy(out.name, material.c_str(), material.size() + 1);
}

// ---------------------------------------------------------------------------
// Spectrum
// ---------------------------------------------------------------------------
void parse_spectrum(const nb::dict& spectrum, SpectrumArgs& out, SpectrumHold& hold) {
    // Clearing first leaves the fields of the forms not chosen at zero.
    std::memset(&out, 0, sizeof out);
    // The keys decide the form, in this order: "energy" gives form 1, else "file" gives form 2,
    // else form 0 with a single energy. A dict with both "energy" and "file" is read as form 1,
    // and its file is ignored.
    if (has_key(spectrum, "energy")) {
        // The arrays go into hold because they may be converted copies with no other owner. The
        // pointers set below lead into them, so hold must live as long as out is used.
        hold.energy = cast_item<VecF64>(spectrum, "energy", "a one-dimensional array of numbers");
        hold.fluence = cast_item<VecF64>(spectrum, "fluence", "a one-dimensional array of numbers");
        if (hold.energy.shape(0) == 0 || hold.energy.shape(0) != hold.fluence.shape(0))
            raise_value_error("spectrum energy and fluence must be non-empty and of the same length");
        out.form = 1;
        out.energy = hold.energy.data();
        out.fluence = hold.fluence.data();
        out.count = static_cast<int32_t>(hold.energy.shape(0));
        out.eMin = read_float(spectrum, "e_min");
        out.mode = read_int(spectrum, "mode");
    } else if (has_key(spectrum, "file")) {
        hold.file = read_str(spectrum, "file");
        out.form = 2;
        // The pointer stays valid only while hold.file is neither changed nor moved; a short
        // string keeps its characters inside the object, so even a move would break it.
        out.file = hold.file.c_str();
    } else {
        out.form = 0;
        // A dict with none of the three keys ends here, as a KeyError for "mono_energy".
        out.monoEnergy = read_float(spectrum, "mono_energy");
    }
}

// ---------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------
void check_beamlets(const VecI32& iBeam, const Rows3& source, const Rows3& corner, const Rows3& side1,
                    const Rows3& side2) {
    // The entries of i_beam set the number of beamlets. The source rows are counted apart, since
    // several beamlets may share one beam.
    const size_t nB = iBeam.shape(0);
    if (corner.shape(0) != nB || side1.shape(0) != nB || side2.shape(0) != nB)
        raise_value_error("corner, side1 and side2 must have one row per beamlet");
    const size_t nS = source.shape(0);
    const int32_t* beam = iBeam.data();
    // Beam numbers count from 0: with 2 beams, 0 and 1 pass and 2 is refused. The sign is tested
    // before the cast to an unsigned type.
    for (size_t p = 0; p < nB; ++p)
        if (beam[p] < 0 || static_cast<size_t>(beam[p]) >= nS)
            raise_value_error("i_beam entry " + std::to_string(p) + " is outside the " + std::to_string(nS) +
                              " beams given");
}

// Only the count is compared; the weights themselves are not looked at.
void check_weights(const VecF64& weights, size_t nBeamlets) {
    if (weights.shape(0) != nBeamlets)
        raise_value_error("weights has " + std::to_string(weights.shape(0)) + " entries but there are " +
                          std::to_string(nBeamlets) + " beamlets");
}

void parse_phsp(const nb::dict& phsp, PhspArgs& out) {
    out.path = read_str(phsp, "path");
    out.order = read_int(phsp, "order");
    out.first = read_u64(phsp, "first");
    const std::vector<double> rotation = cast_item<std::vector<double>>(phsp, "rotation", "a sequence of nine numbers");
    const std::vector<double> translation =
        cast_item<std::vector<double>>(phsp, "translation", "a sequence of three numbers");
    // The lengths must be known before the copies below, which read exactly nine and three
    // elements.
    if (rotation.size() != 9 || translation.size() != 3)
        raise_value_error("the phase space transform needs a nine element rotation and a three element translation");
    for (int i = 0; i < 9; ++i) out.rotation[i] = rotation[i];
    for (int i = 0; i < 3; ++i) out.translation[i] = translation[i];
}

// The charge comes from the options and the rest from the source dict. Values are only converted
// here; the permitted charges are the business of check_charge.
void parse_pencil(const nb::dict& source, const nb::dict& options, PencilArgs& out) {
    out.kind = read_int(source, "kind");
    out.ssd = read_float(source, "ssd");
    out.fieldRadius = read_float(source, "field_radius");
    out.spotSigma = read_float(source, "spot_sigma");
    out.divergenceSigma = read_float(source, "divergence_sigma");
    out.correlation = read_float(source, "correlation");
    out.charge = read_int(options, "charge");
}

void parse_collimator(const nb::handle& collimator, CollimatorArgs& out) {
    // Resets everything, so None leaves present false and the pointer null, and nothing remains
    // from an earlier use of the record.
    out = CollimatorArgs{};
    if (collimator.is_none()) return;
    const nb::dict d = as_dict(collimator, "collimator");
    {
        const GridF64 grid = cast_item<GridF64>(d, "transmission", "a two-dimensional array of numbers");
        out.nx = static_cast<int32_t>(grid.shape(0));
        out.ny = static_cast<int32_t>(grid.shape(1));
        // The grid is contiguous and column-major, so one straight copy keeps cell (i, j) at i + j
        // * nx. With the values copied, the array can be released at the end of this block.
        out.values.assign(grid.data(), grid.data() + grid.shape(0) * grid.shape(1));
    }
    // Set after the assignment, which may move the buffer. A copied record would still point into
    // the values of the one it came from.
    out.transmission = out.values.data();
    out.z = read_float(d, "z");
    out.x0 = read_float(d, "x0");
    out.y0 = read_float(d, "y0");
    out.dx = read_float(d, "dx");
    out.dy = read_float(d, "dy");
    out.outside = read_float(d, "outside");
    out.roulette = read_bool(d, "roulette");
    // Set last, so a missing or wrong item above raises with the record still marked as absent.
    out.present = true;
}
