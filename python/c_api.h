// What the types on Python's C API (Batch and Result) share: their making
// and freeing, their functions in the shapes PyMethodDef and PyType_Slot
// hold, and their calls' arguments read from the interpreter's vector.
#ifndef PYTHON_C_API_H
#define PYTHON_C_API_H

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "python/values.h"

namespace morlix::python {

// The memory of an object of one of the types; its type's reference goes
// with it (an instance holds one since Python 3.8).
void FreeObject(PyObject* object);

// The type `name` of `module` (whose tp_name must outlive it).
PyTypeObject* DefineType(pybind11::module_& module, const char* name, const std::string& fullName,
                         int size, PyType_Slot* slots);

// A C API function of another shape, as PyMethodDef and PyType_Slot hold it.
template <class Function>
void* Slot(Function* function) {
    return reinterpret_cast<void*>(function);
}

template <class Function>
PyCFunction Method(Function* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The arguments of a call by position or by name, into `out` in the order
// of `names`; false with TypeError set when they do not fit.
bool TakeArguments(const char* call, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                   const char* const* names, Py_ssize_t count, PyObject** out);

// The ValueError CheckedPort, CheckedId and CheckedByte raise, for an int
// argument; apart, so that the strings it builds cost nothing to the calls
// that pass.
#if defined(__GNUC__)
__attribute__((cold, noinline))
#endif
void RaiseOutside(PyObject* value, const Range& range, long long number, int overflow);

// An int argument within `range`, else false with TypeError or ValueError.
// Here, to be inlined into every batch call.
inline bool TakeNumber(PyObject* value, const Range& range, uint8_t* out) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (number == -1 && overflow == 0 && PyErr_Occurred() != nullptr) {
        return false;
    }
    if (overflow != 0 || number < 0 || number > range.max) {
        RaiseOutside(value, range, number, overflow);
        return false;
    }
    *out = static_cast<uint8_t>(number);
    return true;
}

}  // namespace morlix::python

#endif  // PYTHON_C_API_H
