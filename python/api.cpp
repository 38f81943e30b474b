#include "python/api.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "morlix/master/bridge_selector.h"
#include "morlix/master/child_batch.h"
#include "morlix/master/morlix.h"
#include "morlix/tree/renumber.h"
#include "morlix/tree/scan.h"

namespace py = pybind11;

namespace morlix::python {
namespace {

using master::BridgeInfo;
using master::BridgeSelector;
using master::MasterAnswer;
using master::WithoutLineEnd;

// The longest timeout taken, as the morlix command takes it: an hour.
constexpr double kMaxTimeoutSeconds = 3600.0;
// The most seconds a settings record may give: its timeout, (t + 1) * 1000 ms,
// must fit the 32 bits of the D2XX timeouts.
constexpr double kMaxSettingsSeconds = 4294966.0;
// Requests a Batch keeps in one ChildBatch before it starts a new one, and
// the room left at which it starts one at the next forwarding request that
// fills up (which it sends then anyway): a forwarding request carries at
// most CHILD_BATCH_DEFAULT_CAPACITY, and set_id queues two.
constexpr uint16_t kBatchCapacity = 128;
constexpr int kBatchHeadroom = CHILD_BATCH_DEFAULT_CAPACITY + 2;

// The package's exception classes, each a kind of failure.
enum class Kind { Error, NoBridge, BridgeInUse, NoReply, WrongReply, IdNotTaken };

// A failure on its way to Python. Thrown with or without the GIL held (it
// holds no Python object); the translator raises the package's class.
struct Failure {
    Kind kind = Kind::Error;
    std::string message;
    int requestedId = -1;
    int reportedId = -1;
};

// The package's classes, taken from morlix/__init__.py at import. Kept for
// the life of the interpreter: an extension module is never unloaded.
struct PackageClasses {
    py::handle error, noBridge, inUse, noReply, wrongReply, idNotTaken, settings, bridge;
};
PackageClasses classes;

py::handle ClassOf(Kind kind) {
    switch (kind) {
        case Kind::NoBridge:
            return classes.noBridge;
        case Kind::BridgeInUse:
            return classes.inUse;
        case Kind::NoReply:
            return classes.noReply;
        case Kind::WrongReply:
            return classes.wrongReply;
        case Kind::IdNotTaken:
            return classes.idNotTaken;
        case Kind::Error:
            break;
    }
    return classes.error;
}

// Text from a device may be any bytes: undecodable ones show as \xHH.
py::str DeviceText(const std::string& text) {
    PyObject* decoded =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// What a master's failed exchange was, by the library's message for it.
Kind MasterKind(const std::string& text) {
    if (StartsWith(text, "No reply from the module")) return Kind::NoReply;
    if (StartsWith(text, "Read size missmatch")) return Kind::WrongReply;
    return Kind::Error;
}

Failure MasterFailure(const Morlix& master) {
    const std::string text = WithoutLineEnd(master.errorText);
    return Failure{MasterKind(text), text};
}

// The master's Transfer succeeds whatever its status byte says; an
// operation of the API does not.
void CheckMaster(const Morlix& master, int result) {
    if (!result) {
        throw MasterFailure(master);
    }
    if (master.status != CM_STATUS_OK) {
        throw Failure{Kind::WrongReply,
                      "the master answered with status " + std::to_string(master.status)};
    }
}

// Why a child's operation failed: its message, with the master's when the
// master failed to carry the request, classed by how its reply came.
Failure ChildFailure(const ControlModule& child, const Morlix& master) {
    std::string text = WithoutLineEnd(child.errorText);
    const std::string masterText = WithoutLineEnd(master.errorText);
    if (!masterText.empty()) {
        text += " (" + masterText + ")";
    }
    switch (child.ReplyArrival()) {
        case CM_ARRIVAL_EMPTY_FRAME:
        case CM_ARRIVAL_NEVER_CAME:
            return Failure{Kind::NoReply, text};
        case CM_ARRIVAL_FRAME:
        case CM_ARRIVAL_CUT_SHORT:
            return Failure{Kind::WrongReply, text};
        case CM_ARRIVAL_DROPPED:
            return Failure{MasterKind(masterText), text};
        default:
            return Failure{Kind::Error, text};
    }
}

// A number's range, and its name in the ValueError for one outside it.
struct Range {
    const char* name;
    long long max;
};
constexpr Range kPortRange{"port", 255};
constexpr Range kIdRange{"module ID", CM_MASTER_ID - 1};
constexpr Range kByteRange{"aux byte", 255};

std::string OutsideText(const Range& range, const std::string& number) {
    return std::string(range.name) + " " + number + " is outside 0 to " + std::to_string(range.max);
}

uint8_t Checked(long long value, const Range& range) {
    if (value < 0 || value > range.max) {
        throw py::value_error(OutsideText(range, std::to_string(value)));
    }
    return static_cast<uint8_t>(value);
}

uint8_t CheckedId(long long id) { return Checked(id, kIdRange); }
uint8_t CheckedPort(long long port) { return Checked(port, kPortRange); }
uint8_t CheckedByte(long long value) { return Checked(value, kByteRange); }

uint32_t TimeoutMs(double seconds) {
    if (!(seconds > 0.0 && seconds <= kMaxTimeoutSeconds)) {
        throw py::value_error("timeout must be more than 0 and at most 3600 seconds, not " +
                              py::repr(py::float_(seconds)).cast<std::string>());
    }
    const double ms = std::round(seconds * 1000.0);
    // 0 would mean no limit to D2XX: a silent module would hang the call.
    return ms < 1.0 ? 1u : static_cast<uint32_t>(ms);
}

// A settings record from its parts; `base` gives the parts not given.
ModuleSettings SettingsFrom(const py::object& bytes, const py::object& seconds,
                            const ModuleSettings& base) {
    ModuleSettings record = base;
    if (!bytes.is_none()) {
        const std::string raw = py::bytes(bytes).cast<std::string>();
        if (raw.size() != sizeof record.settingBytes) {
            throw py::value_error("setting_bytes must be 8 bytes, not " +
                                  std::to_string(raw.size()));
        }
        std::memcpy(record.settingBytes, raw.data(), sizeof record.settingBytes);
    }
    if (!seconds.is_none()) {
        const double value = seconds.cast<double>();
        if (!(value >= 0.0 && value <= kMaxSettingsSeconds)) {
            throw py::value_error("time_seconds must be from 0 to 4294966, not " +
                                  py::repr(seconds).cast<std::string>());
        }
        record.timeSeconds = static_cast<float>(value);
    }
    return record;
}

py::object SettingsObject(const ModuleSettings& record) {
    return classes.settings(
        py::bytes(reinterpret_cast<const char*>(record.settingBytes), sizeof record.settingBytes),
        static_cast<double>(record.timeSeconds));
}

// The backend's preparation, run once before its first D2XX call.
const Backend* linked = nullptr;
int prepared = -1;  // -1 not yet, then the preparation's result; guarded by the GIL
std::string preparedWhy;

void Prepare() {
    if (prepared < 0) {
        prepared = linked->prepare != nullptr ? linked->prepare(preparedWhy) : 0;
    }
    if (prepared != 0) {
        throw Failure{Kind::Error, preparedWhy};
    }
}

// Every master asked at once, one thread (and one Morlix) each, so that the
// whole takes about the longest answer; in turn when no thread is to be had.
std::vector<MasterAnswer> AskAllMasters(const std::vector<BridgeInfo>& bridges,
                                        uint32_t timeoutMs) {
    std::vector<MasterAnswer> answers(bridges.size());
    std::vector<std::thread> threads;
    threads.reserve(bridges.size());
    std::size_t started = 0;
    try {
        for (; started < bridges.size(); ++started) {
            threads.emplace_back([&answers, &bridges, started, timeoutMs] {
                answers[started] = master::AskMasterId(bridges[started], timeoutMs);
            });
        }
    } catch (const std::system_error&) {
        for (std::size_t i = started; i < bridges.size(); ++i) {
            answers[i] = master::AskMasterId(bridges[i], timeoutMs);
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return answers;
}

Failure ListFailure(FT_STATUS status) {
    std::string message =
        "cannot list the bridges: FT_CreateDeviceInfoList " + std::to_string(status);
    if (const char* why = PlatformBackendError()) {
        message += std::string(": ") + why;
    }
    return Failure{Kind::Error, message};
}

struct BatchStore;

// One open bridge and its master. Everything that reaches the master holds
// `lock` (with the GIL let go), so that calls from several threads on one
// Master take turns, while Masters on different bridges run side by side.
class Session {
  public:
    Morlix master;
    std::mutex lock;
    bool open = false;
    // The store of a Batch that went, for the next one.
    std::unique_ptr<BatchStore> spare;

    // Runs `work(master)` with the GIL let go and the lock held; a closed
    // master raises before anything is sent.
    template <class Work>
    auto Run(Work&& work) {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(lock);
        if (!open) {
            throw Failure{Kind::Error, "No FT device open"};
        }
        master.errorText[0] = '\0';
        return work(master);
    }

    void Close() {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(lock);
        master.Close();
        open = false;
    }
};

// A child module behind an open master, addressed by port and ID; nothing
// is sent to make it.
class Child {
  public:
    Child(std::shared_ptr<Session> owner, uint8_t childPort, uint8_t childId)
        : session(std::move(owner)), port(childPort), id(childId) {}

    // Runs `work(module, master)` as Session::Run does, the module attached
    // at this child's port and ID with no stale message around.
    template <class Work>
    auto Run(Work&& work) {
        return session->Run([&](Morlix& master) {
            module.errorText[0] = '\0';
            module.Attach(&master, port, id);
            return work(module, master);
        });
    }

    // Declared first, so that the module goes before its master.
    std::shared_ptr<Session> session;
    ControlModule module;
    uint8_t port;
    uint8_t id;
};

void CheckChild(const ControlModule& child, const Morlix& master, int result) {
    if (!result) {
        throw ChildFailure(child, master);
    }
}

// Batch and Result are types of the C API, not pybind11 classes: a batch's
// request costs the library about a hundred instructions, and pybind11's
// dispatch, holder and instance registry cost some thirty times that per
// call and per Result, which made a script's batch of 31 take 1.7 times the
// C++ one. Here a call reads its arguments from the interpreter's vector,
// a Result is one small object with its outcome inside, and nothing else is
// allocated per request.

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

// A Batch's ChildBatch and the Results it owes outcomes to. A Master keeps
// the last Batch's for the next: the places (two buffers each) cost more to
// make than a whole batch of requests.
struct BatchStore {
    explicit BatchStore(Morlix& master) : children(master, kBatchCapacity) {
        owed.reserve(kBatchCapacity);
        retired.reserve(kBatchCapacity);
    }
    ChildBatch children;
    // This ChildBatch's Results in handle order, a reference each.
    std::vector<ResultObject*> owed;
    // Those of a ChildBatch that started again while the GIL was let go,
    // whose references go once it is back.
    std::vector<ResultObject*> retired;
};

struct BatchCore {
    // Declared first, so that the ChildBatch goes before its master.
    std::shared_ptr<Session> session;
    std::unique_ptr<BatchStore> store;
    std::size_t settled = 0;  // owed Results before it have their outcome
    int sentBefore = 0;       // forwarding requests of earlier ChildBatches
};

struct BatchObject {
    PyObject ob_base;
    BatchCore core;
};

PyTypeObject* resultType = nullptr;
PyTypeObject* batchType = nullptr;

// The memory of an object of one of the two types; its type's reference
// goes with it (an instance holds one since Python 3.8).
void FreeObject(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    PyObject_Free(object);
#if PY_VERSION_HEX >= 0x03080000
    Py_DECREF(type);
#else
    (void)type;
#endif
}

void RaiseFailure(const Failure& failure) {
    try {
        const py::handle type = ClassOf(failure.kind);
        py::object raised =
            failure.kind == Kind::IdNotTaken
                ? type(DeviceText(failure.message), failure.requestedId, failure.reportedId)
                : type(DeviceText(failure.message));
        PyErr_SetObject(type.ptr(), raised.ptr());
    } catch (py::error_already_set& error) {
        error.restore();
    }
}

// Runs the body of a C API function: what it throws becomes the Python
// error pybind11 would have raised, and the function returns null.
template <class Body>
auto Guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const Failure& failure) {
        RaiseFailure(failure);
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

// The arguments of a call by position or by name, into `out` in the order
// of `names`; false with TypeError set when they do not fit.
bool TakeArguments(const char* call, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                   const char* const* names, Py_ssize_t count, PyObject** out) {
    if (given > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", call, count, given);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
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

// The ValueError CheckedPort, CheckedId and CheckedByte raise, for an int
// argument; apart, so that the strings it builds cost nothing to the calls
// that pass.
#if defined(__GNUC__)
__attribute__((cold, noinline))
#endif
void RaiseOutside(PyObject* value, const Range& range, long long number, int overflow) {
    try {
        const std::string text =
            overflow != 0 ? py::str(value).cast<std::string>() : std::to_string(number);
        PyErr_SetString(PyExc_ValueError, OutsideText(range, text).c_str());
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
}

// An int argument within `range`, else false with TypeError or ValueError.
bool TakeNumber(PyObject* value, const Range& range, uint8_t* out) {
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

// Fills in the Results whose requests have been answered, in order: a
// request is never answered before one queued ahead of it. Holds the lock.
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

// Results that went, for the next ones: a script makes and drops them by
// the batch. Used with the GIL held.
constexpr int kSpareResults = 256;
PyObject* spareResults[kSpareResults];
int spareResultCount = 0;

py::object NewResult(BatchObject* owner, uint8_t command, uint8_t port, uint8_t id, uint8_t newId) {
    ResultObject* self = nullptr;
    if (spareResultCount > 0) {
        self = reinterpret_cast<ResultObject*>(
            PyObject_Init(spareResults[--spareResultCount], resultType));
    } else {
        self = PyObject_New(ResultObject, resultType);
        if (self == nullptr) {
            throw py::error_already_set();
        }
    }
    self->owner = owner;
    new (&self->outcome) Outcome();
    self->outcome.port = port;
    self->outcome.id = id;
    self->outcome.command = command;
    self->outcome.newId = newId;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

// A Result as it stands: a pending one is looked at again first, since
// another module's exchange may have carried it.
const Outcome& Now(PyObject* object) {
    auto* self = reinterpret_cast<ResultObject*>(object);
    if (self->outcome.pending.load(std::memory_order_acquire) && self->owner != nullptr) {
        // Kept while the GIL is let go, in which its last reference may go.
        const py::object owner =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(self->owner));
        BatchCore& core = self->owner->core;
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(core.session->lock);
        Harvest(core);
    }
    return self->outcome;
}

std::string ErrorText(const Outcome& record) {
    if (record.failure == kIdNotTaken) {
        return "wrote ID " + std::to_string(record.newId) + " but the module reports ID " +
               std::to_string(record.value);
    }
    return record.error;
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

PyObject* NotMade(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "%s objects come from Master.batch() and its calls",
                 type->tp_name);
    return nullptr;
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

void ResultDealloc(PyObject* object) {
    reinterpret_cast<ResultObject*>(object)->outcome.~Outcome();
    if (spareResultCount == kSpareResults) {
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
        if (record.pending.load(std::memory_order_relaxed) || !record.hasValue) Py_RETURN_NONE;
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
        return PyUnicode_FromString(
            record.failure == kIdNotTaken ? "id not taken" : ChildBatchFailureName(record.failure));
    });
}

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
ResultNames resultNames{};

// A script reads a Result's outcome once or twice per request, and the
// interpreter's generic lookup of a C property costs more than the request
// itself; other names, and names made at run time, take that way.
PyObject* ResultGetAttr(PyObject* object, PyObject* name) {
    if (name == resultNames.ok) return ResultOk(object, nullptr);
    if (name == resultNames.value) return ResultValue(object, nullptr);
    if (name == resultNames.pending) return ResultPending(object, nullptr);
    if (name == resultNames.error) return ResultError(object, nullptr);
    if (name == resultNames.failure) return ResultFailure(object, nullptr);
    return PyObject_GenericGetAttr(object, name);
}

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

// A C API function of another shape, as PyMethodDef and PyType_Slot hold it.
template <class Function>
void* Slot(Function* function) {
    return reinterpret_cast<void*>(function);
}

template <class Function>
PyCFunction Method(Function* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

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

const char kResultDoc[] = R"doc(
What became of one request of a Batch. Pending until its forwarding request
has been answered (send(), or the batch sending by itself when a forwarding
request is full); then `ok`, with `value` the ID, aux byte or settings read,
or `error`, the request's own message.)doc";

const char kBatchDoc[] = R"doc(
Requests to many children of one Master, from Master.batch(). Each call
queues a request to the child at `port` with `id` and returns its Result at
once; send() sends what waits as one forwarding request, and the batch sends
by itself when the next request would not fit the one under way (31 get_id
requests fill one). Requests to one child travel in their order. Used as a
context manager it sends at the end of the with block.)doc";

// The type `name` of `module` (whose tp_name must outlive it).
PyTypeObject* DefineType(py::module_& module, const char* name, const std::string& fullName,
                         int size, PyType_Slot* slots) {
    PyType_Spec spec{fullName.c_str(), size, 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    // Kept for the life of the interpreter, as the package's classes are.
    module.add_object(name, type);
    return reinterpret_cast<PyTypeObject*>(type);
}

void DefineBatch(py::module_& module) {
    // The types' names, which they point to for as long as they live.
    static const std::string prefix = module.attr("__name__").cast<std::string>() + ".";
    static const std::string resultName = prefix + "Result";
    static const std::string batchName = prefix + "Batch";
    PyType_Slot resultSlots[] = {
        {Py_tp_dealloc, Slot(ResultDealloc)},
        {Py_tp_repr, Slot(ResultRepr)},
        {Py_tp_getattro, Slot(ResultGetAttr)},
        {Py_tp_getset, resultProperties},
        {Py_tp_new, Slot(NotMade)},
        {Py_tp_doc, const_cast<char*>(kResultDoc + 1)},
        {0, nullptr},
    };
    resultType = DefineType(module, "Result", resultName, sizeof(ResultObject), resultSlots);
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
    PyType_Slot batchSlots[] = {
        {Py_tp_dealloc, Slot(BatchDealloc)},
        {Py_tp_methods, batchMethods},
        {Py_tp_getset, batchProperties},
        {Py_tp_new, Slot(NotMade)},
        {Py_tp_doc, const_cast<char*>(kBatchDoc + 1)},
        {0, nullptr},
    };
    batchType = DefineType(module, "Batch", batchName, sizeof(BatchObject), batchSlots);
}

std::shared_ptr<Session> OpenMaster(const py::object& device, double timeout) {
    const uint32_t timeoutMs = TimeoutMs(timeout);
    BridgeSelector selector;
    if (!device.is_none()) {
        if (!py::isinstance<py::str>(device)) {
            throw py::type_error("device must be a str such as 'index:0', or None");
        }
        const std::string problem =
            master::ParseBridgeSelector(device.cast<std::string>(), selector);
        if (!problem.empty()) {
            throw py::value_error(problem);
        }
        if (selector.kind == BridgeSelector::Kind::Usb && !linked->usbPaths) {
            throw py::value_error(
                "usb: selectors are not offered by this backend, whose location IDs are the "
                "vendor's own; use index:, serial:, id: or location:");
        }
    }
    Prepare();
    auto session = std::make_shared<Session>();
    Morlix& master = session->master;
    master.timeoutMs = timeoutMs;
    {
        py::gil_scoped_release release;
        std::vector<BridgeInfo> bridges;
        if (selector.kind == BridgeSelector::Kind::Any) {
            // As morlix-setid: the first bridge that opens.
            if (!master.Open(CM_MASTER_ID)) {
                const std::string text = WithoutLineEnd(master.errorText);
                if (StartsWith(text, "No FT device found")) {
                    throw Failure{Kind::NoBridge, text};
                }
                const bool held = master::ListBridges(bridges) == FT_OK && !bridges.empty() &&
                                  std::all_of(bridges.begin(), bridges.end(),
                                              [](const BridgeInfo& b) { return b.InUse(); });
                throw Failure{held ? Kind::BridgeInUse : Kind::Error, text};
            }
        } else {
            const FT_STATUS listed = master::ListBridges(bridges);
            if (listed != FT_OK) {
                throw ListFailure(listed);
            }
            const std::vector<MasterAnswer> answers = selector.kind == BridgeSelector::Kind::Id
                                                          ? AskAllMasters(bridges, timeoutMs)
                                                          : std::vector<MasterAnswer>();
            const master::BridgeChoice choice = master::ChooseBridge(selector, bridges, answers);
            if (choice.outcome == master::BridgeChoice::Outcome::NoBridge) {
                throw Failure{Kind::NoBridge, choice.problem};
            }
            if (choice.outcome == master::BridgeChoice::Outcome::Ambiguous) {
                throw Failure{Kind::Error, choice.problem};
            }
            const BridgeInfo& bridge = bridges[choice.position];
            if (!master::OpenChosenBridge(master, selector, bridge)) {
                const std::string text = WithoutLineEnd(master.errorText);
                if (StartsWith(text, "No FT device")) {
                    throw Failure{Kind::NoBridge, text};
                }
                // Held by another program, when the device list says so.
                std::vector<BridgeInfo> now;
                const bool held = master::ListBridges(now) == FT_OK &&
                                  std::any_of(now.begin(), now.end(), [&](const BridgeInfo& b) {
                                      return b.location == bridge.location && b.InUse();
                                  });
                throw Failure{held ? Kind::BridgeInUse : Kind::Error, text};
            }
        }
    }
    session->open = true;
    return session;
}

py::list ListBridgesPy(double timeout) {
    const uint32_t timeoutMs = TimeoutMs(timeout);
    Prepare();
    std::vector<BridgeInfo> bridges;
    std::vector<MasterAnswer> answers;
    FT_STATUS listed = FT_OK;
    {
        py::gil_scoped_release release;
        listed = master::ListBridges(bridges);
        if (listed == FT_OK) {
            answers = AskAllMasters(bridges, timeoutMs);
        }
    }
    if (listed != FT_OK) {
        throw ListFailure(listed);
    }
    py::list list;
    for (std::size_t i = 0; i < bridges.size(); ++i) {
        const BridgeInfo& b = bridges[i];
        const std::string path = master::UsbPath(b.location);
        list.append(classes.bridge(
            py::arg("index") = b.index, py::arg("serial") = DeviceText(b.serial),
            py::arg("description") = DeviceText(b.description), py::arg("location") = b.location,
            py::arg("usb_path") = linked->usbPaths && path != "?" ? py::object(py::str(path))
                                                                  : py::object(py::none()),
            py::arg("master_id") =
                answers[i].answered ? py::object(py::int_(answers[i].id)) : py::object(py::none()),
            py::arg("in_use") = b.InUse()));
    }
    return list;
}

// The ID a set_id wrote is not the one read back.
Failure NotTaken(uint8_t requested, uint8_t reported) {
    Failure failure{Kind::IdNotTaken, "wrote ID " + std::to_string(requested) +
                                          " but the module reports ID " + std::to_string(reported)};
    failure.requestedId = requested;
    failure.reportedId = reported;
    return failure;
}

// Ports (0 to 255) or IDs (0 to 254) from an iterable of ints.
std::vector<uint8_t> Numbers(const py::iterable& values, bool ids) {
    std::vector<uint8_t> numbers;
    for (const py::handle value : values) {
        const long long number = value.cast<long long>();
        numbers.push_back(ids ? CheckedId(number) : CheckedPort(number));
    }
    return numbers;
}

std::string PairText(uint8_t port, uint8_t id) {
    return std::to_string(port) + ":" + std::to_string(id);
}

py::list Scan(Session& s, const py::iterable& portValues, const py::iterable& idValues) {
    const std::vector<morlix::tree::ScanCandidate> candidates =
        morlix::tree::ScanCandidates(Numbers(portValues, false), Numbers(idValues, true));
    const morlix::tree::ScanResult result =
        s.Run([&](Morlix& master) { return morlix::tree::ScanChildren(master, candidates); });
    const std::size_t unasked = result.unasked.size();
    const std::string pairs =
        std::to_string(unasked) + (unasked == 1 ? " port and ID pair" : " port and ID pairs");
    if (result.masterLost) {
        throw Failure{MasterKind(result.error),
                      "the master stopped answering; " + pairs + " not asked: " + result.error};
    }
    if (unasked > 0) {
        throw Failure{Kind::Error, pairs + " could not be asked: " + result.error};
    }
    py::list found;
    for (const morlix::tree::ScanChild& child : result.children) {
        found.append(py::make_tuple(child.port, child.id));
    }
    return found;
}

int Renumber(Session& s, const py::dict& changes) {
    std::vector<morlix::tree::IdChange> plan;
    for (const auto& item : changes) {
        const py::tuple key = py::reinterpret_borrow<py::object>(item.first).cast<py::tuple>();
        if (key.size() != 2) {
            throw py::value_error("a change is (port, old_id): new_id");
        }
        morlix::tree::IdChange change;
        change.port = CheckedPort(key[0].cast<long long>());
        change.oldId = CheckedId(key[1].cast<long long>());
        change.newId = CheckedId(item.second.cast<long long>());
        plan.push_back(change);
    }
    const morlix::tree::PlanOrder order = morlix::tree::OrderPlan(plan);
    if (!order.error.empty()) {
        throw py::value_error(order.error + "; nothing written");
    }
    return s.Run([&](Morlix& master) {
        // Every child the plan names, and every ID it gives that no change
        // frees, asked before anything is written.
        const morlix::tree::ScanResult probed =
            morlix::tree::ScanChildren(master, morlix::tree::PlanProbes(plan));
        if (!probed.unasked.empty()) {
            throw Failure{Kind::Error, "cannot read the IDs on the ports before writing: " +
                                           probed.error + "; nothing written"};
        }
        const std::string problem =
            morlix::tree::CheckPlanAgainstBus(plan, probed.children, probed.unsound);
        if (!problem.empty()) {
            throw Failure{Kind::Error, problem + "; nothing written"};
        }
        const morlix::tree::RenumberResult result =
            morlix::tree::RenumberChildren(master, plan, order);
        if (result.renumbered != plan.size()) {
            std::string text = std::to_string(plan.size() - result.renumbered) + " of " +
                               std::to_string(plan.size()) +
                               (plan.size() == 1 ? " child" : " children") +
                               " did not take the new ID:";
            for (std::size_t i = 0; i < plan.size(); ++i) {
                const morlix::tree::ChangeOutcome& outcome = result.changes[i];
                if (outcome.result == morlix::tree::ChangeOutcome::Result::Renumbered) continue;
                text += " " + PairText(plan[i].port, plan[i].oldId) + "=" +
                        std::to_string(plan[i].newId) + " (" + outcome.error + ")";
            }
            throw Failure{Kind::Error, text};
        }
        return static_cast<int>(probed.forwardingRequests + result.forwardingRequests);
    });
}

void DefineMaster(py::module_& m) {
    py::class_<Session, std::shared_ptr<Session>> master(m, "Master", R"doc(
The master module behind an open bridge, from open(). Its own commands go
straight over USB; its children's travel inside its forwarding requests
(child(), batch(), scan(), renumber()).

Every call lets the GIL go while it talks to the bridge, so that Masters on
different bridges can be driven from different threads at once; calls on one
Master from several threads take turns. Used as a context manager it closes
the bridge at the end of the with block, and it closes it when collected.
After close() every call raises morlix.Error and sends nothing.)doc");
    master
        .def(
            "get_id",
            [](Session& s) {
                return s.Run([](Morlix& mo) {
                    CheckMaster(mo, mo.GetModuleId());
                    return int{mo.id};
                });
            },
            "Sends CM_CMD_GET_ID and returns the ID the master reports.")
        .def(
            "set_id",
            [](Session& s, long long newId) {
                const uint8_t id = CheckedId(newId);
                s.Run([id](Morlix& mo) {
                    CheckMaster(mo, mo.SetModuleId(id));
                    CheckMaster(mo, mo.GetModuleId());
                    if (mo.id != id) {
                        throw NotTaken(id, mo.id);
                    }
                });
            },
            py::arg("new_id"), R"doc(
Writes the master's ID (CM_CMD_SET_ID, 0 to 254) and reads it back; raises
morlix.IdNotTaken, carrying the ID the module reported, when it differs.)doc")
        .def(
            "read_aux",
            [](Session& s) {
                return s.Run([](Morlix& mo) {
                    CheckMaster(mo, mo.ReadAuxByte());
                    return int{mo.auxByte};
                });
            },
            "Sends CM_CMD_READ_AUX and returns the auxiliary byte.")
        .def(
            "write_aux",
            [](Session& s, long long value) {
                const uint8_t byte = CheckedByte(value);
                s.Run([byte](Morlix& mo) { CheckMaster(mo, mo.WriteAuxByte(byte)); });
            },
            py::arg("value"), "Sends CM_CMD_WRITE_AUX with the byte (0 to 255).")
        .def(
            "read_settings",
            [](Session& s) {
                const ModuleSettings record = s.Run([](Morlix& mo) {
                    ModuleSettings read{};
                    CheckMaster(mo, mo.ReadSettings(&read));
                    return read;
                });
                return SettingsObject(record);
            },
            "Sends CM_CMD_READ_SETTINGS and returns the 12-byte record as a morlix.Settings.")
        .def(
            "write_settings",
            [](Session& s, const py::object& bytes, const py::object& seconds) {
                ModuleSettings record = SettingsFrom(bytes, seconds, ModuleSettings{});
                const bool readFirst = bytes.is_none() || seconds.is_none();
                if (readFirst) {
                    // A part not given keeps what the module holds.
                    const ModuleSettings held = s.Run([](Morlix& mo) {
                        ModuleSettings read{};
                        CheckMaster(mo, mo.ReadSettings(&read));
                        return read;
                    });
                    record = SettingsFrom(bytes, seconds, held);
                }
                s.Run([&record](Morlix& mo) { CheckMaster(mo, mo.WriteSettings(&record)); });
            },
            py::arg("setting_bytes") = py::none(), py::arg("time_seconds") = py::none(), R"doc(
Sends CM_CMD_WRITE_SETTINGS with the 8 setting bytes and the time in seconds
(0 to 4294966); a part not given keeps what the module holds (read first).
The master then sets both USB timeouts to the time plus one second.)doc")
        .def(
            "reset",
            [](Session& s) {
                s.Run([](Morlix& mo) {
                    if (!mo.Reset()) {
                        throw MasterFailure(mo);
                    }
                });
            },
            R"doc(
Resets the bridge's USB port with 5000 ms timeouts around it, pauses 300 ms,
then restores the timeout. No command goes to the module.)doc")
        .def(
            "child",
            [](const std::shared_ptr<Session>& s, long long port, long long id) {
                return std::make_shared<Child>(s, CheckedPort(port), CheckedId(id));
            },
            py::arg("port"), py::arg("id"), R"doc(
The child module at `port` (0 to 255) with `id` (0 to 254), whose commands
travel inside this master's forwarding requests. Nothing is sent to make it.)doc")
        .def("scan", &Scan, py::arg("ports") = py::module_::import("builtins").attr("range")(1, 5),
             py::arg("ids") = py::module_::import("builtins").attr("range")(0, 255), R"doc(
The (port, id) pairs that answer a child GetModuleId, in the order of the
candidates (ports outermost), batched as `morlix scan` batches them: 31
requests to a forwarding request, a failed or shifted batch asked again in
halves. Nothing is written. Raises morlix.Error when some pairs could not
be asked, or the master stopped answering.)doc")
        .def("renumber", &Renumber, py::arg("plan"), R"doc(
Gives each child of {(port, old_id): new_id, ...} its new ID. The plan is
checked whole before anything is written, as `morlix renumber` checks it: no
child named twice, no ID changed to itself, no two children with one ID on a
port afterwards (those outside the plan counted), no swaps (ValueError), and
every old ID answering (morlix.Error). Then every write goes with its
read-back in full forwarding requests. Returns the forwarding requests it
took; raises morlix.Error naming the changes that did not take.)doc")
        .def("close", &Session::Close, R"doc(
Closes the bridge without sending a command; later calls raise morlix.Error.
Closing a closed Master does nothing.)doc")
        .def_property_readonly(
            "closed",
            [](Session& s) {
                py::gil_scoped_release release;
                std::lock_guard<std::mutex> hold(s.lock);
                return !s.open;
            },
            "Whether close() has been called.")
        .def_property_readonly(
            "timeout",
            [](Session& s) {
                py::gil_scoped_release release;
                std::lock_guard<std::mutex> hold(s.lock);
                return s.master.timeoutMs / 1000.0;
            },
            "The read and write timeout in seconds (write_settings changes it).")
        .def("__enter__", [](const std::shared_ptr<Session>& s) { return s; })
        .def("__exit__",
             [](Session& s, const py::object&, const py::object&, const py::object&) {
                 s.Close();
                 return false;
             })
        .def("__repr__", [](Session& s) {
            return std::string("<Master ") + (s.open ? "open" : "closed") + ">";
        });
    // A script makes a Batch for every few dozen requests: pybind11's
    // dispatch would cost it as much as the requests' own work.
    sessionType = py::detail::get_type_info(typeid(Session));
    PyObject* batch =
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(master.ptr()), &masterBatchMethod);
    if (batch == nullptr) {
        throw py::error_already_set();
    }
    master.attr("batch") = py::reinterpret_steal<py::object>(batch);
}

void DefineChild(py::module_& m) {
    py::class_<Child, std::shared_ptr<Child>>(m, "Child", R"doc(
A module attached to a Master at a port, addressed by its ID; from
Master.child(). Each call is one child request frame carried in a forwarding
request of its own. After a successful set_id it is addressed by its new ID.)doc")
        .def(
            "get_id",
            [](Child& c) {
                return c.Run([](ControlModule& mo, Morlix& ma) {
                    CheckChild(mo, ma, mo.GetModuleId());
                    return int{mo.id};
                });
            },
            "Sends CM_CMD_GET_ID and returns the ID the child reports.")
        .def(
            "set_id",
            [](Child& c, long long newId) {
                const uint8_t id = CheckedId(newId);
                c.Run([&c, id](ControlModule& mo, Morlix& ma) {
                    CheckChild(mo, ma, mo.SetModuleId(id));
                    // It took the write: from now on it is addressed by its new ID.
                    c.id = id;
                    CheckChild(mo, ma, mo.GetModuleId());
                    if (mo.id != id) {
                        throw NotTaken(id, mo.id);
                    }
                });
            },
            py::arg("new_id"), R"doc(
Writes the child's ID (0 to 254) and reads it back at the new ID; raises
morlix.IdNotTaken, carrying the ID the module reported, when it differs.)doc")
        .def(
            "read_aux",
            [](Child& c) {
                return c.Run([](ControlModule& mo, Morlix& ma) {
                    CheckChild(mo, ma, mo.ReadAuxByte());
                    return int{mo.auxByte};
                });
            },
            "Sends CM_CMD_READ_AUX and returns the auxiliary byte.")
        .def(
            "write_aux",
            [](Child& c, long long value) {
                const uint8_t byte = CheckedByte(value);
                c.Run([byte](ControlModule& mo, Morlix& ma) {
                    CheckChild(mo, ma, mo.WriteAuxByte(byte));
                });
            },
            py::arg("value"), "Sends CM_CMD_WRITE_AUX with the byte (0 to 255).")
        .def(
            "read_settings",
            [](Child& c) {
                const ModuleSettings record = c.Run([](ControlModule& mo, Morlix& ma) {
                    ModuleSettings read{};
                    CheckChild(mo, ma, mo.ReadSettings(&read));
                    return read;
                });
                return SettingsObject(record);
            },
            "Sends CM_CMD_READ_SETTINGS and returns the 12-byte record as a morlix.Settings.")
        .def(
            "write_settings",
            [](Child& c, const py::object& bytes, const py::object& seconds) {
                ModuleSettings record = SettingsFrom(bytes, seconds, ModuleSettings{});
                if (bytes.is_none() || seconds.is_none()) {
                    const ModuleSettings held = c.Run([](ControlModule& mo, Morlix& ma) {
                        ModuleSettings read{};
                        CheckChild(mo, ma, mo.ReadSettings(&read));
                        return read;
                    });
                    record = SettingsFrom(bytes, seconds, held);
                }
                c.Run([&record](ControlModule& mo, Morlix& ma) {
                    CheckChild(mo, ma, mo.WriteSettings(&record));
                });
            },
            py::arg("setting_bytes") = py::none(), py::arg("time_seconds") = py::none(), R"doc(
Sends CM_CMD_WRITE_SETTINGS with the 8 setting bytes and the time in seconds;
a part not given keeps what the module holds (read first). No timeout changes.)doc")
        .def(
            "reset",
            [](Child& c) {
                c.Run([](ControlModule& mo, Morlix& ma) { CheckChild(mo, ma, mo.Reset()); });
            },
            "Sends CM_CMD_RESET, then waits 1000 ms for the module to come back.")
        .def_property_readonly(
            "port", [](const Child& c) { return int{c.port}; }, "The child's port on its master.")
        .def_property_readonly(
            "id", [](const Child& c) { return int{c.id}; }, "The ID the child is addressed by.")
        .def("__repr__", [](const Child& c) {
            return "<Child port " + std::to_string(c.port) + " id " + std::to_string(c.id) + ">";
        });
}

}  // namespace

void DefineApi(py::module_& module, const Backend& backend) {
    linked = &backend;
    const py::module_ package = py::module_::import("morlix");
    classes.error = py::object(package.attr("Error")).release();
    classes.noBridge = py::object(package.attr("NoBridge")).release();
    classes.inUse = py::object(package.attr("BridgeInUse")).release();
    classes.noReply = py::object(package.attr("NoReply")).release();
    classes.wrongReply = py::object(package.attr("WrongReply")).release();
    classes.idNotTaken = py::object(package.attr("IdNotTaken")).release();
    classes.settings = py::object(package.attr("Settings")).release();
    classes.bridge = py::object(package.attr("Bridge")).release();

    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const Failure& failure) {
            RaiseFailure(failure);
        }
    });

    DefineMaster(module);
    DefineChild(module);
    DefineBatch(module);
    module.def("list_bridges", &ListBridgesPy, py::arg("timeout") = 2.0, R"doc(
Every attached bridge, as `morlix list` shows them: a list of morlix.Bridge
with index, serial, description, location, usb_path, master_id (None when the
master does not answer) and in_use. The masters are asked at once, so silent
ones cost one `timeout` (seconds) in all.)doc");
    module.def("open", &OpenMaster, py::arg("device") = py::none(), py::kw_only(),
               py::arg("timeout") = 2.0, R"doc(
Opens a bridge and returns its Master. `device` chooses it as `morlix
--device` does: "index:0", "serial:MLX00001", "id:7" (the master reporting
ID 7), "usb:1-2.3" or "location:0x01230000"; None takes the first bridge
that opens, as morlix-setid does. `timeout` is the read and write timeout in
seconds. Raises morlix.NoBridge, morlix.BridgeInUse or morlix.Error.)doc");
}

}  // namespace morlix::python
