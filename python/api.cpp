#include "python/api.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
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

uint8_t CheckedId(long long id) {
    if (id < 0 || id > CM_MASTER_ID - 1) {
        throw py::value_error("module ID " + std::to_string(id) + " is outside 0 to 254");
    }
    return static_cast<uint8_t>(id);
}

uint8_t CheckedPort(long long port) {
    if (port < 0 || port > 255) {
        throw py::value_error("port " + std::to_string(port) + " is outside 0 to 255");
    }
    return static_cast<uint8_t>(port);
}

uint8_t CheckedByte(long long value) {
    if (value < 0 || value > 255) {
        throw py::value_error("aux byte " + std::to_string(value) + " is outside 0 to 255");
    }
    return static_cast<uint8_t>(value);
}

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

// One open bridge and its master. Everything that reaches the master holds
// `lock` (with the GIL let go), so that calls from several threads on one
// Master take turns, while Masters on different bridges run side by side.
class Session {
  public:
    Morlix master;
    std::mutex lock;
    bool open = false;
    // The ChildBatch of a Batch that went, for the next one: its places
    // (two buffers each) cost more to make than a whole batch of requests.
    std::unique_ptr<ChildBatch> spare;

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

// What became of one request of a Batch. set_id is two requests: the write
// and its read-back at the new ID.
struct Record {
    uint8_t port = 0;
    uint8_t id = 0;
    uint8_t command = 0;
    uint8_t newId = 0;
    int handle = -1;
    int readBack = -1;
    bool pending = true;
    bool ok = false;
    bool hasValue = false;
    uint8_t value = 0;
    ModuleSettings settings{};
    std::string error;
    std::string failure;
    // The batch that fills it in, while it lives.
    std::weak_ptr<class Batch> batch;
};

class Batch {
  public:
    explicit Batch(std::shared_ptr<Session> owner)
        : session(std::move(owner)), owned(Take(*session)), batch(*owned) {}

    ~Batch() {
        std::unique_lock<std::mutex> hold(session->lock, std::try_to_lock);
        if (hold.owns_lock() && !session->spare) {
            owned->Clear();
            session->spare = std::move(owned);
        }
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Queues `slots` requests (two for set_id) through `queue`, which calls
    // the ChildBatch and returns the first handle. Only a single request
    // that joins the forwarding request under way keeps the GIL: it sends
    // nothing.
    template <class Queue>
    std::shared_ptr<Record> Add(std::shared_ptr<Record> record, uint8_t command, int slots,
                                Queue&& queue) {
        {
            // Most requests join the forwarding request under way: no
            // exchange, so the GIL stays, when the master is free at once.
            std::unique_lock<std::mutex> hold(session->lock, std::try_to_lock);
            if (slots == 1 && hold.owns_lock() && session->open && batch.HasRoomFor(command)) {
                Queued(record, queue());
                return record;
            }
        }
        session->Run([&](Morlix&) {
            const int after = batch.Count() + slots;
            if (after > batch.Capacity() ||
                (after > batch.Capacity() - kBatchHeadroom && !batch.HasRoomFor(command))) {
                // Every request of this ChildBatch gets its outcome before it
                // starts again from handle 0, best where the forwarding
                // request under way is full and goes now anyway.
                batch.Send();
                Harvest();
                sentBefore += batch.ForwardingRequests();
                records.clear();
                settled = 0;
                batch.Clear();
            }
            Queued(record, queue());
            Harvest();
        });
        return record;
    }

    void Send() {
        session->Run([&](Morlix&) {
            batch.Send();
            Harvest();
        });
    }

    // Fills in the records whose requests have been answered, in order:
    // a request is never answered before one queued ahead of it.
    void Harvest() {
        while (settled < records.size()) {
            Record& record = *records[settled];
            ChildResult last{};
            batch.Result(record.readBack >= 0 ? record.readBack : record.handle, &last);
            if (last.outcome == CHILD_BATCH_PENDING) {
                return;
            }
            ChildResult first{};
            batch.Result(record.handle, &first);
            Settle(record, first, last);
            ++settled;
        }
    }

    // A Result's record as it stands; a pending one is looked at again
    // first, since another module's exchange may have carried it.
    void Refresh(const Record& record) {
        if (!record.pending) {
            return;
        }
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(session->lock);
        Harvest();
    }

    int ForwardingRequests() {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(session->lock);
        return sentBefore + batch.ForwardingRequests();
    }

    // Declared first, so that the ChildBatch goes before its master.
    std::shared_ptr<Session> session;
    std::unique_ptr<ChildBatch> owned;
    ChildBatch& batch;

  private:
    static std::unique_ptr<ChildBatch> Take(Session& s) {
        std::unique_lock<std::mutex> hold(s.lock, std::try_to_lock);
        if (hold.owns_lock() && s.spare) {
            return std::move(s.spare);
        }
        return std::make_unique<ChildBatch>(s.master, kBatchCapacity);
    }

    void Queued(const std::shared_ptr<Record>& record, int handle) {
        if (handle < 0) {
            throw Failure{Kind::Error, WithoutLineEnd(batch.errorText)};
        }
        record->handle = handle;
        if (record->command == CM_CMD_SET_ID) {
            record->readBack = handle + 1;
        }
        records.push_back(record);
    }

    static void Settle(Record& record, const ChildResult& first, const ChildResult& last) {
        record.pending = false;
        const ChildResult& failed = first.outcome != CHILD_BATCH_DONE ? first : last;
        if (failed.outcome != CHILD_BATCH_DONE) {
            record.error = WithoutLineEnd(failed.errorText);
            record.failure = ChildBatchFailureName(failed.failure);
            return;
        }
        switch (record.command) {
            case CM_CMD_SET_ID:
                record.hasValue = true;
                record.value = last.value;
                if (last.value != record.newId) {
                    record.error = "wrote ID " + std::to_string(record.newId) +
                                   " but the module reports ID " + std::to_string(last.value);
                    record.failure = "id not taken";
                    return;
                }
                break;
            case CM_CMD_GET_ID:
            case CM_CMD_READ_AUX:
                record.hasValue = true;
                record.value = last.value;
                break;
            case CM_CMD_READ_SETTINGS:
                record.hasValue = true;
                record.settings = last.settings;
                break;
            default:
                break;
        }
        record.ok = true;
    }

    std::vector<std::shared_ptr<Record>> records;  // this ChildBatch's, in handle order
    std::size_t settled = 0;                       // records before it have their outcome
    int sentBefore = 0;                            // forwarding requests of earlier ChildBatches
};

// A Result as it stands: a pending one is looked at again first, since
// another module's exchange may have carried it.
const Record& Now(const Record& record) {
    if (record.pending) {
        if (const std::shared_ptr<Batch> owner = record.batch.lock()) {
            owner->Refresh(record);
        }
    }
    return record;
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
        .def(
            "batch", [](const std::shared_ptr<Session>& s) { return std::make_shared<Batch>(s); },
            R"doc(
A Batch: requests to many children, carried in as few forwarding requests as
they fit, each with a Result of its own.)doc")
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

void DefineBatch(py::module_& m) {
    py::class_<Record, std::shared_ptr<Record>>(m, "Result", R"doc(
What became of one request of a Batch. Pending until its forwarding request
has been answered (send(), or the batch sending by itself when a forwarding
request is full); then `ok`, with `value` the ID, aux byte or settings read,
or `error`, the request's own message.)doc")
        .def_property_readonly(
            "pending", [](const Record& r) { return Now(r).pending; },
            "Whether its forwarding request has not been answered yet.")
        .def_property_readonly(
            "ok", [](const Record& r) { return Now(r).ok; },
            "Whether the child answered soundly with status 'd' (set_id: and reported the new ID).")
        .def_property_readonly(
            "value",
            [](const Record& r) -> py::object {
                const Record& record = Now(r);
                if (!record.hasValue) return py::none();
                if (record.command == CM_CMD_READ_SETTINGS) return SettingsObject(record.settings);
                return py::int_(record.value);
            },
            "The ID (get_id, set_id), aux byte (read_aux) or Settings (read_settings) read; "
            "None for writes and when nothing was read.")
        .def_property_readonly(
            "error",
            [](const Record& r) -> py::object {
                const Record& record = Now(r);
                if (record.pending || record.error.empty()) return py::none();
                return DeviceText(record.error);
            },
            "Why it failed, the library's message without its line end; None while pending and "
            "when ok.")
        .def_property_readonly(
            "failure",
            [](const Record& r) -> py::object {
                const Record& record = Now(r);
                if (record.failure.empty()) return py::none();
                return py::str(record.failure);
            },
            "How it failed: 'absent', 'bad frame', 'refused', 'cut short', 'no reply', 'not "
            "sent' or (set_id) 'id not taken'; None while pending and when ok.")
        .def_property_readonly(
            "port", [](const Record& r) { return int{r.port}; }, "The child's port.")
        .def_property_readonly(
            "id", [](const Record& r) { return int{r.id}; }, "The child's ID, as queued.")
        .def("__repr__", [](const Record& r) {
            const Record& record = Now(r);
            std::string text =
                "<Result port " + std::to_string(record.port) + " id " + std::to_string(record.id);
            if (record.pending) return text + " pending>";
            if (!record.ok) return text + " failed: " + record.error + ">";
            return text + " ok>";
        });

    using Shared = std::shared_ptr<Batch>;
    // Queues one request and hands back its Result.
    const auto make = [](const Shared& b, uint8_t command, long long port, long long id) {
        auto record = std::make_shared<Record>();
        record->port = CheckedPort(port);
        record->id = CheckedId(id);
        record->command = command;
        record->batch = b;
        return std::make_pair(record, record);
    };
    py::class_<Batch, Shared>(m, "Batch", R"doc(
Requests to many children of one Master, from Master.batch(). Each call
queues a request to the child at `port` with `id` and returns its Result at
once; send() sends what waits as one forwarding request, and the batch sends
by itself when the next request would not fit the one under way (31 get_id
requests fill one). Requests to one child travel in their order. Used as a
context manager it sends at the end of the with block.)doc")
        .def(
            "get_id",
            [make](const Shared& b, long long port, long long id) {
                auto made = make(b, CM_CMD_GET_ID, port, id);
                b->Add(made.first, CM_CMD_GET_ID, 1,
                       [&] { return b->batch.GetModuleId(made.first->port, made.first->id); });
                return made.second;
            },
            py::arg("port"), py::arg("id"),
            "Queues CM_CMD_GET_ID; its value is the ID the child reports (compare it with id).")
        .def(
            "set_id",
            [make](const Shared& b, long long port, long long id, long long newId) {
                const uint8_t to = CheckedId(newId);
                auto made = make(b, CM_CMD_SET_ID, port, id);
                made.first->newId = to;
                b->Add(made.first, CM_CMD_SET_ID, 2, [&] {
                    const int handle = b->batch.SetModuleId(made.first->port, made.first->id, to);
                    // Its read-back at the new ID right behind it.
                    if (handle >= 0 && b->batch.GetModuleId(made.first->port, to) < 0) return -1;
                    return handle;
                });
                return made.second;
            },
            py::arg("port"), py::arg("id"), py::arg("new_id"), R"doc(
Queues CM_CMD_SET_ID with `new_id` and a read-back at the new ID behind it;
ok when the child reports the new ID, its value the ID reported.)doc")
        .def(
            "read_aux",
            [make](const Shared& b, long long port, long long id) {
                auto made = make(b, CM_CMD_READ_AUX, port, id);
                b->Add(made.first, CM_CMD_READ_AUX, 1,
                       [&] { return b->batch.ReadAuxByte(made.first->port, made.first->id); });
                return made.second;
            },
            py::arg("port"), py::arg("id"), "Queues CM_CMD_READ_AUX; its value is the byte read.")
        .def(
            "write_aux",
            [make](const Shared& b, long long port, long long id, long long value) {
                const uint8_t byte = CheckedByte(value);
                auto made = make(b, CM_CMD_WRITE_AUX, port, id);
                b->Add(made.first, CM_CMD_WRITE_AUX, 1, [&] {
                    return b->batch.WriteAuxByte(made.first->port, made.first->id, byte);
                });
                return made.second;
            },
            py::arg("port"), py::arg("id"), py::arg("value"),
            "Queues CM_CMD_WRITE_AUX with the byte.")
        .def(
            "read_settings",
            [make](const Shared& b, long long port, long long id) {
                auto made = make(b, CM_CMD_READ_SETTINGS, port, id);
                b->Add(made.first, CM_CMD_READ_SETTINGS, 1,
                       [&] { return b->batch.ReadSettings(made.first->port, made.first->id); });
                return made.second;
            },
            py::arg("port"), py::arg("id"),
            "Queues CM_CMD_READ_SETTINGS; its value is the Settings read.")
        .def(
            "write_settings",
            [make](const Shared& b, long long port, long long id, const py::object& bytes,
                   double seconds) {
                const ModuleSettings record =
                    SettingsFrom(bytes, py::float_(seconds), ModuleSettings{});
                auto made = make(b, CM_CMD_WRITE_SETTINGS, port, id);
                b->Add(made.first, CM_CMD_WRITE_SETTINGS, 1, [&] {
                    return b->batch.WriteSettings(made.first->port, made.first->id, &record);
                });
                return made.second;
            },
            py::arg("port"), py::arg("id"), py::arg("setting_bytes"), py::arg("time_seconds"),
            "Queues CM_CMD_WRITE_SETTINGS with the 8 bytes and the time; no timeout changes.")
        .def("send", &Batch::Send, R"doc(
Sends the requests still waiting as one forwarding request, after which each
has its outcome. A forwarding request that fails as a whole fails its
requests ('not sent'); send() raises only for a closed Master.)doc")
        .def_property_readonly("forwarding_requests", &Batch::ForwardingRequests,
                               "Forwarding requests the batch sent (or tried to send).")
        .def("__enter__", [](const Shared& b) { return b; })
        .def("__exit__",
             [](Batch& b, const py::object& type, const py::object&, const py::object&) {
                 if (type.is_none()) b.Send();
                 return false;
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
            const py::handle type = ClassOf(failure.kind);
            py::object raised =
                failure.kind == Kind::IdNotTaken
                    ? type(DeviceText(failure.message), failure.requestedId, failure.reportedId)
                    : type(DeviceText(failure.message));
            PyErr_SetObject(type.ptr(), raised.ptr());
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
