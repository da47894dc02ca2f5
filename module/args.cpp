// Argument checks of the calculation functions: the voxel cube and the
// cylinder, the spectrum dict, beamlets, phase space and pencil sources, and
// the aperture-mask collimator.  Only shapes and counts are looked at here;
// the values are the engine's to check.
#include <cstdio>
#include <cstring>

#include "binding.h"

// ---------------------------------------------------------------------------
// Dictionary items
// ---------------------------------------------------------------------------
nb::object dict_item(const nb::dict& d, const char* key) {
    // PyObject_GetItem raises KeyError(key) for a missing key, and honours a
    // dict subclass's own lookup.
    PyObject* value = PyObject_GetItem(d.ptr(), nb::str(key).ptr());
    if (value == nullptr) throw nb::python_error();
    return nb::steal(value);
}

int32_t read_int(const nb::dict& d, const char* key) {
    return nb::cast<int32_t>(dict_item(d, key));
}
double read_float(const nb::dict& d, const char* key) {
    return nb::cast<double>(dict_item(d, key));
}
std::string read_str(const nb::dict& d, const char* key) {
    return nb::cast<std::string>(dict_item(d, key));
}
uint64_t read_u64(const nb::dict& d, const char* key) {
    return nb::cast<uint64_t>(dict_item(d, key));
}

bool read_bool(const nb::dict& d, const char* key) {
    nb::object value = dict_item(d, key);
    if (value.is(Py_True)) return true;
    if (value.is(Py_False)) return false;
    throw nb::cast_error();
}

namespace {
[[noreturn]] void raise_value_error(const std::string& text) {
    throw nb::value_error(text.c_str());
}
}  // namespace

bool has_key(const nb::dict& d, const char* key) {
    int found = PySequence_Contains(d.ptr(), nb::str(key).ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// ---------------------------------------------------------------------------
// Phantoms
// ---------------------------------------------------------------------------
void check_voxel_cube(const CubeF64& density, const CubeI32& material, const VecF64& xBounds, const VecF64& yBounds,
                      const VecF64& zBounds, const std::vector<std::string>& materials, VoxelCubeArgs& out) {
    std::memset(&out, 0, sizeof out);
    if (materials.empty() || materials.size() > static_cast<size_t>(MAX_MEDIA))
        raise_value_error("between 1 and " + std::to_string(MAX_MEDIA) + " materials are needed, got " +
                          std::to_string(materials.size()));
    for (size_t i = 0; i < materials.size(); ++i) {
        const std::string& name = materials[i];
        if (name.size() >= static_cast<size_t>(MXMEDNAME))
            raise_value_error("material name '" + name + "' is too long");
        std::memcpy(out.names[i], name.c_str(), name.size() + 1);
    }
    out.nameCount = static_cast<int32_t>(materials.size());

    const size_t nx = density.shape(0), ny = density.shape(1), nz = density.shape(2);
    if (material.shape(0) != nx || material.shape(1) != ny || material.shape(2) != nz)
        raise_value_error("density and material cubes must have the same shape");
    if (xBounds.shape(0) != nx + 1 || yBounds.shape(0) != ny + 1 || zBounds.shape(0) != nz + 1)
        raise_value_error("each bounds vector must have one more entry than the cube has voxels along that axis");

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
    if (material.empty() || material.size() >= static_cast<size_t>(MXMEDNAME))
        raise_value_error("the material name must be between 1 and " + std::to_string(MXMEDNAME - 1) + " characters");
    if (rBounds.shape(0) < 2 || zBounds.shape(0) < 2)
        raise_value_error(
            "the cylinder needs at least one ring and one depth slab, i.e. two boundaries along each axis");
    out.ringBounds.assign(rBounds.data(), rBounds.data() + rBounds.shape(0));
    out.depthBounds.assign(zBounds.data(), zBounds.data() + zBounds.shape(0));
    out.rings = static_cast<int32_t>(rBounds.shape(0) - 1);
    out.slabs = static_cast<int32_t>(zBounds.shape(0) - 1);
    const size_t cells = static_cast<size_t>(out.rings) * static_cast<size_t>(out.slabs);
    out.cellMedia.assign(cells, 1);
    out.cellDensities.assign(cells, density);
    std::memset(out.name, 0, sizeof out.name);
    std::memcpy(out.name, material.c_str(), material.size() + 1);
}

// ---------------------------------------------------------------------------
// Spectrum
// ---------------------------------------------------------------------------
void parse_spectrum(const nb::dict& spectrum, SpectrumArgs& out, SpectrumHold& hold) {
    std::memset(&out, 0, sizeof out);
    if (has_key(spectrum, "energy")) {
        hold.energy = nb::cast<VecF64>(dict_item(spectrum, "energy"));
        hold.fluence = nb::cast<VecF64>(dict_item(spectrum, "fluence"));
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
        out.file = hold.file.c_str();
    } else {
        out.form = 0;
        out.monoEnergy = read_float(spectrum, "mono_energy");
    }
}

// ---------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------
void check_beamlets(const VecI32& iBeam, const Rows3& source, const Rows3& corner, const Rows3& side1,
                    const Rows3& side2) {
    const size_t nB = iBeam.shape(0);
    if (corner.shape(0) != nB || side1.shape(0) != nB || side2.shape(0) != nB)
        raise_value_error("corner, side1 and side2 must have one row per beamlet");
    const size_t nS = source.shape(0);
    const int32_t* beam = iBeam.data();
    for (size_t p = 0; p < nB; ++p)
        if (beam[p] < 0 || static_cast<size_t>(beam[p]) >= nS)
            raise_value_error("i_beam entry " + std::to_string(p) + " is outside the " + std::to_string(nS) +
                              " beams given");
}

void check_weights(const VecF64& weights, size_t nBeamlets) {
    if (weights.shape(0) != nBeamlets)
        raise_value_error("weights has " + std::to_string(weights.shape(0)) + " entries but there are " +
                          std::to_string(nBeamlets) + " beamlets");
}

void parse_phsp(const nb::dict& phsp, PhspArgs& out) {
    out.path = read_str(phsp, "path");
    out.order = read_int(phsp, "order");
    out.first = read_u64(phsp, "first");
    const std::vector<double> rotation = nb::cast<std::vector<double>>(dict_item(phsp, "rotation"));
    const std::vector<double> translation = nb::cast<std::vector<double>>(dict_item(phsp, "translation"));
    if (rotation.size() != 9 || translation.size() != 3)
        raise_value_error("the phase space transform needs a nine element rotation and a three element translation");
    for (int i = 0; i < 9; ++i) out.rotation[i] = rotation[i];
    for (int i = 0; i < 3; ++i) out.translation[i] = translation[i];
}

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
    out = CollimatorArgs{};
    if (collimator.is_none()) return;
    const nb::dict d = nb::cast<nb::dict>(collimator);
    {
        const GridF64 grid = nb::cast<GridF64>(dict_item(d, "transmission"));
        out.nx = static_cast<int32_t>(grid.shape(0));
        out.ny = static_cast<int32_t>(grid.shape(1));
        out.values.assign(grid.data(), grid.data() + grid.shape(0) * grid.shape(1));
    }
    out.transmission = out.values.data();
    out.z = read_float(d, "z");
    out.x0 = read_float(d, "x0");
    out.y0 = read_float(d, "y0");
    out.dx = read_float(d, "dx");
    out.dy = read_float(d, "dy");
    out.outside = read_float(d, "outside");
    out.roulette = read_bool(d, "roulette");
    out.present = true;
}
