// morlix.d2xx: the API on the vendor's D2XX library, loaded at run time from
// MORLIX_D2XX_LIBRARY or its default name (morlix/platform/vendor/d2xx_vendor.h).
#include <pybind11/pybind11.h>

#include "python/api.h"

namespace {

// The vendor's location IDs have an encoding of its own: no USB paths.
const morlix::python::Backend kBackend{false, nullptr};

}  // namespace

PYBIND11_MODULE(d2xx, module) {
    module.doc() =
        "Morlix modules behind FTDI bridges, through the vendor's D2XX library, loaded at run "
        "time (MORLIX_D2XX_LIBRARY names it).";
    morlix::python::DefineApi(module, kBackend);
}
