// The private submodule _tessul._testing: engine internals for the test suite
// (sampling routines, readers, geometry queries).  Not part of the public face.
#include <nanobind/nanobind.h>

#include "binding.h"
#include "testing.h"

namespace nb = nanobind;

// Each subsystem registers its own functions in a file module/testing_<area>.cpp;
// these weak versions serve while an area has none.
__attribute__((weak)) void bind_testing_context(nb::module_&) {}
__attribute__((weak)) void bind_testing_data(nb::module_&) {}
__attribute__((weak)) void bind_testing_geometry(nb::module_&) {}
__attribute__((weak)) void bind_testing_transport(nb::module_&) {}
__attribute__((weak)) void bind_testing_sources(nb::module_&) {}
__attribute__((weak)) void bind_testing_drivers(nb::module_&) {}
__attribute__((weak)) void bind_testing_field(nb::module_&) {}

void bind_testing(nb::module_& parent) {
    // The engine pieces these functions call fail with RuntimeError, never
    // through the standalone engine's default handler, which ends the process.
    install_module_hooks();
    nb::module_ m = parent.def_submodule("_testing", "Engine internals for the test suite; not a public interface.");
    bind_testing_context(m);
    bind_testing_data(m);
    bind_testing_geometry(m);
    bind_testing_transport(m);
    bind_testing_sources(m);
    bind_testing_drivers(m);
    bind_testing_field(m);
}
