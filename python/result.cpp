/*
 * Gives Python a read-only view of one queued request's outcome and recycles the memory of the
 * objects that carry it. The attributes that depend on the reply go through Now, which first
 * collects an answer that may have arrived, and then give None, or False for ok, while the request
 * is still pending. Results are made by NewResult in the header and end in ResultDealloc; the two
 * share a stack of spare objects that is touched only with the GIL held. DefineResult must have
 * run before the first Result is made, since it sets the type and the interned names.
 */
#include "python/result.h"

#include <mutex>

#include "morlix/master/morlix.h"
#include "python/batch.h"
#include "python/c_api.h"
#include "python/errors.h"
#include "python/session.h"
#include "python/values.h"

namespace py = pybind11;

namespace morlix::python {

PyTypeObject* resultType = nullptr;
// A stack: the first spareResultCount entries are memory without a live Outcome, and the entries
// above are stale. NewResult pops from the top and ResultDealloc pushes there.
PyObject* spareResults[kSpareResults];
int spareResultCount = 0;
bool spareResultsClosed = false;

// Returns the outcome in place, so the reference is good only as long as the Result. It may still
// be pending afterwards, when its request has not been answered or the batch is gone (owner null),
// so callers test pending again before they use the rest.
const Outcome& Now(PyObject* object) {
    auto* self = reinterpret_cast<ResultObject*>(object);
    // The flag is cleared after the other fields are written, and the acquire load is the reading
    // half of that order. A settled Result skips the lock altogether.
    if (self->outcome.pending.load(std::memory_order_acquire) && self->owner != nullptr) {
        // Kept while the GIL is let go, in which its last reference may go.
        const py::object owner =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(self->owner));
        // The order of the locals matters on the way out: the mutex is unlocked first, then the
        // GIL is taken back, and only then is the owner's reference dropped, which needs the GIL.
        BatchCore& core = self->owner->core;
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(core.session->lock);
        Harvest(core);
    }
    return self->outcome;
}

namespace {

// For a set_id that did not take, no message is stored; it is put together from the two numbers
// when asked for, as in "wrote ID 12 but the module reports ID 7".
std::string ErrorText(const Outcome& record) {
    if (record.failure == kIdNotTaken) {
        return "wrote ID " + std::to_string(record.newId) + " but the module reports ID " +
               std::to_string(record.value);
    }
    return record.error;
}

void ResultDealloc(PyObject* object) {
    // NewResult builds the Outcome with placement new, so it is ended by hand here, which frees
    // its error string. The object's memory outlives it, whether it is kept or given back.
    reinterpret_cast<ResultObject*>(object)->outcome.~Outcome();
    // With 256 spares already kept the next object is freed, which bounds the stack and keeps the
    // push below inside the array.
    if (spareResultCount == kSpareResults || spareResultsClosed) {
        FreeObject(object);
        return;
    }
    spareResults[spareResultCount++] = object;
#if PY_VERSION_HEX >= 0x03080000
    // PyObject_Init takes it again.
    Py_DECREF(resultType);
#endif
}

PyObject* ResultPending(PyObject* object, void*) {
    return Guarded([&]() -> PyObject* { return PyBool_FromLong(Now(object).pending.load()); });
}

PyObject* ResultOk(PyObject* object, void*) {
    return Guarded([&]() -> PyObject* {
        const Outcome& record = Now(object);
        return PyBool_FromLong(!record.pending.load(std::memory_order_relaxed) && record.ok);
    });
}

PyObject* ResultValue(PyObject* object, void*) {
    return Guarded([&]() -> PyObject* {
        const Outcome& record = Now(object);
        // hasValue tells a value of 0 from no value at all: an aux byte of 0 comes back as 0, a
        // write as None.
        if (record.pending.load(std::memory_order_relaxed) || !record.hasValue) Py_RETURN_NONE;
        // Settings lie in a field of their own; the other commands that read something leave a
        // single byte in value.
        if (record.command == CM_CMD_READ_SETTINGS) {
            return SettingsObject(record.settings).release().ptr();
        }
        return PyLong_FromLong(record.value);
    });
}

PyObject* ResultError(PyObject* object, void*) {
    return Guarded([&]() -> PyObject* {
        const Outcome& record = Now(object);
        if (record.pending.load(std::memory_order_relaxed) ||
            record.failure == CHILD_BATCH_NO_FAILURE) {
            Py_RETURN_NONE;
        }
        // The message may carry bytes from a device that are not valid UTF-8, which DeviceText can
        // show.
        return DeviceText(ErrorText(record)).release().ptr();
    });
}

PyObject* ResultFailure(PyObject* object, void*) {
    return Guarded([&]() -> PyObject* {
        const Outcome& record = Now(object);
        if (record.pending.load(std::memory_order_relaxed) ||
            record.failure == CHILD_BATCH_NO_FAILURE) {
            Py_RETURN_NONE;
        }
        // kIdNotTaken is this package's own code, not one of ChildBatch's, so it has to be named
        // before the library's function is asked.
        return PyUnicode_FromString(
            record.failure == kIdNotTaken ? "id not taken" : ChildBatchFailureName(record.failure));
    });
}

// Set by NewResult when the request is queued, so it is read without Now: no lock, and no wait for
// an exchange under way.
PyObject* ResultPort(PyObject* object, void*) {
    return PyLong_FromLong(reinterpret_cast<ResultObject*>(object)->outcome.port);
}

PyObject* ResultId(PyObject* object, void*) {
    return PyLong_FromLong(reinterpret_cast<ResultObject*>(object)->outcome.id);
}

// The names of the outcome's attributes, interned as the interpreter's own
// attribute names are, so that an attribute read is known by its name's
// identity.
struct ResultNames {
    PyObject* pending;
    PyObject* ok;
    PyObject* value;
    PyObject* error;
    PyObject* failure;
};
// All null until DefineResult fills them; an attribute name is never null, so before that nothing
// matches and lookups take the generic way.
ResultNames resultNames{};

// A script reads a Result's outcome once or twice per request, and the
// interpreter's generic lookup of a C property costs more than the request
// itself; other names, and names made at run time, take that way.
PyObject* ResultGetAttr(PyObject* object, PyObject* name) {
    // Compares pointers, not text. A miss costs only time: the generic lookup finds the same
    // getters through resultProperties.
    if (name == resultNames.ok) return ResultOk(object, nullptr);
    if (name == resultNames.value) return ResultValue(object, nullptr);
    if (name == resultNames.pending) return ResultPending(object, nullptr);
    if (name == resultNames.error) return ResultError(object, nullptr);
    if (name == resultNames.failure) return ResultFailure(object, nullptr);
    return PyObject_GenericGetAttr(object, name);
}

// Gives, for example, "<Result port 1 id 5 pending>", and for a failure the same text that error
// returns.
PyObject* ResultRepr(PyObject* object) {
    return Guarded([&]() -> PyObject* {
        const Outcome& record = Now(object);
        std::string text =
            "<Result port " + std::to_string(record.port) + " id " + std::to_string(record.id);
        if (record.pending.load(std::memory_order_relaxed)) {
            text += " pending>";
        } else if (!record.ok) {
            text += " failed: " + ErrorText(record) + ">";
        } else {
            text += " ok>";
        }
        return DeviceText(text).release().ptr();
    });
}

// The type keeps pointing into this table, so it needs static storage. The five names that
// ResultGetAttr answers must stay listed too, for names that are not interned and for dir() and
// help().
PyGetSetDef resultProperties[] = {
    {"pending", ResultPending, nullptr, "Whether its forwarding request has not been answered yet.",
     nullptr},
    {"ok", ResultOk, nullptr,
     "Whether the child answered soundly with status 'd' (set_id: and reported the new ID).",
     nullptr},
    {"value", ResultValue, nullptr,
     "The ID (get_id, set_id), aux byte (read_aux) or Settings (read_settings) read; None for "
     "writes and when nothing was read.",
     nullptr},
    {"error", ResultError, nullptr,
     "Why it failed, the library's message without its line end; None while pending and when ok.",
     nullptr},
    {"failure", ResultFailure, nullptr,
     "How it failed: 'absent', 'bad frame', 'refused', 'cut short', 'no reply', 'not sent' or "
     "(set_id) 'id not taken'; None while pending and when ok.",
     nullptr},
    {"port", ResultPort, nullptr, "The child's port.", nullptr},
    {"id", ResultId, nullptr, "The child's ID, as queued.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The raw string begins with a line end, which the + 1 in DefineResult skips.
const char kResultDoc[] = R"doc(
What became of one request of a Batch. Pending until its forwarding request
has been answered (send(), or the batch sending by itself when a forwarding
request is full); then `ok`, with `value` the ID, aux byte or settings read,
or `error`, the request's own message.)doc";

// The spare Results' memory back, when the module is torn down; those that
// go later are freed at once. They hold nothing but their memory: their
// outcome went, and so did their type's reference.
void FreeSpareResults(PyObject*) {
    while (spareResultCount > 0) {
        PyObject_Free(spareResults[--spareResultCount]);
    }
    spareResultsClosed = true;
}

}  // namespace

void DefineResult(py::module_& module) {
    // The type's name, which it points to for as long as it lives.
    static const std::string typeName = module.attr("__name__").cast<std::string>() + ".Result";
    PyType_Slot resultSlots[] = {
        {Py_tp_dealloc, Slot(ResultDealloc)},
        {Py_tp_repr, Slot(ResultRepr)},
        {Py_tp_getattro, Slot(ResultGetAttr)},
        {Py_tp_getset, resultProperties},
        {Py_tp_new, Slot(NotMade)},
        {Py_tp_doc, const_cast<char*>(kResultDoc + 1)},
        {0, nullptr},
    };
    resultType = DefineType(module, "Result", typeName, sizeof(ResultObject), resultSlots);
    for (const auto& [slot, name] :
         {std::make_pair(&resultNames.pending, "pending"), std::make_pair(&resultNames.ok, "ok"),
          std::make_pair(&resultNames.value, "value"), std::make_pair(&resultNames.error, "error"),
          std::make_pair(&resultNames.failure, "failure")}) {
        // Kept for the life of the interpreter, as the types are.
        *slot = PyUnicode_InternFromString(name);
        if (*slot == nullptr) {
            throw py::error_already_set();
        }
    }
    // The capsule exists for its destructor: the module holds it as _spare_results, and when the
    // module lets it go, FreeSpareResults runs.
    PyObject* spares = PyCapsule_New(spareResults, "morlix spare results", FreeSpareResults);
    if (spares == nullptr) {
        throw py::error_already_set();
    }
    module.add_object("_spare_results", py::reinterpret_steal<py::object>(spares));
}

}  // namespace morlix::python
