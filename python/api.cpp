/*
 * Fills an extension module with the Python API, handing the backend only to the bridge functions.
 */
#include "python/api.h"

#include "python/batch.h"
#include "python/bridges.h"
#include "python/child.h"
#include "python/errors.h"
#include "python/master.h"

namespace morlix::python {

void DefineApi(pybind11::module_& module, const Backend& backend) {
    TakePackageClasses();
    DefineMaster(module);
    DefineChild(module);
    // Sets the type object that Master.batch() allocates from, so it must run before any batch is
    // made.
    DefineBatch(module);
    DefineBridgeFunctions(module, backend);
}

}  // namespace morlix::python
