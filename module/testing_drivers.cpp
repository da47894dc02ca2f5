// Test hooks of the calculation drivers: the size of the OpenMP team the
// history loops run on, so that one process can compare thread counts.
#include <nanobind/nanobind.h>
#include <omp.h>

#include "testing.h"

namespace nb = nanobind;

void bind_testing_drivers(nb::module_& m) {
    m.def(
        "set_threads",
        [](int n) {
            if (n > MAX_TEST_THREADS) checkTestThreads(n);  // the next calculation could not start them
            omp_set_num_threads(n < 1 ? 1 : n);
        },
        nb::arg("n"), "Number of threads of the following parallel regions started from this thread (at least 1).");
    m.def(
        "max_threads", []() { return omp_get_max_threads(); },
        "Number of threads the next parallel region started from this thread would get.");
}
