// Registration of the private _tessul._testing submodule.
#pragma once

#include <nanobind/nanobind.h>

void bind_testing(nanobind::module_& parent);
void bind_testing_context(nanobind::module_& m);
void bind_testing_data(nanobind::module_& m);
void bind_testing_geometry(nanobind::module_& m);
void bind_testing_transport(nanobind::module_& m);
void bind_testing_sources(nanobind::module_& m);
void bind_testing_drivers(nanobind::module_& m);
