/*
 * Makes and frees the C API types and sorts their calls' arguments. DefineType reports failure by
 * throwing pybind11's exception, while TakeArguments and RaiseOutside leave a Python error set,
 * which suits functions the interpreter calls directly.
 */
#include "python/c_api.h"

namespace py = pybind11;

namespace morlix::python {

void FreeObject(PyObject* object) {
    // Read before the memory goes, since the type is reached through the object.
    PyTypeObject* type = Py_TYPE(object);
    PyObject_Free(object);
#if PY_VERSION_HEX >= 0x03080000
    Py_DECREF(type);
#else
    (void)type;
#endif
}

PyTypeObject* DefineType(py::module_& module, const char* name, const std::string& fullName,
                         int size, PyType_Slot* slots) {
    // Without Py_TPFLAGS_BASETYPE a script cannot subclass the type.
    PyType_Spec shape{fullName.c_str(), size, 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&shape);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    // Kept for the life of the interpreter, as the package's classes are.
    module.add_object(name, type);
    return reinterpret_cast<PyTypeObject*>(type);
}

bool TakeArguments(const char* call, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                   const char* const* names, Py_ssize_t count, PyObject** out) {
    if (given > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", call, count, given);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Null marks an argument not given yet; the loops below use it to find duplicates and
        // missing ones. The pointers in `out` are borrowed from the caller.
        out[i] = i < given ? args[i] : nullptr;
    }
    const Py_ssize_t named = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < named; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < count && PyUnicode_CompareWithASCIIString(name, names[i]) != 0) ++i;
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", call,
                         name);
            return false;
        }
        if (out[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", call,
                         names[i]);
            return false;
        }
        // The vector holds the keyword values right after the positional ones: with one positional
        // argument, the first keyword's value is args[1].
        out[i] = args[given + k];
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing argument '%s'", call, names[i]);
            return false;
        }
    }
    return true;
}

void RaiseOutside(PyObject* value, const Range& range, long long number, int overflow) {
    try {
        // On overflow `number` is only -1, so the digits come from the int object itself.
        const std::string text =
            overflow != 0 ? py::str(value).cast<std::string>() : std::to_string(number);
        PyErr_SetString(PyExc_ValueError, OutsideText(range, text).c_str());
    } catch (py::error_already_set& error) {
        // Making the text failed, so that error is handed to the interpreter in place of the
        // ValueError.
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
}

}  // namespace morlix::python
