// Definition of the extension module _tessul.
#include <nanobind/nanobind.h>

#include "binding.h"
#include "testing.h"

namespace nb = nanobind;

NB_MODULE(_tessul, m) {
    m.doc() = "Compiled core of the Tessul Python interface";
    m.attr("__version__") = TESSUL_VERSION;  // from python/tessul/__init__.py (CMakeLists.txt)
    m.attr("MAX_MEDIA") = MAX_MEDIA;
    bind_text_route(m);
    bind_calculations(m);
    bind_testing(m);
}
