/*
 * Turns failed library calls into the package's Python exceptions. The check functions throw a
 * Failure, which holds C++ data only and so can be thrown without the GIL; a translator registered
 * with pybind11 catches it and has RaiseFailure set the Python error. TakePackageClasses has to
 * run before the first Failure is raised, because it both fills the shared `classes` and registers
 * that translator.
 */
#include "python/errors.h"

#include <cstring>

#include "morlix/master/bridge_selector.h"

namespace py = pybind11;

namespace morlix::python {

using master::WithoutLineEnd;

PackageClasses classes;

namespace {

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
        // Leaves the switch for the base class below, which also serves a value outside the enum.
        case Kind::Error:
            break;
    }
    return classes.error;
}

}  // namespace

void TakePackageClasses() {
    const py::module_ package = py::module_::import("morlix");
    // release() gives up ownership without dropping the reference, so these classes stay alive and
    // no destructor touches Python after the interpreter has ended.
    classes.error = py::object(package.attr("Error")).release();
    classes.noBridge = py::object(package.attr("NoBridge")).release();
    classes.inUse = py::object(package.attr("BridgeInUse")).release();
    classes.noReply = py::object(package.attr("NoReply")).release();
    classes.wrongReply = py::object(package.attr("WrongReply")).release();
    classes.idNotTaken = py::object(package.attr("IdNotTaken")).release();
    classes.settings = py::object(package.attr("Settings")).release();
    classes.bridge = py::object(package.attr("Bridge")).release();

    // An exception that is not a Failure leaves the lambda again, and pybind11 offers it to the
    // next translator.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const Failure& failure) {
            RaiseFailure(failure);
        }
    });
}

py::str DeviceText(const std::string& text) {
    // Device text need not be valid UTF-8. A byte that does not decode becomes an escape, a lone
    // E9 giving the four characters \xe9, instead of an error.
    PyObject* decoded =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

bool StartsWith(const std::string& text, const char* prefix) {
    // compare() stops at the text's end, so a text shorter than the prefix is simply unequal.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The kind hangs on the library's wording: the prefixes must match its texts letter for letter,
// "missmatch" included, or the failure falls back to Error.
Kind MasterKind(const std::string& text) {
    if (StartsWith(text, "No reply from the module")) return Kind::NoReply;
    if (StartsWith(text, "Read size missmatch")) return Kind::WrongReply;
    return Kind::Error;
}

Failure MasterFailure(const Morlix& master) {
    const std::string text = WithoutLineEnd(master.errorText);
    return Failure{MasterKind(text), text};
}

void CheckMaster(const Morlix& master, int result) {
    if (!result) {
        throw MasterFailure(master);
    }
    // Looked at only after the call itself succeeded: a reply can arrive whole and still carry a
    // status other than OK.
    if (master.status != CM_STATUS_OK) {
        throw Failure{Kind::WrongReply,
                      "the master answered with status " + std::to_string(master.status)};
    }
}

Failure ChildFailure(const ControlModule& child, const Morlix& master) {
    std::string text = WithoutLineEnd(child.errorText);
    const std::string masterText = WithoutLineEnd(master.errorText);
    if (!masterText.empty()) {
        text += " (" + masterText + ")";
    }
    // How the reply arrived decides the kind, not the child's text. Where it was dropped the
    // master's failure decides, and MasterKind gets `masterText` alone, because `text` starts with
    // the child's words and would hide the prefix.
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

void CheckChild(const ControlModule& child, const Morlix& master, int result) {
    if (!result) {
        throw ChildFailure(child, master);
    }
}

Failure NotTaken(uint8_t requested, uint8_t reported) {
    Failure failure{Kind::IdNotTaken, "wrote ID " + std::to_string(requested) +
                                          " but the module reports ID " + std::to_string(reported)};
    // RaiseFailure passes these two to the exception's constructor, for this kind only.
    failure.requestedId = requested;
    failure.reportedId = reported;
    return failure;
}

void RaiseFailure(const Failure& failure) {
    try {
        const py::handle type = ClassOf(failure.kind);
        py::object raised =
            failure.kind == Kind::IdNotTaken
                ? type(DeviceText(failure.message), failure.requestedId, failure.reportedId)
                : type(DeviceText(failure.message));
        // Takes its own reference, so `raised` may go at the end of the block.
        PyErr_SetObject(type.ptr(), raised.ptr());
    } catch (py::error_already_set& error) {
        // If the class's constructor raises, the script gets that exception instead.
        error.restore();
    }
}

}  // namespace morlix::python
