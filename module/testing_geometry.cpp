// _tessul._testing: the phantoms' set-up and operations, for the test suite.
//
// The engine borrows the phantom arrays for a whole calculation; here the
// fixture keeps its own copies so that the pointers stay valid between calls.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tessul_engine.h"
#include "testing.h"

namespace nb = nanobind;

namespace {

using DoubleArray = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using IntArray = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// One instance lives for the whole process and carries state from one Python call to the next: the
// arrays the engine is given pointers to, one thread state with its particle stack, and the
// messages of the latest guarded step. The two set-up functions share `material` and `density`, so
// setting up a cylinder overwrites the cell arrays of an earlier voxel phantom.
struct GeometryFixture {
    std::vector<double> xb, yb, zb, rb;
    std::vector<int32_t> material;
    std::vector<double> density;
    // Allocated once at full size and not resized afterwards, so the address handed to
    // `ts.stack.p` stays good and a particle can be written to slot 0 without a push.
    std::vector<Particle> stack = std::vector<Particle>(MXSTACK);
    ThreadState ts = {};
    std::vector<std::string> messages;
};
// Built on first use. The stack pointer is set again on each call, which costs nothing and ties
// `ts` to this object's own storage, so callers should reach the thread state through here.
GeometryFixture& fixture() {
    static GeometryFixture f;
    f.ts.stack.p = f.stack.data();
    return f;
}

// A type of its own lets the translator registered in bind_testing_geometry pick out engine
// failures and leave other exceptions alone.
struct EngineFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Leaves the engine step by unwinding, so code after the failing call does not run; `guarded`
// catches the exception, restores the hooks and passes it on. The text reads "identifier: text".
void throwingHandler(const char* identifier, const char* text, void*) {
    throw EngineFailure(std::string(identifier) + ": " + text);
}
// Drops the message level and ignores the user pointer, because the destination is the static
// fixture. The sink in testing_sources.cpp differs on both points.
void collectingSink(int32_t, const char* text, void*) {
    fixture().messages.emplace_back(text);
}

// Runs an engine step with a failure handler that raises RuntimeError and a
// sink that collects the messages; the previous hooks come back afterwards.
template <class F>
auto guarded(F&& step) {
    // The whole record is copied although two members are replaced, so restoring is one assignment
    // and the other members keep working during the step.
    const HostHooks saved = gHostHooks;
    gHostHooks.handler = throwingHandler;
    gHostHooks.sink = collectingSink;
    // Cleared before the step and not after it, so the caller can still read the messages once
    // `guarded` has returned, as geom_init_region_media does.
    fixture().messages.clear();
    try {
        // The result is held in a variable so that the hooks can be restored before returning. A
        // step therefore has to return a value; the set-up steps return a dummy 0 for this reason.
        auto result = step();
        gHostHooks = saved;
        return result;
    } catch (...) {
        // Without this the throwing handler would stay installed after a failed step, and a later
        // calculation in the same process would throw from inside the engine.
        gHostHooks = saved;
        throw;
    }
}

std::vector<double> toVector(const DoubleArray& a) {
    return std::vector<double>(a.data(), a.data() + a.shape(0));
}

// The data are copied byte by byte, so T must be trivially copyable. The capsule owns the copy and
// frees it when Python drops the array, which makes the result independent of the engine table it
// came from.
template <class T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> toNumpy(const T* data, size_t n) {
    T* copy = new T[n];
    std::memcpy(copy, data, n * sizeof(T));
    nb::capsule owner(copy, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<1>>(copy, {n}, owner);
}

// `np` is the index of the top particle, not a count: 0 means one particle on the stack and -1 an
// empty one. Whatever an earlier test left above slot 0 is forgotten.
Particle& top() {
    GeometryFixture& f = fixture();
    f.ts.stack.np = 0;
    return f.stack[0];
}

// The geometry routines read the installed phantom's arrays, indexed by the
// region (0 outside, 1 .. cells): ValueError without a phantom or for a region
// beyond its cells, where they would read outside them.
void checkPhantom(int32_t region = 0) {
    // Both the cell count and the bounds of the selected kind are needed. A cylinder whose record
    // holds a null `rb` or `zb` counts as not installed, even with a positive number of cells.
    const bool installed =
        gPhantom.nCells > 0 &&
        (gPhantom.kind == PHANTOM_CYLINDER
             ? gCylinderPhantom.rb != nullptr && gCylinderPhantom.zb != nullptr
             : gVoxelPhantom.xb != nullptr && gVoxelPhantom.yb != nullptr && gVoxelPhantom.zb != nullptr);
    if (!installed) throw nb::value_error("no phantom is installed (geom_init_voxel or geom_init_cylinder)");
    // Region 0, the outside, is accepted. With 8 cells the regions 0 to 8 pass, while -1 and 9
    // raise ValueError.
    if (region < 0 || region > gPhantom.nCells)
        throw nb::value_error(("region " + std::to_string(region) + " is outside 0 to the phantom's " +
                               std::to_string(gPhantom.nCells) + " cells")
                                  .c_str());
}

// The particle is reset first, so members not given here, such as the safety distance, do not leak
// in from the previous test. The direction is stored as given, without normalising it.
void placeTop(double x, double y, double z, double u, double v, double w, int32_t region) {
    Particle& p = top();
    p = Particle{};
    p.x = x;
    p.y = y;
    p.z = z;
    p.u = u;
    p.v = v;
    p.w = w;
    p.region = region;
}

}  // namespace

namespace {

// Setting up the voxel and cylinder phantoms and reading them back.
void bindGeometrySetupTests(nb::module_& m) {
    // Copies the arrays into the fixture first and hands the engine pointers to those copies,
    // since the Python arrays may be gone after the call. `material` and `density` must hold one
    // entry per cell of the grid.
    m.def(
        "geom_init_voxel",
        [](DoubleArray xb, DoubleArray yb, DoubleArray zb, IntArray material, DoubleArray density,
           std::vector<std::string> names) {
            GeometryFixture& f = fixture();
            // The cached region and cell indices belong to the previous grid and would be wrong in
            // the new one.
            f.ts.geom = GeomCache{};
            f.xb = toVector(xb);
            f.yb = toVector(yb);
            f.zb = toVector(zb);
            f.material.assign(material.data(), material.data() + material.shape(0));
            f.density = toVector(density);
            // Zero-filled, so unused slots read as empty strings; snprintf cuts a long name to
            // MXMEDNAME - 1 characters and terminates it. The loop stops at MAX_MEDIA, but `nmed`
            // keeps the full number of names, so the engine is told the true count.
            char slots[MAX_MEDIA][MXMEDNAME] = {};
            const int32_t nmed = static_cast<int32_t>(names.size());
            for (int32_t i = 0; i < nmed && i < MAX_MEDIA; ++i)
                std::snprintf(slots[i], MXMEDNAME, "%s", names[i].c_str());
            // Cells from bounds: four edges give 3 cells. An empty array gives -1, which is passed
            // on as it is.
            const auto n = [](const std::vector<double>& b) { return static_cast<int32_t>(b.size()) - 1; };
            return guarded([&] {
                initVoxelGeometry(nmed, slots, n(f.xb), n(f.yb), n(f.zb), f.xb.data(), f.yb.data(), f.zb.data(),
                                  f.material.data(), f.density.data());
                return 0;
            });
        },
        nb::arg("xb"), nb::arg("yb"), nb::arg("zb"), nb::arg("material"), nb::arg("density"), nb::arg("names"),
        "Sets up a voxel phantom (x fastest in material and density) and resets the thread's geometry cache.");

    m.def(
        "geom_init_cylinder",
        [](DoubleArray rb, DoubleArray zb, bool noRadial, bool noDepth) {
            GeometryFixture& f = fixture();
            f.ts.geom = GeomCache{};
            f.rb = toVector(rb);
            f.zb = toVector(zb);
            const int32_t nr = static_cast<int32_t>(f.rb.size()) - 1;
            const int32_t nz = static_cast<int32_t>(f.zb.size()) - 1;
            // Guards against a negative size when a bounds array has fewer than two entries.
            // Bounds {0, 1, 2} and {0, 1} give 2 rings x 1 slab = 2 cells; a single edge gives 0
            // cells. The cast makes the product a size_t one.
            const size_t cells = nr > 0 && nz > 0 ? static_cast<size_t>(nr) * nz : 0;
            f.material.assign(cells, 1);
            f.density.assign(cells, 0.0);
            return guarded([&] {
                // The two flags replace a bounds array by null while `nr` and `nz` still hold the
                // counts taken from it, so a test can present missing bounds together with
                // plausible sizes.
                tslGeomCylInit(nr, nz, noRadial ? nullptr : f.rb.data(), noDepth ? nullptr : f.zb.data(),
                               f.material.data(), f.density.data());
                return 0;
            });
        },
        nb::arg("rb"), nb::arg("zb"), nb::arg("no_radial") = false, nb::arg("no_depth") = false,
        "Sets up a cylinder of one medium (cell media 1, densities 0).");

    m.def(
        "geom_phantom",
        [] {
            nb::dict d;
            d["kind"] = gPhantom.kind;
            // Decides which record is read. The keys "nr" and "inv_dr" exist for a cylinder alone,
            // so a caller should look at "kind" before using them.
            if (gPhantom.kind == PHANTOM_CYLINDER) {
                // Rings along x, one cell along y, slabs along z.
                const CylinderPhantom& c = gCylinderPhantom;
                d["nx"] = c.nr;
                d["ny"] = 1;
                d["nz"] = c.nz;
                d["inv_dx"] = 0.0;
                d["inv_dy"] = 0.0;
                d["inv_dz"] = c.inv_dz;
                d["nr"] = c.nr;
                d["inv_dr"] = c.inv_dr;
            } else {
                const VoxelPhantom& g = gVoxelPhantom;
                d["nx"] = g.nx;
                d["ny"] = g.ny;
                d["nz"] = g.nz;
                d["inv_dx"] = g.inv_dx;
                d["inv_dy"] = g.inv_dy;
                d["inv_dz"] = g.inv_dz;
            }
            d["nmed"] = gMedia.nmed;
            nb::list names;
            for (int32_t i = 0; i < gMedia.nmed; ++i) names.append(nb::str(gMedia.names[i]));
            d["names"] = names;
            return d;
        },
        "The installed phantom's kind, grid, inverse widths and media names.");
}

// Inverse widths, media names and the region tables.
void bindRegionTableTests(nb::module_& m) {
    // Passes the number of intervals, not of bounds: five bounds go in as 4.
    m.def(
        "geom_uniform_inverse_width",
        [](DoubleArray b) { return uniformInverseWidth(b.data(), static_cast<int32_t>(b.shape(0)) - 1); },
        nb::arg("b"));

    m.def(
        "geom_set_media",
        [](std::vector<std::tuple<double, double, double>> media) {
            gMedia.nmed = static_cast<int32_t>(media.size());
            // Writes no further than the fixed table, although `nmed` above takes the full length
            // of the list. Other members of each medium keep the values they had.
            for (size_t m = 0; m < media.size() && m < static_cast<size_t>(MAX_MEDIA); ++m) {
                gMedia.media[m].ae = std::get<0>(media[m]);
                gMedia.media[m].ap = std::get<1>(media[m]);
                gMedia.media[m].rho = std::get<2>(media[m]);
            }
        },
        nb::arg("media"), "Sets nmed and the PEGS ae, ap, rho of each medium, as the medium reader would.");

    m.def(
        "geom_init_region_media",
        [](std::vector<std::pair<std::string, std::string>> items, bool returnTables) {
            // Items of an earlier call would otherwise still apply to keys this call does not
            // name.
            clearInputItems();
            for (const auto& kv : items) setInputItem(kv.first.c_str(), kv.second.c_str());
            // The clock runs around the engine step alone, without the filling of the items or the
            // conversion to Python. A steady clock cannot jump when the system time is changed.
            const double seconds = guarded([] {
                const auto t0 = std::chrono::steady_clock::now();
                initRegionMedia();
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            });
            const RegionTables& t = gRegions;
            nb::dict d;
            d["seconds"] = seconds;
            d["messages"] = fixture().messages;
            const int32_t nmed = gMedia.nmed;
            std::vector<double> ecut, pcut, maxDensity;
            // Starts at -1, so the cut-off lists are shifted by one against "max_density": with
            // two media they have three entries, and medium 0 is ecut[1] but max_density[0].
            for (int32_t mm = -1; mm < nmed; ++mm) {
                ecut.push_back(t.ecut(mm));
                pcut.push_back(t.pcut(mm));
            }
            maxDensity.assign(t.maxDensity, t.maxDensity + nmed);
            d["ecut"] = ecut;  // media -1 (vacuum), 0, ..., nmed - 1
            d["pcut"] = pcut;
            d["max_density"] = maxDensity;
            // These two tables are copied whole, so a test interested in the time or the cut-offs
            // of a large phantom can leave them out.
            if (returnTables) {
                d["region_medium"] = toNumpy(t.regionMedium.data(), t.regionMedium.size());
                d["region_density"] = toNumpy(t.regionDensity.data(), t.regionDensity.size());
            }
            return d;
        },
        nb::arg("items"), nb::arg("return_tables") = true,
        "Fills the input items, runs initRegionMedia and returns the tables, cut-offs, messages and time taken.");
}

// The particle operations on the installed phantom.
void bindGeometryOperationTests(nb::module_& m) {
    m.def("geom_free", [] { freeGeometryTables(); }, "Releases the region tables.");

    m.def("geom_reset_cache", [] { fixture().ts.geom = GeomCache{}; }, "Empties the test thread's geometry cache.");
    m.def(
        "geom_cache",
        [] {
            const GeomCache& c = fixture().ts.geom;
            return std::make_tuple(c.region, c.ix, c.iy, c.iz);
        },
        "Region and cell indices held by the test thread's geometry cache.");

    // The points carry no region, so the check covers the phantom alone. The length of `x` sets
    // the number of points, and a mismatch is refused before the loop indexes `y` and `z` with it.
    m.def(
        "geom_locate",
        [](DoubleArray x, DoubleArray y, DoubleArray z) {
            checkPhantom();
            const size_t n = x.shape(0);
            if (y.shape(0) != n || z.shape(0) != n) throw std::invalid_argument("x, y, z differ in length");
            std::vector<int32_t> r(n);
            for (size_t i = 0; i < n; ++i) r[i] = locateRegion(x(i), y(i), z(i));
            return toNumpy(r.data(), n);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("z"), "locateRegion for each point.");

    m.def(
        "geom_dist_to_boundary",
        [](double x, double y, double z, double u, double v, double w, int32_t region, double ustep) {
            checkPhantom(region);
            placeTop(x, y, z, u, v, w, region);
            int32_t leftFlag = 0;
            // Starts at the current region, and `ustep` at the proposed step, so a value the
            // engine leaves untouched comes back as it went in.
            int32_t newRegion = region;
            distToBoundary(fixture().ts, leftFlag, newRegion, ustep);
            return std::make_tuple(leftFlag, newRegion, ustep);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("z"), nb::arg("u"), nb::arg("v"), nb::arg("w"), nb::arg("region"),
        nb::arg("ustep"),
        "distToBoundary on a particle put on top of the test thread's stack: (leftFlag, newRegion, ustep).");

    m.def(
        "geom_dist_to_nearest",
        [](double x, double y, double z, int32_t region) {
            checkPhantom(region);
            // The function takes no direction; a unit vector along z fills the place.
            placeTop(x, y, z, 0.0, 0.0, 1.0, region);
            return distToNearest(fixture().ts);
        },
        nb::arg("x"), nb::arg("y"), nb::arg("z"), nb::arg("region"));

    m.def(
        "geom_enter",
        [](double x, double y, double z, double u, double v, double w, int32_t charge, double energy,
           double weight) -> nb::object {
            checkPhantom();
            GeometryFixture& f = fixture();
            // Starts from an empty stack with slot 0 cleared, so what is returned below was
            // written by this call. After one push `np` is 0.
            f.ts.stack.np = -1;
            f.stack[0] = Particle{};
            f.stack[0].safety = -1.0;  // enterPhantom must clear it
            SourceParticle s{charge, energy, x, y, z, u, v, w, weight};
            if (!enterPhantom(f.ts, s)) {
                // A miss has to leave the stack as it was; a changed index is reported as an error
                // and not as a quiet None.
                if (f.ts.stack.np != -1) throw std::logic_error("a missed particle changed the stack");
                return nb::none();
            }
            const Particle& p = f.stack[0];
            nb::dict d;
            d["np"] = f.ts.stack.np;
            d["x"] = p.x;
            d["y"] = p.y;
            d["z"] = p.z;
            d["u"] = p.u;
            d["v"] = p.v;
            d["w"] = p.w;
            d["energy"] = p.energy;
            d["weight"] = p.weight;
            d["safety"] = p.safety;
            d["charge"] = p.charge;
            d["region"] = p.region;
            return d;
        },
        nb::arg("x"), nb::arg("y"), nb::arg("z"), nb::arg("u"), nb::arg("v"), nb::arg("w"), nb::arg("charge") = 0,
        nb::arg("energy") = 1.0, nb::arg("weight") = 1.0,
        "enterPhantom for one source particle: the pushed particle as a dict, or None when it misses.");
}

}  // namespace

void bind_testing_geometry(nb::module_& m) {
    // Rethrowing is how the stored exception's type is found. One that is not an EngineFailure
    // leaves the lambda again, and nanobind goes on to its other translators.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const EngineFailure& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    });

    bindGeometrySetupTests(m);
    bindRegionTableTests(m);
    bindGeometryOperationTests(m);
}
