// morlix.libftdi: the API on libftdi1 and the raw USB device (Linux).
#include <pybind11/pybind11.h>

#include "python/api.h"

namespace {

const morlix::python::Backend kBackend{true, nullptr};

}  // namespace

PYBIND11_MODULE(libftdi, module) {
    module.doc() = "Morlix modules behind FTDI bridges, through libftdi1 and the raw USB device.";
    morlix::python::DefineApi(module, kBackend);
}
