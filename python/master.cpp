/*
 * Builds the Python class Master over a Session and runs its scans and renumberings on the
 * library's tree layer. Arguments are converted and range-checked while the GIL is held; the
 * exchange then runs inside Session::Run, which lets the GIL go, takes the session's lock and
 * refuses a closed bridge. The lambdas given to Run therefore work on plain data and report
 * trouble as a Failure, which holds no Python object, and Python results are made only once Run
 * has returned. The state the methods share is the Session: its lock, its open flag and the
 * Morlix, whose fields hold what the last exchange read.
 */
#include "python/master.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morlix/master/bridge_selector.h"
#include "morlix/tree/renumber.h"
#include "morlix/tree/scan.h"
#include "python/batch.h"
#include "python/child.h"
#include "python/errors.h"
#include "python/session.h"
#include "python/values.h"

namespace py = pybind11;

namespace morlix::python {
namespace {

// Ports (0 to 255) or IDs (0 to 254) from an iterable of ints.
std::vector<uint8_t> Numbers(const py::iterable& values, bool ids) {
    std::vector<uint8_t> numbers;
    for (const py::handle value : values) {
        // The cast to long long comes before the range check, and the check before the narrowing
        // to a byte: 300 raises here, where a plain conversion to uint8_t would turn it into 44.
        // Order and duplicates are kept as given.
        const long long number = value.cast<long long>();
        numbers.push_back(ids ? CheckedId(number) : CheckedPort(number));
    }
    return numbers;
}

// The form in which renumber() names a child in its error text: port 3, ID 17 gives "3:17".
// std::to_string takes the bytes as ints, so they come out as digits and not as characters.
std::string PairText(uint8_t port, uint8_t id) {
    return std::to_string(port) + ":" + std::to_string(id);
}

// Asks every pair in one Run, so other calls on this Master wait until the scan is over. With the
// defaults set in DefineMaster, range(1, 5) and range(0, 255), that is 4 * 255 = 1020 pairs. The
// Python iterables are read before Run and the list is built after it, since both need the GIL.
py::list Scan(Session& s, const py::iterable& portValues, const py::iterable& idValues) {
    const std::vector<morlix::tree::ScanCandidate> candidates =
        morlix::tree::ScanCandidates(Numbers(portValues, false), Numbers(idValues, true));
    const morlix::tree::ScanResult result =
        s.Run([&](Morlix& master) { return morlix::tree::ScanChildren(master, candidates); });
    // Any unasked pair makes the whole scan raise, and the children already found are dropped: a
    // short list would otherwise read as proof that the missing ones are absent.
    const std::size_t unasked = result.unasked.size();
    const std::string pairs =
        std::to_string(unasked) + (unasked == 1 ? " port and ID pair" : " port and ID pairs");
    // Tested before the plain unasked case, because a lost master is raised as the class its
    // message stands for (MasterKind), while pairs left over with the master still answering are a
    // plain morlix.Error.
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

// Works in stages, each of which must pass before the next: read the dict, order the plan without
// touching the bus, probe the bus, check the plan against what answered, then write. The errors up
// to the last check end in "nothing written"; the one after it lists the changes that failed, and
// the others stay in effect.
int Renumber(Session& s, const py::dict& changes) {
    std::vector<morlix::tree::IdChange> plan;
    for (const auto& item : changes) {
        const py::tuple key = py::reinterpret_borrow<py::object>(item.first).cast<py::tuple>();
        if (key.size() != 2) {
            throw py::value_error("a change is (port, old_id): new_id");
        }
        // All three numbers are checked here, so a bad one in the last entry of the dict still
        // stops the call before any exchange.
        morlix::tree::IdChange change;
        change.port = CheckedPort(key[0].cast<long long>());
        change.oldId = CheckedId(key[1].cast<long long>());
        change.newId = CheckedId(item.second.cast<long long>());
        plan.push_back(change);
    }
    // The order is worked out from the plan alone, so a plan that contradicts itself is a
    // ValueError even when the bridge is closed. RenumberChildren is later given this same order
    // together with the unchanged plan.
    const morlix::tree::PlanOrder order = morlix::tree::OrderPlan(plan);
    if (!order.error.empty()) {
        throw py::value_error(order.error + "; nothing written");
    }
    // Probe, check and writes share one Run. Split into several, they would let another thread's
    // call on this Master change an ID between the check and the writes, and the check would no
    // longer hold.
    return s.Run([&](Morlix& master) {
        // Every child the plan names, and every ID it gives that no change
        // frees, asked before anything is written.
        const morlix::tree::ScanResult probed =
            morlix::tree::ScanChildren(master, morlix::tree::PlanProbes(plan));
        // An ID that could not be asked is neither present nor absent, so the check below would
        // rest on a guess; the plan is refused instead.
        if (!probed.unasked.empty()) {
            throw Failure{Kind::Error, "cannot read the IDs on the ports before writing: " +
                                           probed.error + "; nothing written"};
        }
        // Besides the children that answered, the check is given probed.unsound, so that the plan
        // is judged on those replies too and not only on the clean ones.
        const std::string problem =
            morlix::tree::CheckPlanAgainstBus(plan, probed.children, probed.unsound);
        if (!problem.empty()) {
            throw Failure{Kind::Error, problem + "; nothing written"};
        }
        const morlix::tree::RenumberResult result =
            morlix::tree::RenumberChildren(master, plan, order);
        // For a plan of {(1, 5): 9, (2, 6): 7} whose second change fails, the text is "1 of 2
        // children did not take the new ID: 2:6=7 (...)", with that change's own error in the
        // brackets.
        if (result.renumbered != plan.size()) {
            std::string text = std::to_string(plan.size() - result.renumbered) + " of " +
                               std::to_string(plan.size()) +
                               (plan.size() == 1 ? " child" : " children") +
                               " did not take the new ID:";
            for (std::size_t i = 0; i < plan.size(); ++i) {
                // result.changes runs parallel to plan, entry for entry, whatever order the writes
                // went in; the index ties each outcome to its port and IDs.
                const morlix::tree::ChangeOutcome& outcome = result.changes[i];
                if (outcome.result == morlix::tree::ChangeOutcome::Result::Renumbered) continue;
                text += " " + PairText(plan[i].port, plan[i].oldId) + "=" +
                        std::to_string(plan[i].newId) + " (" + outcome.error + ")";
            }
            throw Failure{Kind::Error, text};
        }
        // Counts the probing as well as the writing: 1 forwarding request to probe and 2 to write
        // return 3.
        return static_cast<int>(probed.forwardingRequests + result.forwardingRequests);
    });
}

}  // namespace

void DefineMaster(py::module_& m) {
    // Local to this extension: each backend's extension has a Master of its
    // own, and pybind11 would otherwise take them for one type by its name.
    py::class_<Session, std::shared_ptr<Session>> master(m, "Master", py::module_local(), R"doc(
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
                // The field is copied out inside the lambda, while the lock is held. Read after
                // Run, it could already belong to another thread's exchange.
                return s.Run([](Morlix& mo) {
                    CheckMaster(mo, mo.GetModuleId());
                    return int{mo.id};
                });
            },
            "Sends CM_CMD_GET_ID and returns the ID the master reports.")
        .def(
            "set_id",
            [](Session& s, long long newId) {
                // Checked before Run, so an ID out of range raises without waiting for the lock
                // and without sending anything.
                const uint8_t id = CheckedId(newId);
                s.Run([id](Morlix& mo) {
                    CheckMaster(mo, mo.SetModuleId(id));
                    // This second exchange makes mo.id what the module itself reports, so the
                    // comparison tests the module and not the request. Writing 12 and reading back
                    // 7 raises IdNotTaken with both numbers. Both exchanges stay in one Run, so no
                    // other call comes between them.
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
                // Outside the lambda because it calls a Python class, which needs the GIL that Run
                // had let go.
                return SettingsObject(record);
            },
            "Sends CM_CMD_READ_SETTINGS and returns the 12-byte record as a morlix.Settings.")
        .def(
            "write_settings",
            [](Session& s, const py::object& bytes, const py::object& seconds) {
                // This first pass checks the parts that were given before anything is sent:
                // time_seconds=-1 alone raises here, ahead of the read. Its zeroed base matters
                // only when both parts are given, as the record is then written as it stands.
                ModuleSettings record = SettingsFrom(bytes, seconds, ModuleSettings{});
                const bool readFirst = bytes.is_none() || seconds.is_none();
                if (readFirst) {
                    // A part not given keeps what the module holds.
                    const ModuleSettings held = s.Run([](Morlix& mo) {
                        ModuleSettings read{};
                        CheckMaster(mo, mo.ReadSettings(&read));
                        return read;
                    });
                    // The same parts are laid over the record just read: with only time_seconds=5,
                    // the 8 setting bytes come from the module and the time becomes 5. With
                    // neither part given, the record held is written back unchanged.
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
                    // Reset answers true for success, unlike the commands whose result goes
                    // through CheckMaster, so its failure is turned into a Failure by hand.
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
                // The GIL goes before the lock is waited for, or one long exchange would stall
                // every Python thread. The two locals are destroyed in reverse order, so the lock
                // is free before the GIL is taken back, and no thread waits for the GIL while
                // holding the lock.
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
                // Milliseconds to seconds as a double: 1500 gives 1.5.
                return s.master.timeoutMs / 1000.0;
            },
            "The read and write timeout in seconds (write_settings changes it).")
        .def("__enter__", [](const std::shared_ptr<Session>& s) { return s; })
        .def("__exit__",
             [](Session& s, const py::object&, const py::object&, const py::object&) {
                 s.Close();
                 // False tells Python not to swallow an exception raised in the with block.
                 return false;
             })
        .def("__repr__", [](Session& s) {
            return std::string("<Master ") + (s.open ? "open" : "closed") + ">";
        });
    DefineMasterBatch(master);
}

}  // namespace morlix::python
