/*
 * Lists the attached bridges and opens one of them for Python. Both entry points check their
 * arguments, run the backend's preparation, let the GIL go for the device calls and hold it again
 * whenever they make Python objects. Opening goes one of two ways: the first bridge that opens, or
 * a listing from which ChooseBridge picks one by the selector. Problems leave as C++ exceptions,
 * mostly a Failure whose kind selects the Python class. The backend pointer and the preparation's
 * result are shared by all calls, and DefineBridgeFunctions has to set the pointer before either
 * function runs.
 */
#include "python/bridges.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "morlix/master/bridge_selector.h"
#include "morlix/master/morlix.h"
#include "python/errors.h"
#include "python/session.h"
#include "python/values.h"

namespace py = pybind11;

namespace morlix::python {
namespace {

using master::BridgeInfo;
using master::BridgeSelector;
using master::MasterAnswer;
using master::WithoutLineEnd;

// The backend's preparation, run once before its first D2XX call.
const Backend* linked = nullptr;
int prepared = -1;  // -1 not yet, then the preparation's result; guarded by the GIL
// Kept beside the result, so that a later call can throw the same text without preparing again.
std::string preparedWhy;

// Needs the GIL, so callers run it before they release it. A backend without a prepare function
// counts as prepared with result 0; a positive result is kept and makes each later call fail
// alike.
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
    // Sized before a thread starts and never resized: each thread writes only the element at its
    // own index, so no lock is needed.
    std::vector<MasterAnswer> answers(bridges.size());
    std::vector<std::thread> threads;
    // With the room reserved, the vector does not have to grow while threads run. An exception
    // that left this function before the joins would destroy joinable threads, which ends the
    // process.
    threads.reserve(bridges.size());
    std::size_t started = 0;
    try {
        for (; started < bridges.size(); ++started) {
            // `started` is captured by value, because the loop moves it on while the thread is
            // still running; the two vectors outlive the threads through the joins below.
            threads.emplace_back([&answers, &bridges, started, timeoutMs] {
                answers[started] = master::AskMasterId(bridges[started], timeoutMs);
            });
        }
    } catch (const std::system_error&) {
        // `started` now counts the threads that were made. With 5 bridges and no third thread to
        // be had it is 2, so bridges 2, 3 and 4 are asked here while threads 0 and 1 go on.
        for (std::size_t i = started; i < bridges.size(); ++i) {
            answers[i] = master::AskMasterId(bridges[i], timeoutMs);
        }
    }
    // The threads write into the local `answers`, so all must have ended before it is returned.
    for (std::thread& thread : threads) {
        thread.join();
    }
    return answers;
}

// Builds C++ strings only, since OpenMaster calls it with the GIL released. The backend's own
// reason is appended after a colon when it has one.
Failure ListFailure(FT_STATUS status) {
    std::string message =
        "cannot list the bridges: FT_CreateDeviceInfoList " + std::to_string(status);
    if (const char* why = PlatformBackendError()) {
        message += std::string(": ") + why;
    }
    return Failure{Kind::Error, message};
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
    // Comes after the argument checks, so that a bad selector raises ValueError even where the
    // backend cannot be prepared.
    Prepare();
    auto session = std::make_shared<Session>();
    Morlix& master = session->master;
    master.timeoutMs = timeoutMs;
    {
        // Up to the end of this block no Python object may be touched. A Failure thrown inside is
        // plain C++ data, and unwinding takes the GIL back before it becomes a Python exception.
        py::gil_scoped_release release;
        std::vector<BridgeInfo> bridges;
        if (selector.kind == BridgeSelector::Kind::Any) {
            // As morlix-setid: the first bridge that opens.
            if (!master.Open(CM_MASTER_ID)) {
                const std::string text = WithoutLineEnd(master.errorText);
                if (StartsWith(text, "No FT device found")) {
                    throw Failure{Kind::NoBridge, text};
                }
                // The failed open does not say whether the bridges are held, so the device list
                // decides: with three bridges in use this is BridgeInUse, with one of them free it
                // stays Error. The check for an empty list is needed because all_of is true of no
                // elements.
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
            // Only an id: selector needs the masters' answers. The others skip the wait of up to a
            // timeout and pass an empty vector.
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
            // `position` is an index into `bridges`, read only once the NoBridge and Ambiguous
            // outcomes have thrown.
            const BridgeInfo& bridge = bridges[choice.position];
            if (!master::OpenChosenBridge(master, selector, bridge)) {
                const std::string text = WithoutLineEnd(master.errorText);
                if (StartsWith(text, "No FT device")) {
                    throw Failure{Kind::NoBridge, text};
                }
                // Held by another program, when the device list says so.
                std::vector<BridgeInfo> now;
                // Listed afresh, because the first list dates from before the open. The bridge is
                // found again by location, not by position, since bridges may have come or gone in
                // between.
                const bool held = master::ListBridges(now) == FT_OK &&
                                  std::any_of(now.begin(), now.end(), [&](const BridgeInfo& b) {
                                      return b.location == bridge.location && b.InUse();
                                  });
                throw Failure{held ? Kind::BridgeInUse : Kind::Error, text};
            }
        }
    }
    // Reached only with the bridge open: each failure above throws, and the session goes with its
    // last reference.
    session->open = true;
    return session;
}

// Returns an empty list when the listing succeeds but finds no bridge.
py::list ListBridgesPy(double timeout) {
    const uint32_t timeoutMs = TimeoutMs(timeout);
    Prepare();
    std::vector<BridgeInfo> bridges;
    std::vector<MasterAnswer> answers;
    // Checked after the block rather than in it, so that the GIL is back for whatever follows.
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
        // `answers[i]` belongs to `bridges[i]`: AskAllMasters keeps the order and returns one
        // entry per bridge, answered or not.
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

}  // namespace

void DefineBridgeFunctions(py::module_& module, const Backend& backend) {
    // Set before the functions are bound, as both use the pointer without a null check.
    linked = &backend;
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
