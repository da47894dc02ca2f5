// Registration of the private _tessul._testing submodule.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

void bind_testing(nanobind::module_& parent);
void bind_testing_context(nanobind::module_& m);
void bind_testing_data(nanobind::module_& m);
void bind_testing_geometry(nanobind::module_& m);
void bind_testing_transport(nanobind::module_& m);
void bind_testing_sources(nanobind::module_& m);
void bind_testing_drivers(nanobind::module_& m);
void bind_testing_field(nanobind::module_& m);

// Thread counts the test bindings accept: an absurd count made the OpenMP
// runtime end the process when it could not start the threads.
constexpr int32_t MAX_TEST_THREADS = 256;
inline void checkTestThreads(int32_t threads) {
    if (threads < 1 || threads > MAX_TEST_THREADS)
        throw nanobind::value_error(
            ("the thread count must be 1 to " + std::to_string(MAX_TEST_THREADS) + ", got " + std::to_string(threads))
                .c_str());
}

// The charged-particle routines index the tables of medium `medium` (and, with
// `scattering`, the spin and multiple-scattering tables): ValueError unless
// they are built for it and charge is -1 or 1, where they would read outside
// them.
void checkChargedMedium(int32_t medium, int32_t charge, bool scattering);
