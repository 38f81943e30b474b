#include "python/batch.h"

#include <mutex>
#include <string>
#include <utility>

#include "morlix/master/bridge_selector.h"
#include "python/c_api.h"
#include "python/errors.h"
#include "python/values.h"

namespace py = pybind11;

namespace morlix::python {

using master::WithoutLineEnd;

void Harvest(BatchCore& core) {
    BatchStore& store = *core.store;
    while (core.settled < store.owed.size()) {
        Outcome& record = store.owed[core.settled]->outcome;
        ChildResult last{};
        store.children.Result(record.readBack >= 0 ? record.readBack : record.handle, &last);
        if (last.outcome == CHILD_BATCH_PENDING) {
            return;
        }
        // A set_id's write, when its read-back came.
        ChildResult first{};
        const ChildResult* failed = &last;
        if (record.readBack >= 0) {
            store.children.Result(record.handle, &first);
            if (first.outcome != CHILD_BATCH_DONE) failed = &first;
        }
        if (failed->outcome != CHILD_BATCH_DONE) {
            record.error = WithoutLineEnd(failed->errorText);
            record.failure = failed->failure;
        } else {
            record.hasValue = record.command == CM_CMD_SET_ID || record.command == CM_CMD_GET_ID ||
                              record.command == CM_CMD_READ_AUX ||
                              record.command == CM_CMD_READ_SETTINGS;
            record.value = last.value;
            record.settings = last.settings;
            record.ok = record.command != CM_CMD_SET_ID || last.value == record.newId;
            if (!record.ok) {
                record.failure = kIdNotTaken;
            }
        }
        record.pending.store(false, std::memory_order_release);
        ++core.settled;
    }
}

PyObject* NotMade(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "%s objects come from Master.batch() and its calls",
                 type->tp_name);
    return nullptr;
}

namespace {

// The room left at which a Batch starts a new ChildBatch (kBatchCapacity).
constexpr int kBatchHeadroom = CHILD_BATCH_DEFAULT_CAPACITY + 2;

PyTypeObject* batchType = nullptr;

// Drops the references of `results` and their link to the batch; with the GIL.
void Release(std::vector<ResultObject*>& results) {
    for (ResultObject* result : results) {
        result->owner = nullptr;
        Py_DECREF(result);
    }
    results.clear();
}

// Queues the request of `result` (a new reference, handed back) through
// `queue`, which calls the ChildBatch and returns its first handle; `slots`
// requests in all (two for set_id). Only a single request that joins the
// forwarding request under way keeps the GIL: it sends nothing.
template <class Queue>
PyObject* Add(BatchObject* self, py::object result, int slots, Queue&& queue) {
    BatchCore& core = self->core;
    Session& session = *core.session;
    BatchStore& store = *core.store;
    auto* made = reinterpret_cast<ResultObject*>(result.ptr());
    const uint8_t command = made->outcome.command;
    const auto owe = [&](int handle) {
        if (handle < 0) {
            throw Failure{Kind::Error, WithoutLineEnd(store.children.errorText)};
        }
        made->outcome.handle = handle;
        if (command == CM_CMD_SET_ID) {
            made->outcome.readBack = handle + 1;
        }
        // The batch's reference, taken with the GIL before the request went in.
        store.owed.push_back(made);
    };
    {
        // Most requests join the forwarding request under way: no exchange,
        // so the GIL stays, when the master is free at once.
        std::unique_lock<std::mutex> hold(session.lock, std::try_to_lock);
        if (slots == 1 && hold.owns_lock() && session.open && store.children.HasRoomFor(command)) {
            result.inc_ref();
            try {
                owe(queue(store.children));
            } catch (...) {
                result.dec_ref();
                throw;
            }
            return result.release().ptr();
        }
    }
    result.inc_ref();
    try {
        session.Run([&](Morlix&) {
            const int after = store.children.Count() + slots;
            if (after > store.children.Capacity() ||
                (after > store.children.Capacity() - kBatchHeadroom &&
                 !store.children.HasRoomFor(command))) {
                // Every request of this ChildBatch gets its outcome before it
                // starts again from handle 0, best where the forwarding
                // request under way is full and goes now anyway.
                store.children.Send();
                Harvest(core);
                core.sentBefore += store.children.ForwardingRequests();
                store.retired.insert(store.retired.end(), store.owed.begin(), store.owed.end());
                store.owed.clear();
                core.settled = 0;
                store.children.Clear();
            }
            owe(queue(store.children));
            Harvest(core);
        });
    } catch (...) {
        Release(store.retired);
        if (made->outcome.handle < 0) {
            result.dec_ref();
        }
        throw;
    }
    Release(store.retired);
    return result.release().ptr();
}

// The parameters of each call, as the stubs name them.
const char* const kChildParams[] = {"port", "id"};
const char* const kSetIdParams[] = {"port", "id", "new_id"};
const char* const kWriteAuxParams[] = {"port", "id", "value"};
const char* const kWriteSettingsParams[] = {"port", "id", "setting_bytes", "time_seconds"};

struct CallShape {
    const char* name;
    const char* const* params;
    Py_ssize_t count;
};

CallShape ShapeOf(uint8_t command) {
    switch (command) {
        case CM_CMD_SET_ID:
            return {"set_id", kSetIdParams, 3};
        case CM_CMD_READ_AUX:
            return {"read_aux", kChildParams, 2};
        case CM_CMD_WRITE_AUX:
            return {"write_aux", kWriteAuxParams, 3};
        case CM_CMD_READ_SETTINGS:
            return {"read_settings", kChildParams, 2};
        case CM_CMD_WRITE_SETTINGS:
            return {"write_settings", kWriteSettingsParams, 4};
        default:
            return {"get_id", kChildParams, 2};
    }
}

// Batch.<call>(port, id, ...) for the command, on the C API's vectorcall.
template <uint8_t kCommand>
PyObject* BatchCall(PyObject* object, PyObject* const* args, Py_ssize_t given, PyObject* kwnames) {
    return Guarded([&]() -> PyObject* {
        const CallShape shape = ShapeOf(kCommand);
        // By position, as most calls come, they are the interpreter's vector.
        PyObject* arguments[4];
        PyObject* const* taken = args;
        if (given != shape.count || kwnames != nullptr) {
            if (!TakeArguments(shape.name, args, given, kwnames, shape.params, shape.count,
                               arguments)) {
                return nullptr;
            }
            taken = arguments;
        }
        uint8_t port = 0;
        uint8_t id = 0;
        uint8_t extra = 0;  // set_id's new ID, write_aux's byte
        if (!TakeNumber(taken[0], kPortRange, &port) || !TakeNumber(taken[1], kIdRange, &id)) {
            return nullptr;
        }
        if ((kCommand == CM_CMD_SET_ID && !TakeNumber(taken[2], kIdRange, &extra)) ||
            (kCommand == CM_CMD_WRITE_AUX && !TakeNumber(taken[2], kByteRange, &extra))) {
            return nullptr;
        }
        ModuleSettings record{};
        if (kCommand == CM_CMD_WRITE_SETTINGS) {
            // A float as pybind11 takes one: None and str are no number.
            const double seconds = PyFloat_AsDouble(taken[3]);
            if (seconds == -1.0 && PyErr_Occurred() != nullptr) {
                return nullptr;
            }
            record = SettingsFrom(py::reinterpret_borrow<py::object>(taken[2]), py::float_(seconds),
                                  ModuleSettings{});
        }
        auto* self = reinterpret_cast<BatchObject*>(object);
        return Add(self, NewResult(self, kCommand, port, id, extra),
                   kCommand == CM_CMD_SET_ID ? 2 : 1, [&](ChildBatch& children) {
                       switch (kCommand) {
                           case CM_CMD_SET_ID: {
                               const int handle = children.SetModuleId(port, id, extra);
                               // Its read-back at the new ID right behind it.
                               if (handle >= 0 && children.GetModuleId(port, extra) < 0) return -1;
                               return handle;
                           }
                           case CM_CMD_READ_AUX:
                               return children.ReadAuxByte(port, id);
                           case CM_CMD_WRITE_AUX:
                               return children.WriteAuxByte(port, id, extra);
                           case CM_CMD_READ_SETTINGS:
                               return children.ReadSettings(port, id);
                           case CM_CMD_WRITE_SETTINGS:
                               return children.WriteSettings(port, id, &record);
                           default:
                               return children.GetModuleId(port, id);
                       }
                   });
    });
}

PyObject* BatchSend(PyObject* object, PyObject*) {
    return Guarded([&]() -> PyObject* {
        BatchCore& core = reinterpret_cast<BatchObject*>(object)->core;
        core.session->Run([&](Morlix&) {
            core.store->children.Send();
            Harvest(core);
        });
        Py_RETURN_NONE;
    });
}

PyObject* BatchEnter(PyObject* object, PyObject*) {
    Py_INCREF(object);
    return object;
}

PyObject* BatchExit(PyObject* object, PyObject* const* args, Py_ssize_t given) {
    if (given != 3) {
        PyErr_Format(PyExc_TypeError, "__exit__() takes 3 arguments (%zd given)", given);
        return nullptr;
    }
    if (args[0] == Py_None) {
        PyObject* sent = BatchSend(object, nullptr);
        if (sent == nullptr) return nullptr;
        Py_DECREF(sent);
    }
    Py_RETURN_FALSE;
}

PyObject* BatchForwardingRequests(PyObject* object, void*) {
    return Guarded([&]() -> PyObject* {
        BatchCore& core = reinterpret_cast<BatchObject*>(object)->core;
        int sent = 0;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> hold(core.session->lock);
            sent = core.sentBefore + core.store->children.ForwardingRequests();
        }
        return PyLong_FromLong(sent);
    });
}

void BatchDealloc(PyObject* object) {
    BatchCore& core = reinterpret_cast<BatchObject*>(object)->core;
    // Before the GIL may go below: a pending Result read meanwhile would
    // take a reference to this batch again.
    for (ResultObject* result : core.store->owed) {
        result->owner = nullptr;
    }
    {
        Session& session = *core.session;
        std::unique_lock<std::mutex> hold(session.lock, std::try_to_lock);
        if (!hold.owns_lock()) {
            // Another thread's exchange on this master: its end, the GIL let
            // go meanwhile. Nothing else reaches this batch any more.
            py::gil_scoped_release release;
            hold.lock();
        }
        BatchStore& store = *core.store;
        // Requests still waiting leave the master's queue's delivery; their
        // Results stay pending.
        store.children.Clear();
        Release(store.owed);
        Release(store.retired);
        if (!session.spare) {
            session.spare = std::move(core.store);
        } else {
            core.store.reset();
        }
    }
    core.~BatchCore();
    FreeObject(object);
}

std::unique_ptr<BatchStore> TakeStore(Session& session) {
    std::unique_lock<std::mutex> hold(session.lock, std::try_to_lock);
    if (hold.owns_lock() && session.spare) {
        return std::move(session.spare);
    }
    return std::make_unique<BatchStore>(session.master);
}

py::object NewBatch(const std::shared_ptr<Session>& session) {
    BatchObject* self = PyObject_New(BatchObject, batchType);
    if (self == nullptr) {
        throw py::error_already_set();
    }
    try {
        new (&self->core) BatchCore{session, TakeStore(*session)};
    } catch (...) {
        FreeObject(reinterpret_cast<PyObject*>(self));
        throw;
    }
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

// pybind11's record of the Master class, taken when it is defined.
const py::detail::type_info* sessionType = nullptr;

PyObject* MasterBatch(PyObject* self, PyObject*) {
    return Guarded([&]() -> PyObject* {
        // The method's descriptor lets only a Master through; its holder is
        // found as pybind11's own casters find it, less the type's lookup by
        // name.
        auto* instance = reinterpret_cast<py::detail::instance*>(self);
        const std::shared_ptr<Session>& session =
            instance->get_value_and_holder(sessionType).holder<std::shared_ptr<Session>>();
        return NewBatch(session).release().ptr();
    });
}

PyGetSetDef batchProperties[] = {
    {"forwarding_requests", BatchForwardingRequests, nullptr,
     "Forwarding requests the batch sent (or tried to send).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each docstring starts with the signature, as pybind11's do.
PyMethodDef masterBatchMethod = {
    "batch", Method(MasterBatch), METH_NOARGS,
    "batch(self) -> Batch\n\n"
    "A Batch: requests to many children, carried in as few forwarding requests as\n"
    "they fit, each with a Result of its own."};

PyMethodDef batchMethods[] = {
    {"get_id", Method(BatchCall<CM_CMD_GET_ID>), METH_FASTCALL | METH_KEYWORDS,
     "get_id(self, port: int, id: int) -> Result\n\n"
     "Queues CM_CMD_GET_ID; its value is the ID the child reports (compare it with id)."},
    {"set_id", Method(BatchCall<CM_CMD_SET_ID>), METH_FASTCALL | METH_KEYWORDS,
     "set_id(self, port: int, id: int, new_id: int) -> Result\n\n"
     "Queues CM_CMD_SET_ID with `new_id` and a read-back at the new ID behind it;\n"
     "ok when the child reports the new ID, its value the ID reported."},
    {"read_aux", Method(BatchCall<CM_CMD_READ_AUX>), METH_FASTCALL | METH_KEYWORDS,
     "read_aux(self, port: int, id: int) -> Result\n\n"
     "Queues CM_CMD_READ_AUX; its value is the byte read."},
    {"write_aux", Method(BatchCall<CM_CMD_WRITE_AUX>), METH_FASTCALL | METH_KEYWORDS,
     "write_aux(self, port: int, id: int, value: int) -> Result\n\n"
     "Queues CM_CMD_WRITE_AUX with the byte."},
    {"read_settings", Method(BatchCall<CM_CMD_READ_SETTINGS>), METH_FASTCALL | METH_KEYWORDS,
     "read_settings(self, port: int, id: int) -> Result\n\n"
     "Queues CM_CMD_READ_SETTINGS; its value is the Settings read."},
    {"write_settings", Method(BatchCall<CM_CMD_WRITE_SETTINGS>), METH_FASTCALL | METH_KEYWORDS,
     "write_settings(self, port: int, id: int, setting_bytes: bytes, time_seconds: float) -> "
     "Result\n\n"
     "Queues CM_CMD_WRITE_SETTINGS with the 8 bytes and the time; no timeout changes."},
    {"send", Method(BatchSend), METH_NOARGS,
     "send(self) -> None\n\n"
     "Sends the requests still waiting as one forwarding request, after which each\n"
     "has its outcome. A forwarding request that fails as a whole fails its\n"
     "requests ('not sent'); send() raises only for a closed Master."},
    {"__enter__", Method(BatchEnter), METH_NOARGS, "__enter__(self) -> Batch"},
    {"__exit__", Method(BatchExit), METH_FASTCALL,
     "__exit__(self, type, value, traceback) -> bool\n\nSends, unless the block raised."},
    {nullptr, nullptr, 0, nullptr},
};

const char kBatchDoc[] = R"doc(
Requests to many children of one Master, from Master.batch(). Each call
queues a request to the child at `port` with `id` and returns its Result at
once; send() sends what waits as one forwarding request, and the batch sends
by itself when the next request would not fit the one under way (31 get_id
requests fill one). Requests to one child travel in their order. Used as a
context manager it sends at the end of the with block.)doc";

}  // namespace

void DefineBatch(py::module_& module) {
    DefineResult(module);
    // The type's name, which it points to for as long as it lives.
    static const std::string name = module.attr("__name__").cast<std::string>() + ".Batch";
    PyType_Slot batchSlots[] = {
        {Py_tp_dealloc, Slot(BatchDealloc)},
        {Py_tp_methods, batchMethods},
        {Py_tp_getset, batchProperties},
        {Py_tp_new, Slot(NotMade)},
        {Py_tp_doc, const_cast<char*>(kBatchDoc + 1)},
        {0, nullptr},
    };
    batchType = DefineType(module, "Batch", name, sizeof(BatchObject), batchSlots);
}

void DefineMasterBatch(py::handle masterClass) {
    sessionType = py::detail::get_type_info(typeid(Session));
    PyObject* batch =
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(masterClass.ptr()), &masterBatchMethod);
    if (batch == nullptr) {
        throw py::error_already_set();
    }
    masterClass.attr("batch") = py::reinterpret_steal<py::object>(batch);
}

}  // namespace morlix::python
