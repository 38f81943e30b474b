// The module's functions: list_bridges(), which asks every master at once,
// and open(), which chooses a bridge as `morlix --device` does and returns
// its Master; both on the backend the extension links.
#ifndef PYTHON_BRIDGES_H
#define PYTHON_BRIDGES_H

#include <pybind11/pybind11.h>

#include "python/api.h"

namespace morlix::python {

// Defines list_bridges and open in `module`, on `backend` (kept: it must
// outlive the module).
void DefineBridgeFunctions(pybind11::module_& module, const Backend& backend);

}  // namespace morlix::python

#endif  // PYTHON_BRIDGES_H
