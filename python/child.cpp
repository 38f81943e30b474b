/*
 * Binds a child module's commands as a Python class. Each command passes a lambda to Child::Run,
 * which attaches the module at the child's port and ID and then calls it; CheckChild turns a
 * failed call into a thrown Failure. Arguments are checked before Run, and the lambdas hand back
 * plain C++ values. The child's stored ID is what the next Run attaches with, so set_id has to
 * keep it in step with the module.
 */
#include "python/child.h"

#include <string>

#include "python/errors.h"
#include "python/values.h"

namespace py = pybind11;

namespace morlix::python {

void DefineChild(py::module_& m) {
    // Local to this extension, as Master is.
    py::class_<Child, std::shared_ptr<Child>>(m, "Child", py::module_local(), R"doc(
A module attached to a Master at a port, addressed by its ID; from
Master.child(). Each call is one child request frame carried in a forwarding
request of its own. After a successful set_id it is addressed by its new ID.)doc")
        .def(
            "get_id",
            [](Child& c) {
                return c.Run([](ControlModule& mo, Morlix& ma) {
                    // CheckChild takes both objects by reference, so it sees the error texts and
                    // arrival state as this call left them.
                    CheckChild(mo, ma, mo.GetModuleId());
                    // Only returned, not stored: the child goes on being addressed by `c.id` even
                    // if the module reports another ID.
                    return int{mo.id};
                });
            },
            "Sends CM_CMD_GET_ID and returns the ID the child reports.")
        .def(
            "set_id",
            [](Child& c, long long newId) {
                // Checked ahead of Run, so that an ID out of range sends nothing.
                const uint8_t id = CheckedId(newId);
                c.Run([&c, id](ControlModule& mo, Morlix& ma) {
                    CheckChild(mo, ma, mo.SetModuleId(id));
                    // It took the write: from now on it is addressed by its new ID.
                    c.id = id;
                    // If this read fails or reports another ID, `c.id` keeps the new value.
                    // Writing 9 and reading back 7 raises IdNotTaken with 9 and 7, and the next
                    // call is addressed to 9.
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
                // The range here goes up to 255, one more than for an ID.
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
                // Made from the copy, after Run has returned.
                return SettingsObject(record);
            },
            "Sends CM_CMD_READ_SETTINGS and returns the 12-byte record as a morlix.Settings.")
        .def(
            "write_settings",
            [](Child& c, const py::object& bytes, const py::object& seconds) {
                // Merged with a blank record first, so that a part SettingsFrom refuses raises
                // before anything is sent. When both parts are given this record is already the
                // one to write.
                ModuleSettings record = SettingsFrom(bytes, seconds, ModuleSettings{});
                if (bytes.is_none() || seconds.is_none()) {
                    const ModuleSettings held = c.Run([](ControlModule& mo, Morlix& ma) {
                        ModuleSettings read{};
                        CheckChild(mo, ma, mo.ReadSettings(&read));
                        return read;
                    });
                    // Merged again, now over what the module holds: with only time_seconds=5
                    // given, the 8 setting bytes come from `held` and the time becomes 5. The
                    // blank record of the first merge must not reach the module, or it would
                    // overwrite the part left out.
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
                // The wait is spent inside Run, so the call returns to the script only once it is
                // over.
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

}  // namespace morlix::python
