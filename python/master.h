// The class Master: the master module behind a bridge open(), its own
// commands, and scan() and renumber() on the library's tree layer. Its
// batch() is the Batch's (python/batch.h).
#ifndef PYTHON_MASTER_H
#define PYTHON_MASTER_H

#include <pybind11/pybind11.h>

namespace morlix::python {

// Defines the class Master in `module`, batch() included.
void DefineMaster(pybind11::module_& module);

}  // namespace morlix::python

#endif  // PYTHON_MASTER_H
