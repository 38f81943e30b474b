// The class Result on Python's C API: what became of one request of a
// Batch, one small object with its outcome inside, filled in by the batch
// that queued it (python/batch.h) and made and dropped by the batch.
#ifndef PYTHON_RESULT_H
#define PYTHON_RESULT_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>

#include "morlix/master/child_batch.h"
#include "morlix/module/control_module.h"

namespace morlix::python {

// The failure code of a set_id whose read-back reported another ID; the
// ChildBatch's own codes are all below it.
constexpr uint8_t kIdNotTaken = 0xFF;

struct BatchObject;

// What became of one request of a Batch. set_id is two requests: the write
// and its read-back at the new ID.
struct Outcome {
    uint8_t port = 0;
    uint8_t id = 0;
    uint8_t command = 0;
    uint8_t newId = 0;
    int handle = -1;
    int readBack = -1;
    // Cleared, once the rest is written, by whichever thread harvests it
    // (holding the master's lock, not the GIL); the Python side reads it
    // without that lock.
    std::atomic<bool> pending{true};
    bool ok = false;
    bool hasValue = false;
    uint8_t value = 0;
    uint8_t failure = CHILD_BATCH_NO_FAILURE;  // or kIdNotTaken
    ModuleSettings settings{};
    std::string error;  // the child's message, when it failed
};

struct ResultObject {
    PyObject ob_base;  // PyObject_HEAD, which clang-format cannot read
    // The batch that fills it in, while that lives; written only with the
    // GIL held. No reference: the batch holds its Results, not they it, so
    // that no cycle keeps a Master open.
    BatchObject* owner;
    Outcome outcome;
};

extern PyTypeObject* resultType;

// Results that went, for the next ones: a script makes and drops them by
// the batch. Used with the GIL held; given back when the module is torn
// down at the interpreter's exit.
constexpr int kSpareResults = 256;
extern PyObject* spareResults[kSpareResults];
extern int spareResultCount;

// A new Result for a request to the child at `port` with `id`, owed by
// `owner`. Here, to be inlined into every batch call.
inline pybind11::object NewResult(BatchObject* owner, uint8_t command, uint8_t port, uint8_t id,
                                  uint8_t newId) {
    ResultObject* self = nullptr;
    if (spareResultCount > 0) {
        self = reinterpret_cast<ResultObject*>(
            PyObject_Init(spareResults[--spareResultCount], resultType));
    } else {
        self = PyObject_New(ResultObject, resultType);
        if (self == nullptr) {
            throw pybind11::error_already_set();
        }
    }
    self->owner = owner;
    new (&self->outcome) Outcome();
    self->outcome.port = port;
    self->outcome.id = id;
    self->outcome.command = command;
    self->outcome.newId = newId;
    return pybind11::reinterpret_steal<pybind11::object>(reinterpret_cast<PyObject*>(self));
}

// A Result as it stands: a pending one is looked at again first, since
// another module's exchange may have carried it.
const Outcome& Now(PyObject* object);

// Defines the class Result in `module`.
void DefineResult(pybind11::module_& module);

}  // namespace morlix::python

#endif  // PYTHON_RESULT_H
