// The Python API of the library, the same in every backend's extension
// (morlix.emulated, morlix.tty, morlix.libftdi, morlix.d2xx): list_bridges,
// open, and the Master, Child, Batch and Result classes, with the errors of
// the pure-Python package (python/morlix/__init__.py) raised where the
// library returns 0. Each extension links the library and one backend, and
// calls DefineApi from its module's init.
//
// The rooms: the pybind11 classes Master (master.h) and Child (child.h) on
// the Session of an open bridge (session.h); Batch and Result on Python's
// C API (batch.h, result.h, c_api.h); list_bridges and open (bridges.h);
// the failures and the package's classes (errors.h); ranges, timeouts and
// settings records (values.h).
#ifndef PYTHON_API_H
#define PYTHON_API_H

#include <pybind11/pybind11.h>

#include <string>

namespace morlix::python {

/// What the API needs to know of the backend it is linked with.
struct Backend {
    /// Whether the backend's location IDs follow d2xx.h's own encoding, so
    /// that a USB path can be read from them (usb: selectors, usb_path).
    bool usbPaths = true;
    /// Called once, before the first D2XX call; 0 when the backend is ready,
    /// else why not in `why`. Null when there is nothing to prepare.
    int (*prepare)(std::string& why) = nullptr;
};

/// Defines the API in `module` on the backend linked in.
void DefineApi(pybind11::module_& module, const Backend& backend);

}  // namespace morlix::python

#endif  // PYTHON_API_H
