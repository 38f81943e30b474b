// morlix.tty: the API on the kernel's ftdi_sio ttys (Linux).
#include <pybind11/pybind11.h>

#include "morlix/platform/tty/tty_roots.h"
#include "python/api.h"

namespace {

const morlix::python::Backend kBackend{true, nullptr};

}  // namespace

PYBIND11_MODULE(tty, module) {
    module.doc() = "Morlix modules behind FTDI bridges, through the kernel's ftdi_sio ttys.";
    morlix::python::DefineApi(module, kBackend);
    // For tests: a sysfs tree and device nodes of their own, pseudo-terminals
    // standing in for the bridges. Not for use while a bridge is open.
    module.def("_set_system_roots", &morlix::platform::tty::SetSystemRoots, pybind11::arg("sysfs"),
               pybind11::arg("dev"));
}
