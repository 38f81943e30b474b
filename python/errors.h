// How a failure of the library reaches Python: a Failure, thrown with or
// without the GIL held, raised as one of the package's exception classes
// (python/morlix/__init__.py), by pybind11's translator or, in the types on
// the C API, by Guarded.
#ifndef PYTHON_ERRORS_H
#define PYTHON_ERRORS_H

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "morlix/master/morlix.h"

namespace morlix::python {

// The package's exception classes, each a kind of failure.
enum class Kind { Error, NoBridge, BridgeInUse, NoReply, WrongReply, IdNotTaken };

// A failure on its way to Python. It holds no Python object, so it may be
// thrown with the GIL let go.
struct Failure {
    Kind kind = Kind::Error;
    std::string message;
    int requestedId = -1;
    int reportedId = -1;
};

// The package's classes, taken from morlix/__init__.py at import: its errors
// and the records Settings and Bridge. Kept for the life of the interpreter:
// an extension module is never unloaded.
struct PackageClasses {
    pybind11::handle error, noBridge, inUse, noReply, wrongReply, idNotTaken, settings, bridge;
};
extern PackageClasses classes;

// Takes the classes from the package and has pybind11 raise a Failure as
// the class of its kind.
void TakePackageClasses();

// Text from a device may be any bytes: undecodable ones show as \xHH.
pybind11::str DeviceText(const std::string& text);

bool StartsWith(const std::string& text, const char* prefix);

// What a master's failed exchange was, by the library's message for it.
Kind MasterKind(const std::string& text);
Failure MasterFailure(const Morlix& master);

// The master's Transfer succeeds whatever its status byte says; an
// operation of the API does not.
void CheckMaster(const Morlix& master, int result);

// Why a child's operation failed: its message, with the master's when the
// master failed to carry the request, classed by how its reply came.
Failure ChildFailure(const ControlModule& child, const Morlix& master);
void CheckChild(const ControlModule& child, const Morlix& master, int result);

// The ID a set_id wrote is not the one read back.
Failure NotTaken(uint8_t requested, uint8_t reported);

// Sets the Python error of `failure`.
void RaiseFailure(const Failure& failure);

// Runs the body of a C API function: what it throws becomes the Python
// error pybind11 would have raised, and the function returns null.
template <class Body>
auto Guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const Failure& failure) {
        RaiseFailure(failure);
    } catch (pybind11::error_already_set& error) {
        error.restore();
    } catch (const pybind11::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

}  // namespace morlix::python

#endif  // PYTHON_ERRORS_H
